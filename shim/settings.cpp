#include "shim/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  size_t dot = keyPath.find('.');
  std::string_view tableName = keyPath.substr(0, dot);
  std::string_view keyName = dot == std::string_view::npos ? "" : keyPath.substr(dot + 1);
  const toml::table* table = topLevelTable(parsed.table(), tableName);
  const toml::node* value = table ? table->get(keyName) : nullptr;
  if (value == nullptr) return std::string(fallback);
  if (const toml::value<std::string>* s = value->as_string()) return s->get();
  return Error::text(std::string(keyPath) + " must be a string");
}

}  // namespace

Result<config> getConfig(std::string_view path) {
  Result<std::string> text = readRegularFile(std::string(path), notRegular);
  if (!text) return text.error();
  Result<std::string> debug = lookupString(*text, path, kDebugKeyPath, kDefaultDebugFilePath);
  if (!debug) return debug.error();
  return config{std::move(debug).value()};
}

Result<int> openDebugLog(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that no process reads fails (ENXIO) instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    if (errno == ENXIO) {
      return Error::text("open " + path + ": " + std::strerror(ENXIO) +
                         " (a FIFO or socket that no process reads)");
    }
    return Error::withErrno("open " + path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::withErrno("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return Error::text("open " + path + ": " + fileKind(st.st_mode) +
                       ", but the debug log must be a regular file or a character device");
  }
  // From here on writes wait as usual (on a terminal, say): the file status flags become O_APPEND
  // alone.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

}  // namespace jcr
