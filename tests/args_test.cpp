/*
 * Checks getArgs against a table of command lines. Each case gives the expected bundle path and
 * command or, with a null bundle, the expected failure text. The first element equal to create,
 * wherever it stands (element 0, an option's value or after --), sets the command for good.
 * --bundle and -b take the next element, a later one wins, and only these exact spellings count. A
 * bundle option with nothing after it fails.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<const char*> argv;
  const char* bundle;  // nullptr: the scan fails
  // The expected command; unused when bundle is nullptr.
  const char* cmd;
};

// An option's value is examined again as an element: start --bundle create gives both the bundle
// and the command create, and create --bundle -b /d ends with the bundle /d.
const Case kCases[] = {
    {"only element 0", {"jcr"}, "", ""},
    {"plain create", {"jcr", "create", "--bundle", "/b", "id"}, "/b", "create"},
    {"short option", {"jcr", "create", "-b", "/b", "id"}, "/b", "create"},
    {"option after the id", {"jcr", "create", "id", "--bundle", "/b"}, "/b", "create"},
    {"no bundle option", {"jcr", "create", "id"}, "", "create"},
    {"other command", {"jcr", "--root", "/r", "state", "id"}, "", ""},
    {"later option overrides",
     {"jcr", "-b", "/one", "create", "--bundle", "/two"},
     "/two",
     "create"},
    {"bundle value create", {"jcr", "start", "--bundle", "create"}, "create", "create"},
    {"value -b examined again", {"jcr", "create", "--bundle", "-b", "/d"}, "/d", "create"},
    {"equals form ignored", {"jcr", "create", "--bundle=/b", "id"}, "", "create"},
    {"single-dash long form ignored", {"jcr", "create", "-bundle", "/b"}, "", "create"},
    {"joined short form ignored", {"jcr", "create", "-b/b"}, "", "create"},
    {"empty bundle value", {"jcr", "create", "--bundle", "", "id"}, "", "create"},
    {"id create with delete", {"jcr", "delete", "create"}, "", "create"},
    {"value of another option", {"jcr", "--root", "create", "state", "x"}, "", "create"},
    {"after double dash", {"jcr", "state", "--", "create"}, "", "create"},
    {"element 0 is create", {"create", "state", "x"}, "", "create"},
    {"case matters", {"jcr", "Create", "--Bundle", "/b"}, "", ""},
    {"no trimming", {"jcr", " create", "--bundle ", "/b"}, "", ""},
    {"cmd stays once set", {"jcr", "create", "state"}, "", "create"},
    {"--bundle last", {"jcr", "state", "x", "--bundle"}, nullptr, nullptr},
    {"-b last", {"jcr", "-b"}, nullptr, nullptr},
    {"--bundle -b as last two", {"jcr", "create", "--bundle", "-b"}, nullptr, nullptr},
};

TEST(GetArgs, CommandLines) {
  for (const Case& c : kCases) {
    // Names the case in any failure reported inside the loop, since all cases share one test body.
    SCOPED_TRACE(c.name);
    jcr::Result<jcr::args> r = jcr::getArgs(c.argv);
    if (c.bundle == nullptr) {
      // ASSERT returns from the whole test, so no later case runs after such a failure, and r is
      // never read in the wrong state.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "bundle option needs an argument");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->bundleDirPath, c.bundle);
    EXPECT_EQ(r->cmd, c.cmd);
  }
}

}  // namespace
