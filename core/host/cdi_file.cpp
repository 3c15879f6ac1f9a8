#include "core/host/cdi_file.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/file.hpp"
#include "core/base/text.hpp"

namespace jcr::cdi {
namespace {

using Json = nlohmann::json;

// --- YAML as JSON values, as engines' CDI libraries read it (YAML turned into JSON first)

bool anyOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// A plain scalar's value: null, true or false (with YAML 1.1's yes/no/on/off), an integer, a
// number, else the text.
Json plainScalar(const std::string& s) {
  if (anyOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (anyOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}))
    return true;
  if (anyOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}))
    return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  const bool digits = s.find_first_of("0123456789") != std::string::npos &&
                      s.find_first_not_of("0123456789+-.eExXabcdefABCDEF_") == std::string::npos;
  if (!digits) return s;
  errno = 0;
  long long i = std::strtoll(begin, &end, 0);
  if (*end == '\0' && errno == 0) return static_cast<int64_t>(i);
  errno = 0;
  double d = std::strtod(begin, &end);
  if (*end == '\0' && end != begin && std::isfinite(d)) return d;  // too large for an integer too
  return s;
}

// Builds the JSON value from the parser's events, so that the memory follows the values kept
// rather than yaml-cpp's much larger node graph. An alias is a copy of its anchor's value and
// counts its values again.
class YamlValues : public YAML::EventHandler {
 public:
  // Thrown by the handler to end the parse; never leaves parseYaml.
  struct Stopped {};

