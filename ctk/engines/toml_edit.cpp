#include "ctk/engines/toml_edit.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/base/toml.hpp"

namespace jcr::ctk::tomledit {
namespace {

// One statement of the file: a blank or comment line, a table header, or a key/value pair (which
// may span lines: multi-line strings and arrays).
struct Stmt {
  enum Kind { Blank, Comment, Header, ArrayHeader, KeyVal } kind;
  size_t first, last;    // line indices, inclusive
  Path path;             // header: the table; key/value: the section's path joined with the key
  bool inArray = false;  // a key/value below an array-of-tables header: never edited
  std::string indent, keyText, comment;
};

bool isBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
}

// A dotted key starting at s[i]; stops before '=' or ']'. The input has been checked by the TOML
// library, so the scanner only needs to follow valid text.
Path parseKey(std::string_view s, size_t& i) {
  Path key;
  for (;;) {
    skipSpace(s, i);
    std::string part;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      char q = s[i++];
      while (i < s.size() && s[i] != q) {
        if (q == '"' && s[i] == '\\' && i + 1 < s.size()) {
          ++i;
          switch (s[i]) {
            case 'n':
              part += '\n';
              break;
            case 't':
              part += '\t';
              break;
            case 'r':
              part += '\r';
              break;
            case 'b':
              part += '\b';
              break;
            case 'f':
              part += '\f';
              break;
            default:
              part += s[i];
          }
        } else {
          part += s[i];
        }
        ++i;
      }
      ++i;
    } else {
      while (i < s.size() && isBare(s[i])) part += s[i++];
    }
    key.push_back(std::move(part));
    skipSpace(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return key;
  }
}

// Finds where the value that starts at lines[line][pos] ends: the line of its end, and the comment
// that follows it on that line.
size_t scanValue(const std::vector<std::string>& lines, size_t line, size_t pos,
                 std::string& comment) {
  enum { None, Basic, Literal, MlBasic, MlLiteral } mode = None;
  int depth = 0;
  for (;; ++line, pos = 0) {
    const std::string& s = lines[line];
    for (size_t i = pos; i < s.size(); ++i) {
      char c = s[i];
      switch (mode) {
        case None:
          if (c == '#') {
            size_t b = i;  // the comment keeps the blanks that set it off from the value
            while (b > pos && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
            comment = s.substr(b);
            i = s.size();
          } else if (c == '[' || c == '{') {
            ++depth;
          } else if (c == ']' || c == '}') {
            --depth;
          } else if (c == '"' || c == '\'') {
            bool triple = s.compare(i, 3, c == '"' ? "\"\"\"" : "'''") == 0;
            mode = c == '"' ? (triple ? MlBasic : Basic) : (triple ? MlLiteral : Literal);
            if (triple) i += 2;
          }
          break;
        case Basic:
          if (c == '\\')
            ++i;
          else if (c == '"')
            mode = None;
          break;
        case Literal:
          if (c == '\'') mode = None;
          break;
        case MlBasic:
          if (c == '\\')
            ++i;
          else if (s.compare(i, 3, "\"\"\"") == 0) {
            while (i + 3 < s.size() && s[i + 3] == '"') ++i;  // up to two quotes end the content
            i += 2;
            mode = None;
          }
          break;
        case MlLiteral:
          if (s.compare(i, 3, "'''") == 0) {
            while (i + 3 < s.size() && s[i + 3] == '\'') ++i;
            i += 2;
            mode = None;
          }
          break;
      }
    }
    if (mode == Basic || mode == Literal) mode = None;  // single-line strings end with the line
    if (depth <= 0 && mode == None) return line;
    if (line + 1 >= lines.size()) return line;
    if (mode == None) comment.clear();  // a comment inside an array is not the statement's
  }
}

std::vector<Stmt> scan(const std::vector<std::string>& lines) {
  std::vector<Stmt> out;
  Path section;
  bool inArray = false;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view s = lines[n];
    size_t i = 0;
    skipSpace(s, i);
    Stmt st{Stmt::Blank, n, n, {}, false, std::string(s.substr(0, i)), {}, {}};
    if (i == s.size()) {
      out.push_back(std::move(st));
    } else if (s[i] == '#') {
      st.kind = Stmt::Comment;
      out.push_back(std::move(st));
    } else if (s[i] == '[') {
      bool array = s.compare(i, 2, "[[") == 0;
      i += array ? 2 : 1;
      st.kind = array ? Stmt::ArrayHeader : Stmt::Header;
      st.path = parseKey(s, i);
      section = st.path;
      inArray = array;
      out.push_back(std::move(st));
    } else {
      st.kind = Stmt::KeyVal;
      Path key = parseKey(s, i);
      st.keyText = std::string(s.substr(st.indent.size(), i - st.indent.size()));
      while (!st.keyText.empty() && (st.keyText.back() == ' ' || st.keyText.back() == '\t'))
        st.keyText.pop_back();
      st.path = section;
      st.path.insert(st.path.end(), key.begin(), key.end());
      st.inArray = inArray;
      st.last = scanValue(lines, n, i + 1, st.comment);
      n = st.last;
      out.push_back(std::move(st));
    }
  }
  return out;
}

bool startsWith(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

std::string renderPath(const Path& p) {
  std::string out;
  for (const auto& part : p) {
    if (!out.empty()) out += '.';
    out += renderKey(part);
  }
  return out;
}

const toml::node* lookup(const toml::table& root, const Path& key) {
  const toml::node* n = &root;
  for (const auto& part : key) {
    const toml::table* t = n->as_table();
    if (!t) return nullptr;
    n = t->get(part);
    if (!n) return nullptr;
  }
  return n;
}

// The node's value when it is the string (array=false) or the list of strings (array=true).
std::optional<std::vector<std::string>> stringsOf(const toml::node* n, bool array) {
  if (!n) return std::nullopt;
  if (!array) {
    if (auto v = n->value<std::string>()) return std::vector<std::string>{*v};
    return std::nullopt;
  }
  const toml::array* a = n->as_array();
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto v = e.value<std::string>();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::string join(const std::vector<std::string>& lines, bool finalNewline) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || finalNewline) out += '\n';
  }
  return out;
}

