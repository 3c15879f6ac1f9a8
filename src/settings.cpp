/*
 * Reads the settings file whole, parses it as TOML and looks up the debug log's path, falling back
 * to a default when the key or its table is missing; openDebugLog then opens that path for
 * appending. toml++ is built header-only with exceptions off, so parse failures come back inside
 * parse_result and are turned into an error text naming the line and column.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace jcr {
namespace {

Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::withErrno("open " + p, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may change it.
      int e = errno;
      ::close(fd);
      return Error::withErrno("read " + p, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The table that `name` names at the top level; for an array of tables, its last table.
const toml::table* topLevelTable(const toml::table& doc, std::string_view name) {
  // A repeated [[name]] array of tables yields its last table; any other kind of value counts as
  // absent.
  const toml::node* n = doc.get(name);
  if (n == nullptr) return nullptr;
  if (const toml::table* t = n->as_table()) return t;
  if (const toml::array* a = n->as_array(); a && !a->empty() && a->is_array_of_tables()) {
    return a->back().as_table();
  }
  return nullptr;
}

// Looks "table.key" up in a TOML document's text. An absent key gives `fallback`; a present key
// that is not a TOML string is an error.
Result<std::string> lookupString(std::string_view tomlText, std::string_view sourceName,
                                 std::string_view keyPath, std::string_view fallback) {
  toml::parse_result parsed = toml::parse(tomlText, sourceName);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    std::string msg(err.description());
    msg += " (at line " + std::to_string(err.source().begin.line) + ", column " +
           std::to_string(err.source().begin.column) + " of '" + std::string(sourceName) + "')";
    return Error::text(std::move(msg));
  }
  // The path is split at the first dot only: a.b.c looks up the key b.c in table a, and a path
  // without a dot looks up the empty key.
  size_t dot = keyPath.find('.');
  std::string_view tableName = keyPath.substr(0, dot);
  std::string_view keyName = dot == std::string_view::npos ? "" : keyPath.substr(dot + 1);
  const toml::table* table = topLevelTable(parsed.table(), tableName);
  const toml::node* value = table ? table->get(keyName) : nullptr;
  // A missing table and a missing key both give the fallback.
  if (value == nullptr) return std::string(fallback);
  if (const toml::value<std::string>* s = value->as_string()) return s->get();
  return Error::text(std::string(keyPath) + " must be a string");
}

}  // namespace

Result<config> getConfig(std::string_view path) {
  Result<std::string> text = readFile(path);
  if (!text) return text.error();
  // With the default key path, the table is jentor-container-runtime and the key is debug_runtime;
  // when either is missing, the log path is /dev/null.
  Result<std::string> debug = lookupString(*text, path, kDebugKeyPath, kDefaultDebugFilePath);
  if (!debug) return debug.error();
  return config{std::move(debug).value()};
}

Result<int> openDebugLog(const std::string& path) {
  // O_APPEND puts every write at the current end, even when other processes append to the same
  // log. The 0644 mode applies only when the file is created, and the umask still removes bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::withErrno("open " + path, errno);
  return fd;
}

}  // namespace jcr
