// What the reference cases do not show on their own: the wording and position of errors, the
// exact nesting limit, lists that bring back elements of an earlier repeat, escapes next to
// surrogates, and writing a model built in code.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/oci/codec.hpp"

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
        Case{
            "HugeExponentInUnknownMember",
            R"({"x":[1e99999999999999999999,-2E-000000000000099999999999],"hostname":"h"})",
            R"({"ociVersion":"","hostname":"h","x":[1e99999999999999999999,-2E-000000000000099999999999]})"},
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
             "error: unexpected end of JSON input at line 1, column 20"},
        // Members outside the model follow the known members of their object, in input order.
        Case{"UnknownAfterKnownInInputOrder",
             R"({"z":1,"ociVersion":"1.1.0","a":2,"hostname":"h","m":3})",
             R"({"ociVersion":"1.1.0","hostname":"h","z":1,"a":2,"m":3})"},
        // A repeated unknown name stays where it first appeared, with its last value; values
        // are replaced whole, not merged.
        Case{"UnknownRepeatedKeepsFirstPlaceLastValue", R"({"a":{"p":1},"b":2,"A":3,"a":{"q":4}})",
             R"({"ociVersion":"","a":{"q":4},"b":2,"A":3})"},
        // Values keep their number texts and inner repeats; white space goes; strings and
        // names are escaped like all others (\/ unescaped, < and lone surrogates rewritten,
        // bytes that are not UTF-8 replaced).
        Case{
            "UnknownValueKeptExactly",
            "{\"x<\xff\" : { \"n\" : [ 1.0 , -0 , 1E+2 , 12345678901234567890123 , 1e400 ] ,\n"
            "  \"n\" : true , \"s\" : \"\\/\\u0041<\\ud800\xff\\n\\u0008\" , \"e\" : { } , \"a\" : "
            "[ ] , "
            "\"z\" : null } }",
            "{\"ociVersion\":\"\",\"x\\u003c\xEF\xBF\xBD\":{\"n\":[1.0,-0,1E+2,"
            "12345678901234567890123,1e400],\"n\":true,\"s\":\"/A\\u003c\xEF\xBF\xBD\xEF\xBF\xBD\\n"
            "\\u0008\",\"e\":{},\"a\":[],\"z\":null}}"},
        // Records inside lists, maps and repeated records keep their own; a repeated record
        // merges them, and null or [] drops them with the record.
        Case{"UnknownInNestedRecords",
             R"({"mounts":[{"x":1,"destination":"/a"},{"y":2}],)"
             R"("linux":{"resources":{"rdma":{"k":{"x":3,"hcaHandles":1}}},"sysctl":{"x":"4"}},)"
             R"("process":{"x":1,"y":2},"process":{"x":5,"cwd":"/"}})",
             R"({"ociVersion":"","process":{"user":{"uid":0,"gid":0},"cwd":"/","x":5,"y":2},)"
             R"("mounts":[{"destination":"/a","x":1},{"destination":"","y":2}],)"
             R"("linux":{"sysctl":{"x":"4"},"resources":{"rdma":{"k":{"hcaHandles":1,"x":3}}}}})"},
        Case{"UnknownGoesWithItsRecord",
             R"({"root":{"x":1},"root":null,"mounts":[{"x":1}],"mounts":[],"hooks":{"x":1},)"
             R"("hooks":{"prestart":[{"path":"p","x":2}]},"hooks":{"prestart":[null]}})",
             R"({"ociVersion":"","hooks":{"prestart":[{"path":"p","x":2}],"x":1}})"},
        // A known name in any letter case is no unknown member, and its type is still checked.
        Case{"KnownNameWrongTypeStaysAnError", R"({"HOSTNAME":{"x":1}})",
             "error: hostname: expected string, found object at line 1, column 3"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Nesting of 10000 levels is read and written back whole, inside credentialSpec and inside a
// member outside the model; 10001 is rejected.
TEST(OciDecodeDepth, LimitIsTenThousandLevels) {
  struct Nesting {
    const char* where;
    std::string open, close;  // around the arrays; they add this many levels
    size_t outer;
  };
  const Nesting nestings[] = {
      // The outer object and windows are levels 1 and 2; the arrays start at 3.
      {"credentialSpec", R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":)",
       "}}", 2},
      {"unknown member", R"({"ociVersion":"","x":)", "}", 1},
  };
  for (const Nesting& n : nestings) {
    SCOPED_TRACE(n.where);
    auto nested = [&](size_t levels) {
      return n.open + std::string(levels - n.outer, '[') + std::string(levels - n.outer, ']') +
             n.close;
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
}

// x as the reference writes it, from the shortest digits that std::to_chars finds: plain
// notation for 1e-6 <= x < 1e21, else d.ddde-7 or d.ddde+21.
std::string referenceForm(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  std::erase(digits, '.');
  if (x < 1e-6 || x >= 1e21)
    return sci.substr(0, e) + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  if (exponent < 0) return "0." + std::string(-exponent - 1, '0') + digits;
  if (digits.size() <= static_cast<size_t>(exponent) + 1)
    return digits + std::string(exponent + 1 - digits.size(), '0');
  return digits.insert(exponent + 1, ".");
}

// credentialSpec numbers are written in the shortest form that reads back as the same number:
// every power of two (where the numbers that read back as it reach twice as far above it as
// below it) and a sample of other doubles.
TEST(OciEncodeNumbers, ShortestFormAsToChars) {
  std::vector<double> numbers;
  for (int e = -1074; e <= 1023; ++e) numbers.push_back(std::ldexp(1.0, e));
  ASSERT_EQ(numbers.size(), 2098u);
  std::mt19937_64 random(20261215);
  while (numbers.size() < 2098 + 3000) {
    uint64_t bits = random();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) numbers.push_back(std::fabs(x));
  }
  const std::string open = R"({"ociVersion":"","windows":{"layerFolders":null,"credentialSpec":)";
  for (double x : numbers) {
    char written[32];
    std::snprintf(written, sizeof written, "%.17g", x);
    EXPECT_EQ(roundTrip(open + written + "}}"), open + referenceForm(x) + "}}") << written;
  }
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

// The piece writer: a text several pieces long comes out whole, in full pieces but the last, with
// strings longer than a piece split across pieces; the first failure of the sink ends the writing
// and is what the encoding returns.
TEST(OciEncodePieces, SplitsTheTextAndStopsAtTheFirstFailure) {
  oci::Spec spec;
  spec.ociVersion = "1.1.0";
  auto& process = spec.process.emplace();
  process.env.push_back("BIG=" + std::string(oci::kPieceSize * 2 + 7, 'x'));
  for (int i = 0; i < 2000; ++i) process.env.push_back("V" + std::to_string(i) + "=<&>");
  auto whole = oci::encode(spec);
  ASSERT_TRUE(whole.ok());
  ASSERT_GT(whole->size(), oci::kPieceSize * 3);

  std::vector<std::string> pieces;
  jcr::Status s = oci::encode(spec, [&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return jcr::Status();
  });
  ASSERT_TRUE(s.ok());
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].size(), oci::kPieceSize) << "piece " << i;
    }
    joined += pieces[i];
  }
  EXPECT_EQ(joined, *whole);

  int calls = 0;
  s = oci::encode(spec, [&calls](std::string_view) {
    return ++calls == 2 ? jcr::Status(jcr::Error::text("disk full")) : jcr::Status();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
}

}  // namespace