Result<toml::table> parseText(std::string_view text) {
  if (std::optional<TomlRefusal> no = unreadableByToml(text)) {
    return Error::text("line " + std::to_string(no->place.line) + ", column " +
                       std::to_string(no->place.column) + ": " + no->why);
  }
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    return Error::text("line " + std::to_string(e.source().begin.line) + ", column " +
                       std::to_string(e.source().begin.column) + ": " +
                       std::string(e.description()));
  }
  return std::move(r).table();
}

// Where each statement's section ends: for a header at h, the index of the next header (or the
// end); for other statements, nothing of use. One pass, so that callers never walk a section twice.
std::vector<size_t> sectionEnds(const std::vector<Stmt>& st) {
  std::vector<size_t> end(st.size(), st.size());
  size_t next = st.size();
  for (size_t i = st.size(); i-- > 0;) {
    end[i] = next;
    if (st[i].kind == Stmt::Header || st[i].kind == Stmt::ArrayHeader) next = i;
  }
  return end;
}

// The last line of the section's header or key/value statements: what follows it (comments,
// blank lines before the next header) belongs to the next section as far as edits go.
size_t lastContentLine(const std::vector<Stmt>& st, const std::vector<size_t>& ends, size_t h) {
  size_t line = st[h].last;
  for (size_t i = h + 1; i < ends[h]; ++i)
    if (st[i].kind == Stmt::KeyVal) line = st[i].last;
  return line;
}

