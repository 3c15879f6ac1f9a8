// Reading config.json into the model: oci::decode and oci::decodeBorrowing, and the handler of
// Boost.JSON's push parser that they run. Values are decoded in document order straight into the
// model, the way the reference decoder does it:
// - a member name matches exactly or by simple case folding (golden cases fold-member-ascii,
//   fold-exact-and-variant);
// - integers take integer syntax within their width, and the first type error is kept while
//   decoding goes on, so that a syntax error further on still takes precedence, as in the
//   reference, which checks the syntax of the whole text first (type-*, num-*, syn-*, rs-bad-*);
// - null leaves strings, numbers, bools and records alone and makes optional members, lists,
//   maps and credentialSpec absent (null-pointer-members, null-in-lists).
// The handler leaves the rest to the files of their own: a member outside the model is copied as
// text (carry.hpp), a repeated member is decoded into the value already there (repeats.hpp),
// credentialSpec is read into a tree (credspec.hpp), and the decoding runs on a stack large
// enough for the deepest input (large_stack.hpp). Every golden case goes through this file.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/base/text.hpp"
#include "core/oci/carry.hpp"
#include "core/oci/codec.hpp"
#include "core/oci/credspec.hpp"
#include "core/oci/large_stack.hpp"
#include "core/oci/members.hpp"
#include "core/oci/repeats.hpp"
#include "core/oci/text.hpp"

