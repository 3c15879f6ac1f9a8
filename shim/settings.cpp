#include "shim/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace jcr {
namespace {

// What a file of this mode is, for errors about files that are not what they should be.
const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// Reads a regular file whole. The open never waits (O_NONBLOCK: a FIFO without a writer would
// block it) and anything but a regular file is refused before the first read.
Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::withErrno("open " + p, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::withErrno("stat " + p, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::text("read " + p + ": " + fileKind(st.st_mode) +
                       ", but the settings file must be a regular file");
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  Result<std::string> text = readFile(path);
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
