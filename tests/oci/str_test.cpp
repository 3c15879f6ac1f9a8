// The model's string and map, and the decoder's borrowing of strings from the text.
#include <gtest/gtest.h>

#include <string>

#include "core/oci/codec.hpp"
#include "core/oci/str.hpp"

namespace {

// True when the string's whole byte range lies inside the text's buffer, meaning it was borrowed
// rather than copied. For example, with a 14-byte text at address T, a 5-byte string starting at
// T+2 ends at T+7, which is not past T+14.
bool pointsInto(const oci::Str& s, std::string_view text) {
  return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
}

TEST(OciStr, CopiesOwnOrShareAsTheOriginal) {
  std::string text = "borrowed bytes";
  oci::Str borrowed = oci::Str::borrowed(text);
  oci::Str owned = text;
  oci::Str borrowedCopy = borrowed;  // NOLINT(performance-unnecessary-copy-initialization)
  oci::Str ownedCopy = owned;
  // Copying a borrowed string keeps pointing at the source bytes, while an owned string and its
  // copy each hold their own buffer.
  EXPECT_EQ(borrowedCopy.data(), text.data());
  EXPECT_NE(owned.data(), text.data());
  EXPECT_NE(ownedCopy.data(), owned.data());
  // From here on, borrowed and borrowedCopy refer to cleared storage, so only the owned strings
  // are read.
  text.clear();  // the owned strings do not depend on it
  owned = "other";
  EXPECT_EQ(ownedCopy, "borrowed bytes");
  EXPECT_EQ(owned, "other");

  oci::Str moved = std::move(ownedCopy);
  EXPECT_EQ(moved, "borrowed bytes");
  EXPECT_TRUE(ownedCopy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // Self-assignment must leave the value intact rather than release the buffer before copying from
  // it.
  moved = moved;
  EXPECT_EQ(moved, "borrowed bytes");
  EXPECT_TRUE(oci::Str().empty());
  EXPECT_TRUE(oci::Str::borrowed("").empty());
  EXPECT_LT(oci::Str("a"), oci::Str("b"));
}

// Iteration runs in ascending key order, and assigning to an existing key replaces its value
// instead of adding a second entry.
TEST(OciMap, KeysAscendingOnceEach) {
  oci::Map<oci::Str> m;
  m["b"] = "1";
  m["a"] = "2";
  m["b"] = "3";
  std::string seen;
  for (const auto& [k, v] : m) seen += std::string(k.view()) + "=" + v.str() + ";";
  EXPECT_EQ(seen, "a=2;b=3;");
  EXPECT_TRUE(m.contains("a"));
  EXPECT_EQ(m.find("c"), m.end());
  EXPECT_EQ(m.find("b")->second, "3");
}

TEST(OciMap, RestoreOrderKeepsTheLastValueOfAKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> added;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"ascending already", {{"a", "1"}, {"b", "2"}}, "a=1;b=2;"},
      {"descending", {{"b", "1"}, {"a", "2"}}, "a=2;b=1;"},
      {"repeated, ascending otherwise", {{"a", "1"}, {"a", "2"}, {"b", "3"}}, "a=2;b=3;"},
      {"repeated apart", {{"k", "1"}, {"a", "2"}, {"k", "3"}, {"k", "4"}}, "a=2;k=4;"},
      {"bytes, not characters", {{"\xC3\xA9", "1"}, {"z", "2"}, {"Z", "3"}}, "Z=3;z=2;\xC3\xA9=1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oci::Map<oci::Str> m;
    // appendUnordered adds entries without sorting or merging repeats; restoreOrder then sorts by
    // raw bytes and keeps the last value given for a key. For example, k=1, a=2, k=3, k=4 becomes
    // a=2;k=4.
    for (auto [k, v] : c.added) m.appendUnordered(k) = v;
    m.restoreOrder();
    std::string seen;
    for (const auto& [k, v] : m) seen += k.str() + "=" + v.str() + ";";
    EXPECT_EQ(seen, c.want);
  }
}

// Strings that need no change (values, list elements and map keys alike) are borrowed, while
// strings whose escapes must be resolved or whose bytes must be repaired are copies.
TEST(OciDecodeBorrowing, PlainStringsReferToTheTextOthersAreCopies) {
  const std::string text =
      R"({"hostname":"plain","domainname":"esc\naped","annotations":{"key":"value","k2":"bad )"
      "\xFF\"},\"process\":{\"cwd\":\"/\",\"env\":[\"A=1\"]}}";
  auto spec = oci::decodeBorrowing(text);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_TRUE(pointsInto(spec->hostname, text));
  EXPECT_TRUE(pointsInto(spec->process->env[0], text));
  EXPECT_TRUE(pointsInto(spec->annotations.find("key")->first, text));
  EXPECT_TRUE(pointsInto(spec->annotations.find("key")->second, text));
  EXPECT_FALSE(pointsInto(spec->domainname, text));  // escapes resolved: a copy
  EXPECT_EQ(spec->domainname, "esc\naped");
  EXPECT_FALSE(pointsInto(spec->annotations.find("k2")->second, text));  // repaired: a copy
  // The invalid byte 0xFF is replaced by U+FFFD, written as the bytes EF BF BD.
  EXPECT_EQ(spec->annotations.find("k2")->second, "bad \xEF\xBF\xBD");

  // The plain decoder copies everything.
  auto copied = oci::decode(text);
  ASSERT_TRUE(copied.ok());
  EXPECT_FALSE(pointsInto(copied->hostname, text));
  EXPECT_EQ(copied->hostname, "plain");
}

// Both inputs are checked against the copying decoder, so a string left pointing at the discarded
// copy would show up as a sanitizer error or as different output.
TEST(OciDecodeBorrowing, NothingReferToATextRewrittenForTheParser) {
  // A lone surrogate escape and a huge exponent make the decoder parse a rewritten copy of the
  // text, which is gone when the decode returns; the address sanitizer would see a string that
  // still refers to it.
  for (std::string text : {std::string(R"({"hostname":"h1","annotations":{"\udfff":"v"}})"),
                           std::string(R"({"hostname":"h2","windows":{"credentialSpec":)"
                                       R"(1e-9999999999}})")}) {
    SCOPED_TRACE(text);
    auto spec = oci::decodeBorrowing(text);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_FALSE(pointsInto(spec->hostname, text));
    // Whatever the borrowing decoder kept must write the same text as a fully copied decode of the
    // same input.
    EXPECT_EQ(oci::encode(*spec).value(), oci::encode(oci::decode(text).value()).value());
  }
}

}  // namespace
