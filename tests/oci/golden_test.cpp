// Every reference case: the input decodes and re-encodes to the exact expected bytes, or is
// rejected. The cases live outside the project and are read from the shared folder.
//
// The reference drops members outside the 1.1.0 model; the codec carries them through. For the
// cases that hold such members, the records' carried members are checked against a table and
// then taken out of the model; what is written then must be the expected bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/oci/codec.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  return testfiles::slurp(p.string());
}

using S = oci::Spec;
using U = oci::UnknownMembers;

// A record of a decoded case and the members outside the model that it must hold.
struct Carried {
  const char* golden;
  const char* where;
  U& (*in)(S&);
  U members;
};

const std::vector<Carried> kCarried = {
    {"unknown-every-level",
     "top level",
     [](S& s) -> U& { return s.unknownMembers; },
     {{"", R"("empty name")"},
      {" ociVersion", R"("padded name")"},
      {"x-top",
       R"({"deep":[1,{"a":null}],"huge":1e400,"long":-123456789012345678901234567890e99999})"}}},
    {"unknown-every-level",
     "process",
     [](S& s) -> U& { return s.process->unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level",
     "process.user",
     [](S& s) -> U& { return s.process->user.unknownMembers; },
     {{"x", "[]"}}},
    {"unknown-every-level",
     "process.capabilities",
     [](S& s) -> U& { return s.process->capabilities->unknownMembers; },
     {{"x", R"("y")"}}},
    {"unknown-every-level",
     "process.rlimits[0]",
     [](S& s) -> U& { return s.process->rlimits.at(0).unknownMembers; },
     {{"x", "true"}}},
    {"unknown-every-level",
     "root",
     [](S& s) -> U& { return s.root->unknownMembers; },
     {{"x", "null"}}},
    {"unknown-every-level",
     "mounts[0]",
     [](S& s) -> U& { return s.mounts.at(0).unknownMembers; },
     {{"x", R"({"y":1})"}}},
    {"unknown-every-level",
     "hooks",
     [](S& s) -> U& { return s.hooks->unknownMembers; },
     {{"x", "[]"}}},
    {"unknown-every-level",
     "hooks.prestart[0]",
     [](S& s) -> U& { return s.hooks->prestart.at(0).unknownMembers; },
     {{"x", "0"}}},
    {"unknown-every-level",
     "linux",
     [](S& s) -> U& { return s.linux->unknownMembers; },
     {{"x", "1.5"}}},
    {"unknown-every-level",
     "linux.resources",
     [](S& s) -> U& { return s.linux->resources->unknownMembers; },
     {{"x", "{}"}}},
    {"unknown-every-level",
     "linux.resources.memory",
     [](S& s) -> U& { return s.linux->resources->memory->unknownMembers; },
     {{"x", "-1"}}},
    {"unknown-every-level",
     "linux.resources.devices[0]",
     [](S& s) -> U& { return s.linux->resources->devices.at(0).unknownMembers; },
     {{"x", R"("y")"}}},
    {"unknown-every-level",
     "linux.devices[0]",
     [](S& s) -> U& { return s.linux->devices.at(0).unknownMembers; },
     {{"x", R"("y")"}}},
    {"unknown-every-level",
     "linux.seccomp",
     [](S& s) -> U& { return s.linux->seccomp->unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level",
     "linux.seccomp.syscalls[0]",
     [](S& s) -> U& { return s.linux->seccomp->syscalls.at(0).unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level",
     "linux.seccomp.syscalls[0].args[0]",
     [](S& s) -> U& { return s.linux->seccomp->syscalls.at(0).args.at(0).unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level",
     "windows",
     [](S& s) -> U& { return s.windows->unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level",
     "windows.resources.cpu",
     [](S& s) -> U& { return s.windows->resources->cpu->unknownMembers; },
     {{"x", "1"}}},
    {"unknown-every-level", "vm", [](S& s) -> U& { return s.vm->unknownMembers; }, {{"x", "2"}}},
    {"unknown-every-level",
     "vm.kernel",
     [](S& s) -> U& { return s.vm->kernel.unknownMembers; },
     {{"x", "1"}}},
    {"post-110-members",
     "top level",
     [](S& s) -> U& { return s.unknownMembers; },
     {{"freebsd", R"({"jail":{"parent":"p"}})"}}},
    {"post-110-members",
     "process",
     [](S& s) -> U& { return s.process->unknownMembers; },
     {{"execCPUAffinity", R"({"initial":"0","final":"1-3"})"}}},
    {"post-110-members",
     "linux",
     [](S& s) -> U& { return s.linux->unknownMembers; },
     {{"netDevices", R"({"eth0":{"name":"ceth0"}})"},
      {"memoryPolicy", R"({"mode":"MPOL_BIND","nodes":"0-1","flags":["MPOL_F_STATIC_NODES"]})"}}},
    {"post-110-members",
     "linux.intelRdt",
     [](S& s) -> U& { return s.linux->intelRdt->unknownMembers; },
     {{"schemata", R"(["L3:0=f"])"}, {"enableMonitoring", "true"}}},
    {"post-110-members",
     "windows.resources.cpu",
     [](S& s) -> U& { return s.windows->resources->cpu->unknownMembers; },
     {{"affinity", R"([{"mask":3,"group":0}])"}}},
    {"post-110-members",
     "vm",
     [](S& s) -> U& { return s.vm->unknownMembers; },
     {{"hwconfig", R"({"deviceTree":"d","vcpus":2,"memory":1024})"}}},
    {"post-110-members",
     "zos",
     [](S& s) -> U& { return s.zos->unknownMembers; },
     {{"namespaces", R"([{"type":"pid"}])"}}},
    {"rs-good-spec-example",
     "linux.resources",
     [](S& s) -> U& { return s.linux->resources->unknownMembers; },
     {{"oomScoreAdj", "100"}}},
};

TEST(OciGolden, EveryCaseMatchesByteForByte) {
  fs::path dir = fs::path(JCR_SOURCE_DIR) / "tests/data/oci-golden";
  ASSERT_TRUE(fs::is_directory(dir)) << "the reference cases are missing: " << dir;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".in.json")) continue;
    std::string stem = name.substr(0, name.size() - 8);
    SCOPED_TRACE(stem);
    ++cases;
    std::string input = readFile(entry.path());
    auto spec = oci::decode(input);
    // The create path decodes with its strings borrowed from the text: the same verdict and
    // the same text written back.
    auto borrowed = oci::decodeBorrowing(input);
    ASSERT_EQ(borrowed.ok(), spec.ok());
    if (fs::exists(dir / (stem + ".err.txt"))) {
      EXPECT_FALSE(spec.ok()) << "accepted an input the reference rejects";
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(oci::encode(*borrowed).value(), oci::encode(*spec).value());
    for (const Carried& c : kCarried) {
      if (stem != c.golden) continue;
      U& members = c.in(*spec);
      EXPECT_EQ(members, c.members) << c.where;
      members.clear();
    }
    // Any other carried member would show in the text.
    auto text = oci::encode(*spec);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, readFile(dir / (stem + ".out.json")));
    // The create path writes the same text in pieces, straight into the new file.
    std::string pieces;
    jcr::Status streamed = oci::encode(*spec, [&pieces](std::string_view piece) {
      pieces.append(piece);
      return jcr::Status();
    });
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(pieces, *text);
  }
  EXPECT_EQ(cases, 38);
}

}  // namespace
