// The levelled logger's line forms and the value renderings used in log lines.
#include <gtest/gtest.h>

#include "core/jtml/detail.hpp"
#include "core/jtml/levellog.hpp"

namespace {

using jtml::levellog::Level;

TEST(LevelLog, ValueQuoting) {
  // Text made only of letters, digits and -._/@^+ stays bare. A blank, colon, quote, backslash,
  // control character or one of the listed invisible Unicode characters makes the value quoted and
  // escaped. A printable non-ASCII letter such as é stays raw inside the quotes, and empty stays
  // empty.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"error", "error"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"two words", "\"two words\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"bell\x01", "\"bell\\x01\""},
      {"a\u2028b", "\"a\\u2028b\""},
      {"a\u0085b", "\"a\\u0085b\""},
      {"a\u200bb", "\"a\\u200bb\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"", ""},
  };
  // The input is printed with a failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(jtml::levellog::value(c.in), c.out) << c.in;
}

TEST(LevelLog, KeyValueLine) {
  // TZ is fixed so the same instant has one rendering: with Z under UTC, and under EST5 five hours
  // earlier with -05:00.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(
      jtml::levellog::formatLine(Level::error, "JTML lib func x, errorCode: 9, msg: m", false,
                                 1765767845, 0),
      "time=\"2025-12-15T03:04:05Z\" level=error msg=\"JTML lib func x, errorCode: 9, msg: m\"\n");
  // A message that needs no quoting appears bare after msg=.
  EXPECT_EQ(jtml::levellog::formatLine(Level::info, "plain", false, 1765767845, 0),
            "time=\"2025-12-15T03:04:05Z\" level=info msg=plain\n");
  // A library's status text cannot break the line or hide characters in it.
  EXPECT_EQ(jtml::levellog::formatLine(Level::error, "msg: bad\n\u2028card\u200b\u0085", false,
                                       1765767845, 0),
            "time=\"2025-12-15T03:04:05Z\" level=error "
            "msg=\"msg: bad\\n\\u2028card\\u200b\\u0085\"\n");
  // EST5 has a fixed offset and no daylight rule, so the offset cannot vary with the instant.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(jtml::levellog::formatLine(Level::debug, "d", false, 1765767845, 0),
            "time=\"2025-12-14T22:04:05-05:00\" level=debug msg=d\n");
  // Removing TZ and calling tzset again keeps this zone from reaching later tests in the process.
  unsetenv("TZ");
  tzset();
}

TEST(LevelLog, TerminalLine) {
  // The terminal form is colour, four-letter level, reset, elapsed seconds in brackets padded to
  // four digits, then the message padded to 44 columns and one blank. "short" is 5 characters plus
  // 39 blanks; a 50-character message gets no padding, and 12345 is not cut.
  EXPECT_EQ(jtml::levellog::formatLine(Level::error, "short", true, 0, 3),
            "\x1b[31mERRO\x1b[0m[0003] short" + std::string(39, ' ') + " \n");
  EXPECT_EQ(jtml::levellog::formatLine(Level::info, std::string(50, 'm'), true, 0, 12345),
            "\x1b[36mINFO\x1b[0m[12345] " + std::string(50, 'm') + " \n");
  // The first 13 bytes are the 5-byte colour code, the 4 letters and the 4-byte reset.
  EXPECT_EQ(jtml::levellog::formatLine(Level::warn, "w", true, 0, 0).substr(0, 13),
            "\x1b[33mWARN\x1b[0m");
  EXPECT_EQ(jtml::levellog::formatLine(Level::debug, "d", true, 0, 0).substr(0, 13),
            "\x1b[37mDEBU\x1b[0m");
  // A library text cannot drive the terminal or break the line.
  EXPECT_EQ(jtml::levellog::formatLine(Level::error, "a\x1b[2J\nb", true, 0, 0),
            "\x1b[31mERRO\x1b[0m[0000] a\\u001b[2J\\nb" + std::string(31, ' ') + " \n");
}

TEST(LevelLog, ThresholdIsInfoAndDebugMessagesAreNeverBuilt) {
  EXPECT_TRUE(jtml::levellog::enabled(Level::error));
  EXPECT_TRUE(jtml::levellog::enabled(Level::info));
  EXPECT_FALSE(jtml::levellog::enabled(Level::debug));
  bool built = false;
  // debug takes a builder function, and below the info threshold it is never called, so a costly
  // message is never made.
  jtml::levellog::debug([&] {
    built = true;
    return std::string("expensive");
  });
  EXPECT_FALSE(built);
}

TEST(Detail, StringListInGoSyntax) {
  EXPECT_EQ(jtml::detail::stringList({}), "[]string{}");
  EXPECT_EQ(jtml::detail::stringList({"jtacc0", "dri/renderD128"}),
            "[]string{\"jtacc0\", \"dri/renderD128\"}");
  // Quotes and backslashes inside a string are escaped, and DEL is written as \x7f.
  EXPECT_EQ(jtml::detail::stringList({"q\"b\\", "\x7f"}), "[]string{\"q\\\"b\\\\\", \"\\x7f\"}");
}

// Fields in declaration order, one blank apart, texts unchanged: an empty text or path leaves
// its blanks, so the count of fields stays readable.
TEST(Detail, PlainForms) {
  // The fields appear in the order the text shows them: the handle's four numbers, UUID, CardType,
  // DeviceID, DieID, Paths, then Model.
  jtml::Device d{
      {4096, 8192, 5, 0}, "5", "JX300", 5, 0, {"jtpcie0", "jtacc0", "dri/renderD128"}, "JX300"};
  const std::string dText = "{{4096 8192 5 0} 5 JX300 5 0 [jtpcie0 jtacc0 dri/renderD128] JX300}";
  EXPECT_EQ(jtml::detail::plain(d), dText);
  jtml::Device e{{}, "", "JT2", 0, 0, {}, "JT2"};
  const std::string eText = "{{0 0 0 0}  JT2 0 0 [] JT2}";
  EXPECT_EQ(jtml::detail::plain(e), eText);
  jtml::Device f{{1, 2, 3, 4}, "3-1", "", 3, 1, {"", "jtacc1", ""}, ""};
  EXPECT_EQ(jtml::detail::plain(f), "{{1 2 3 4} 3-1  3 1 [ jtacc1 ] }");
  // A vector is printed in brackets with its elements one blank apart, and an empty one gives
  // "[]".
  EXPECT_EQ(jtml::detail::plain(std::vector<jtml::Device>{}), "[]");
  EXPECT_EQ(jtml::detail::plain(std::vector<jtml::Device>{d, e}), "[" + dText + " " + eText + "]");
}

}  // namespace
