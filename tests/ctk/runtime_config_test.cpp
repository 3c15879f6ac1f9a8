// `jentor-ctk runtime configure|remove`: what the engine edits make of existing files, the dry-run
// diff, the whole-file write, and the command as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bench/engine_files.hpp"
#include "ctk/command.hpp"
#include "ctk/engines/engines.hpp"
#include "ctk/runtime_config.hpp"
#include "ctk/runtime_config_diff.hpp"
#include "ctk/runtime_config_file.hpp"

namespace fs = std::filesystem;
using namespace jcr::ctk;
using engines::Registration;

namespace {

// Shim path given to every direct engine edit in this file. The expected texts in kCases spell it
// out literally, so changing it means changing them too. The command-line tests that pass no
// --path also expect this exact path in the file, so it matches the command's own default.
constexpr const char* kShim = "/usr/bin/jentor-container-runtime";

using Configure = jcr::Result<std::string> (*)(std::string_view, const Registration&);
using Remove = jcr::Result<std::string> (*)(std::string_view, std::string_view);

// One row of the parameterized EngineEdit test: an engine's configure and remove functions, the
// file text they start from, and either the exact expected result or a fragment of the expected
// error.
struct EngineCase {
  // Used as the gtest parameter name and by PrintTo, so it must be unique within kCases and hold
  // only letters, digits and underscores.
  const char* name;
  // Takes the current file text and a Registration, and returns the whole new text or an error.
  Configure configure;
  // Takes the file text and the runtime name to drop, and returns the whole new text.
  Remove remove;
  // Passed as the third Registration field. The rows with true expect the engine's default-runtime
  // key to name "jentor" afterwards.
  bool setAsDefault;
  // An empty string stands for a file that does not exist yet, as in DockerMissingFile or
  // PodmanEmptyDropIn.
  std::string before;
  // Because emptiness selects the error path, no row can expect configure to succeed with an empty
  // text.
  std::string after;  // empty: an error is expected
  std::string error;  // part of the error text
  // Checked only after configure succeeded. Rows where configure also rewrites other parts leave
  // it false: DockerKeepsKeysOrderAndIndent spreads an inline array over lines, and the containerd
  // rows add a runc table. Remove is not expected to undo either.
  bool roundTrip;     // remove(configure(before)) gives `before` back
};

// gtest finds this overload by argument-dependent lookup and uses it when printing a parameter in
// failure messages. Without it, gtest would dump the struct's raw bytes.
void PrintTo(const EngineCase& c, std::ostream* os) {
  *os << c.name;
}

// Every row goes through ConfigureGivesExpectedFile. The expected texts set the formatting rules.
// A new JSON file gets two-space indentation, while an existing file keeps its own. CRLF input
// stays CRLF. A missing final newline is added. For containerd, a runc handler is added beside
// jentor when the file lists none.
const EngineCase kCases[] = {
    // Docker
    {"DockerMissingFile", engines::configureDocker, engines::removeDocker, false, "",
     "{\n  \"runtimes\": {\n    \"jentor\": {\n      \"path\": "
     "\"/usr/bin/jentor-container-runtime\"\n"
     "    }\n  }\n}\n",
     "", false},
    {"DockerKeepsKeysOrderAndIndent", engines::configureDocker, engines::removeDocker, false,
     "{\n    \"log-level\": \"warn\",\n    \"runtimes\": {\n        \"other\": {\n"
     "            \"path\": \"/opt/other\",\n            \"runtimeArgs\": [\"--debug\"]\n"
     "        }\n    },\n    \"debug\": true\n}\n",
     "{\n    \"log-level\": \"warn\",\n    \"runtimes\": {\n        \"other\": {\n"
     "            \"path\": \"/opt/other\",\n            \"runtimeArgs\": [\n"
     "                \"--debug\"\n            ]\n        },\n        \"jentor\": {\n"
     "            \"path\": \"/usr/bin/jentor-container-runtime\"\n        }\n    },\n"
     "    \"debug\": true\n}\n",
     "", false},
    {"DockerDefaultReplacesRunc", engines::configureDocker, engines::removeDocker, true,
     "{\n  \"default-runtime\": \"runc\",\n  \"runtimes\": {\n    \"jentor\": {\n"
     "      \"path\": \"/old/shim\",\n      \"runtimeArgs\": [\n        \"--x\"\n      ]\n"
     "    }\n  }\n}\n",
     "{\n  \"default-runtime\": \"jentor\",\n  \"runtimes\": {\n    \"jentor\": {\n"
     "      \"path\": \"/usr/bin/jentor-container-runtime\",\n      \"runtimeArgs\": [\n"
     "        \"--x\"\n      ]\n    }\n  }\n}\n",
     "", false},
    {"DockerUnparsable", engines::configureDocker, engines::removeDocker, false,
     "{\n  \"debug\": true,\n  \"runtimes\" {}\n}\n", "", "line 3, column 14", false},
    {"DockerTopLevelNotObject", engines::configureDocker, engines::removeDocker, false, "[1]\n", "",
     "not a JSON object", false},
    {"DockerRuntimesNotObject", engines::configureDocker, engines::removeDocker, false,
     "{\"runtimes\": []}", "", "\"runtimes\" is not a JSON object", false},
    // Numbers as written: an integer beyond 64 bits is no float, a float keeps its digits.
    {"DockerNumbersAsWritten", engines::configureDocker, engines::removeDocker, false,
     "{\n  \"max-concurrent-downloads\": 123456789012345678901234567890,\n"
     "  \"ratio\": 1.50,\n  \"big\": 1E3,\n  \"n\": -7\n}\n",
     "{\n  \"max-concurrent-downloads\": 123456789012345678901234567890,\n"
     "  \"ratio\": 1.50,\n  \"big\": 1E3,\n  \"n\": -7,\n  \"runtimes\": {\n"
     "    \"jentor\": {\n      \"path\": \"/usr/bin/jentor-container-runtime\"\n    }\n  }\n}\n",
     "", true},
    {"DockerCrlfStaysCrlf", engines::configureDocker, engines::removeDocker, false,
     "{\r\n  \"debug\": true\r\n}\r\n",
     "{\r\n  \"debug\": true,\r\n  \"runtimes\": {\r\n    \"jentor\": {\r\n"
     "      \"path\": \"/usr/bin/jentor-container-runtime\"\r\n    }\r\n  }\r\n}\r\n",
     "", true},
    // A key given twice: its first place, its last value (as Docker's reader takes the last).
    {"DockerKeyGivenTwice", engines::configureDocker, engines::removeDocker, false,
     "{\"a\": 1, \"b\": 2, \"a\": 3}",
     "{\n  \"a\": 3,\n  \"b\": 2,\n  \"runtimes\": {\n    \"jentor\": {\n"
     "      \"path\": \"/usr/bin/jentor-container-runtime\"\n    }\n  }\n}\n",
     "", false},
    // containerd
    {"ContainerdMissingFileStartsVersion2", engines::configureContainerd, engines::removeContainerd,
     false, "",
     "version = 2\n\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\n"
     "BinaryName = \"/usr/bin/jentor-container-runtime\"\n",
     "", false},
    {"ContainerdVersion2WithCommentsAndRunc", engines::configureContainerd,
     engines::removeContainerd, true,
     "# this node's settings\n"
     "version = 2\n"
     "\n"
     "[plugins]\n"
     "  [plugins.\"io.containerd.grpc.v1.cri\"]\n"
     "    sandbox_image = \"registry.k8s.io/pause:3.9\"   # pinned\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "      default_runtime_name = \"runc\"   # the stock runtime\n"
     "      [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
     "        runtime_type = \"io.containerd.runc.v2\"\n"
     "        [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
     "          SystemdCgroup = true\n"
     "\n"
     "  [plugins.\"io.containerd.internal.v1.opt\"]\n"
     "    path = \"/opt/containerd\"\n",
     "# this node's settings\n"
     "version = 2\n"
     "\n"
     "[plugins]\n"
     "  [plugins.\"io.containerd.grpc.v1.cri\"]\n"
     "    sandbox_image = \"registry.k8s.io/pause:3.9\"   # pinned\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "      default_runtime_name = \"jentor\"   # the stock runtime\n"
     "      [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
     "        runtime_type = \"io.containerd.runc.v2\"\n"
     "        [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
     "          SystemdCgroup = true\n"
     "\n"
     "        [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\n"
     "          runtime_type = \"io.containerd.runc.v2\"\n"
     "\n"
     "        [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\n"
     "          BinaryName = \"/usr/bin/jentor-container-runtime\"\n"
     "\n"
     "  [plugins.\"io.containerd.internal.v1.opt\"]\n"
     "    path = \"/opt/containerd\"\n",
     "", true},
    {"ContainerdVersion3Layout", engines::configureContainerd, engines::removeContainerd, false,
     "version = 3\n\n[plugins.'io.containerd.cri.v1.runtime'.containerd]\n"
     "default_runtime_name = 'runc'\n",
     "version = 3\n\n[plugins.'io.containerd.cri.v1.runtime'.containerd]\n"
     "default_runtime_name = 'runc'\n\n"
     "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.runc]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n\n"
     "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.jentor]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n\n"
     "[plugins.\"io.containerd.cri.v1.runtime\".containerd.runtimes.jentor.options]\n"
     "BinaryName = \"/usr/bin/jentor-container-runtime\"\n",
     "", false},
    // Debian's stock file lists no runtime: containerd's built-in runc must stay listed beside
    // ours, as the default, or the CRI plugin refuses to load.
    {"ContainerdDebianStockFileKeepsRunc", engines::configureContainerd, engines::removeContainerd,
     false,
     "version = 2\n\n[plugins]\n  [plugins.\"io.containerd.grpc.v1.cri\"]\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".cni]\n      bin_dir = \"/usr/lib/cni\"\n"
     "      conf_dir = \"/etc/cni/net.d\"\n  [plugins.\"io.containerd.internal.v1.opt\"]\n"
     "    path = \"/var/lib/containerd/opt\"\n",
     "version = 2\n\n[plugins]\n  [plugins.\"io.containerd.grpc.v1.cri\"]\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".cni]\n      bin_dir = \"/usr/lib/cni\"\n"
     "      conf_dir = \"/etc/cni/net.d\"\n\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
     "      runtime_type = \"io.containerd.runc.v2\"\n\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\n"
     "      runtime_type = \"io.containerd.runc.v2\"\n\n"
     "    [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\n"
     "      BinaryName = \"/usr/bin/jentor-container-runtime\"\n"
     "  [plugins.\"io.containerd.internal.v1.opt\"]\n    path = \"/var/lib/containerd/opt\"\n",
     "", false},
    {"ContainerdOldHandlerPathReplacedInPlace", engines::configureContainerd,
     engines::removeContainerd, false,
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\n"
     "BinaryName = \"/usr/local/bin/jentor-container-runtime\" # from source\n"
     "SystemdCgroup = true\n",
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\n"
     "BinaryName = \"/usr/bin/jentor-container-runtime\" # from source\n"
     "SystemdCgroup = true\n\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
     "runtime_type = \"io.containerd.runc.v2\"\n",
     "", false},
    {"ContainerdCrlfStaysCrlf", engines::configureContainerd, engines::removeContainerd, true,
     "version = 2\r\n\r\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\r\n"
     "  default_runtime_name = \"runc\"  # stock\r\n",
     "version = 2\r\n\r\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\r\n"
     "  default_runtime_name = \"jentor\"  # stock\r\n\r\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\r\n"
     "  runtime_type = \"io.containerd.runc.v2\"\r\n\r\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor]\r\n"
     "  runtime_type = \"io.containerd.runc.v2\"\r\n\r\n"
     "[plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.jentor.options]\r\n"
     "  BinaryName = \"/usr/bin/jentor-container-runtime\"\r\n",
     "", false},
    {"ContainerdVersion1Refused", engines::configureContainerd, engines::removeContainerd, false,
     "[plugins.cri]\n  sandbox_image = \"pause\"\n", "", "version 1 layout", false},
    {"ContainerdInlineHandlerRefused", engines::configureContainerd, engines::removeContainerd,
     false,
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "runtimes = { jentor = { runtime_type = \"io.containerd.runc.v1\" } }\n",
     "", "needs editing by hand", false},
    {"ContainerdUnparsable", engines::configureContainerd, engines::removeContainerd, false,
     "version = 2\n[plugins\nx = 1\n", "", "line 2, column", false},
    // podman
    {"PodmanEmptyDropIn", engines::configurePodman, engines::removePodman, false, "",
     "[engine.runtimes]\njentor = [\"/usr/bin/jentor-container-runtime\"]\n", "", true},
    {"PodmanMainFileWithMultiLineArrays", engines::configurePodman, engines::removePodman, true,
     "[containers]\nlog_size_max = -1\n\n[engine]\n# runtime = \"crun\"\nevents_logger = \"file\"\n"
     "\n[engine.runtimes]\nrunc = [\n  \"/usr/bin/runc\",   # Debian's\n  \"/usr/sbin/runc\",\n]\n"
     "crun = [\"/usr/bin/crun\"]\n\n[machine]\ncpus = 1\n",
     "[containers]\nlog_size_max = -1\n\n[engine]\n# runtime = \"crun\"\nevents_logger = \"file\"\n"
     "runtime = \"jentor\"\n\n[engine.runtimes]\nrunc = [\n  \"/usr/bin/runc\",   # Debian's\n"
     "  \"/usr/sbin/runc\",\n]\ncrun = [\"/usr/bin/crun\"]\n"
     "jentor = [\"/usr/bin/jentor-container-runtime\"]\n\n[machine]\ncpus = 1\n",
     "", true},
    {"PodmanHeaderLookalikeInMultiLineString", engines::configurePodman, engines::removePodman,
     false, "[containers]\nlabel = '''\n[engine.runtimes]\n'''\n",
     "[containers]\nlabel = '''\n[engine.runtimes]\n'''\n\n[engine.runtimes]\n"
     "jentor = [\"/usr/bin/jentor-container-runtime\"]\n",
     "", true},
    {"PodmanNonAsciiInStringsAndComments", engines::configurePodman, engines::removePodman, false,
     "# r\xc3\xa9glages\n[engine]\nevents_logger = \"f\xc3\xafle\"  # \xcd\x8d\n"
     "env = [\n  \'\'\'\xcd\x8d\'\'\',\n]\n",
     "# r\xc3\xa9glages\n[engine]\nevents_logger = \"f\xc3\xafle\"  # \xcd\x8d\n"
     "env = [\n  \'\'\'\xcd\x8d\'\'\',\n]\n\n[engine.runtimes]\n"
     "jentor = [\"/usr/bin/jentor-container-runtime\"]\n",
     "", true},
    {"PodmanNoFinalNewline", engines::configurePodman, engines::removePodman, false,
     "[engine.runtimes]\ncrun = [\"/usr/bin/crun\"]",
     "[engine.runtimes]\ncrun = [\"/usr/bin/crun\"]\n"
     "jentor = [\"/usr/bin/jentor-container-runtime\"]\n",
     "", false},
    {"PodmanCrlfWithoutFinalNewline", engines::configurePodman, engines::removePodman, false,
     "[engine]\r\nevents_logger = \"file\"",
     "[engine]\r\nevents_logger = \"file\"\r\n\r\n[engine.runtimes]\r\n"
     "jentor = [\"/usr/bin/jentor-container-runtime\"]\r\n",
     "", false},
    // CRI-O
    {"CrioEmptyDropInAsDefault", engines::configureCrio, engines::removeCrio, true, "",
     "[crio.runtime]\ndefault_runtime = \"jentor\"\n\n[crio.runtime.runtimes.jentor]\n"
     "runtime_path = \"/usr/bin/jentor-container-runtime\"\nruntime_type = \"oci\"\n"
     "runtime_root = \"/run/jentor\"\n",
     "", true},
    {"CrioBesideOtherRuntime", engines::configureCrio, engines::removeCrio, false,
     "[crio.runtime]\ndefault_runtime = \"crun\"\n\n[crio.runtime.runtimes.crun]\n"
     "runtime_path = \"/usr/bin/crun\"\n",
     "[crio.runtime]\ndefault_runtime = \"crun\"\n\n[crio.runtime.runtimes.crun]\n"
     "runtime_path = \"/usr/bin/crun\"\n\n[crio.runtime.runtimes.jentor]\n"
     "runtime_path = \"/usr/bin/jentor-container-runtime\"\nruntime_type = \"oci\"\n"
     "runtime_root = \"/run/jentor\"\n",
     "", true},
};

