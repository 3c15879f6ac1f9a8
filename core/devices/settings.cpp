#include "core/devices/settings.hpp"

#include <sys/stat.h>

#include "core/base/file.hpp"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace jcr {
namespace {

// The settings file must be a regular file; a link to one is fine.
Error notRegular(const std::string& path, bool /*isLink*/, mode_t mode) {
  return Error::text("read " + path + ": " + fileKind(mode) +
                     ", but the settings file must be a regular file");
}

// The table that `name` names at the top level; for an array of tables, its last table.
const toml::table* topLevelTable(const toml::table& doc, std::string_view name) {
  const toml::node* n = doc.get(name);
  if (n == nullptr) return nullptr;
  if (const toml::table* t = n->as_table()) return t;
  if (const toml::array* a = n->as_array(); a && !a->empty() && a->is_array_of_tables()) {
    return a->back().as_table();
  }
  return nullptr;
}

// The node of "table.key" in the document; nullptr when absent.
const toml::node* lookup(const toml::table& doc, std::string_view keyPath) {
  size_t dot = keyPath.find('.');
  std::string_view keyName = dot == std::string_view::npos ? "" : keyPath.substr(dot + 1);
  const toml::table* table = topLevelTable(doc, keyPath.substr(0, dot));
  return table ? table->get(keyName) : nullptr;
}

// An absent key keeps `value`; a present key must be a TOML value of type T.
template <typename T>
Status read(const toml::table& doc, std::string_view keyPath, std::string_view typeName, T& value) {
  const toml::node* n = lookup(doc, keyPath);
  if (n == nullptr) return {};
  const toml::value<T>* v = n->as<T>();
  if (v == nullptr)
    return Error::text(std::string(keyPath) + " must be a " + std::string(typeName));
  value = v->get();
  return {};
}

}  // namespace

Result<config> getConfig(std::string_view path) {
  Result<std::string> text = readRegularFile(std::string(path), notRegular);
  if (!text) return text.error();
  toml::parse_result parsed = toml::parse(*text, path);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    std::string msg(err.description());
    msg += " (at line " + std::to_string(err.source().begin.line) + ", column " +
           std::to_string(err.source().begin.column) + " of '" + std::string(path) + "')";
    return Error::text(std::move(msg));
  }
  config c{std::string(kDefaultDebugFilePath), {}};
  const toml::table& doc = parsed.table();
  if (Status s = read(doc, kDebugKeyPath, "string", c.debugFilePath); !s) return s.error();
  if (Status s = read(doc, kAcceptEnvKeyPath, "boolean", c.policy.acceptEnvWhenUnprivileged); !s)
    return s.error();
  if (Status s = read(doc, kAcceptMountsKeyPath, "boolean", c.policy.acceptDeviceListAsMounts); !s)
    return s.error();
  return c;
}

}  // namespace jcr
