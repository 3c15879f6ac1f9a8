// Opening, initialising, shutting down and closing the library, and the status texts.
#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "core/jtml/bindings.hpp"
#include "core/jtml/jtml.hpp"
#include "core/jtml/jtml_dl.hpp"
#include "tests/support/simhost.hpp"

namespace {

using simhost::countOf;
using simhost::inChild;
using simhost::lines;
using simhost::Scenario;

const std::string kPkg = "jentor.com/jentor-container-runtime/internal/jtml";
// The simulated library's build directory. Variants that each lack one function sit in
// "no-<function>" directories under it.
const std::string kSimDir = std::string(JCR_BINARY_DIR) + "/sim";

std::string text(const jcr::Status& s) {
  return s.ok() ? "ok" : s.error().message();
}

// The standard-error logger's timestamp, "2006/01/02 15:04:05 " (d: a digit).
constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";

// Whether the line starts with a timestamp.
bool stamped(std::string_view line) {
  // A line shorter than the 20-character stamp cannot carry one. Each 'd' must be a digit and
  // every other character must match exactly; the cast keeps isdigit away from negative char
  // values.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                               : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The messages of the standard-error logger's lines, timestamps checked and stripped.
std::vector<std::string> stderrMessages(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : lines(err)) {
    // Lines without the stamp, such as levelled-logger lines, are dropped rather than reported.
    if (stamped(l)) out.push_back(l.substr(kShape.size()));
  }
  return out;
}

// Init, then Shutdown when Init succeeded; the two results.
std::string initShutdown() {
  jcr::Status init = jtml::Init();
  // Shutdown is called only after a successful Init, so a failed start gives one line of output.
  if (!init.ok()) return "Init: " + text(init);
  return "Init: ok\nShutdown: " + text(jtml::Shutdown());
}

TEST(Loading, InitAndShutdownOfAWorkingLibrary) {
  Scenario r = inChild("", initShutdown);
  EXPECT_EQ(r.out, "Init: ok\nShutdown: ok");
  // The only line is the shutdown lookup's, with status 0; nothing on the levelled logger.
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(stderrMessages(r.err), std::vector<std::string>{"lookupSymbol jtmlShutDown:0"});
  // The trace records each library function called, in order, so the log level is set before
  // jtmlInit.
  EXPECT_EQ(r.trace, "jtmlSetLogLevel\njtmlInit\njtmlShutDown\n");
}

TEST(Loading, AbsentLibraryIsReportedWithoutAnyCall) {
  testfiles::TempDir empty;
  // The probe is pointed at a directory that does not exist, so loading must fail before any
  // library call.
  Scenario r = simhost::probe(empty.path() + "/nothing-here", "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Init: could not load JTML library\n");
  std::vector<std::string> msgs = stderrMessages(r.err);
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  ASSERT_EQ(msgs.size(), 1u) << r.err;
  // The loader's reason follows the colon without a blank.
  EXPECT_EQ(msgs[0].rfind("Error opening library:libjtml.so: cannot open shared object file", 0),
            0u)
      << msgs[0];
  EXPECT_EQ(r.trace, "");
}

TEST(Loading, MissingInventoryFailsTheStart) {
  Scenario r = inChild("", [] {
    // The variable is set inside the child only, so it cannot reach other tests.
    setenv("JTML_SIM_INVENTORY", "/nonexistent/inventory.toml", 1);
    return initShutdown();
  });
  EXPECT_EQ(r.out, "Init: could not load JTML library");
  // Only the simulator's own line appears, with no timestamped or levelled line from the wrappers.
  EXPECT_EQ(r.err,
            "libjtml sim: cannot read inventory /nonexistent/inventory.toml: File could not be "
            "opened for reading\n");
}

struct StatusCase {
  const char* name;
  const char* inventory;
  std::string out;        // the scenario's results
  int errorLines;         // level=error lines on standard error
  std::string errorLine;  // text one of them holds, when any
};

TEST(Loading, FailingInitAndShutdown) {
  // Init status 70005 is expected to give the plain "could not load" text with no error line,
  // while status 9 gives the full errorCode text and one error line. With nullErrorString, the
  // text ends right after "msg: ".
  const StatusCase cases[] = {
      {"init fails to start", "[fail]\njtmlInit = 70005\n", "Init: could not load JTML library", 0,
       ""},
      {"init fails otherwise", "[fail]\njtmlInit = 9\n",
       "Init: JTML lib func: " + kPkg + ".init_, errorCode: 9, msg: simulated error 9", 1,
       "msg=\"JTML lib func " + kPkg + ".init_, errorCode: 9, msg: simulated error 9\""},
      {"null error text", "[fail]\njtmlInit = 9\n[behaviour]\nnullErrorString = true\n",
       "Init: JTML lib func: " + kPkg + ".init_, errorCode: 9, msg: ", 1, "msg: \""},
      {"unreadable inventory", "[[card]\n", "Init: could not load JTML library", 0, ""},
      {"shutdown fails", "[fail]\njtmlShutDown = 12\n",
       "Init: ok\nShutdown: JTML lib func: " + kPkg +
           ".shutdown, errorCode: 12, msg: simulated error 12",
       1, "level=error msg=\"JTML lib func " + kPkg + ".shutdown, errorCode: 12"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario r = inChild(c.inventory, initShutdown);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(countOf(r.err, "level=error"), c.errorLines) << r.err;
    // An empty errorLine means only the count of error lines is checked.
    if (!c.errorLine.empty()) {
      EXPECT_NE(r.err.find(c.errorLine), std::string::npos) << r.err;
    }
  }
}

TEST(Loading, FailingInitKeepsTheLibraryUncalledAfterwards) {
  Scenario r = inChild("[fail]\njtmlInit = 70005\n", initShutdown);
  // initShutdown stops after the failed Init, so the trace holds just the two calls Init made.
  EXPECT_EQ(r.trace, "jtmlSetLogLevel\njtmlInit\n");
}

TEST(Loading, HandleThatFailsToClose) {
  Scenario r = inChild("", [] {
    jcr::Status init = jtml::Init();
    // The close hook is replaced after a successful Init. The expected Shutdown is then an error
    // with code 70001 and one level=error line.
    jtml::loader().close = [](void*) { return -1; };
    return text(init) + "\n" + text(jtml::Shutdown());
  });
  EXPECT_EQ(r.out, "ok\nJTML lib func: " + kPkg +
                       ".shutdown, errorCode: 70001, msg: library not initialized");
  EXPECT_EQ(countOf(r.err, "level=error"), 1) << r.err;
}

TEST(Loading, ErrorStringOfSuccessDoesNothing) {
  Scenario r = inChild("", [] {
    jcr::Status init = jtml::Init();
    // Status 0 gives ok, writes nothing and calls no library function, so the trace shows only
    // Init's calls.
    jcr::Status zero = jtml::errorString(jtml::JTML_SUCCESS, "anything");
    return text(init) + " " + text(zero);
  });
  EXPECT_EQ(r.out, "ok ok");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.trace, "jtmlSetLogLevel\njtmlInit\n");
}

TEST(Loading, LookupSymbolAcrossHandles) {
  Scenario r = inChild("", [] {
    // Before Init the lookup gives 70001; after it, 0 for a known name and 70001 for an unknown
    // one.
    std::string before = std::to_string(jtml::dl.lookupSymbol("jtmlInit"));
    jcr::Status init = jtml::Init();
    return before + " " + std::to_string(jtml::dl.lookupSymbol("jtmlInit")) + " " +
           std::to_string(jtml::dl.lookupSymbol("jtmlNoSuchFunction"));
  });
  EXPECT_EQ(r.out, "70001 0 70001");
}

// A library lacking any one function is refused at Init, before any of its functions is called.
TEST(Loading, LibraryLackingAFunction) {
  // One library variant per function, each lacking that one function.
  const char* functions[] = {"jtmlSetLogLevel",
                             "jtmlInit",
                             "jtmlShutDown",
                             "jtmlErrorString",
                             "jtmlGetCardCount",
                             "jtmlGetCardInfo",
                             "jtmlGetCardHandleByCardId",
                             "jtmlGetDieHandleByIndex",
                             "jtmlGetDiePciInfo"};
  for (const char* fn : functions) {
    SCOPED_TRACE(fn);
    std::string dir = kSimDir + "/no-" + fn;
    Scenario r = simhost::probe(dir, "[[card]]\ncardId = 1\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Init's error carries the loader's text with the library path and the missing name, while
    // both the trace and standard error stay empty.
    EXPECT_EQ(r.out, "Init: could not load JTML library: " + dir +
                         "/libjtml.so: undefined symbol: " + fn + "\n");
    EXPECT_EQ(r.trace, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Loading, ProbeListsTheSimulatedCards) {
  Scenario r =
      simhost::probe(kSimDir, "[[card]]\ncardId = 3\ntype = \"JX300\"\npcie = [\"jtpcie0\"]\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The probe prints each card record in its detailed form, with field names.
  EXPECT_NE(r.out.find("card 0: jtml.Device{"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(
                "UUID:\"3\", CardType:\"JX300\", DeviceID:3, DieID:0, Paths:[]string{\"jtpcie0\"}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Shutdown: ok"), std::string::npos);
}

}  // namespace