namespace oci {

namespace {

using namespace detail;
namespace json = boost::json;

// Whether the member name key (as written, escapes resolved) selects name: byte for byte, or
// with ASCII letters in either case, U+017F (long s) for s and U+212A (Kelvin sign) for k.
bool nameMatches(std::string_view name, std::string_view key) {
  size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    char c = key[k];
    char lower = static_cast<char>(n | 0x20);
    bool letter = lower >= 'a' && lower <= 'z';
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c != n && !(letter && static_cast<char>(c | 0x20) == lower)) return false;
      ++k;
    } else if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

const Member* findMember(const Record& record, std::string_view key) {
  for (const Member& m : record.members)
    if (m.name == key) return &m;
  for (const Member& m : record.members)
    if (nameMatches(m.name, key)) return &m;
  return nullptr;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // text is what the parser reads; original is the caller's text, of the same length, which
  // messages quote (the two differ where escapes or exponents were rewritten for the parser).
  // With borrow, strings that the text holds as they are decoded refer to it rather than
  // being copied; only to the caller's own text, never to a rewritten copy.
  Handler(Spec& spec, std::string_view text, std::string_view original, bool borrow)
      : spec_(spec),
        text_(text),
        original_(original),
        borrow_(borrow && text.data() == original.data()) {}

  // The first type error, if any, and where it was found.
  const std::optional<std::string>& typeError() const { return typeError_; }
  size_t typeErrorOffset() const { return typeErrorOffset_; }

  // Drops the elements that lists keep beyond their length while decoding, and the earlier
  // values of unknown members given more than once.
  void finish() { repeats_.finish(typeOf<Spec>, &spec_, carrier_.carriedAny()); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skip_ > 0 || !(slot_ = nextSlot()).type) {
      skipOpen('{');
      return true;
    }
    Slot s = present(slot_);
    switch (s.type->kind) {
      case Kind::Struct:
        push(Mode::Struct, s.type, s.ptr);
        break;
      case Kind::Map:
        push(Mode::Map, s.type, s.ptr);
        break;
      case Kind::Any: {
        Node& n = nodeAt(s);
        n.kind = Node::Kind::Object;
        push(Mode::AnyObject, &kNodeType, &n);
        break;
      }
      default:
        mismatch("object", s.type, nullptr);
        ++skip_;
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skip_ > 0) {
      skipClose('}');
      return true;
    }
    Frame& f = frames_.back();
    if (f.mode == Mode::AnyObject) sortMembers(*static_cast<Node*>(f.target));
    if (f.mode == Mode::Map) f.type->restoreOrder(f.target);
    pop();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skip_ > 0 || !(slot_ = nextSlot()).type) {
      skipOpen('[');
      return true;
    }
    Slot s = present(slot_);
    if (s.type->kind == Kind::List) {
      push(Mode::List, s.type, s.ptr);
    } else if (s.type->kind == Kind::Any) {
      Node& n = nodeAt(s);
      n.kind = Node::Kind::Array;
      push(Mode::AnyArray, &kNodeType, &n);
    } else {
      mismatch("array", s.type, nullptr);
      ++skip_;
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_ > 0) {
      skipClose(']');
      return true;
    }
    Frame& f = frames_.back();
    if (f.mode == Mode::List) repeats_.listEnd(f.type, f.target, f.index);
    pop();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0 || carrier_.active()) scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) {
      if (carrier_.active()) carrier_.key(take(s));
      scratch_.clear();
      return true;
    }
    std::string_view key = take(s);
    if (inText(s.data())) keyOffset_ = s.data() - text_.data();
    Frame& f = frames_.back();
    if (f.mode == Mode::Struct) f.pending = findMember(f.type->record(), key);
    if (f.mode == Mode::Map) {
      f.nextKey = str(key);
    } else if (f.mode != Mode::Struct || !f.pending) {
      // A key inside credentialSpec, or the name of an unknown member.
      f.key.clear();
      appendRepairedUtf8(f.key, key);
    }
    scratch_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0 || carrier_.active()) scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string_view value = take(s);
    if (skip_ > 0 || !(slot_ = nextSlot()).type) {
      if (carrier_.active()) {
        carrier_.string(value);
        carried();
      }
    } else {
      Slot t = present(slot_);
      if (t.type->kind == Kind::String) {
        *static_cast<Str*>(t.ptr) = str(value);
      } else if (t.type->kind == Kind::Any) {
        Node& n = nodeAt(t);
        n.kind = Node::Kind::String;
        appendRepairedUtf8(n.string, value);
        nodeDone(t);
      } else {
        mismatch("string", t.type, s.data());
      }
    }
    scratch_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (skip_ == 0 || carrier_.active()) scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }

  bool on_bool(bool b, json::error_code&) {
    if (skip_ > 0 || !(slot_ = nextSlot()).type) return skipScalar(b ? "true" : "false");
    Slot t = present(slot_);
    if (t.type->kind == Kind::Bool) {
      *static_cast<bool*>(t.ptr) = b;
    } else if (t.type->kind == Kind::Any) {
      Node& n = nodeAt(t);
      n.kind = Node::Kind::Bool;
      n.boolean = b;
      nodeDone(t);
    } else {
      mismatch("bool", t.type, nullptr);
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (skip_ > 0 || !(slot_ = nextSlot()).type) return skipScalar("null");
    const Type* t = slot_.type;
    void* p = slot_.ptr;
    if (!frames_.empty() && frames_.back().mode == Mode::Struct && frames_.back().pending) {
      Frame& f = frames_.back();
      *f.type->record().written(f.target) &= ~memberBit(f);
    }
    switch (t->kind) {
      case Kind::Optional:
      case Kind::List:
      case Kind::Map:
        repeats_.reset(t, p);
        break;
      case Kind::Any:
        nodeAt(slot_) = Node{};
        nodeDone(slot_);
        break;
      default:  // strings, numbers, bools and records keep what they hold
        break;
    }
    return true;
  }

 private:
  enum class Mode : uint8_t { Struct, List, Map, AnyArray, AnyObject };

  struct Frame {
    Mode mode = Mode::Struct;
    const Type* type = nullptr;
    void* target = nullptr;
    size_t index = 0;                 // List: elements decoded so far
    const Member* pending = nullptr;  // Struct: the member that takes the next value
    std::string key;              // AnyObject: the key of the next value; Struct: an unknown name
    Str nextKey;                  // Map: the key of the next value
    const Str* mapKey = nullptr;  // Map: the key of the value being decoded
  };

  struct Slot {
    const Type* type = nullptr;  // null: skip the value
    void* ptr = nullptr;
  };

  void push(Mode mode, const Type* type, void* target) {
    Frame& f = frames_.emplace_back();
    f.mode = mode;
    f.type = type;
    f.target = target;
  }

  void pop() {
    bool treeDone = anyTree_.isRoot(frames_.back().target);
    frames_.pop_back();
    if (treeDone) anyTree_.finish();
  }

  // The tree node that takes a value at s: at credentialSpec itself the root of a fresh tree,
  // inside it a node of the tree being read.
  Node& nodeAt(Slot s) {
    if (s.type != typeOf<Any>) return *static_cast<Node*>(s.ptr);
    return anyTree_.start(static_cast<Any*>(s.ptr));
  }

  // After a scalar at s: a scalar at credentialSpec itself is the whole value.
  void nodeDone(Slot s) {
    if (s.type == typeOf<Any>) anyTree_.finish();
  }

  // A value that is skipped: of a member outside the model (copied, carry.hpp) or of a type
  // error (dropped).
  void skipOpen(char c) {
    ++skip_;
    if (carrier_.active()) carrier_.open(c);
  }

  void skipClose(char c) {
    --skip_;
    if (!carrier_.active()) return;
    carrier_.close(c);
    carried();
  }

  bool skipScalar(std::string_view text) {
    if (carrier_.active()) {
      carrier_.literal(text);
      carried();
    }
    return true;
  }

  // After a value inside a member outside the model: once the member's whole value is read,
  // the record whose frame is open keeps it.
  void carried() {
    if (skip_ > 0) return;
    Frame& f = frames_.back();
    f.type->record().unknownMembers(f.target)->push_back({std::move(f.key), carrier_.take()});
  }

  bool inText(const char* p) const { return p >= text_.data() && p < text_.data() + text_.size(); }

  // A decoded string or key for the model: bytes that are not UTF-8 replaced by U+FFFD.
  Str str(std::string_view s) const {
    if (isValidUtf8(s)) return borrow_ && inText(s.data()) ? Str::borrowed(s) : Str(s);
    std::string repaired;
    appendRepairedUtf8(repaired, s);
    return Str(repaired);
  }

  // The whole of a key or string whose earlier parts went to scratch_.
  std::string_view take(json::string_view last) {
    if (scratch_.empty()) return {last.data(), last.size()};
    scratch_.append(last.data(), last.size());
    return scratch_;
  }

  // Where the next value goes.
  Slot nextSlot() {
    if (frames_.empty()) {  // the top-level value
      if (started_) return {};
      started_ = true;
      return {typeOf<Spec>, &spec_};
    }
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::Struct:
        if (!f.pending) {  // an unknown member: its value is carried through
          carrier_.start();
          return {};
        }
        // Written, unless the value is null (on_null takes the mark back).
        *f.type->record().written(f.target) |= memberBit(f);
        return {f.pending->type, f.pending->address(f.target)};
      case Mode::List: {
        size_t i = f.index++;
        return {f.type->inner, repeats_.element(f.type, f.target, i)};
      }
      case Mode::Map: {
        void* value = f.type->slot(f.target, std::move(f.nextKey), &f.mapKey);
        return {f.type->inner, value};
      }
      case Mode::AnyArray: {
        auto& items = static_cast<Node*>(f.target)->items;
        return {&kNodeType, &items.emplace_back()};
      }
      case Mode::AnyObject: {
        Node& n = *static_cast<Node*>(f.target);
        n.keys.push_back(std::move(f.key));
        return {&kNodeType, &n.items.emplace_back()};
      }
    }
    return {};
  }

  // The written bit of the member a Struct frame's next value goes to.
  static WrittenMembers memberBit(const Frame& f) {
    return WrittenMembers{1} << (f.pending - f.type->record().members.data());
  }

  // A value that is not null makes an optional member present.
  static Slot present(Slot s) {
    if (s.type->kind == Kind::Optional) return {s.type->inner, s.type->engage(s.ptr)};
    return s;
  }

  bool number(json::string_view last) {
    if (skip_ > 0 && !carrier_.active()) return true;
    std::string text(take(last));
    scratch_.clear();
    if (inText(last.data()) && text.size() == last.size())
      quoted_ = original_.substr(last.data() - text_.data(), last.size());
    else
      quoted_ = text;
    if (skip_ > 0 || !(slot_ = nextSlot()).type) return skipScalar(quoted_);
    Slot t = present(slot_);
    const char* where = last.data();
    switch (t.type->kind) {
      case Kind::Signed:
      case Kind::Unsigned:
        storeInteger(t, text, where);
        break;
      case Kind::Any: {
        std::optional<double> x = parseDouble(text);
        if (x) {
          Node& n = nodeAt(t);
          n.kind = Node::Kind::Number;
          n.number = *x;
          nodeDone(t);
        } else {
          fail(quoted_ + " does not fit a 64-bit float", where);
        }
        break;
      }
      default:
        mismatch("number", t.type, where);
    }
    return true;
  }

  void storeInteger(Slot t, const std::string& text, const char* where) {
    if (text.find_first_of(".eE") != std::string::npos) {
      fail(quoted_ + " is not an integer (" + std::string(t.type->name) + ")", where);
      return;
    }
    const char* first = text.data();
    const char* last = first + text.size();
    bool ok = false;
    if (t.type->kind == Kind::Signed) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      ok = r.ec == std::errc() && r.ptr == last;
      if (ok && t.type->bits == 32) {
        ok = v >= INT32_MIN && v <= INT32_MAX;
        if (ok) *static_cast<int32_t*>(t.ptr) = static_cast<int32_t>(v);
      } else if (ok) {
        *static_cast<int64_t*>(t.ptr) = v;
      }
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(first, last, v);  // rejects a leading '-', -0 included
      ok = r.ec == std::errc() && r.ptr == last;
      if (ok) {
        switch (t.type->bits) {
          case 16:
            ok = v <= UINT16_MAX;
            if (ok) *static_cast<uint16_t*>(t.ptr) = static_cast<uint16_t>(v);
            break;
          case 32:
            ok = v <= UINT32_MAX;
            if (ok) *static_cast<uint32_t*>(t.ptr) = static_cast<uint32_t>(v);
            break;
          default:
            *static_cast<uint64_t*>(t.ptr) = v;
        }
      }
    }
    if (!ok) fail(quoted_ + " does not fit " + std::string(t.type->name), where);
  }

  void mismatch(std::string_view found, const Type* expected, const char* where) {
    std::string want(expected->name);
    if (expected->kind == Kind::Struct || expected->kind == Kind::Map) want = "object";
    if (expected->kind == Kind::List) want = "array";
    fail("expected " + want + ", found " + std::string(found), where);
  }

  void fail(std::string what, const char* where) {
    if (typeError_) return;
    typeError_ = path() + ": " + what;
    typeErrorOffset_ = where && inText(where) ? where - text_.data() : keyOffset_;
  }

  // The member path of the value being decoded, e.g. linux.devices[2].major.
  std::string path() const {
    std::string p;
    auto index = [&](size_t i) { p += '[' + std::to_string(i) + ']'; };
    auto key = [&](std::string_view k) {
      p += '[';
      jcr::appendJsonString(p, k, jcr::JsonEscapes::All);
      p += ']';
    };
    for (const Frame& f : frames_) {
      switch (f.mode) {
        case Mode::Struct:
          if (f.pending) {
            if (!p.empty()) p += '.';
            p += f.pending->name;
          }
          break;
        case Mode::List:
          index(f.index - 1);
          break;
        case Mode::Map:
          key(f.mapKey ? f.mapKey->view() : std::string_view());
          break;
        case Mode::AnyArray:
          index(static_cast<const Node*>(f.target)->items.size() - 1);
          break;
        case Mode::AnyObject:
          key(static_cast<const Node*>(f.target)->keys.back());
          break;
      }
    }
    return p.empty() ? "(top level)" : p;
  }

  Spec& spec_;
  std::string_view text_;
  std::string_view original_;
  bool borrow_;
  bool started_ = false;
  std::vector<Frame> frames_;
  Slot slot_;
  size_t skip_ = 0;
  std::string quoted_;  // the number being decoded, as the caller's text has it
  std::string scratch_;
  size_t keyOffset_ = 0;
  std::optional<std::string> typeError_;
  size_t typeErrorOffset_ = 0;
  Repeats repeats_;
  Carrier carrier_;  // the member outside the model being read
  AnyTree anyTree_;  // credentialSpec while it is read
};