// The indentation of the section's first key/value pair; the header's when it has none.
std::string keyIndent(const std::vector<Stmt>& st, const std::vector<size_t>& ends, size_t h) {
  for (size_t i = h + 1; i < ends[h]; ++i)
    if (st[i].kind == Stmt::KeyVal) return st[i].indent;
  return st[h].indent;
}

// Paths of the plain sections that hold at least one key/value pair.
std::set<Path> filledSections(const std::vector<Stmt>& st) {
  std::set<Path> out;
  const Path* section = nullptr;
  for (const Stmt& s : st) {
    if (s.kind == Stmt::Header || s.kind == Stmt::ArrayHeader)
      section = s.kind == Stmt::Header ? &s.path : nullptr;
    else if (s.kind == Stmt::KeyVal && section)
      out.insert(*section);
  }
  return out;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// What is to be erased: the statements' lines [first, last]; `section` marks a section's header
// and its key/value pairs, which take a blank line around them along (see eraseAll).
struct Cut {
  size_t first, last;
  bool section;
};

// Erases the cuts, given from the last to the first, in one pass. A section goes with the blank
// line that separated it from what came before when a blank line, a header or the end follows,
// and a section at the very top takes the blank line after it, so the file never starts blank.
std::vector<std::string> eraseAll(std::vector<std::string>& lines, const std::vector<Cut>& cuts) {
  std::vector<std::string> rev;  // the kept lines from the end, reversed
  rev.reserve(lines.size());
  size_t pos = lines.size();  // lines [pos, end) are decided
  for (const Cut& c : cuts) {
    size_t first = c.first;
    for (size_t i = pos; i-- > c.last + 1;) rev.push_back(std::move(lines[i]));
    if (c.section) {
      bool openEnd = rev.empty() || blank(rev.back()) ||
                     rev.back()[rev.back().find_first_not_of(" \t")] == '[';
      if (first > 0 && blank(lines[first - 1]) && openEnd) --first;
      if (first == 0 && !rev.empty() && blank(rev.back())) rev.pop_back();
    }
    pos = first;
  }
  for (size_t i = pos; i-- > 0;) rev.push_back(std::move(lines[i]));
  return {std::make_move_iterator(rev.rbegin()), std::make_move_iterator(rev.rend())};
}

}  // namespace

std::string renderKey(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), isBare)) return std::string(key);
  return renderString(key);
}

std::string renderString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[(c >> 4) & 0xf];
          out += hex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Result<Document> Document::parse(std::string_view text) {
  auto t = parseText(text);
  if (!t) return t.error();
  Document d;
  d.model_ = std::move(*t);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      d.lines_.emplace_back(text.substr(start));
      d.finalNewline_ = false;
      break;
    }
    d.lines_.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (!d.lines_.empty() && d.lines_.front().ends_with('\r') &&
      (d.lines_.size() > 1 || d.finalNewline_))
    d.eol_ = "\r";
  return d;
}

const toml::table* Document::model() const {
  if (modelStale_) {
    auto t = parseText(join(lines_, finalNewline_));
    model_ = t ? std::optional<toml::table>(std::move(*t)) : std::nullopt;
    modelStale_ = false;
  }
  return model_ ? &*model_ : nullptr;
}

void Document::updateModel(const Path& key, const toml::node* value) {
  if (modelStale_ || !model_ || key.empty()) return;
  toml::table* t = &*model_;
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    toml::node* n = t->get(key[i]);
    if (!n) {
      if (!value) return;  // nothing there to remove
      n = t->insert(key[i], toml::table{}).first->second.as_table();
    }
    t = n->as_table();
    if (!t) {  // beyond what the model mirrors: read it from the text when asked
      modelStale_ = true;
      return;
    }
  }
  if (value)
    t->insert_or_assign(key.back(), *value);
  else
    t->erase(key.back());
}

std::optional<std::string> Document::getString(const Path& key) const {
  const toml::table* t = model();
  if (!t) return std::nullopt;
  auto v = stringsOf(lookup(*t, key), false);
  if (!v) return std::nullopt;
  return v->front();
}

