// jentor-ctk's output: aligned tables for people, colour only on a terminal, stable JSON for
// scripts.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/oci/model.hpp"

namespace jcr::ctk {

// JSON whose members keep the order they were added in, so the output is stable.
using Json = nlohmann::ordered_json;

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// True when colour is wanted on the stream: it is a terminal, NO_COLOR is unset and TERM is not
// "dumb".
bool colourWanted(std::FILE* stream);

// The table with every column padded to its widest cell, two blanks apart, no trailing blanks;
// control characters in cells are escaped (escapeControls).
// With colour the header is bold and every cell that reads "missing" is red.
std::string renderTable(const Table& table, bool colour);

// A device entry's cells: type, "major:minor", mode in octal ("0660"), owner "uid:gid".
std::vector<std::string> deviceCells(const oci::LinuxDevice& d);

// The JSON with a two-space indent and a final line break; bytes that are not UTF-8 become U+FFFD.
std::string jsonText(const Json& json);

// Writes text to the stream whole; false when the stream failed.
bool put(std::FILE* stream, const std::string& text);

}  // namespace jcr::ctk

namespace jcr::ctk {

// The error as the command line shows it: the text, plus what to check when the text names a
// known cause: the management library could not be loaded (the loader's path), loaded but failed
// to start (the driver, with the library's text for the status), or failed a query.
std::string errorText(const Error& error);

// Writes "jentor-ctk <command>: <errorText>" on standard error and returns exit status 1.
int fail(const std::string& command, const Error& error);

}  // namespace jcr::ctk
