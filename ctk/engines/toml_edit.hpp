// Edits a TOML file as text, so that everything the user wrote (other keys, their order, comments,
// blank lines) survives. A small scanner splits the text into statements (table headers, key/value
// pairs, comments); edits add, replace or delete whole statements. The TOML library checks the
// input (a parse error carries its line and column) and the result of every edit. Every edit costs
// one pass over the text: the parsed model is kept up to date with the edits instead of parsed
// again, so an edit of a large file is linear in its size. Lines the edits write end as the file's
// first line does (CRLF or LF).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/toml.hpp"

namespace jcr::ctk::tomledit {

// A key path from the document's root, e.g. {"engine", "runtimes", "jentor"}.
using Path = std::vector<std::string>;

class Document {
 public:
  // Checks that the text is TOML; the error names the line and column where it is not.
  static Result<Document> parse(std::string_view text);

  // The string at the path, or nothing when the path holds no string.
  std::optional<std::string> getString(const Path& key) const;
  // The integer at the path, or nothing when the path holds no integer.
  std::optional<long long> getInteger(const Path& key) const;
  // Whether the path names anything (a table, a value).
  bool has(const Path& key) const;
  // Whether the document sets nothing at all (it may hold comments).
  bool empty() const;

  // Sets a key to a string or to a list of strings. An existing key keeps its place; a new key goes
  // at the end of its table's section, and a table with no section of its own gets one after the
  // last section of its closest relative (at the end of the file when it has none).
  void setString(const Path& key, std::string_view value);
  void setStrings(const Path& key, const std::vector<std::string>& values);
  // Puts a top-level key with an integer value at the top of the file (before any table).
  void prependInteger(std::string_view key, long long value);
  // Deletes the key's statement wherever it is written.
  void remove(const Path& key);
  // Deletes a table: its sections, those of its subtables, and dotted keys that reach into it.
  void removeTable(const Path& table);

  // The edited text, checked: it must parse, hold every value set and none of the removed paths.
  // An error means the file's layout is beyond these edits; it names what to add by hand.
  Result<std::string> text() const;
  // Whether any edit changed the text.
  bool changed() const { return changed_; }

 private:
  struct Expect {
    Path key;
    std::vector<std::string> values;  // empty with present=false: the path must be gone
    bool array;
    bool present;
  };
  void set(const Path& key, std::string valueText, std::vector<std::string> values, bool array);
  void eraseLines(size_t first, size_t count);
  void insertLines(size_t at, std::vector<std::string> lines);
  // Deletes the sections among `filled` (those that held keys) that an edit left empty.
  void dropEmptied(const std::set<Path>& filled);
  // The parsed document, parsed again only when an edit could not keep it up to date; nullptr
  // when the text does not parse.
  const toml::table* model() const;
  // The model after an edit: value set at key (nullptr: key removed).
  void updateModel(const Path& key, const toml::node* value);

  std::vector<std::string> lines_;
  bool finalNewline_ = true;
  bool changed_ = false;
  std::string eol_;  // "\r" when the file's lines end in CRLF
  std::vector<Expect> expects_;
  mutable std::optional<toml::table> model_;
  mutable bool modelStale_ = false;
};

// A key as TOML writes it: bare when it may be, else a quoted string.
std::string renderKey(std::string_view key);
// A TOML basic string with its escapes.
std::string renderString(std::string_view value);

}  // namespace jcr::ctk::tomledit
