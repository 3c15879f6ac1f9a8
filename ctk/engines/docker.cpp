// Docker's daemon.json, read and written with an order-keeping JSON model: the other keys keep
// their order, and the file keeps its indentation width.
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "ctk/engines/engines.hpp"

namespace jcr::ctk::engines {
namespace {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused before parsing: the model's copies, comparisons and output recurse.
constexpr size_t kMaxDepth = 1000;

Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (size_t line = jsonTooDeep(text, kMaxDepth)) {
    return Error::text("line " + std::to_string(line) + ": arrays and objects nested more than " +
                       std::to_string(kMaxDepth) + " deep");
  }
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    // e.what() reads "[json.exception.parse_error.101] parse error at line 2, column 5: ..."; a
    // number beyond the double range (1e400) is an out_of_range error.
    std::string what = e.what();
    size_t at = what.find("] ");
    return Error::text(at == std::string::npos ? what : what.substr(at + 2));
  }
  if (!j.is_object()) return Error::text("the top level is not a JSON object");
  if (j.contains("runtimes") && !j["runtimes"].is_object())
    return Error::text("\"runtimes\" is not a JSON object");
  return j;
}

// The indentation of the first indented line: its width and character; two spaces by default.
std::pair<int, char> indentOf(std::string_view text) {
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    size_t i = nl + 1;
    char c = i < text.size() ? text[i] : '\0';
    if (c != ' ' && c != '\t') continue;
    size_t e = text.find_first_not_of(c, i);
    if (e == std::string_view::npos || text[e] == '\n' || text[e] == '\r') continue;
    return {static_cast<int>(e - i), c};
  }
  return {2, ' '};
}

std::string render(const Json& j, std::string_view original) {
  auto [width, c] = indentOf(original);
  return j.dump(width, c) + "\n";
}

}  // namespace

Result<std::string> configureDocker(std::string_view text, const Registration& r) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  const Json before = *parsed;
  Json& j = *parsed;
  Json& entry = j["runtimes"][r.name];
  if (!entry.is_object()) entry = Json::object();
  entry["path"] = r.path;
  if (r.setAsDefault) j["default-runtime"] = r.name;
  if (r.unsetDefault && j.contains("default-runtime") && j["default-runtime"] == r.name)
    j.erase("default-runtime");
  if (j == before) return std::string(text);
  return render(j, text);
}

Result<std::string> removeDocker(std::string_view text, std::string_view name) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  const Json before = *parsed;
  Json& j = *parsed;
  const std::string n(name);
  if (j.contains("runtimes")) {
    if (j["runtimes"].erase(n) > 0 && j["runtimes"].empty()) j.erase("runtimes");
  }
  if (j.contains("default-runtime") && j["default-runtime"] == n) j.erase("default-runtime");
  if (j == before) return std::string(text);
  return render(j, text);
}

}  // namespace jcr::ctk::engines