// "line L, column C" of a byte offset (columns count bytes, from 1).
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1 + std::count(text.begin(), text.begin() + offset, '\n');
  size_t lineStart = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  if (offset == 0 || lineStart == std::string_view::npos)
    lineStart = 0;
  else
    ++lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// One pass of the parser over source. Sets exponentOverflow (and returns nothing) when the
// parser gave up on an exponent too large for it.
jcr::Result<Spec> parse(std::string_view source, std::string_view original, bool borrow,
                        bool& exponentOverflow) {
  Spec spec;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<Handler> parser(options, spec, source, original, borrow);
  json::error_code ec;
  size_t used = parser.write_some(false, source.data(), source.size(), ec);
  exponentOverflow = ec == json::error::exponent_overflow;
  if (ec) {
    if (ec == json::error::too_deep)
      return jcr::Error::text("nesting deeper than " + std::to_string(kMaxDepth) + " levels at " +
                              position(source, used));
    if (ec == json::error::incomplete)
      return jcr::Error::text("unexpected end of JSON input at " + position(source, used));
    std::string what = ec.message();
    return jcr::Error::text("syntax error at " + position(source, used) +
                            (what == "syntax error" ? std::string() : ": " + what));
  }
  if (used < source.size())
    return jcr::Error::text("invalid character after top-level value at " + position(source, used));
  Handler& h = parser.handler();
  if (h.typeError())
    return jcr::Error::text(*h.typeError() + " at " + position(source, h.typeErrorOffset()));
  h.finish();
  return spec;
}

// The whole decode, on the caller's stack.
jcr::Result<Spec> decodeHere(std::string_view text, bool borrow) {
  std::optional<std::string> rewritten = rewriteLoneSurrogates(text);
  std::string_view source = rewritten ? std::string_view(*rewritten) : text;
  bool exponentOverflow = false;
  jcr::Result<Spec> spec = parse(source, text, borrow, exponentOverflow);
  if (exponentOverflow) {
    // Rare: valid JSON with a huge exponent somewhere. Clamp them all and parse again.
    if (std::optional<std::string> clamped = clampExponents(source))
      spec = parse(*clamped, text, borrow, exponentOverflow);
  }
  return spec;
}

// The whole decode, on a stack that takes the deepest input.
jcr::Result<Spec> decode(std::string_view text, bool borrow) {
  std::optional<jcr::Result<Spec>> result;
  auto run = [&] { result.emplace(decodeHere(text, borrow)); };
  if (jcr::Status started = runOnLargeStack(run); !started) return started.error();
  return std::move(*result);
}

}  // namespace

jcr::Result<Spec> decode(std::string_view text) {
  return decode(text, false);
}

jcr::Result<Spec> decodeBorrowing(std::string_view text) {
  return decode(text, true);
}

}  // namespace oci