// Empty fixture; it exists only so TEST_P and INSTANTIATE_TEST_SUITE_P can bind an EngineCase
// parameter.
class EngineEdit : public testing::TestWithParam<EngineCase> {};

// Runs configure and compares its output. It then runs configure again on that output to check
// idempotence, and runs remove when roundTrip asks for it.
TEST_P(EngineEdit, ConfigureGivesExpectedFile) {
  const EngineCase& c = GetParam();
  // The braces build the Registration in the order name, path, set-as-default.
  auto out = c.configure(c.before, {"jentor", kShim, c.setAsDefault});
  // Error rows stop here. Neither the second run nor the round trip applies to them.
  if (c.after.empty()) {
    // gtest evaluates the streamed message only when the assertion fails, that is when out does
    // hold a value. Dereferencing it there is therefore valid, and it prints the text that
    // configure produced unexpectedly.
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
    return;
  }
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Exact byte comparison: line endings, indentation and the final newline all count.
  EXPECT_EQ(*out, c.after);
  // A second run changes nothing.
  auto again = c.configure(*out, {"jentor", kShim, c.setAsDefault});
  // The output fed back in must come out byte for byte the same, not merely equivalent.
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *out);
  if (c.roundTrip) {
    // Removes by the same name that was registered.
    auto removed = c.remove(*out, "jentor");
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    // For PodmanEmptyDropIn, whose before is empty, this requires remove to return an empty text.
    EXPECT_EQ(*removed, c.before);
  }
}