std::optional<long long> Document::getInteger(const Path& key) const {
  const toml::table* t = model();
  if (!t) return std::nullopt;
  const toml::node* n = lookup(*t, key);
  if (!n) return std::nullopt;
  return n->value_exact<int64_t>();
}

bool Document::empty() const {
  const toml::table* t = model();
  return t && t->empty();
}

bool Document::has(const Path& key) const {
  const toml::table* t = model();
  return t && lookup(*t, key) != nullptr;
}

void Document::eraseLines(size_t first, size_t count) {
  lines_.erase(lines_.begin() + static_cast<long>(first),
               lines_.begin() + static_cast<long>(first + count));
  changed_ = true;
}

void Document::insertLines(size_t at, std::vector<std::string> lines) {
  for (std::string& l : lines) l += eol_;
  // The file's last line, which had no line break, gets one like the others.
  if (at == lines_.size() && !lines_.empty() && !lines_.back().ends_with('\r'))
    lines_.back() += eol_;
  lines_.insert(lines_.begin() + static_cast<long>(at), std::make_move_iterator(lines.begin()),
                std::make_move_iterator(lines.end()));
  changed_ = true;
}

void Document::setString(const Path& key, std::string_view value) {
  set(key, renderString(value), {std::string(value)}, false);
}

void Document::setStrings(const Path& key, const std::vector<std::string>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + renderString(values[i]);
  set(key, text + "]", values, true);
}

void Document::prependInteger(std::string_view key, long long value) {
  insertLines(0, {renderKey(key) + " = " + std::to_string(value)});
  const toml::value<int64_t> v(value);
  updateModel({std::string(key)}, &v);
}

void Document::set(const Path& key, std::string valueText, std::vector<std::string> values,
                   bool array) {
  expects_.push_back({key, values, array, true});
  if (const toml::table* current = model();
      current && stringsOf(lookup(*current, key), array) == values)
    return;
  if (array) {
    toml::array a;
    for (const auto& v : values) a.push_back(v);
    updateModel(key, &a);
  } else {
    const toml::value<std::string> v(values.front());
    updateModel(key, &v);
  }

  const std::vector<Stmt> st = scan(lines_);
  for (const Stmt& s : st) {
    if (s.kind != Stmt::KeyVal || s.inArray || s.path != key) continue;
    // The statement's line keeps its own ending.
    const bool cr = lines_[s.last].ends_with('\r');
    std::string comment = s.comment;
    if (cr && comment.ends_with('\r')) comment.pop_back();
    std::string line = s.indent + s.keyText + " = " + valueText;
    if (!comment.empty()) line += (comment.front() == '#' ? " " : "") + comment;
    if (cr) line += '\r';
    eraseLines(s.first, s.last - s.first + 1);
    lines_.insert(lines_.begin() + static_cast<long>(s.first), std::move(line));
    return;
  }

  const std::vector<size_t> ends = sectionEnds(st);
  const Path parent(key.begin(), key.end() - 1);
  const std::string keyLine = renderKey(key.back()) + " = " + valueText;
  for (size_t h = 0; h < st.size(); ++h) {
    if (st[h].kind != Stmt::Header || st[h].path != parent) continue;
    insertLines(lastContentLine(st, ends, h) + 1, {keyIndent(st, ends, h) + keyLine});
    return;
  }

  // A new section, after the last section of its closest relative.
  size_t best = st.size(), bestLen = 0;
  for (size_t h = 0; h < st.size(); ++h) {
    if (st[h].kind != Stmt::Header) continue;
    size_t len = 0;
    while (len < parent.size() && len < st[h].path.size() && parent[len] == st[h].path[len]) ++len;
    if (len > 0 && len >= bestLen) best = h, bestLen = len;
  }
  if (best < st.size()) {
    // Indented like the relative, so that a file laid out by depth keeps its look.
    insertLines(lastContentLine(st, ends, best) + 1,
                {"", st[best].indent + "[" + renderPath(parent) + "]",
                 keyIndent(st, ends, best) + keyLine});
  } else {
    std::vector<std::string> add{"[" + renderPath(parent) + "]", keyLine};
    if (!lines_.empty() && !lines_.back().empty() && lines_.back() != "\r")
      add.insert(add.begin(), "");
    insertLines(lines_.size(), add);
  }
}

