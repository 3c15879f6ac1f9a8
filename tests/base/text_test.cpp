// UTF-8 decoding, JSON strings, quoting for log values and error renderings, and the escaping
// that keeps log lines whole.
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row for the tests below that map an input text to a single expected output, with name
// reported on failure.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Each boundary of the valid ranges, from both sides: the character and its length, or length 0
// with the first byte as the character.
TEST(DecodeUtf8, ValidRangesAndTheirBoundaries) {
  // Each row gives an input, the code point expected and the number of bytes taken. A length of 0
  // means the bytes were refused, and cp then holds the first byte: "\xc1\xbf" would spell 0x7F in
  // two bytes, which is overlong, so the result is 0xC1 with length 0.
  const struct {
    const char* name;
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"NUL", std::string(1, '\0'), 0, 1},
      {"last ASCII", "\x7f", 0x7F, 1},
      {"ASCII followed by more", "ab", 'a', 1},
      {"stray continuation byte", "\x80", 0x80, 0},
      {"overlong two bytes", "\xc1\xbf", 0xC1, 0},
      {"first of two bytes", "\xc2\x80", 0x80, 2},
      {"last of two bytes", "\xdf\xbf", 0x7FF, 2},
      {"two bytes, second no continuation", "\xc2\x41", 0xC2, 0},
      {"two bytes cut", "\xc2", 0xC2, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0xE0, 0},
      {"first of three bytes", "\xe0\xa0\x80", 0x800, 3},
      {"below the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first surrogate", "\xed\xa0\x80", 0xED, 0},
      {"last surrogate", "\xed\xbf\xbf", 0xED, 0},
      {"above the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"line separator", "\xe2\x80\xa8", 0x2028, 3},
      {"last of three bytes", "\xef\xbf\xbf", 0xFFFF, 3},
      {"three bytes, third no continuation", "\xe2\x80\x41", 0xE2, 0},
      {"three bytes cut", "\xe2\x80", 0xE2, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0xF0, 0},
      {"first of four bytes", "\xf0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"beyond the last code point", "\xf4\x90\x80\x80", 0xF4, 0},
      {"lead byte beyond F4", "\xf5\x80\x80\x80", 0xF5, 0},
      {"four bytes, fourth no continuation", "\xf0\x9f\x98\x41", 0xF0, 0},
      {"four bytes cut", "\xf0\x9f\x98", 0xF0, 0},
      {"FF", "\xff", 0xFF, 0},
  };
  // decodeUtf8 reads only the first character of its input: "ab" yields 'a' with length 1, and the
  // bytes after it are ignored.
  for (const auto& c : cases) {
    jcr::CodePoint r = jcr::decodeUtf8(c.in);
    EXPECT_EQ(r.cp, c.cp) << c.name;
    EXPECT_EQ(r.len, c.len) << c.name;
  }
}

TEST(JsonString, ControlsOnly) {
  const Case cases[] = {
      {"plain", "dri/renderD128", R"("dri/renderD128")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "say \"hi\" \\", R"("say \"hi\" \\")"},
      {"every control as u00xx", std::string("\0\n\r\t\x1f", 5),
       R"("\u0000\u000a\u000d\u0009\u001f")"},
      {"delete, HTML and separators stay", "\x7f<a&b>\u2028", "\"\x7f<a&b>\u2028\""},
      {"invalid UTF-8 stays", "\xff\xc0\xafok", "\"\xff\xc0\xafok\""},
  };
  for (const Case& c : cases) {
    // The output starts non-empty so that the test proves appendJsonString appends after what is
    // there instead of replacing it.
    std::string out = "x";
    jcr::appendJsonString(out, c.in, jcr::JsonEscapes::Controls);
    EXPECT_EQ(out, "x" + c.out) << c.name;
    // jsonStringLength must predict the appended size exactly, quotes included: the empty input
    // gives 2.
    EXPECT_EQ(jcr::jsonStringLength(c.in, jcr::JsonEscapes::Controls), c.out.size()) << c.name;
  }
}

TEST(JsonString, AllEscapes) {
  // Long texts too: the fast scan looks at 16 bytes at once, so the special byte is put at each
  // place of a block and after it.
  const std::string pad(21, 'p');
  // With a pad of 21, pad + pad + "<" puts '<' at offset 42, which is 10 bytes into the third
  // 16-byte block. Fifteen p's followed by the two-byte é put that character on bytes 15 and 16,
  // across the first block edge.
  const Case cases[] = {
      {"plain", "dri/renderD128", R"("dri/renderD128")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "say \"hi\" \\", R"("say \"hi\" \\")"},
      {"short control escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\0\b\f\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"HTML characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other characters stay", "caf\u00e9 \u2027\u202a \U0001f600",
       "\"caf\u00e9 \u2027\u202a \U0001f600\""},
      {"each invalid byte replaced", "\xff\xe2\x80|\xed\xa0\x80",
       R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
      {"long with a special byte late", pad + pad + "<" + pad,
       "\"" + pad + pad + "\\u003c" + pad + "\""},
      {"long with a character across a block edge", std::string(15, 'p') + "\u00e9" + pad,
       "\"" + std::string(15, 'p') + "\u00e9" + pad + "\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    jcr::appendJsonString(out, c.in, jcr::JsonEscapes::All);
    EXPECT_EQ(out, "x" + c.out) << c.name;
    EXPECT_EQ(jcr::jsonStringLength(c.in, jcr::JsonEscapes::All), c.out.size()) << c.name;
  }
}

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

// cleanPath works on the text alone. It collapses repeated slashes, drops "." and cancels ".."
// against the component before it. A leading ".." is kept in a relative path but dropped at the
// root, the empty path becomes "." and a trailing slash goes. In "a/../../runc", "a/.." cancels
// out and the second ".." has nothing left to cancel, which gives "../runc".
TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"./runc", "runc"},
      {"/usr/bin/runc", "/usr/bin/runc"},
      {"/usr/bin//runc", "/usr/bin/runc"},
      {"/a/./b/../runc", "/a/runc"},
      {"../x/runc", "../x/runc"},
      {"/../runc", "/runc"},
      {"a/../../runc", "../runc"},
      {"", "."},
      {"/", "/"},
      {"bin/", "bin"},
      {"/dev/./null", "/dev/null"},
      {"/dev/../dev//null/", "/dev/null"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(jcr::cleanPath(in), want) << in;
}

}  // namespace