// The lambda turns each row's name into the test name, for example
// Files/EngineEdit.ConfigureGivesExpectedFile/DockerCrlfStaysCrlf, which --gtest_filter can
// select.
INSTANTIATE_TEST_SUITE_P(Files, EngineEdit, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Remove-only rows, whose inputs configure would not produce: dotted keys, another runtime as the
// default, or a runtimes object the user left empty.
struct RemoveCase {
  const char* name;
  Remove remove;
  std::string before;
  // The exact expected text. Every row here expects remove to succeed, so there are no error rows.
  std::string after;
};

// DockerDropsItsDefaultAndEmptyRuntimes shows that a runtimes object left empty by the removal
// goes, and so does a default naming jentor; the rest is rewritten with two-space indentation.
// DockerEmptyRuntimesOfTheUserStay shows that an object already empty before is left byte for
// byte. ContainerdDefaultBackToRunc resets the default to runc rather than deleting it.
// CrioKeepsCommentAfterSection drops the blank line before the comment along with the section.
const RemoveCase kRemoveCases[] = {
    {"DockerKeepsOtherRuntimeAndDefault", engines::removeDocker,
     "{\n  \"default-runtime\": \"other\",\n  \"runtimes\": {\n    \"jentor\": {\n"
     "      \"path\": \"/x\"\n    },\n    \"other\": {\n      \"path\": \"/y\"\n    }\n  }\n}\n",
     "{\n  \"default-runtime\": \"other\",\n  \"runtimes\": {\n    \"other\": {\n"
     "      \"path\": \"/y\"\n    }\n  }\n}\n"},
    {"DockerDropsItsDefaultAndEmptyRuntimes", engines::removeDocker,
     "{\"default-runtime\": \"jentor\", \"runtimes\": {\"jentor\": {\"path\": \"/x\"}}, "
     "\"debug\": true}",
     "{\n  \"debug\": true\n}\n"},
    {"DockerEmptyRuntimesOfTheUserStay", engines::removeDocker, "{\"runtimes\": {}}",
     "{\"runtimes\": {}}"},
    {"ContainerdDefaultBackToRunc", engines::removeContainerd,
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "default_runtime_name = \"jentor\"\n",
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "default_runtime_name = \"runc\"\n"},
    {"ContainerdDottedKeysInParentSection", engines::removeContainerd,
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "snapshotter = \"overlayfs\"\nruntimes.jentor.runtime_type = \"io.containerd.runc.v2\"\n"
     "runtimes.jentor.options.BinaryName = \"/x\"\n",
     "version = 2\n[plugins.\"io.containerd.grpc.v1.cri\".containerd]\n"
     "snapshotter = \"overlayfs\"\n"},
    {"PodmanOtherDefaultStays", engines::removePodman,
     "[engine]\nruntime = \"crun\"\n[engine.runtimes]\njentor = [\"/x\"] # ours\n",
     "[engine]\nruntime = \"crun\"\n"},
    {"PodmanNothingToRemove", engines::removePodman, "# empty\n", "# empty\n"},
    {"CrioKeepsCommentAfterSection", engines::removeCrio,
     "[crio.runtime.runtimes.jentor]\nruntime_path = \"/x\"\n\n# crun below\n"
     "[crio.runtime.runtimes.crun]\n",
     "# crun below\n[crio.runtime.runtimes.crun]\n"},
};

// Empty fixture binding a RemoveCase parameter.
class EngineRemove : public testing::TestWithParam<RemoveCase> {};

// Always removes the name "jentor" and requires success.
TEST_P(EngineRemove, RemoveGivesExpectedFile) {
  auto out = GetParam().remove(GetParam().before, "jentor");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Files, EngineRemove, testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Large files: every edit is linear in the file's size. Before, a 100,000-line config.toml took
// 65 s to configure and 99 s to remove, and a 20 MB daemon.json over 30 s; now well under a second
// each in a release build (bench/ctk_edit_bench.cpp). A sanitizer build, some twenty times
// slower, edits files a tenth the size: there the test is a memory check more than a timing.
TEST(EngineEditSize, LargeFilesInLinearTime) {
  using Clock = std::chrono::steady_clock;
  // Only name and path are given. The set-as-default field keeps whatever Registration itself
  // initializes it to.
  const Registration r{"jentor", kShim};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer, the sizes below shrink tenfold: 10,000 lines instead of 100,000, and (20 <<
  // 20) / 10 = 2,097,152 bytes instead of 20,971,520.
  constexpr size_t kScale = 10;
#else
  constexpr size_t kScale = 1;
#endif
  // Local unnamed struct pairing each large generated input with its engine's configure and remove
  // functions.
  const struct {
    const char* name;
    std::string text;
    Configure configure;
    Remove remove;
  } cases[] = {
      {"config.toml, 100,000 lines", bench::largeContainerdConfig(100000 / kScale),
       engines::configureContainerd, engines::removeContainerd},
      {"daemon.json, 20 MB", bench::largeDaemonJson((20 << 20) / kScale), engines::configureDocker,
       engines::removeDocker},
  };
  // One timer per case covers all three edits: configure, remove and configure again.
  for (const auto& c : cases) {
    // Names the failing input in every assertion message below.
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto configured = c.configure(c.text, r);
    ASSERT_TRUE(configured.ok()) << configured.error().message();
    // Checks only that the shim path appears somewhere, not where it was placed.
    EXPECT_NE(configured->find(kShim), std::string::npos);
    auto removed = c.remove(*configured, "jentor");
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    // No trace of the shim path may remain after removal.
    EXPECT_EQ(removed->find(kShim), std::string::npos);
    auto again = c.configure(*removed, r);  // nothing but the runtime went
    ASSERT_TRUE(again.ok()) << again.error().message();
    // EXPECT_TRUE on == rather than EXPECT_EQ, because EXPECT_EQ would print both multi-megabyte
    // texts on failure.
    EXPECT_TRUE(*again == *configured);
    // The 20 s bound covers all three edits together. It is far above linear cost, so only
    // super-linear behaviour trips it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

// --- the dry-run diff: applied with patch(1), it must turn the old text into the new one.

struct DiffCase {
  // Each row is one pair of texts whose unified diff must turn the first into the second.
  const char* name;
  std::string before, after;
};

const DiffCase kDiffCases[] = {
    {"FromNothing", "", "a\nb\n"},
    {"ToNothing", "a\nb\n", ""},
    {"TwoHunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
     "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\nY\n15\n"},
    {"CloseChangesOneHunk", "a\nb\nc\nd\ne\nf\n", "a\nB\nc\nd\nE\nf\ng\n"},
};

// Empty fixture binding a DiffCase parameter.
class Diff : public testing::TestWithParam<DiffCase> {};

// Reads the whole file through its stream buffer. A file that cannot be opened yields an empty
// string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary ofstream creates or truncates the file and is destroyed at the end of the
// statement. The text is therefore flushed before the next line reads or runs anything.
void writeAll(const fs::path& p, std::string_view text) {
  std::ofstream(p) << text;
}

// mkdtemp rewrites the XXXXXX in t's buffer in place, so t ends up naming the created directory. A
// failure is recorded as a non-fatal test failure, and the template itself is returned.
fs::path tempDir() {
  std::string t = (fs::temp_directory_path() / "runtime_config_test.XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

// Writes the old text as f and the diff as d in a fresh directory, lets patch apply d to f, and
// compares f with the new text.
TEST_P(Diff, PatchAppliesIt) {
  const DiffCase& c = GetParam();
  // `command -v` runs in the shell that std::system starts, so the test is skipped rather than
  // failed where patch is absent.
  if (std::system("command -v patch >/dev/null") != 0) GTEST_SKIP() << "patch is not installed";
  fs::path d = tempDir();
  writeAll(d / "f", c.before);
  // Both header names are "f", so patch edits the file f in the working directory that the cd
  // below sets. value() unwraps the diff result.
  writeAll(d / "d", unifiedDiff(c.before, c.after, "f", "f").value());
  // -s keeps patch quiet. The file to edit and the patch file are passed as its two operands.
  std::string cmd = "cd " + d.string() + " && patch -s f d";
  // On failure, prints the diff that patch rejected.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readAll(d / "d");
  EXPECT_EQ(readAll(d / "f"), c.after) << readAll(d / "d");
  fs::remove_all(d);
}

// Each row's name becomes the test name, for example Texts/Diff.PatchAppliesIt/TwoHunks.
INSTANTIATE_TEST_SUITE_P(Texts, Diff, testing::ValuesIn(kDiffCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long files: the memory grows with the lines and the changes, not with their product, and the
// diff stays one that patch applies. Before, 200,000 lines asked for a 160 GB table.
TEST(DiffText, LongFilesStayNearLinear) {
  // Lines of the form "keyN = N", 200,000 of them, all distinct.
  std::string body;
  for (int i = 0; i < 200000; ++i)
    body += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // Shares no line with body, which forces the all-different worst case.
  std::string other;
  for (int i = 0; i < 200000; ++i) other += "other" + std::to_string(i) + "\n";
  // Expected newline counts. For "a change at each end", each of the 2 hunks has 6 lines: its @@
  // line, one removed line, one added line and three context lines. For "a table added in the
  // middle", one hunk holds 3 context lines, 2 added lines and 3 context lines. For "every line
  // different", one hunk holds 200,000 removed and 200,000 added lines. The middle insertion
  // splits body just after a newline near its midpoint, so it lands between two whole lines.
  const struct {
    const char* name;
    std::string before, after;
    size_t lines;  // of the diff, with its two header lines
  } cases[] = {
      {"a change at each end", "first\n" + body + "last\n", "FIRST\n" + body + "LAST\n", 2 + 2 * 6},
      {"a table added in the middle", body,
       body.substr(0, body.find('\n', body.size() / 2) + 1) + "[x]\ny = 1\n" +
           body.substr(body.find('\n', body.size() / 2) + 1),
       2 + 1 + 8},
      {"every line different", body, other, 2 + 1 + 400000},
  };
  // One directory serves every case; f and d are overwritten each time.
  fs::path d = tempDir();
  // Checked once. Without patch, only the line counts are compared.
  const bool patch = std::system("command -v patch >/dev/null") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = unifiedDiff(c.before, c.after, "f", "f").value();
    // Counts newlines, which equals the number of diff lines because every diff line ends in one.
    EXPECT_EQ(static_cast<size_t>(std::count(diff.begin(), diff.end(), '\n')), c.lines)
        << diff.substr(0, 2000);
    if (!patch) continue;
    writeAll(d / "f", c.before);
    writeAll(d / "d", diff);
    std::string cmd = "cd " + d.string() + " && patch -s f d";
    // Same patch invocation as in PatchAppliesIt.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // EXPECT_TRUE on == so that a failure does not print two multi-megabyte texts.
    EXPECT_TRUE(readAll(d / "f") == c.after);
  }
  fs::remove_all(d);
}

TEST(DiffText, HunkHeaderAndContext) {
  EXPECT_EQ(unifiedDiff("a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\nE\nf\ng\nh\n", "x", "y").value(),
            "--- x\n+++ y\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
  EXPECT_EQ(unifiedDiff("same\n", "same\n", "x", "y").value(), "");
}

// --- the whole-file write

TEST(ConfigFile, ReplaceKeepsModeAndBacksUpTheOldFile) {
  // The file is first written with "old\n", then replaced through readConfigFile and
  // replaceConfigFile.
  fs::path d = tempDir();
  std::string p = (d / "daemon.json").string();
  writeAll(p, "old\n");
  // 0600 differs from the mode a freshly written file gets under the common 022 umask. Finding it
  // afterwards shows the mode was carried over to the new file.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // replaceConfigFile takes what readConfigFile returned, so the read must come first.
  auto f = readConfigFile(p);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(replaceConfigFile(*f, "new\n").ok());
  EXPECT_EQ(readAll(p), "new\n");
  // The backup holds the content from before the replacement.
  EXPECT_EQ(readAll(backupPath(p)), "old\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Exactly two entries may remain in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 2)
      << "only the file and its backup, no leftover temporary file";
  fs::remove_all(d);
}

// readConfigFile succeeds on a path whose file and parent directory are both missing, and reports
// exists as false. Replacing then creates the containers.conf.d directory along with the file.
TEST(ConfigFile, MissingFileAndDirectoriesAreCreated) {
  fs::path d = tempDir();
  std::string p = (d / "containers.conf.d" / "99-jentor.conf").string();
  auto f = readConfigFile(p);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_FALSE(f->exists);
  ASSERT_TRUE(replaceConfigFile(*f, "x = 1\n").ok());
  EXPECT_EQ(readAll(p), "x = 1\n");
  // Nothing existed before, so no backup is made.
  EXPECT_FALSE(fs::exists(backupPath(p)));
  fs::remove_all(d);
}

// --- the command as a user runs it, through its command line

struct CliRun {
  // The exit status: from the parse error when parsing failed, otherwise what the command's run
  // returned.
  int status;
  std::string out, err;
};

// Builds a fresh CLI::App on each call, so no option values carry over between runs. Parse errors,
// such as the mutually exclusive default flags, are returned with app.exit's status and e.what()
// as err. The capture starts only after parsing, so anything app.exit prints is not in out or err.
CliRun runCli(std::vector<std::string> args) {
  CLI::App app("jentor-ctk");
  // Registers the runtime subcommand on app. The returned Command is run only after app.parse has
  // filled in its options.
  Command cmd = addRuntimeCommand(app);
  // argv[0] is the program name. The other pointers point into args, which is held by value and
  // outlives the parse.
  std::vector<const char*> argv{"jentor-ctk"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return {app.exit(e), "", e.what()};
  }
  // Captures begin just before run, so out and err hold only what the command printed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = cmd.run();
  // Each GetCaptured call ends its capture. Stdout is collected before stderr, and stderr is read
  // in the return statement.
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}

// The diff headers name the --config path on both sides. The hunk "-1,3 +1,8" covers the whole
// file: 3 old lines against 8 new ones, since the runtimes object adds five lines and the debug
// line gains a comma.
TEST(RuntimeCommand, DryRunPrintsTheDiffAndWritesNothing) {
  fs::path d = tempDir();
  std::string p = (d / "daemon.json").string();
  writeAll(p, "{\n  \"debug\": true\n}\n");
  CliRun r = runCli({"runtime", "configure", "--engine", "docker", "--config", p, "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "--- " + p + "\n+++ " + p +
                "\n@@ -1,3 +1,8 @@\n {\n-  \"debug\": true\n+  \"debug\": true,\n"
                "+  \"runtimes\": {\n+    \"jentor\": {\n"
                "+      \"path\": \"/usr/bin/jentor-container-runtime\"\n+    }\n+  }\n }\n");
  // A dry run leaves the file's bytes unchanged.
  EXPECT_EQ(readAll(p), "{\n  \"debug\": true\n}\n");
  // Nor does it make a backup.
  EXPECT_FALSE(fs::exists(backupPath(p)));
  fs::remove_all(d);
}

// One configure run with its own name and path, then the same run again, then remove. These check
// the restart hint, the "nothing to change" result and the backup taken before removal.
TEST(RuntimeCommand, ConfigureThenAgainThenRemove) {
  fs::path d = tempDir();
  std::string p = (d / "config.toml").string();
  CliRun r = runCli({"runtime", "configure", "--engine", "containerd", "--config", p, "--path",
                     "/opt/jcr/shim", "--name", "accel", "--set-as-default"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful write tells the user how to make containerd pick it up.
  EXPECT_NE(r.out.find("systemctl restart containerd"), std::string::npos) << r.out;
  // The options table must be followed directly by BinaryName with the --path given.
  EXPECT_NE(readAll(p).find("runtimes.accel.options]\nBinaryName = \"/opt/jcr/shim\"\n"),
            std::string::npos)
      << readAll(p);
  EXPECT_NE(readAll(p).find("default_runtime_name = \"accel\""), std::string::npos);
  // Snapshot used to check that the second run writes nothing and that remove backs up exactly
  // this text.
  const std::string configured = readAll(p);

  r = runCli({"runtime", "configure", "--engine", "containerd", "--config", p, "--path",
              "/opt/jcr/shim", "--name", "accel", "--set-as-default"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An identical second run reports that nothing changed instead of writing.
  EXPECT_NE(r.out.find("nothing to change"), std::string::npos) << r.out;
  EXPECT_EQ(readAll(p), configured);

  r = runCli({"runtime", "remove", "--engine", "containerd", "--config", p, "--name", "accel"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first configure created the file, so it had nothing to back up, and the second run wrote
  // nothing. The backup found here is therefore the one remove made of the configured text.
  EXPECT_EQ(readAll(backupPath(p)), configured);
  // The name "accel" must not appear anywhere after removal, including in the default.
  EXPECT_EQ(readAll(p).find("accel"), std::string::npos) << readAll(p);
  fs::remove_all(d);
}

// configure says which low-level runtime the shim uses and how to choose crun; remove does not.
TEST(RuntimeCommand, ConfigureNamesTheLowLevelRuntime) {
  // Configuring a podman drop-in from nothing. Its output must explain the low-level runtime
  // choice.
  fs::path d = tempDir();
  std::string p = (d / "99-jentor.conf").string();
  CliRun r = runCli({"runtime", "configure", "--engine", "podman", "--config", p});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("The shim hands containers over to the first runtime found of "),
            std::string::npos)
      << r.out;
  // The hint points the user to the runtimes setting for choosing crun.
  EXPECT_NE(r.out.find("to use crun, set runtimes = [\"crun\"] there"), std::string::npos) << r.out;
  r = runCli({"runtime", "remove", "--engine", "podman", "--config", p});
  // Remove's output does not carry that explanation.
  EXPECT_EQ(r.out.find("hands containers over"), std::string::npos) << r.out;
  fs::remove_all(d);
}

// Configuring and then removing leaves the drop-in empty, as the PodmanEmptyDropIn round trip
// shows. The command then deletes the file instead of leaving an empty one, keeps a backup and
// reports that no restart is needed.
TEST(RuntimeCommand, RemoveDeletesTheDropInItEmptied) {
  fs::path d = tempDir();
  std::string p = (d / "99-jentor.conf").string();
  ASSERT_EQ(runCli({"runtime", "configure", "--engine", "podman", "--config", p}).status, 0);
  CliRun r = runCli({"runtime", "remove", "--engine", "podman", "--config", p});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::exists(backupPath(p)));
  EXPECT_NE(r.out.find("nothing to restart"), std::string::npos) << r.out;
  fs::remove_all(d);
}

// CRI-O applies every file under crio.conf.d (its subdirectories too) in name order, podman every
// file in containers.conf.d: a backup, a lock or a new file left there would be read as a
// drop-in. They go to the directory beside it, a subdirectory's to the same place below it.
TEST(RuntimeCommand, DropInDirectoriesHoldOnlyTheDropIn) {
  // One engine and drop-in path, with the expected listing of the drop-in directory after
  // configure and after remove.
  struct Case {
    const char* engine;
    std::string dropIn;      // below ENGINE.conf.d
    std::string configured;  // the listing of ENGINE.conf.d after configure
    std::string removed;     // and after remove
  };
  // A listing holds the relative names sorted, each followed by a space. For the subdirectory
  // case, "nodes nodes/99-jentor.conf " becomes "nodes " after remove: the subdirectory stays,
  // empty.
  const Case cases[] = {
      {"crio", "99-jentor.conf", "99-jentor.conf ", ""},
      {"podman", "99-jentor.conf", "99-jentor.conf ", ""},
      {"crio", "nodes/99-jentor.conf", "nodes nodes/99-jentor.conf ", "nodes "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropIn);
    SCOPED_TRACE(c.engine);
    fs::path d = tempDir();
    const fs::path dropIns = d / (std::string(c.engine) + ".conf.d");
    const std::string p = (dropIns / c.dropIn).string();
    // The directory must exist when this runs, since the iterator throws otherwise. The empty
    // listing expected after remove therefore also shows that the directory itself is kept. A
    // std::set sorts the names, so iteration order does not matter.
    auto listing = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(dropIns))
        names.insert(e.path().lexically_relative(dropIns).string());
      std::string out;
      for (const auto& n : names) out += n + " ";
      return out;
    };
    const std::vector<std::string> conf{"runtime",  "configure", "--engine",        c.engine,
                                        "--config", p,           "--set-as-default"};
    // Starts from nothing: configure creates the drop-in and any missing directories.
    ASSERT_EQ(runCli(conf).status, 0);
    EXPECT_EQ(listing(), c.configured);
    // The second run changes the path, so it must write, and back up the first version.
    std::vector<std::string> again = conf;
    again.insert(again.end(), {"--path", "/opt/new/shim"});
    CliRun r = runCli(again);
    ASSERT_EQ(r.status, 0) << r.err;
    // Even after a write with a backup, nothing but the drop-in appears inside ENGINE.conf.d.
    EXPECT_EQ(listing(), c.configured);
    // The backup goes to a sibling directory named after the drop-in directory, keeping the
    // relative path and adding ".bak". For crio with nodes/99-jentor.conf, that is
    // d/crio.conf.d.jentor-backup/nodes/99-jentor.conf.bak.
    const std::string backup =
        (d / (std::string(c.engine) + ".conf.d.jentor-backup") / (c.dropIn + ".bak")).string();
    EXPECT_EQ(backupPath(p), backup);
    EXPECT_NE(r.out.find("(the old file is kept as " + backup + ")"), std::string::npos) << r.out;
    // The backup holds the first configure's text, with the default shim path.
    EXPECT_NE(readAll(backup).find(kShim), std::string::npos) << readAll(backup);
    // Remove removes the drop-in file.
    ASSERT_EQ(runCli({"runtime", "remove", "--engine", c.engine, "--config", p}).status, 0);
    EXPECT_EQ(listing(), c.removed);
    fs::remove_all(d);
  }
}

// A file managed elsewhere and linked in: the file the link leads to is edited and backed up
// beside itself, the link stays; a loop of links is refused by name.
TEST(RuntimeCommand, LinkedFilesStayLinks) {
  // One engine, the name of the managed file, and a chain of links ending at it.
  struct Case {
    const char* engine;
    const char* file;
    std::vector<std::string> links;  // the link given to --config first, each to the next
  };
  // containerd has a chain of two links, so more than one hop is followed.
  const Case cases[] = {
      {"docker", "daemon.json", {"etc/daemon.json"}},
      {"containerd", "config.toml", {"etc/config.toml", "etc/previous.toml"}},
      {"crio", "99-jentor.conf", {"etc/crio.conf.d/99-jentor.conf"}},
      {"podman", "99-jentor.conf", {"etc/containers.conf.d/99-jentor.conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    fs::path d = tempDir();
    fs::create_directories(d / "managed");
    const fs::path target = d / "managed" / c.file;
    // Each link points at the next and the last at the managed file. For containerd,
    // etc/config.toml points to previous.toml, and etc/previous.toml points to
    // ../managed/config.toml.
    for (size_t i = 0; i < c.links.size(); ++i) {
      fs::create_directories((d / c.links[i]).parent_path());
      // Relative, as a configuration manager writes them: taken from the link's directory.
      const fs::path next = i + 1 < c.links.size() ? d / c.links[i + 1] : target;
      // create_symlink takes the link's content first and the link's own path second.
      fs::create_symlink(next.lexically_relative((d / c.links[i]).parent_path()), d / c.links[i]);
    }
    const std::string link = (d / c.links[0]).string();
    // The managed file does not exist yet, so configure creates it through the link.
    CliRun r = runCli(
        {"runtime", "configure", "--engine", c.engine, "--config", link, "--path", "/bin/sh"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The link is edited through and must not be replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(readAll(target).find("\"/bin/sh\""), std::string::npos) << readAll(target);
    // The message names the file written and the link given.
    EXPECT_NE(r.out.find("Wrote " + target.string() + " (the target of the link " + link),
              std::string::npos)
        << r.out;
    // The path changes, so this write backs up the /bin/sh version.
    r = runCli({"runtime", "configure", "--engine", c.engine, "--config", link, "--path", kShim});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    // backupPath is applied to the resolved file: the backup lies beside the managed file, not
    // beside the link.
    EXPECT_NE(readAll(backupPath(target.string())).find("/bin/sh"), std::string::npos);
    r = runCli({"runtime", "remove", "--engine", c.engine, "--config", link});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    // is_regular_file follows the link, so this shows the target still exists after remove.
    EXPECT_TRUE(fs::is_regular_file(link)) << "the link leads to a file still";
    EXPECT_EQ(readAll(target).find(kShim), std::string::npos) << readAll(target);
    fs::remove_all(d);
  }
  // a.json and b.json point at each other, so resolving either never ends.
  fs::path d = tempDir();
  fs::create_symlink("b.json", d / "a.json");
  fs::create_symlink("a.json", d / "b.json");
  const std::string loop = (d / "a.json").string();
  CliRun r = runCli({"runtime", "configure", "--engine", "docker", "--config", loop});
  // Refused with status 1 and exactly one error line naming the link.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "jentor-ctk runtime configure: " + loop +
                       ": more than 40 symbolic links in a row (a loop?); give --config the file "
                       "itself\n");
  // The links are left as they were.
  EXPECT_TRUE(fs::is_symlink(loop));
  fs::remove_all(d);
}

// containerd's imports: a later file's CRI plugin table replaces the earlier ones whole, so the
// handler containerd runs is the one of the last file holding that table; that file is edited.
// containerd itself (`containerd config dump`) checks the result where it is installed.
TEST(RuntimeCommand, ContainerdImportsEditTheFileContainerdUses) {
  // Left without the closing bracket so each use can append the rest of a table name.
  const std::string cri = "[plugins.\"io.containerd.grpc.v1.cri\".containerd";
  // One arrangement of the main file and its import, whether to configure or remove, and which
  // file must change.
  struct Case {
    const char* name;
    std::string main, imported;  // imported: conf.d/10-jentor.toml
    bool configure;
    const char* edited;  // "main" or "imported": the file that changes
    const char* dumped;  // BinaryName of the handler jentor in the dump; "": no handler
    const char* warning;
  };
  // Two tables registering jentor with the path /old/shim.
  const std::string handler = cri +
                              ".runtimes.jentor]\nruntime_type = \"io.containerd.runc.v2\"\n" +
                              cri + ".runtimes.jentor.options]\nBinaryName = \"/old/shim\"\n";
  // One directory for all cases; the main file and the import are rewritten on each pass.
  const fs::path d = tempDir();
  // The main file imports every .toml under conf.d and has a CRI table with runc as default. In
  // CriPluginDisabled, substr(12) drops the 12-character "version = 2\n" so that disabled_plugins
  // can follow the version line.
  const std::string mainText = "version = 2\nimports = [\"" + (d / "conf.d").string() +
                               "/*.toml\"]\n" + cri + "]\ndefault_runtime_name = \"runc\"\n" + cri +
                               ".runtimes.runc]\nruntime_type = \"io.containerd.runc.v2\"\n";
  // HandlerInImport and RemoveFromImport edit the import, which holds the CRI table.
  // ImportWithoutCriTable has an import without that table, so the main file is edited.
  // CriPluginDisabled writes no import and expects a warning. Its null dumped value skips the dump
  // check.
  const Case cases[] = {
      {"HandlerInImport", mainText, "version = 2\n" + handler, true, "imported", "/bin/sh", ""},
      {"RemoveFromImport", mainText, "version = 2\n" + handler, false, "imported", "", ""},
      {"ImportWithoutCriTable", mainText + handler,
       "version = 2\n[plugins.\"io.containerd.internal.v1.opt\"]\npath = \"/opt/x\"\n", true,
       "main", "/bin/sh", ""},
      {"CriPluginDisabled",
       "version = 2\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n" + mainText.substr(12),
       "", true, "main", nullptr, "containerd's CRI plugin is disabled"},
  };
  // The containerd dump check runs only where containerd is installed.
  const bool containerd = std::system("command -v containerd >/dev/null") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = (d / "config.toml").string(),
                      i = (d / "conf.d" / "10-jentor.toml").string();
    fs::create_directories(d / "conf.d");
    // Deletes any import left by the previous case; fs::remove returns false without throwing when
    // the file is missing.
    fs::remove(i);
    writeAll(m, c.main);
    // An empty imported text means no import file for this case.
    if (!c.imported.empty()) writeAll(i, c.imported);
    std::vector<std::string> args{
        "runtime", c.configure ? "configure" : "remove", "--engine", "containerd", "--config", m};
    // Only configure takes --path.
    if (c.configure) args.insert(args.end(), {"--path", "/bin/sh"});
    CliRun r = runCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool imported = std::string(c.edited) == "imported";
    // The main file stays byte for byte the same exactly when the import is the file edited.
    EXPECT_EQ(readAll(m) == c.main, imported) << readAll(m);
    if (!c.imported.empty()) {
      // Likewise, the import changes exactly when it is the edited file.
      EXPECT_EQ(readAll(i) == c.imported, !imported) << readAll(i);
    }
    if (imported) {
      // When the import is edited, stderr says which file imports it.
      EXPECT_NE(r.err.find("note: " + m + " imports " + i), std::string::npos) << r.err;
    }
    // With an expected warning, that text must appear. Without one, no "warning:" may appear at
    // all.
    EXPECT_EQ(r.err.find(*c.warning ? c.warning : "warning:") != std::string::npos,
              *c.warning != '\0')
        << r.err;
    // A null dumped value means the dump is not checked.
    if (!containerd || !c.dumped) continue;
    const std::string dump = (d / "dump").string();
    // containerd merges the imports itself, so the dump shows the handler it would actually use.
    ASSERT_EQ(std::system(("containerd --config " + m + " config dump >" + dump + " 2>&1").c_str()),
              0)
        << readAll(dump);
    const std::string text = readAll(dump);
    // Later searches start from this position, so BinaryName is looked for in the jentor options
    // table and not in runc's.
    const size_t at = text.find("runtimes.jentor.options]");
    if (*c.dumped) {
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_NE(text.find(std::string("BinaryName = \"") + c.dumped + "\"", at), std::string::npos)
          << text;
    } else {
      // An empty dumped value means the removal left no jentor handler after merging.
      EXPECT_EQ(text.find("runtimes.jentor]"), std::string::npos) << text;
    }
  }
  fs::remove_all(d);
}

// Runs at the same time on one file take turns: every registration is in the final file.
TEST(RuntimeCommand, ConcurrentRunsKeepEveryRegistration) {
  // Sixteen runs are started at once for each engine.
  constexpr int kRuns = 16;
  // The same file name serves every engine; --engine, not the name, decides the format.
  for (const char* engine : {"docker", "containerd", "podman", "crio"}) {
    SCOPED_TRACE(engine);
    fs::path d = tempDir();
    // conf.d does not exist yet, so the runs also race to create it.
    const std::string p = (d / "conf.d" / "99-jentor.conf").string();
    std::vector<pid_t> children;
    for (int i = 0; i < kRuns; ++i) {
      // Each child runs the command directly and leaves with _exit, which skips the parent's exit
      // handlers and static destructors in the child.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        RuntimeOptions o;
        o.engine = engine;
        o.config = p;
        // The trailing x keeps names distinct as substrings: "rt1x" does not occur in "rt10x", so
        // each check below finds only its own run.
        o.name = "rt" + std::to_string(i) + "x";
        // The command's output is collected and discarded.
        std::ostringstream out, err;
        ::_exit(runRuntime(o, true, out, err));
      }
      children.push_back(pid);
    }
    // Every child must exit normally with status 0.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string text = readAll(p);
    for (int i = 0; i < kRuns; ++i) {
      // A missing name means one run's write replaced another's.
      EXPECT_NE(text.find("rt" + std::to_string(i) + "x"), std::string::npos) << i << "\n" << text;
    }
    fs::remove_all(d);
  }
}

// configure --unset-as-default after --set-as-default: the default no longer names the runtime,
// the runtime stays registered with its path.
TEST(RuntimeCommand, UnsetAsDefaultKeepsTheRuntime) {
  // One engine and file, the default line that --set-as-default writes, and what must stand in its
  // place afterwards.
  struct Case {
    const char* engine;
    const char* file;
    const char* defaultLine;  // the default as --set-as-default writes it
    const char* afterLine;    // what must be there afterwards; empty: nothing
  };
  // Only containerd puts a value back (runc); the other engines just drop the default key.
  const Case cases[] = {
      {"docker", "daemon.json", "\"default-runtime\": \"jentor\"", ""},
      {"containerd", "config.toml", "default_runtime_name = \"jentor\"",
       "default_runtime_name = \"runc\""},
      {"podman", "99-jentor.conf", "runtime = \"jentor\"", ""},
      {"crio", "99-jentor.conf", "default_runtime = \"jentor\"", ""},
  };
  for (const Case& c : cases) {
    fs::path d = tempDir();
    std::string p = (d / c.file).string();
    // Registers with the default set, so that the unset below has something to remove.
    ASSERT_EQ(runCli({"runtime", "configure", "--engine", c.engine, "--config", p, "--path",
                      "/bin/sh", "--set-as-default"})
                  .status,
              0)
        << c.engine;
    ASSERT_NE(readAll(p).find(c.defaultLine), std::string::npos) << c.engine << ": " << readAll(p);
    // Same path, with the default unset.
    CliRun r = runCli({"runtime", "configure", "--engine", c.engine, "--config", p, "--path",
                       "/bin/sh", "--unset-as-default"});
    EXPECT_EQ(r.status, 0) << c.engine << ": " << r.err;
    std::string after = readAll(p);
    // The default line is gone, while the runtime and its path stay.
    EXPECT_EQ(after.find(c.defaultLine), std::string::npos) << c.engine << ": " << after;
    EXPECT_NE(after.find("\"/bin/sh\""), std::string::npos) << c.engine << ": " << after;
    if (*c.afterLine) {
      EXPECT_NE(after.find(c.afterLine), std::string::npos) << c.engine << ": " << after;
    }
    // A second unset finds nothing to change.
    r = runCli({"runtime", "configure", "--engine", c.engine, "--config", p, "--path", "/bin/sh",
                "--unset-as-default"});
    EXPECT_NE(r.out.find("nothing to change"), std::string::npos) << c.engine << ": " << r.out;
    fs::remove_all(d);
  }
  // No --config is given. The run must still fail with the exclusion message, before any file is
  // looked at.
  CliRun both = runCli(
      {"runtime", "configure", "--engine", "docker", "--set-as-default", "--unset-as-default"});
  EXPECT_NE(both.status, 0);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

// configure warns, and still writes, when --path is not an executable file on this host.
TEST(RuntimeCommand, ConfigureWarnsWhenThePathIsNoExecutable) {
  // A --path value and whether configure should warn about it.
  struct Case {
    const char* name;
    std::string path;
    bool warns;
  };
  fs::path d = tempDir();
  writeAll(d / "plain", "not a program");
  // A missing path, a plain file without execute permission, and a directory all warn; /bin/sh
  // does not.
  const Case cases[] = {{"Missing", (d / "nothing-here").string(), true},
                        {"NotExecutable", (d / "plain").string(), true},
                        {"Directory", d.string(), true},
                        {"Executable", "/bin/sh", false}};
  for (const Case& c : cases) {
    // Each case writes its own config file.
    std::string p = (d / (std::string(c.name) + ".json")).string();
    CliRun r =
        runCli({"runtime", "configure", "--engine", "docker", "--config", p, "--path", c.path});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // The path is written even when it draws a warning.
    EXPECT_NE(readAll(p).find("\"" + c.path + "\""), std::string::npos) << c.name;
    // The warning appears exactly when the case expects it.
    EXPECT_EQ(
        r.err.find("warning: --path " + c.path + " is not an executable file") != std::string::npos,
        c.warns)
        << c.name << ": " << r.err;
  }
  fs::remove_all(d);
}

// A configure run that must fail, with its extra arguments, the config file's content and a
// fragment of the error.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  // An empty string still writes an empty file and passes --config, as NameNotAKey does.
  const char* fileText;  // the file given with --config; nullptr: none
  const char* error;
};

// Each run must fail, name the problem, leave the file's bytes as they were and make no backup.
TEST(RuntimeCommand, RefusedRunsLeaveTheFileAlone) {
  // 50,000 levels of nesting, far beyond the 1,000 the JSON error names.
  const std::string deepJson = std::string(50000, '[') + std::string(50000, ']');
  const std::string deepToml = "a = " + std::string(50000, '[') + std::string(50000, ']') + "\n";
  // deepJson.c_str() and deepToml.c_str() point into strings declared above, which live until the
  // end of the test.
  const RefusedCase cases[] = {
      {"Unparsable", {"--engine", "podman"}, "[engine\n", "line 1, column"},
      {"RelativePath", {"--engine", "docker", "--path", "bin/shim"}, "{}", "not an absolute path"},
      {"NameNotAKey", {"--engine", "crio", "--name", "a b"}, "", "may hold only letters"},
      {"UnknownEngine", {"--engine", "lxc"}, nullptr, "lxc not in"},
      {"NumberBeyondDouble", {"--engine", "docker"}, "{\"debug\": 1e400}\n", "number overflow"},
      {"NestedTooDeep",
       {"--engine", "docker"},
       deepJson.c_str(),
       "line 1: arrays and objects nested more than 1000 deep"},
      {"NestedTooDeepToml", {"--engine", "crio"}, deepToml.c_str(), "line 1"},
      // toml++ asserts on it in a debug build before its parser refuses it.
      {"ControlCharacterInTableHeader", {"--engine", "crio"}, "[\x01]\n", "line 1, column 2"},
      {"NonAsciiInTableHeader",
       {"--engine", "containerd"},
       "version = 2\n[plugins\xcd\x8d]\n",
       "line 2, column 9: a character that is not ASCII outside a string or a comment"},
      // A string where no value may follow: toml++ would look at its characters as white space.
      {"NonAsciiInAStringThatCannotBeThere",
       {"--engine", "containerd"},
       "version = 2\nimports =0[\"/etc/c\xd2\x9b\xd0\xa5.toml\"]\n",
       "line 2, column 11: "},
      {"PathNotUtf8",
       {"--engine", "docker", "--path", "/opt/\xff/shim"},
       "{}\n",
       "--path \"/opt/\\xff/shim\" is not plain UTF-8 text"},
      {"PathWithNewline",
       {"--engine", "podman", "--path", "/opt/shim\nx"},
       "",
       "is not plain UTF-8 text"},
  };
  // Each case gets its own directory, so a stray backup from one case cannot satisfy another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = tempDir();
    // backupPath(p) is checked even when no file was given.
    std::string p = (d / "f").string();
    std::vector<std::string> args{"runtime", "configure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // --config is added only when there is a file.
    if (c.fileText) {
      writeAll(p, c.fileText);
      args.insert(args.end(), {"--config", p});
    }
    CliRun r = runCli(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    if (c.fileText) {
      // Byte-exact comparison: a refused run must not rewrite the file, even with the same
      // content.
      EXPECT_EQ(readAll(p), c.fileText);
    }
    // No backup may be made on the way to a refusal.
    EXPECT_FALSE(fs::exists(backupPath(p)));
    fs::remove_all(d);
  }
}

}  // namespace