void Document::remove(const Path& key) {
  expects_.push_back({key, {}, false, false});
  updateModel(key, nullptr);
  const std::vector<Stmt> st = scan(lines_);
  const std::set<Path> filled = filledSections(st);
  std::vector<Cut> cuts;
  for (size_t i = st.size(); i-- > 0;)
    if (st[i].kind == Stmt::KeyVal && !st[i].inArray && st[i].path == key)
      cuts.push_back({st[i].first, st[i].last, false});
  if (cuts.empty()) return;
  lines_ = eraseAll(lines_, cuts);
  changed_ = true;
  dropEmptied(filled);
}

void Document::removeTable(const Path& table) {
  expects_.push_back({table, {}, false, false});
  updateModel(table, nullptr);
  const std::vector<Stmt> st = scan(lines_);
  const std::vector<size_t> ends = sectionEnds(st);
  const std::set<Path> filled = filledSections(st);
  // From the end: a matching header's own key/value pairs match too and are cut before it, so a
  // header is cut with nothing but the entries of an array of tables below it.
  std::vector<Cut> cuts;
  for (size_t i = st.size(); i-- > 0;) {
    const Stmt& s = st[i];
    if (s.kind == Stmt::Blank || s.kind == Stmt::Comment || s.inArray || !startsWith(s.path, table))
      continue;
    if (s.kind == Stmt::KeyVal) {
      cuts.push_back({s.first, s.last, false});
      continue;
    }
    size_t last = s.last;
    for (size_t k = i + 1; k < ends[i]; ++k)
      if (st[k].kind == Stmt::KeyVal && st[k].inArray) last = st[k].last;
    cuts.push_back({s.first, last, true});
  }
  if (cuts.empty()) return;
  lines_ = eraseAll(lines_, cuts);
  changed_ = true;
  dropEmptied(filled);
}

void Document::dropEmptied(const std::set<Path>& filled) {
  const std::vector<Stmt> st = scan(lines_);
  const std::vector<size_t> ends = sectionEnds(st);
  std::vector<Cut> cuts;
  for (size_t h = st.size(); h-- > 0;) {
    if (st[h].kind != Stmt::Header || !filled.count(st[h].path)) continue;
    bool empty = true;
    for (size_t i = h + 1; i < ends[h] && empty; ++i) empty = st[i].kind == Stmt::Blank;
    if (empty) cuts.push_back({st[h].first, st[h].last, true});
  }
  if (cuts.empty()) return;
  lines_ = eraseAll(lines_, cuts);
  changed_ = true;
  modelStale_ = true;  // a table whose header went may be gone from the text as a whole
}

Result<std::string> Document::text() const {
  std::string out = join(lines_, finalNewline_ || changed_);
  // A final line break added to a CRLF file is a CRLF one.
  if (!finalNewline_ && changed_ && !eol_.empty() && !lines_.empty() &&
      !lines_.back().ends_with('\r'))
    out.insert(out.size() - 1, "\r");
  auto t = parseText(out);
  if (!t)
    return Error::text("the edited file would not parse (" + t.error().message() +
                       "): the file's layout needs editing by hand");
  for (const Expect& e : expects_) {
    const toml::node* n = lookup(*t, e.key);
    if (e.present && stringsOf(n, e.array) != e.values)
      return Error::text(renderPath(e.key) + " is written in a form this tool cannot edit");
    if (!e.present && n)
      return Error::text(renderPath(e.key) + " is written in a form this tool cannot remove");
  }
  return out;
}

}  // namespace jcr::ctk::tomledit
