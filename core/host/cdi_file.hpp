// A CDI spec file as the tools read it back (cdi list, cdi validate, cdi generate's warning): JSON
// or YAML by its name, within limits on size, nesting and YAML alias expansion, and checked for
// the shape of every member the tools use before any is used. A file that fails is refused with
// its name and what is wrong where ("devices[2].name is a number, not a text").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/host/cdi.hpp"

namespace jcr::cdi {

// Bigger files are refused unread: a CDI spec of this project's kind for 64 cards of 8 dies is
// under 2 MiB.
inline constexpr size_t kMaxFileBytes = 16u << 20;
// Arrays and mappings nested deeper are refused (a CDI spec nests 5 deep).
inline constexpr size_t kMaxDepth = 64;
// Values (scalars, arrays, mappings) a YAML file may stand for once its aliases are expanded; a
// few aliases can stand for billions.
inline constexpr size_t kMaxValues = 1u << 20;

// A device node of the file's container edits, as far as the tools compare it.
struct FileNode {
  std::string path;
  std::optional<std::string> type;
  std::optional<int64_t> major, minor;
};

struct FileDevice {
  std::string name;
  std::vector<FileNode> nodes;  // its containerEdits.deviceNodes
};

struct SpecFile {
  std::string path;
  std::string kind;                 // "" when the file names none
  std::vector<FileDevice> devices;  // read for files of kKind only
  std::vector<FileNode> common;     // the file-wide containerEdits.deviceNodes, likewise
};

// The format of a CDI file with this name: .json is JSON, .yaml YAML. Any other name is an
// error, since engines read only *.json and *.yaml files from their CDI directories.
Result<Format> fileFormat(std::string_view path);

// The text of a CDI spec in the given format. Errors say what is wrong and where, without a file
// name: "devices[0].name is a number (0), not a text; quote it (\"0\")".
Result<SpecFile> parseSpecFile(std::string_view text, Format format);

// The file at path (a regular file named *.json or *.yaml, at most kMaxFileBytes); errors begin
// with "<path>: ".
Result<SpecFile> readSpecFile(const std::string& path);

}  // namespace jcr::cdi
