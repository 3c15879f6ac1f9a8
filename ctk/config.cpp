// jentor-ctk config show|set|check: the shim's settings file as the create reads it. show prints
// every setting with its value in force and whether the file or the default gives it; set writes
// one key, checked as the create checks it, keeping the rest of the file; check names every
// problem the create would stop at, and a debug log the shim could not open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <memory>

#include "core/base/text.hpp"
#include "core/devices/settings.hpp"
#include "ctk/command.hpp"
#include "ctk/engines/toml_edit.hpp"
#include "ctk/output.hpp"
#include "ctk/runtime_config_file.hpp"

namespace jcr::ctk {
namespace {

// Exit status for a command line that set cannot use (no KEY=VALUE, an unknown key, a value of the
// wrong type), kept apart from the 1 that runCheck returns when it finds problems.
constexpr int kUsage = 2;

// One instance is shared by show, set and check: CLI11 writes the parsed options into these
// fields, and the run closure reads them afterwards.
struct Options {
  std::string path = std::string(kSettingsPath);
  std::string assignment;  // set's KEY=VALUE
  bool json = false;
};

// The text without blanks around it.
std::string trimmed(std::string_view s) {
  // Only spaces and tabs count as blanks, and an all-blank text gives "". For example, "  runc\t"
  // becomes "runc".
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// The settings file's text; nothing when it does not exist.
Result<std::optional<std::string>> readSettings(const std::string& path) {
  // A read error is passed on. A missing file gives an empty optional, so callers can tell a
  // missing file from an empty one.
  Result<ConfigFile> f = readConfigFile(path);
  if (!f) return f.error();
  if (!f->exists) return std::optional<std::string>();
  return std::optional<std::string>(f->text);
}

// The value in force, as TOML writes it and as JSON.
std::pair<std::string, Json> valueOf(const config& c, std::string_view key) {
  // Any key other than the four named here is printed as the runtimes list. For example, runtimes
  // {"a","b"} becomes "[" + the rendered "a" + ", " + the rendered "b" + "]", and JSON gets the
  // plain array.
  auto boolean = [](bool b) { return std::pair<std::string, Json>(b ? "true" : "false", b); };
  if (key == "debug_runtime")
    return {tomledit::renderString(c.debugFilePath), Json(c.debugFilePath)};
  if (key == "accept_env_when_unprivileged") return boolean(c.policy.acceptEnvWhenUnprivileged);
  if (key == "accept_device_list_as_mounts") return boolean(c.policy.acceptDeviceListAsMounts);
  if (key == "library_timeout_ms")
    return {std::to_string(c.libraryTimeoutMs), Json(c.libraryTimeoutMs)};
  std::string text = "[";
  for (size_t i = 0; i < c.runtimes.size(); ++i)
    text += (i ? ", " : "") + tomledit::renderString(c.runtimes[i]);
  return {text + "]", Json(c.runtimes)};
}

// A missing file shows the defaults. A file that parseConfig rejects fails the whole command. FROM
// says whether the editor's document holds the key in the settings table.
int runShow(const Options& o) {
  Result<std::optional<std::string>> text = readSettings(o.path);
  if (!text) return fail("config show", text.error());
  // The defaults in force without a file: the default debug log path, with the other members
  // value-initialised.
  config c{std::string(kDefaultDebugFilePath), {}};
  std::optional<tomledit::Document> doc;
  if (*text) {
    Result<config> parsed = parseConfig(**text, o.path);
    if (!parsed)
      return fail("config show",
                  Error::text(parsed.error().message() +
                              " (every create fails so; jentor-ctk config check names every "
                              "problem of the file)"));
    c = *parsed;
    Result<tomledit::Document> d = tomledit::Document::parse(**text);
    // If the editor cannot parse a text that parseConfig accepted, doc stays empty and every row
    // reads "default".
    if (d) doc = std::move(*d);
  }
  Json json = {{"file", o.path}, {"exists", text->has_value()}, {"settings", Json::object()}};
  Table table{{"KEY", "VALUE", "FROM"}, {}};
  for (const SettingKey& k : settingKeys()) {
    auto [shown, value] = valueOf(c, k.name);
    bool inFile = doc && doc->has({std::string(kSettingsTable), std::string(k.name)});
    std::string from = inFile ? "file" : "default";
    table.rows.push_back({std::string(k.name), shown, from});
    json["settings"][std::string(k.name)] = {{"value", value}, {"type", k.type}, {"from", from}};
  }
  // Exit 1 only when writing to stdout fails.
  if (o.json) return put(stdout, jsonText(json)) ? 0 : 1;
  std::string head = "settings file: " + o.path +
                     (*text ? "\n" : " (missing: every create fails until it exists)\n");
  return put(stdout, head + renderTable(table, colourWanted(stdout))) ? 0 : 1;
}

// A marker set in place of a boolean or an integer (the TOML editor writes strings), replaced by
// the value's text once the editor has placed it.
constexpr std::string_view kMarker = "jentor-ctk config set: the value goes here";

// The edited text with key set to value (checked for its type), or a usage error's text.
Result<std::string> edit(const std::string& old, const SettingKey& key, const std::string& value,
                         bool& usage) {
  // String and array values are set through the editor directly. Booleans and integers are first
  // checked and turned into a literal, then placed by the marker substitution below. The usage
  // flag tells runSet to exit with kUsage rather than fail.
  Result<tomledit::Document> doc = tomledit::Document::parse(old);
  if (!doc) return doc.error();
  tomledit::Path path{std::string(kSettingsTable), std::string(key.name)};
  std::string literal;  // the value's TOML text, for a boolean or an integer
  if (key.type == "string") {
    doc->setString(path, value);
  } else if (key.type == "array of strings") {
    std::vector<std::string> items;
    // Splits on every comma and trims each piece. "a, b" gives "a" and "b", "a,,b" keeps an empty
    // middle item, and an empty value gives one empty item.
    for (size_t from = 0;;) {
      size_t comma = value.find(',', from);
      items.push_back(trimmed(value.substr(from, comma - from)));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    doc->setStrings(path, items);
  } else if (key.type == "boolean") {
    // Only the exact texts true and false are accepted. "True" and " true" are usage errors.
    if (value != "true" && value != "false") {
      usage = true;
      return Error::text(std::string(key.name) + " is a boolean: give true or false, not " +
                         jcr::quoted(value));
    }
    literal = value;
  } else {
    long long n = 0;
    // The whole value must be consumed. "12x", "+5" and a number beyond long long are rejected.
    // to_string writes the value back in normal form, so "007" is written as 7.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      usage = true;
      return Error::text(std::string(key.name) + " is a " + std::string(key.type) + ", not " +
                         jcr::quoted(value));
    }
    literal = std::to_string(n);
  }
  // An empty literal means the string or array case, which is already set in the document.
  if (literal.empty()) return doc->text();
  // The substitution below replaces the first quoted marker it finds, so a file that already holds
  // the marker text is refused.
  if (old.find(kMarker) != std::string::npos)
    return Error::text("the file holds the text \"" + std::string(kMarker) +
                       "\": set the key by hand");
  // The editor writes only strings. It places the marker as a string, and the quoted marker is
  // then swapped for the bare literal. For example, library_timeout_ms=500 ends as 500 with no
  // quotes.
  doc->setString(path, kMarker);
  Result<std::string> text = doc->text();
  if (!text) return text;
  std::string quotedMarker = tomledit::renderString(kMarker);
  size_t at = text->find(quotedMarker);
  text->replace(at, quotedMarker.size(), literal);
  return text;
}

int runSet(const Options& o) {
  // The key is the text before the first '='. The value is everything after it, untrimmed, so
  // "a=b=c" gives a the value "b=c". The table-name prefix is stripped before trimming, so it must
  // start the argument.
  size_t eq = o.assignment.find('=');
  std::string key = o.assignment.substr(0, eq);
  if (key.starts_with(std::string(kSettingsTable) + ".")) key.erase(0, kSettingsTable.size() + 1);
  key = trimmed(key);
  // Without '=', eq is npos and the key is the whole argument, so this check is the only guard
  // before the substr(eq + 1) calls below.
  if (eq == std::string::npos || key.empty()) {
    std::cerr << "jentor-ctk config set: give KEY=VALUE, such as debug_runtime=/var/log/"
                 "jentor-runtime.log, not "
              << jcr::quoted(o.assignment) << " (see --help)\n";
    return kUsage;
  }
  const SettingKey* known = nullptr;
  for (const SettingKey& k : settingKeys())
    if (k.name == key) known = &k;
  if (!known) {
    std::cerr << "jentor-ctk config set: unknown key " << jcr::quoted(key) << ": did you mean \""
              << nearestSettingKey(key) << "\"? (jentor-ctk config show lists the keys)\n";
    return kUsage;
  }
  // The file is read only after the lock is taken, so the edit starts from the text as it stands
  // under the lock and ends with replaceConfigFile.
  Result<ConfigLock> lock = lockConfigFile(o.path);
  if (!lock) return fail("config set", lock.error());
  Result<ConfigFile> file = readConfigFile(o.path);
  if (!file) return fail("config set", file.error());
  bool usage = false;
  Result<std::string> text = edit(file->text, *known, o.assignment.substr(eq + 1), usage);
  if (!text) {
    if (usage) {
      std::cerr << "jentor-ctk config set: " << text.error().message() << "\n";
      return kUsage;
    }
    return fail("config set", Error::text(o.path + ": " + text.error().message()));
  }
  // The whole new file as the create will read it: the value and everything else in it.
  if (Result<config> c = parseConfig(*text, o.path); !c)
    return fail("config set", Error::text("not written: " + c.error().message() +
                                          " (jentor-ctk config check names every problem)"));
  // Nothing is written when the edit leaves an existing file byte-identical. A missing file is
  // always created.
  if (file->exists && *text == file->text) {
    std::cout << o.path << ": " << key << " is already " << o.assignment.substr(eq + 1) << "\n";
    return 0;
  }
  // replaceConfigFile gets the ConfigFile read under the lock together with the new text.
  if (Status s = replaceConfigFile(*file, *text); !s) return fail("config set", s.error());
  std::cout << o.path << ": set " << key << " (" << (file->exists ? "updated" : "created") << ")\n";
  return 0;
}

// Whether the shim can open the debug log for appending: an existing one as the shim opens it, a
// missing one by its directory (nothing is created here).
Status checkDebugLog(const std::string& path) {
  // An existing log is opened through openDebugLog, as the shim opens it, and then closed at once.
  // A regular file must also be readable. Any stat failure other than ENOENT is reported with
  // stat's errno.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    Result<int> fd = openDebugLog(path);
    if (!fd)
      return Error::text("the debug log " + path + " cannot be written: " + fd.error().message() +
                         " (check its kind, mode and file system)");
    ::close(*fd);
    if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) != 0)
      return Error::withErrno("the debug log " + path + " cannot be read", errno);
    return {};
  }
  if (errno != ENOENT)
    return Error::withErrno("the debug log " + path + " cannot be reached", errno);
  // The directory is the text before the last '/'. "/var/log/x.log" gives "/var/log", "x.log"
  // gives ".", and "/x.log" gives "" and then "/". Creating a file there needs write and search
  // permission.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return Error::withErrno(
        "the debug log " + path + " does not exist and cannot be created in " + dir, errno);
  return {};
}