// For crun a member written empty stays, as crun tells it from an absent one; null is absence to
// both readers. runc's reading (the reference's rule) leaves every empty omitempty member out.
TEST(OciEncodeForCrun, WrittenEmptyMembersStay) {
  struct Case {
    const char* name;
    const char* in;
    const char* runc;
    const char* crun;
  } cases[] = {
      {"empty seccomp listener, labels and cgroups path",
       R"({"ociVersion":"1.0.0","process":{"cwd":"/","apparmorProfile":"","selinuxLabel":""},)"
       R"("linux":{"cgroupsPath":"","seccomp":{"defaultAction":"SCMP_ACT_ALLOW",)"
       R"("listenerPath":"","syscalls":[{"names":["mkdir"],"action":"SCMP_ACT_NOTIFY"}]}}})",
       R"({"ociVersion":"1.0.0","process":{"user":{"uid":0,"gid":0},"cwd":"/"},"linux":{)"
       R"("seccomp":{"defaultAction":"SCMP_ACT_ALLOW","syscalls":[{"names":["mkdir"],)"
       R"("action":"SCMP_ACT_NOTIFY"}]}}})",
       R"({"ociVersion":"1.0.0","process":{"user":{"uid":0,"gid":0},"cwd":"/",)"
       R"("apparmorProfile":"","selinuxLabel":""},"linux":{"cgroupsPath":"","seccomp":{)"
       R"("defaultAction":"SCMP_ACT_ALLOW","listenerPath":"","syscalls":[{"names":["mkdir"],)"
       R"("action":"SCMP_ACT_NOTIFY"}]}}})"},
      {"false, zero, [] and {} written",
       R"({"ociVersion":"1","process":{"cwd":"/","terminal":false,"noNewPrivileges":false,)"
       R"("oomScoreAdj":0,"env":[]},"annotations":{},"hostname":""})",
       R"({"ociVersion":"1","process":{"user":{"uid":0,"gid":0},"cwd":"/","oomScoreAdj":0}})",
       R"({"ociVersion":"1","process":{"terminal":false,"user":{"uid":0,"gid":0},"env":[],)"
       R"("cwd":"/","noNewPrivileges":false,"oomScoreAdj":0},"hostname":"","annotations":{}})"},
      {"null is absence, also when it repeats a written member",
       R"({"ociVersion":"1","hostname":null,"domainname":"","domainname":null,"mounts":null})",
       R"({"ociVersion":"1"})", R"({"ociVersion":"1"})"},
      {"written in a list's records",
       R"({"ociVersion":"1","mounts":[{"destination":"/a","type":"","options":[]}]})",
       R"({"ociVersion":"1","mounts":[{"destination":"/a"}]})",
       R"({"ociVersion":"1","mounts":[{"destination":"/a","type":"","options":[]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool borrow : {false, true}) {
      auto spec = borrow ? oci::decodeBorrowing(c.in) : oci::decode(c.in);
      ASSERT_TRUE(spec.ok()) << spec.error().message();
      EXPECT_EQ(*oci::encode(*spec), c.runc);
      EXPECT_EQ(*oci::encode(*spec, oci::Omit::empty), c.runc);
      auto crun = oci::encode(*spec, oci::Omit::emptyUnwritten);
      ASSERT_TRUE(crun.ok());
      EXPECT_EQ(*crun, c.crun);
      // What crun's rewrite wrote reads back to the same text.
      EXPECT_EQ(*oci::encode(*oci::decode(*crun), oci::Omit::emptyUnwritten), c.crun);
    }
  }
  // Members that the create adds were written by no one: the reference's rule.
  oci::Spec spec;
  spec.ociVersion = "1";
  oci::LinuxDevice device;
  device.path = "/dev/x";
  device.type = "c";
  device.major = 1;
  spec.linux.emplace().devices.push_back(device);
  EXPECT_EQ(*oci::encode(spec, oci::Omit::emptyUnwritten),
            R"({"ociVersion":"1","linux":{"devices":[{"path":"/dev/x","type":"c","major":1,)"
            R"("minor":0}]}})");
}
