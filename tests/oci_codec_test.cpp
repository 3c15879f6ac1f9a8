// What the reference cases do not show on their own: the wording and position of errors, the
// exact nesting limit, lists that bring back elements of an earlier repeat, escapes next to
// surrogates, and writing a model built in code.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "oci/codec.hpp"

namespace {

std::string roundTrip(std::string_view in) {
  auto spec = oci::decode(in);
  if (!spec) return "error: " + spec.error().message();
  auto out = oci::encode(*spec);
  return out ? *out : "encode error: " + out.error().message();
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // the written text, or "error: " and the whole message
};
// Test listings show the case's name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class OciDecode : public testing::TestWithParam<Case> {};

TEST_P(OciDecode, WritesBackOrRejects) {
  EXPECT_EQ(roundTrip(GetParam().input), GetParam().expected);
}

const std::string kEmpty = R"({"ociVersion":""})";

INSTANTIATE_TEST_SUITE_P(
    Cases, OciDecode,
    testing::Values(
        // Errors name the member path and the line and column of the value.
        Case{"WidthError", "{\"linux\":{\"resources\":{\n  \"blockIO\":{\"weight\":65536}}}}",
             "error: linux.resources.blockIO.weight: 65536 does not fit uint16 at line 2, "
             "column 23"},
        Case{"TypeErrorInList", R"({"process":{"args":["a",7]}})",
             "error: process.args[1]: expected string, found number at line 1, column 25"},
        Case{"TypeErrorInMap", R"({"linux":{"sysctl":{"k<":{}}}})",
             "error: linux.sysctl[\"k\\u003c\"]: expected string, found object at line 1, "
             "column 22"},
        Case{"FractionForInteger", R"({"process":{"user":{"gid":1e2}}})",
             "error: process.user.gid: 1e2 is not an integer (uint32) at line 1, column 27"},
        Case{"MinusZeroUnsigned", R"({"process":{"user":{"uid":-0}}})",
             "error: process.user.uid: -0 does not fit uint32 at line 1, column 27"},
        Case{"Int32Range", R"({"process":{"scheduler":{"nice":2147483648}}})",
             "error: process.scheduler.nice: 2147483648 does not fit int32 at line 1, column 33"},
        Case{"TopLevelArray", "[]",
             "error: (top level): expected object, found array at line 1, column 1"},
        Case{"FirstTypeErrorWins", R"({"hostname":1,"domainname":2})",
             "error: hostname: expected string, found number at line 1, column 13"},
        // The syntax of the whole text is checked, so a later syntax error beats a type error.
        Case{"SyntaxBeatsType", "{\"hostname\":1,\n\"x\":[1,]}",
             "error: syntax error at line 2, column 8"},
        Case{"SyntaxInUnknownMember", R"({"x":{"y":01}})",
             "error: syntax error at line 1, column 12"},
        Case{"TrailingValue", "{} {}",
             "error: invalid character after top-level value at line 1, column 4"},
        Case{"WhitespaceOnly", " \n\t\r",
             "error: unexpected end of JSON input at line 2, column 3"},
        // Exponents beyond the tokenizer's range are still valid JSON.
        Case{"HugeExponentInUnknownMember",
             R"({"x":[1e99999999999999999999,-2E-000000000000099999999999],"hostname":"h"})",
             R"({"ociVersion":"","hostname":"h"})"},
        Case{
            "HugeExponentsInCredentialSpec",
            R"({"windows":{"credentialSpec":[-0.5e-99999999999999999999,"e99999999999"]}})",
            R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":[-0,"e99999999999"]}})"},
        Case{"HugeExponentOverflows", R"({"windows":{"credentialSpec":1e99999999999}})",
             "error: windows.credentialSpec: 1e99999999999 does not fit a 64-bit float at line 1, "
             "column 30"},
        // A repeated list keeps elements past its end for a longer repeat to bring back.
        Case{
            "ListBringsBackElements",
            R"({"process":{"env":["A","B","C"]},"process":{"env":["X"]},"process":{"env":["Y",null,null]}})",
            R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"env":["Y","B","C"],"cwd":""}})"},
        Case{
            "NestedListsComeBackWithTheirElement",
            R"({"mounts":[{"destination":"/a","options":["a","b"]},{"destination":"/b","options":["c"]}],)"
            R"("mounts":[{"options":["x"]}],"mounts":[{"options":["y",null]},null,null]})",
            R"({"ociVersion":"","mounts":[{"destination":"/a","options":["y","b"]},)"
            R"({"destination":"/b","options":["c"]},{"destination":""}]})"},
        // Growing a list moves its elements; what they keep past their own lists' ends moves along.
        Case{"KeptElementsSurviveGrowth",
             R"({"mounts":[{"options":["a","b"]}],"mounts":[{"options":["x"]}],)"
             R"("mounts":[null,{},{},{},{},{},{},{},{}],"mounts":[{"options":["y",null]}]})",
             R"({"ociVersion":"","mounts":[{"destination":"","options":["y","b"]}]})"},
        Case{"EmptyListForgetsElements",
             R"({"process":{"env":["A","B"]},"process":{"env":[]},"process":{"env":[null,null]}})",
             R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"env":["",""],"cwd":""}})"},
        Case{
            "NullListForgetsElements",
            R"({"process":{"env":["A","B"]},"process":{"env":null},"process":{"env":[null,null]}})",
            R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"env":["",""],"cwd":""}})"},
        Case{
            "NullRecordForgetsElements",
            R"({"process":{"env":["A","B"]},"process":{"env":["C"]},"process":null,"process":{"env":[null,null]}})",
            R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"env":["",""],"cwd":""}})"},
        // Lists inside the elements of a list that is dropped are forgotten as well.
        Case{
            "NullRecordForgetsNestedLists",
            R"({"hooks":{"prestart":[{"path":"a","args":["1","2"]}]},)"
            R"("hooks":{"prestart":[{"args":["3"]}]},"hooks":null,"hooks":{"prestart":[{"path":"b"}]}})",
            R"({"ociVersion":"","hooks":{"prestart":[{"path":"b"}]}})"},
        Case{"NullKeepsScalar", R"({"hostname":"kept","hostname":null})",
             R"({"ociVersion":"","hostname":"kept"})"},
        // Unpaired surrogate escapes read as U+FFFD; an escaped backslash is not an escape.
        Case{"Surrogates", R"({"hostname":"\ud800\ud800\udc00|\udc00\ud800|\\ud800|\uD83D\uDE00"})",
             "{\"ociVersion\":\"\",\"hostname\":\"\xEF\xBF\xBD\xF0\x90\x80\x80|"
             "\xEF\xBF\xBD\xEF\xBF\xBD|\\\\ud800|\xF0\x9F\x98\x80\"}"},
        Case{"SurrogateInMapKey", R"({"annotations":{"\udfff":"v"}})",
             "{\"ociVersion\":\"\",\"annotations\":{\"\xEF\xBF\xBD\":\"v\"}}"},
        Case{"SurrogateAtEnd", R"({"hostname":"\ud800)",
             "error: unexpected end of JSON input at line 1, column 20"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Nesting of 10000 levels is read and written back whole; 10001 is rejected.
