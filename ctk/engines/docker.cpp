// Docker's daemon.json, read and written with an order-keeping JSON model: the other keys keep
// their order, every number is written back as the file wrote it (a float or an integer beyond 64
// bits alike), and the file keeps its indentation width and its line endings (CRLF or LF). Reading
// and writing are linear in the file's size, whatever the number of keys an object holds.
#include <nlohmann/json.hpp>

#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/base/text.hpp"
#include "ctk/engines/engines.hpp"

namespace jcr::ctk::engines {
namespace {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused before parsing: the model's copies, comparisons and output recurse.
constexpr size_t kMaxDepth = 1000;

// Builds the model from the parser's events. Members are appended with an index per object, as
// the model's own insertion looks every key up one by one (quadratic in an object's size); a key
// given twice keeps its first place and its last value, as the model's parser does. A number that
// is not an integer of 64 bits is kept as its text, in a binary value: JSON input never makes one.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) {
      error = "number overflow parsing '" + text + "'";
      return false;
    }
    return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    // e.what() reads "[json.exception.parse_error.101] parse error at line 2, column 5: ...".
    std::string what = e.what();
    size_t at = what.find("] ");
    error = at == std::string::npos ? what : what.substr(at + 2);
    return false;
  }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // an object's keys and their places
  };

  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      top.value->get_ref<Json::array_t&>().push_back(std::move(v));
      return &top.value->get_ref<Json::array_t&>().back();
    }
    auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    auto [it, fresh] = top.index.try_emplace(key_, members.size());
    if (!fresh) {
      members[it->second].second = std::move(v);
      return &members[it->second].second;
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    open_.push_back({place(std::move(v)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  std::string key_;
};

Result<Json> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (size_t line = jsonTooDeep(text, kMaxDepth)) {
    return Error::text("line " + std::to_string(line) + ": arrays and objects nested more than " +
                       std::to_string(kMaxDepth) + " deep");
  }
  Builder b;
  try {
    if (!Json::sax_parse(text, &b)) return Error::text(b.error);
  } catch (const Json::exception& e) {
    return Error::text(e.what());
  }
  Json& j = b.root;
  if (!j.is_object()) return Error::text("the top level is not a JSON object");
  if (j.contains("runtimes") && !j["runtimes"].is_object())
    return Error::text("\"runtimes\" is not a JSON object");
  return std::move(j);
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

// Writes the model as the model's own pretty printer does, with the numbers kept as text as they
// were written.
void write(const Json& j, int width, char c, int level, std::string& out) {
  const bool object = j.is_object();
  if ((object || j.is_array()) && !j.empty()) {
    out += object ? "{\n" : "[\n";
    size_t left = j.size();
    auto one = [&](const std::string* key, const Json& v) {
      out.append(static_cast<size_t>(width) * static_cast<size_t>(level + 1), c);
      if (key) out += Json(*key).dump() + ": ";
      write(v, width, c, level + 1, out);
      out += --left ? ",\n" : "\n";
    };
    if (object)
      for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) one(&k, v);
    else
      for (const Json& v : j) one(nullptr, v);
    out.append(static_cast<size_t>(width) * static_cast<size_t>(level), c);
    out += object ? '}' : ']';
  } else if (j.is_binary()) {
    out.append(j.get_binary().begin(), j.get_binary().end());
  } else {
    out += j.dump();
  }
}

Result<std::string> render(const Json& j, std::string_view original) {
  auto [width, c] = indentOf(original);
  std::string out;
  try {
    write(j, width, c, 0, out);
  } catch (const Json::exception& e) {
    return Error::text(std::string("cannot write the edited file: ") + e.what());
  }
  out += '\n';
  size_t nl = original.find('\n');
  if (nl == std::string_view::npos || nl == 0 || original[nl - 1] != '\r') return out;
  std::string crlf;  // the file's lines end in CRLF: so do the edited file's
  crlf.reserve(out.size() + out.size() / 16);
  for (char ch : out) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  return crlf;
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