int runCheck(const Options& o) {
  // Problems are gathered rather than stopping at the first. The debug log is checked only when
  // the file exists and is readable.
  Result<std::optional<std::string>> text = readSettings(o.path);
  std::vector<std::string> problems;
  if (!text) {
    problems.push_back(text.error().message());
  } else if (!*text) {
    problems.push_back(o.path +
                       " does not exist: every create fails without it (jentor-ctk config set "
                       "KEY=VALUE creates it)");
  } else {
    for (const Error& e : settingsProblems(**text, o.path)) problems.push_back(e.message());
    // The debug log named in force (its default when the key is unset or wrong).
    config c{std::string(kDefaultDebugFilePath), {}};
    // When debug_runtime is not a string, or the editor cannot parse the file, the default path
    // stays and is the one checked.
    if (Result<tomledit::Document> d = tomledit::Document::parse(**text))
      if (std::optional<std::string> p =
              d->getString({std::string(kSettingsTable), "debug_runtime"}))
        c.debugFilePath = *p;
    if (Status s = checkDebugLog(c.debugFilePath); !s) problems.push_back(s.error().message());
  }
  // JSON goes to stdout even when there are problems. In text form, problems go to stderr with
  // control characters escaped. Either way, the exit status is 1 when there is any problem.
  if (o.json) {
    Json json = {{"file", o.path}, {"ok", problems.empty()}, {"problems", problems}};
    if (!put(stdout, jsonText(json))) return 1;
  } else if (problems.empty()) {
    std::cout << o.path << ": no problems\n";
  } else {
    for (const std::string& p : problems)
      std::cerr << "jentor-ctk config check: " << escapeControls(p) << "\n";
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace

Command addConfigCommand(CLI::App& parent) {
  // Held by shared_ptr because the CLI bindings and the returned run closure both refer to its
  // fields after this function returns.
  auto o = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand("config", "Show, set and check the shim's settings file");
  // Exactly one of show, set or check must be given.
  app->require_subcommand(1);
  CLI::App* show = app->add_subcommand(
      "show", "Print every setting in force, from the file or its default, and which file");
  CLI::App* set = app->add_subcommand(
      "set", "Set one key in the settings file, checked as a create checks it, keeping the rest");
  CLI::App* check = app->add_subcommand(
      "check",
      "Name every problem of the settings file that fails a create, and a debug log the "
      "shim cannot write; exit 1 when there is one");
  // Each subcommand has its own --config option, and all three write the same path field.
  for (CLI::App* sub : {show, set, check})
    sub->add_option("--config", o->path,
                    "The settings file (default " + std::string(kSettingsPath) + ")");
  // Only show and check take --json/--format; set prints plain text.
  addFormatOptions(show, o->json);
  addFormatOptions(check, o->json);
  set->add_option("KEY=VALUE", o->assignment,
                  "A key of [jentor-container-runtime] and its value: true or false, a number, a "
                  "path, or names separated by commas for runtimes")
      ->required();
  // Check is the fallback because require_subcommand(1) ensures that one of the three was parsed.
  return {app, [o, show, set] {
            if (show->parsed()) return runShow(*o);
            if (set->parsed()) return runSet(*o);
            return runCheck(*o);
          }};
}

}  // namespace jcr::ctk
