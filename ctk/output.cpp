#include "ctk/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base/result.hpp"
#include "core/base/text.hpp"

namespace jcr::ctk {
namespace {

constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

void appendRow(std::string& out, const std::vector<std::string>& row,
               const std::vector<size_t>& width, const char* style, bool colour) {
  std::string line;
  for (size_t c = 0; c < row.size(); ++c) {
    const std::string& cell = row[c];
    const char* s = style ? style : (cell == "missing" ? kRed : nullptr);
    if (colour && s) {
      line += s + cell + kReset;
    } else {
      line += cell;
    }
    if (c + 1 < row.size()) line.append(width[c] - cell.size() + 2, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line + "\n";
}

}  // namespace

bool colourWanted(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return ::isatty(::fileno(stream)) && std::getenv("NO_COLOR") == nullptr &&
         !(term && std::strcmp(term, "dumb") == 0);
}

std::string renderTable(const Table& raw, bool colour) {
  // Texts from the library may hold escape sequences or carriage returns a terminal would act on.
  Table table = raw;
  for (auto& row : table.rows)
    for (std::string& cell : row) cell = escapeControls(cell);
  std::vector<size_t> width(table.header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);
  std::string out;
  appendRow(out, table.header, width, kBold, colour);
  for (const auto& row : table.rows) appendRow(out, row, width, nullptr, colour);
  return out;
}

std::vector<std::string> deviceCells(const oci::LinuxDevice& d) {
  std::string numbers = std::to_string(d.major);
  numbers += ':';
  numbers += std::to_string(d.minor);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", d.fileMode.value_or(0) & 07777);
  std::string owner = std::to_string(d.uid.value_or(0));
  owner += ':';
  owner += std::to_string(d.gid.value_or(0));
  return {d.type.str(), numbers, mode, owner};
}

std::string jsonText(const Json& json) {
  // A text from the library or the command line may hold bytes that are not UTF-8: each becomes
  // U+FFFD rather than an exception.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool put(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

std::string errorText(const Error& error) {
  std::string text = error.message();
  if (text.find("could not load JTML library") != std::string::npos) {
    text +=
        "; check that libjtml.so is on the loader's path (LD_LIBRARY_PATH, or a directory "
        "known to ldconfig: ldconfig -p | grep libjtml) and that the driver is installed";
  }
  return text;
}

int fail(const std::string& command, const Error& error) {
  put(stderr, "jentor-ctk " + command + ": " + errorText(error) + "\n");
  return 1;
}

}  // namespace jcr::ctk
