// The error exit: its two lines, and the record it appends to the engine's runtime log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/logging.hpp"
#include "shim/error_exit.hpp"
#include "tests/support/files.hpp"

namespace {

using testfiles::slurp;

class ErrorExit : public testing::Test {
 protected:
  // Runs the error exit in a child with the given command line; returns the runtime log's text.
  std::string exitWith(std::vector<std::string> args, const jcr::Error& err) {
    for (std::string& a : args) {
      size_t at = a.find("@DIR@");
      if (at != std::string::npos) a.replace(at, 5, dir_);
    }
    EXPECT_EXIT(
        {
          std::vector<const char*> argv;
          for (const std::string& a : args) argv.push_back(a.c_str());
          jcr::setProgramName(argv[0]);
          jcr::setCommandLine(argv);
          jcr::exitWithError(err, "addDevice error");
        },
        testing::ExitedWithCode(1), "ERROR: shim: addDevice error: ");
    return slurp(dir_ + "/log");
  }

  testfiles::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
};

TEST_F(ErrorExit, AppendsAJsonRecordWhenTheEngineAsksForJson) {
  std::string log = exitWith({"shim", "--root", "/r", "--log", "@DIR@/log", "--log-format", "json",
                              "create", "--bundle", "/b", "id"},
                             jcr::Error::text("device \"x\" not found\n"));
  EXPECT_TRUE(log.starts_with(
      R"({"level":"error","msg":"addDevice error: device \"x\" not found\u000a","time":")"))
      << log;
  EXPECT_TRUE(log.ends_with("\"}\n")) << log;
}

TEST_F(ErrorExit, AppendsATextRecordOtherwise) {
  std::string log =
      exitWith({"shim", "--log=@DIR@/log", "create", "id"}, jcr::Error::text("device not found"));
  EXPECT_TRUE(log.starts_with("time=\"")) << log;
  EXPECT_TRUE(log.ends_with(" level=error msg=\"addDevice error: device not found\"\n")) << log;
}

TEST_F(ErrorExit, WritesNoRecordWithoutALogOption) {
  // "--log" after "--" belongs to the container's process, not to runc.
  std::string log = exitWith({"shim", "exec", "id", "--", "sh", "--log", "@DIR@/log"},
                             jcr::Error::text("device not found"));
  EXPECT_EQ(log, "");
  EXPECT_NE(access((dir_ + "/log").c_str(), F_OK), 0);
}

// What one print writes, timestamp cut: texts from the container or the library inside a
// message cannot end the line early or forge another run's line.
TEST(LineLogger, EveryMessageIsOneLine) {
  const struct {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"plain, line break added", "Runc path: /usr/bin/runc", "Runc path: /usr/bin/runc\n"},
      {"own line break kept", "visibleDevices: 0,1\n", "visibleDevices: 0,1\n"},
      {"empty", "", "\n"},
      {"forged line", "visibleDevices: 0\n2026/12/15 07:00:00 Prestart hook added\n",
       "visibleDevices: 0\\n2026/12/15 07:00:00 Prestart hook added\n"},
      {"value ending in a line break", "visibleDevices: 0\n\n", "visibleDevices: 0\\n\n"},
      {"carriage return and tab", "nodePaths: /dev/a\rb\tc\n", "nodePaths: /dev/a\\u000db\\tc\n"},
      {"nul and escape", std::string("v: a\0\x1b[2Kb", 10), "v: a\\u0000\\u001b[2Kb\n"},
      {"Unicode line breaks", "v: a\u2028b\u0085c", "v: a\\u2028b\\u0085c\n"},
      {"other text unchanged", "v: caf\u00e9 \\n \xff", "v: caf\u00e9 \\n \xff\n"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    jcr::LineLogger(fds[1]).print(c.message);
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_GE(got.size(), 20u) << c.name;
    EXPECT_EQ(got.substr(20), c.line) << c.name;
  }
}

}  // namespace