  // The document's value, or the first limit or rule it broke.
  Result<Json> take() {
    if (error_) return *error_;
    if (!done_) return Json(nullptr);  // an empty document
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, Json(nullptr), anchor, 1);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      return stop(mark, "an alias inside the list or mapping it names, which never ends");
    }
    // Counted before it is copied: an alias bomb is refused without being built.
    count(mark, it->second.second);
    place(mark, it->second.first, YAML::NullAnchor, it->second.second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp tags a plain scalar "?" and a quoted one "!".
    add(mark, tag == "?" ? plainScalar(value) : Json(value), anchor, 1);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    Json value;
    YAML::anchor_t anchor;
    size_t values;                   // in it so far, itself included
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };

  // Ends the parse at once: the rest of a file beyond the limits is never read.
  [[noreturn]] void stop(const YAML::Mark& mark, const std::string& why) {
    error_ = Error::text("line " + std::to_string(mark.line + 1) + ": " + why);
    throw Stopped{};
  }

  void count(const YAML::Mark& mark, size_t n) {
    values_ += n;
    if (values_ > kMaxValues)
      stop(mark, "more than " + std::to_string(kMaxValues) + " values, aliases expanded");
  }

  // A mapping waiting for a key takes only a text.
  bool keyWanted() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  void add(const YAML::Mark& mark, Json v, YAML::anchor_t anchor, size_t values) {
    count(mark, values);
    place(mark, std::move(v), anchor, values);
  }

  // A value counted already: kept under its anchor, then a mapping's key or the next element.
  void place(const YAML::Mark& mark, Json v, YAML::anchor_t anchor, size_t values) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, values};
    if (keyWanted()) {
      if (!v.is_string()) return stop(mark, "a mapping key that is not a text");
      stack_.back().key = v.get<std::string>();
      stack_.back().values += values;
      return;
    }
    put(std::move(v), values);
  }

  void put(Json v, size_t values) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return;
    }
    Open& top = stack_.back();
    top.values += values;
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      top.value[*top.key] = std::move(v);
      top.key.reset();
    }
  }

  void open(const YAML::Mark& mark, Json v, YAML::anchor_t anchor) {
    count(mark, 1);
    if (keyWanted()) return stop(mark, "a mapping key that is not a text");
    if (stack_.size() >= kMaxDepth) {
      return stop(mark,
                  "lists and mappings nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    stack_.push_back({std::move(v), anchor, 1, std::nullopt});
  }

  void close() {
    if (stack_.empty()) return;
    Open top = std::move(stack_.back());
    stack_.pop_back();
    if (top.anchor != YAML::NullAnchor) anchors_[top.anchor] = {top.value, top.values};
    put(std::move(top.value), top.values);
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, std::pair<Json, size_t>> anchors_;
  Json root_;
  bool done_ = false;
  size_t values_ = 0;
  std::optional<Error> error_;
};

// --- the shape of what the tools read

// "devices[0].name", "containerEdits"
std::string at(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a mapping";
    default:
      return "a number";
  }
}

Error wrongType(const std::string& where, const Json& j, const char* want) {
  std::string e = where + " is " + kindOf(j) + ", not " + want;
  // YAML reads an unquoted 0 or 0.1 as a number; engines refuse a number where a text belongs.
  if (std::string_view(want) == "a text" && !j.is_object() && !j.is_array()) {
    const std::string shown = j.dump();
    e += " (" + shown + "); quote it (\"" + shown + "\")";
  }
  return Error::text(e);
}

Result<std::string> text(const Json& j, const std::string& where) {
  if (!j.is_string()) return wrongType(where, j, "a text");
  return j.get<std::string>();
}

Result<std::optional<int64_t>> integer(const Json& parent, const char* key,
                                       const std::string& where) {
  auto it = parent.find(key);
  if (it == parent.end()) return std::optional<int64_t>();
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
    return Error::text(at(where, key) + " is " +
                       (it->is_number() ? std::string("not a whole number of 64 bits")
                                        : kindOf(*it) + ", not a number"));
  return std::optional<int64_t>(it->get<int64_t>());
}

// An optional member that must be of one type when present: nullptr when absent.
Result<const Json*> member(const Json& parent, const char* key, const std::string& where,
                           Json::value_t type, const char* want) {
  auto it = parent.find(key);
  if (it == parent.end()) return static_cast<const Json*>(nullptr);
  if (it->type() != type) return wrongType(at(where, key), *it, want);
  return &*it;
}

// containerEdits.deviceNodes of the object at `where`.
Result<std::vector<FileNode>> nodesOf(const Json& owner, const std::string& where) {
  std::vector<FileNode> out;
  Result<const Json*> edits =
      member(owner, "containerEdits", where, Json::value_t::object, "a mapping");
  if (!edits) return edits.error();
  if (!*edits) return out;
  const std::string in = at(where, "containerEdits");
  Result<const Json*> nodes = member(**edits, "deviceNodes", in, Json::value_t::array, "a list");
  if (!nodes) return nodes.error();
  if (!*nodes) return out;
  for (size_t i = 0; i < (*nodes)->size(); ++i) {
    const Json& n = (**nodes)[i];
    const std::string here = in + ".deviceNodes[" + std::to_string(i) + "]";
    if (!n.is_object()) return wrongType(here, n, "a mapping");
    FileNode node;
    auto path = n.find("path");
    if (path == n.end()) return Error::text(here + " has no path");
    Result<std::string> p = text(*path, here + ".path");
    if (!p) return p.error();
    node.path = std::move(*p);
    if (auto type = n.find("type"); type != n.end()) {
      Result<std::string> t = text(*type, here + ".type");
      if (!t) return t.error();
      node.type = std::move(*t);
    }
    for (auto [key, field] : {std::pair{"major", &node.major}, std::pair{"minor", &node.minor}}) {
      Result<std::optional<int64_t>> v = integer(n, key, here);
      if (!v) return v.error();
      *field = *v;
    }
    out.push_back(std::move(node));
  }
  return out;
}

Result<SpecFile> shape(const Json& j) {
  if (!j.is_object()) return wrongType("the top level", j, "a mapping");
  SpecFile spec;
  if (auto kind = j.find("kind"); kind != j.end()) {
    Result<std::string> k = text(*kind, "kind");
    if (!k) return k.error();
    spec.kind = std::move(*k);
  }
  if (spec.kind != kKind) return spec;  // another kind: the rest is its owner's
  Result<std::vector<FileNode>> common = nodesOf(j, "");
  if (!common) return common.error();
  spec.common = std::move(*common);
  Result<const Json*> devices = member(j, "devices", "", Json::value_t::array, "a list");
  if (!devices) return devices.error();
  if (!*devices) return spec;
  for (size_t i = 0; i < (*devices)->size(); ++i) {
    const Json& d = (**devices)[i];
    const std::string here = "devices[" + std::to_string(i) + "]";
    if (!d.is_object()) return wrongType(here, d, "a mapping");
    auto name = d.find("name");
    if (name == d.end()) return Error::text(here + " has no name");
    Result<std::string> n = text(*name, here + ".name");
    if (!n) return n.error();
    Result<std::vector<FileNode>> nodes = nodesOf(d, here);
    if (!nodes) return nodes.error();
    spec.devices.push_back({std::move(*n), std::move(*nodes)});
  }
  return spec;
}

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 2, column 5: ...".
std::string withoutId(const std::string& what) {
  size_t at = what.find("] ");
  return at == std::string::npos ? what : what.substr(at + 2);
}

Result<Json> parseJson(std::string_view text) {
  if (size_t line = jsonTooDeep(text, kMaxDepth)) {
    return Error::text("line " + std::to_string(line) + ": arrays and objects nested more than " +
                       std::to_string(kMaxDepth) + " deep");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::text(withoutId(e.what()));
  }
}

// The first document of the text.
Result<Json> parseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  YamlValues values;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(values);
  } catch (const YAML::Exception& e) {
    return Error::text(e.what());
  } catch (const YamlValues::Stopped&) {
  }
  return values.take();
}

}  // namespace

Result<Format> fileFormat(std::string_view path) {
  if (path.ends_with(".json")) return Format::Json;
  if (path.ends_with(".yaml")) return Format::Yaml;
  return Error::text("CDI spec file " + std::string(path) +
                     ": the name must end in .json or .yaml, the only files engines read from "
                     "their CDI directories");
}

Result<SpecFile> parseSpecFile(std::string_view text, Format format) {
  if (text.size() > kMaxFileBytes) {
    return Error::text("more than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  Result<Json> j = format == Format::Json ? parseJson(text) : parseYaml(text);
  if (!j) return j.error();
  return shape(*j);
}

Result<SpecFile> readSpecFile(const std::string& path) {
  Result<Format> format = fileFormat(path);
  if (!format) return format.error();
  Result<std::string> text = readRegularFile(path, notRegularFile, nullptr, kMaxFileBytes);
  if (!text) return text.error();
  Result<SpecFile> spec = parseSpecFile(*text, *format);
  if (!spec) {
    return Error::text(path + ": not a CDI spec that can be read: " + spec.error().message());
  }
  spec->path = path;
  return spec;
}

}  // namespace jcr::cdi
