#include "ctk/output.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "core/jtml/records.hpp"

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

namespace {

// The binding says "could not load JTML library" both when the loader cannot open the library
// and when the library opens but jtmlInit fails with JTML_ERROR_INITI_FAIL. Opening it here (it
// is never initialised in this process: every session runs in a child) tells the two apart; the
// library's own text for the status says what went wrong in the start.
std::string loadOrStartHint() {
  void* lib = ::dlopen("libjtml.so", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return "; check that libjtml.so is on the loader's path (LD_LIBRARY_PATH, or a directory "
           "known to ldconfig: ldconfig -p | grep libjtml) and that the driver is installed (the "
           "loader says: " +
           std::string(why ? why : "nothing") + ")";
  }
  std::string text = "no text";
  using ErrorString = const char* (*)(jtml::jtmlOpStatus);
  if (auto f = reinterpret_cast<ErrorString>(::dlsym(lib, "jtmlErrorString"))) {
    if (const char* t = f(jtml::JTML_ERROR_INITI_FAIL)) text = t;
  }
  ::dlclose(lib);
  return "; the library loads, but it failed to start (jtmlInit returned " +
         std::to_string(jtml::JTML_ERROR_INITI_FAIL) + ", \"" + text +
         "\"): check that the card driver is loaded (lsmod, dmesg) and matches the library's "
         "version";
}

}  // namespace

std::string errorText(const Error& error) {
  std::string text = error.message();
  constexpr std::string_view kLoad = "could not load JTML library";
  constexpr std::string_view kCall = "JTML lib func: ";
  if (size_t at = text.find(kLoad); at != std::string::npos) {
    if (text.compare(at + kLoad.size(), 2, ": ") == 0) {
      text +=
          "; the libjtml.so the loader found lacks these functions: check which one it finds "
          "(ldconfig -p | grep libjtml, LD_LIBRARY_PATH) and that it comes from the driver's "
          "package";
    } else {
      text += loadOrStartHint();
    }
  } else if (size_t call = text.find(kCall); call != std::string::npos) {
    if (text.find(".init_,", call) != std::string::npos) {
      text +=
          "; the library loads, but it failed to start (its status and text above): check "
          "that the card driver is loaded (lsmod, dmesg)";
    } else {
      text +=
          "; the library started, but a query failed (its status and text above): check the "
          "driver's messages (dmesg) and the cards' state";
    }
  }
  return text;
}

int fail(const std::string& command, const Error& error) {
  put(stderr, "jentor-ctk " + command + ": " + errorText(error) + "\n");
  return 1;
}

}  // namespace jcr::ctk
