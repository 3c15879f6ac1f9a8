#include "core/devices/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/base/file.hpp"
#include "core/base/text.hpp"
#include "core/base/toml.hpp"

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

constexpr std::string_view kTableName = kSettingsTable;
constexpr std::string_view kLibraryTimeoutType = "positive integer (milliseconds)";

// The known keys of the table, in the order the settings file documents them.
constexpr SettingKey kKnownKeys[] = {{"debug_runtime", "string"},
                                     {"accept_env_when_unprivileged", "boolean"},
                                     {"accept_device_list_as_mounts", "boolean"},
                                     {"library_timeout_ms", kLibraryTimeoutType},
                                     {"runtimes", "array of strings"}};

// A table name as a person may have meant it: lower case, "_" as "-", blanks left out.
std::string loose(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t') continue;
    out += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The edit distance between two texts (insertions, deletions and substitutions of bytes).
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest to key: one that begins with it (or that it begins with) first, then the
// fewest edits.
std::string_view nearestKey(std::string_view key) {
  auto score = [key](std::string_view known) {
    bool prefix = !key.empty() && (known.starts_with(key) || key.starts_with(known));
    return std::pair<bool, size_t>(!prefix, distance(key, known));
  };
  std::string_view best = kKnownKeys[0].name;
  for (const SettingKey& known : kKnownKeys)
    if (score(known.name) < score(best)) best = known.name;
  return best;
}

bool known(std::string_view key) {
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                     [key](const SettingKey& k) { return k.name == key; });
}

std::string where(const toml::node& n, std::string_view path) {
  return "(line " + std::to_string(n.source().begin.line) + " of " + std::string(path) + ")";
}

// A misspelt table or key: the runtime would silently keep a default the file meant to change.
// Each is added to problems.
void checkNames(const toml::table& doc, std::string_view path, std::vector<Error>& problems) {
  for (const auto& [name, node] : doc) {
    std::string_view n = name.str();
    if (n != kTableName && loose(n) == kTableName)
      problems.push_back(Error::text("table " + quoted(n) + " " + where(node, path) +
                                     " is not read: did you mean \"" + std::string(kTableName) +
                                     "\"?"));
  }
  const toml::node* t = doc.get(kTableName);
  if (t == nullptr) return;
  std::vector<const toml::table*> tables;
  if (const toml::table* one = t->as_table()) tables.push_back(one);
  if (const toml::array* a = t->as_array())
    for (const toml::node& e : *a)
      if (const toml::table* one = e.as_table()) tables.push_back(one);
  for (const toml::table* table : tables)
    for (const auto& [key, node] : *table) {
      std::string_view k = key.str();
      if (known(k)) continue;
      problems.push_back(Error::text("unknown key " + quoted(k) + " in [" +
                                     std::string(kTableName) + "] " + where(node, path) +
                                     ": did you mean \"" + std::string(nearestKey(k)) + "\"?"));
    }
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

// runtimes: a non-empty array of names (no "/") and absolute paths.
Status readRuntimes(const toml::table& doc, std::vector<std::string>& runtimes) {
  const toml::node* n = lookup(doc, kRuntimesKeyPath);
  if (n == nullptr) return {};
  const std::string what = std::string(kRuntimesKeyPath) +
                           " must be a non-empty array of runtime names (found on PATH) or "
                           "absolute paths, such as [\"crun\", \"/usr/sbin/runc\"]";
  const toml::array* a = n->as_array();
  if (a == nullptr || a->empty()) return Error::text(what);
  std::vector<std::string> entries;
  for (const toml::node& e : *a) {
    const toml::value<std::string>* v = e.as_string();
    if (v == nullptr) return Error::text(what + ": an entry is not a string");
    const std::string& s = v->get();
    if (s.empty() || s.find('\0') != std::string::npos ||
        (s.find('/') != std::string::npos && s[0] != '/'))
      return Error::text(what + ", not " + quoted(s));
    entries.push_back(s);
  }
  runtimes = std::move(entries);
  return {};
}

// Reads the text into c, adding every problem to problems (the first is getConfig's error).
void parseInto(std::string_view text, std::string_view path, config& c,
               std::vector<Error>& problems) {
  if (std::optional<TomlRefusal> no = unreadableByToml(text)) {
    problems.push_back(Error::text(no->why + " (at line " + std::to_string(no->place.line) +
                                   ", column " + std::to_string(no->place.column) + " of '" +
                                   std::string(path) + "')"));
    return;
  }
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    std::string msg(err.description());
    msg += " (at line " + std::to_string(err.source().begin.line) + ", column " +
           std::to_string(err.source().begin.column) + " of '" + std::string(path) + "')";
    problems.push_back(Error::text(std::move(msg)));
    return;
  }
  const toml::table& doc = parsed.table();
  checkNames(doc, path, problems);
  auto add = [&problems](Status s) {
    if (!s) problems.push_back(s.error());
  };
  add(read(doc, kDebugKeyPath, "string", c.debugFilePath));
  add(read(doc, kAcceptEnvKeyPath, "boolean", c.policy.acceptEnvWhenUnprivileged));
  add(read(doc, kAcceptMountsKeyPath, "boolean", c.policy.acceptDeviceListAsMounts));
  Status timeout = read(doc, kLibraryTimeoutKeyPath, kLibraryTimeoutType, c.libraryTimeoutMs);
  add(timeout);
  add(readRuntimes(doc, c.runtimes));
  if (timeout && c.libraryTimeoutMs <= 0)
    problems.push_back(Error::text(std::string(kLibraryTimeoutKeyPath) + " must be a " +
                                   std::string(kLibraryTimeoutType) + ", not " +
                                   std::to_string(c.libraryTimeoutMs)));
}

}  // namespace

Result<config> parseConfig(std::string_view text, std::string_view path) {
  config c{std::string(kDefaultDebugFilePath), {}};
  std::vector<Error> problems;
  parseInto(text, path, c, problems);
  if (!problems.empty()) return problems.front();
  return c;
}

std::vector<Error> settingsProblems(std::string_view text, std::string_view path) {
  config c{std::string(kDefaultDebugFilePath), {}};
  std::vector<Error> problems;
  parseInto(text, path, c, problems);
  return problems;
}

Result<config> getConfig(std::string_view path) {
  Result<std::string> text = readRegularFile(std::string(path), notRegular);
  if (!text) return text.error();
  return parseConfig(*text, path);
}

std::span<const SettingKey> settingKeys() {
  return kKnownKeys;
}

std::string_view nearestSettingKey(std::string_view key) {
  return nearestKey(key);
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
