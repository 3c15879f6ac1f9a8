// Quoting for log values and error renderings, and the escaping that keeps log lines whole.
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Quoted, EveryCharacterThatIsNotPrintableIsEscaped) {
  const Case cases[] = {
      {"plain", "dri/renderD128", R"("dri/renderD128")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "say \"hi\" \\", R"("say \"hi\" \\")"},
      {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other ASCII controls", std::string("\0\x1b[31m\x7f", 7), R"("\x00\x1b[31m\x7f")"},
      {"C1 next line", "a\u0085b", R"("a\u0085b")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen", "a\u00adb", R"("a\u00adb")"},
      {"line separator", "a\u2028b", R"("a\u2028b")"},
      {"paragraph separator", "a\u2029b", R"("a\u2029b")"},
      {"zero width space", "a\u200bb", R"("a\u200bb")"},
      {"right-to-left override", "a\u202eb", R"("a\u202eb")"},
      {"byte order mark", "\ufeffa", R"("\ufeffa")"},
      {"ideographic space", "a\u3000b", R"("a\u3000b")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"tag character above the BMP", "\U000e0001", R"("\U000e0001")"},
      {"last code point", "\U0010ffff", R"("\U0010ffff")"},
      {"printable stays", "caf\u00e9 \u65e5\u672c e\u0301 \U0001f600 \ufffd",
       "\"caf\u00e9 \u65e5\u672c e\u0301 \U0001f600 \ufffd\""},
      {"stray bytes", "\xff\x85", R"("\xff\x85")"},
      {"cut sequence", "\xe2\x80", R"("\xe2\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above the last code point", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jcr::quoted(c.in), c.out) << c.name;
}

TEST(EscapeControls, LineBreakingCharactersOnly) {
  const Case cases[] = {
      {"plain text unchanged", "0,1 dri/renderD128 \"q\" \\n", "0,1 dri/renderD128 \"q\" \\n"},
      {"empty", "", ""},
      {"line feed", "0\n2026/12/15 07:00:00 forged", "0\\n2026/12/15 07:00:00 forged"},
      {"tab", "a\tb", "a\\tb"},
      {"carriage return", "a\rb", "a\\u000db"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"escape sequence", "\x1b[2K", "\\u001b[2K"},
      {"delete", "\x7f", "\\u007f"},
      {"C1 next line", "a\u0085b", "a\\u0085b"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"other non-printable characters stay", "a\u200bb\u00a0", "a\u200bb\u00a0"},
      {"stray bytes stay", "\xff\x85", "\xff\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(jcr::escapeControls(c.in), c.out) << c.name;
}

}  // namespace