TEST(OciDecodeDepth, LimitIsTenThousandLevels) {
  // The outer object and windows are levels 1 and 2; credentialSpec's arrays start at 3.
  auto nested = [](size_t levels) {
    return std::string(R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":)") +
           std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  std::string atLimit = nested(10000);
  EXPECT_EQ(roundTrip(atLimit), atLimit);
  std::string past = nested(10001);
  auto r = oci::decode(past);
  ASSERT_FALSE(r.ok());
  // Reported at the bracket that opens level 10001, the last one.
  size_t lastOpen = past.find(']') - 1;
  EXPECT_EQ(r.error().message(),
            "nesting deeper than 10000 levels at line 1, column " + std::to_string(lastOpen + 1));
}

// What the create path adds is written as the reference writes it; bytes that are not UTF-8
// cannot survive into the text.
TEST(OciEncode, ModelBuiltInCode) {
  oci::Spec spec;
  spec.ociVersion = "1.1.0";
  auto& linux = spec.linux.emplace();
  linux.devices.push_back({.path = "/dev/jt\xff<",
                           .type = "c",
                           .major = 241,
                           .minor = 0,
                           .fileMode = 0666,
                           .uid = 0,
                           .gid = std::nullopt});
  linux.resources.emplace().devices.push_back(
      {.allow = true, .type = "c", .major = 241, .minor = std::nullopt, .access = "rwm"});
  spec.annotations["b"] = "\x08\x0c\x1f\x7f";
  spec.annotations["a\n"] = "&";
  auto text = oci::encode(spec);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"ociVersion":"1.1.0","annotations":{"a\n":"\u0026","b":"\u0008\u000c\u001f)"
            "\x7f"
            R"("},"linux":{"resources":{"devices":[{"allow":true,"type":"c","major":241,)"
            R"("access":"rwm"}]},"devices":[{"path":"/dev/jt\ufffd\u003c","type":"c","major":241,)"
            R"("minor":0,"fileMode":438,"uid":0}]}})");
  auto back = oci::decode(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->linux->devices.at(0).path, "/dev/jt\xEF\xBF\xBD<");
}

}  // namespace
