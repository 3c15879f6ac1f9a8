// Reading config.json into the model.
//
// The tokenizer is Boost.JSON's push parser; this file is its handler. Values are decoded in
// document order straight into the model, the way the reference decoder does it:
// - a member name matches exactly or by simple case folding;
// - a member that matches no member of its record is kept in the record as compact text (white
//   space dropped, strings escaped as every other string, numbers as written), to be written
//   back after the known members; of a name given more than once, the member stays where the
//   name first appeared and takes the last value;
// - a repeated member is decoded into the value already there: records and maps merge, a
//   scalar takes the last value, and a list takes the new length while its elements are
//   decoded into the elements already held (also into those beyond a shorter list's end, which
//   the reference keeps in its backing array and brings back when a later list is longer);
// - null leaves strings, numbers, bools and records alone and makes optional members, lists,
//   maps and credentialSpec absent;
// - the first type error is kept and decoding goes on, so that a syntax error further on still
//   takes precedence, as in the reference, which checks the syntax of the whole text first.
// The tokenizer recurses once per nesting level, and so does the writing of credentialSpec, so
// the decoding runs on a thread whose stack is large enough for the deepest input accepted,
// whatever stack the caller has.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/base/text.hpp"
#include "core/oci/codec.hpp"
#include "core/oci/members.hpp"
#include "core/oci/text.hpp"

namespace oci {

namespace {

using namespace detail;
namespace json = boost::json;

constexpr size_t kMaxDepth = 10000;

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

// credentialSpec while it is read: a tree, written out as text once the value is complete (object
// keys are sorted and made unique then).
struct Node {
  enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  // Array: the elements. Object: the member values, parallel to keys.
  std::vector<Node> items;
  std::vector<std::string> keys;
};

constexpr Type kNodeType{.kind = Kind::Any, .name = "any", .size = sizeof(Node)};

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
  void finish() {
    if (!lengths_.empty() || carriedAny_) tidy(typeOf<Spec>, &spec_);
  }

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
    if (f.mode == Mode::List) {
      void* list = f.target;
      const Type* t = f.type;
      size_t n = f.index;
      auto key = reinterpret_cast<uintptr_t>(list);
      if (n == 0) {
        // [] starts a new, empty list: nothing of the old one can come back.
        forget(t, list);
        t->reset(list);
      } else if (n < t->count(list)) {
        lengths_[key] = n;
      } else if (!lengths_.empty()) {
        lengths_.erase(key);
      }
    }
    pop();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0 || carrying_) scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) {
      if (carrying_) {
        carryComma();
        carryString(take(s));
        carried_.push_back(':');
        carriedComma_ = false;
      }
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
    if (skip_ == 0 || carrying_) scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string_view value = take(s);
    if (skip_ > 0 || !(slot_ = nextSlot()).type) {
      if (carrying_) {
        carryComma();
        carryString(value);
        skipScalarDone();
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
    if (skip_ == 0 || carrying_) scratch_.append(s.data(), s.size());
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
        forget(t, p);
        t->reset(p);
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
    bool treeDone = frames_.back().target == &anyRoot_;
    frames_.pop_back();
    if (treeDone) writeAny();
  }

  // The tree node that takes a value at s: at credentialSpec itself the root of a fresh tree,
  // inside it a node of the tree being read.
  Node& nodeAt(Slot s) {
    if (s.type != typeOf<Any>) return *static_cast<Node*>(s.ptr);
    anyTarget_ = static_cast<Any*>(s.ptr);
    anyRoot_ = Node{};
    return anyRoot_;
  }

  // After a scalar at s: a scalar at credentialSpec itself is the whole value.
  void nodeDone(Slot s) {
    if (s.type == typeOf<Any>) writeAny();
  }

  void writeAny() {
    anyTarget_->json.clear();
    writeNode(anyTarget_->json, anyRoot_);
    anyRoot_ = Node{};
  }

  static void writeNode(std::string& out, const Node& n) {
    switch (n.kind) {
      case Node::Kind::Null:
        out += "null";
        break;
      case Node::Kind::Bool:
        out += n.boolean ? "true" : "false";
        break;
      case Node::Kind::Number:
        appendNumber(out, n.number);
        break;
      case Node::Kind::String:
        jcr::appendJsonString(out, n.string, jcr::JsonEscapes::All);
        break;
      case Node::Kind::Array:
        out.push_back('[');
        for (size_t i = 0; i < n.items.size(); ++i) {
          if (i) out.push_back(',');
          writeNode(out, n.items[i]);
        }
        out.push_back(']');
        break;
      case Node::Kind::Object:
        out.push_back('{');
        for (size_t i = 0; i < n.items.size(); ++i) {
          if (i) out.push_back(',');
          jcr::appendJsonString(out, n.keys[i], jcr::JsonEscapes::All);
          out.push_back(':');
          writeNode(out, n.items[i]);
        }
        out.push_back('}');
        break;
    }
  }

  // An unknown member's value is copied as it is read: white space dropped, strings written as
  // every other string is, numbers as written.
  void carryComma() {
    if (carriedComma_) carried_.push_back(',');
  }

  void carryString(std::string_view s) {
    if (isValidUtf8(s)) {
      jcr::appendJsonString(carried_, s, jcr::JsonEscapes::All);
    } else {
      std::string repaired;
      appendRepairedUtf8(repaired, s);
      jcr::appendJsonString(carried_, repaired, jcr::JsonEscapes::All);
    }
  }

  void skipOpen(char c) {
    ++skip_;
    if (!carrying_) return;
    carryComma();
    carried_.push_back(c);
    carriedComma_ = false;
  }

  void skipClose(char c) {
    --skip_;
    if (!carrying_) return;
    carried_.push_back(c);
    skipScalarDone();
  }

  bool skipScalar(std::string_view text) {
    if (carrying_) {
      carryComma();
      carried_ += text;
      skipScalarDone();
    }
    return true;
  }

  void skipScalarDone() {
    carriedComma_ = true;
    if (skip_ > 0) return;
    // The whole value is read: the record whose frame is open keeps it.
    Frame& f = frames_.back();
    f.type->record().unknownMembers(f.target)->push_back({std::move(f.key), std::move(carried_)});
    carried_.clear();
    carrying_ = false;
    carriedAny_ = true;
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
          carrying_ = true;
          carriedComma_ = false;
          return {};
        }
        // Written, unless the value is null (on_null takes the mark back).
        *f.type->record().written(f.target) |= memberBit(f);
        return {f.pending->type, f.pending->address(f.target)};
      case Mode::List: {
        size_t i = f.index++;
        if (i < f.type->count(f.target)) return {f.type->inner, f.type->at(f.target, i)};
        return {f.type->inner, append(f.type, f.target)};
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
    if (skip_ > 0 && !carrying_) return true;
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

  static std::optional<double> parseDouble(const std::string& text) {
    // strtod rounds correctly; an underflow reads as zero (keeping its sign), an overflow is
    // an error. (std::from_chars for double would pull in libm.)
    double x = std::strtod(text.c_str(), nullptr);
    if (std::isinf(x)) return std::nullopt;
    return x;
  }

  static void sortMembers(Node& a) {
    // Keys sorted by their bytes; of a repeated key the last value counts.
    std::vector<size_t> order(a.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return a.keys[x] < a.keys[y]; });
    std::vector<std::string> keys;
    std::vector<Node> items;
    for (size_t i = 0; i < order.size(); ++i) {
      size_t j = order[i];
      if (i + 1 < order.size() && a.keys[order[i + 1]] == a.keys[j]) continue;
      keys.push_back(std::move(a.keys[j]));
      items.push_back(std::move(a.items[j]));
    }
    a.keys = std::move(keys);
    a.items = std::move(items);
  }

  // Appends a zero element to a list; element storage may move, and with it the lists held in
  // the elements, whose recorded lengths move along.
  void* append(const Type* t, void* list) {
    auto* oldData = static_cast<char*>(t->data(list));
    size_t oldCount = t->count(list);
    void* element = t->append(list);
    auto* newData = static_cast<char*>(t->data(list));
    if (!lengths_.empty() && oldData != newData && oldCount > 0) {
      auto from = reinterpret_cast<uintptr_t>(oldData);
      auto to = from + oldCount * t->inner->size;
      std::vector<std::pair<uintptr_t, size_t>> moved;
      auto first = lengths_.lower_bound(from), last = lengths_.lower_bound(to);
      for (auto it = first; it != last; ++it)
        moved.emplace_back(it->first - from + reinterpret_cast<uintptr_t>(newData), it->second);
      lengths_.erase(first, last);
      for (const auto& [key, length] : moved) lengths_[key] = length;
    }
    return element;
  }

  // Forgets the recorded lengths of every list inside the value at p, which is about to be
  // reset or replaced, including lists held in the heap storage of other lists.
  void forget(const Type* t, void* p) {
    if (lengths_.empty()) return;
    switch (t->kind) {
      case Kind::Struct:
        for (const Member& m : t->record().members) forget(m.type, m.address(p));
        break;
      case Kind::Optional:
        if (t->has(p)) forget(t->inner, t->engage(p));
        break;
      case Kind::List: {
        lengths_.erase(reinterpret_cast<uintptr_t>(p));
        if (holdsLists(t->inner))
          for (size_t i = 0, n = t->count(p); i < n; ++i) forget(t->inner, t->at(p, i));
        break;
      }
      case Kind::Map:
        forEachMapValue(t, p, &Handler::forget);
        break;
      default:
        break;
    }
  }

  static bool holdsLists(const Type* t) {
    return t->kind == Kind::Struct || t->kind == Kind::Optional || t->kind == Kind::List ||
           t->kind == Kind::Map;
  }

  void forEachMapValue(const Type* t, void* map, void (Handler::*fn)(const Type*, void*)) {
    struct Context {
      Handler* self;
      const Type* type;
      void (Handler::*fn)(const Type*, void*);
    } context{this, t->inner, fn};
    t->forEach(
        map,
        [](void* c, std::string_view, const void* value) {
          auto* ctx = static_cast<Context*>(c);
          // The map is ours to change; forEach only hands out const views.
          (ctx->self->*ctx->fn)(ctx->type, const_cast<void*>(value));
        },
        &context);
  }

  void tidy(const Type* t, void* p) {
    switch (t->kind) {
      case Kind::Struct:
        for (const Member& m : t->record().members) tidy(m.type, m.address(p));
        if (carriedAny_) keepLastValues(*t->record().unknownMembers(p));
        break;
      case Kind::Optional:
        if (t->has(p)) tidy(t->inner, t->engage(p));
        break;
      case Kind::List: {
        auto it = lengths_.find(reinterpret_cast<uintptr_t>(p));
        if (it != lengths_.end() && it->second < t->count(p)) t->truncate(p, it->second);
        if (holdsLists(t->inner))
          for (size_t i = 0, n = t->count(p); i < n; ++i) tidy(t->inner, t->at(p, i));
        break;
      }
      case Kind::Map:
        forEachMapValue(t, p, &Handler::tidy);
        break;
      default:
        break;
    }
  }

  // Of an unknown name given more than once, one member stays, where the name first appeared,
  // with the last value.
  static void keepLastValues(UnknownMembers& members) {
    if (members.size() < 2) return;
    UnknownMembers kept;
    kept.reserve(members.size());  // so that the names the index refers to stay in place
    std::unordered_map<std::string_view, size_t> index;
    for (UnknownMember& m : members) {
      auto it = index.find(m.name);
      if (it != index.end()) {
        kept[it->second].value = std::move(m.value);
      } else {
        kept.push_back(std::move(m));
        index.emplace(kept.back().name, kept.size() - 1);
      }
    }
    members = std::move(kept);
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
  // Lists whose elements beyond this length are only kept in case a later repeat of the
  // member brings them back; keyed by the list's address.
  std::map<uintptr_t, size_t> lengths_;
  // The unknown member being read: its value so far, and whether a comma comes before the next
  // value or key in it.
  bool carrying_ = false;
  std::string carried_;
  bool carriedComma_ = false;
  bool carriedAny_ = false;  // some record holds unknown members
  // credentialSpec while it is read, and the member it goes to when complete.
  Node anyRoot_;
  Any* anyTarget_ = nullptr;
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

}  // namespace

namespace {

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

// 10000 levels take about 1 MiB of stack in an optimised build and about 4 MiB unoptimised;
// the address sanitizer makes frames several times larger. Pages a decode does not touch cost
// nothing but address space.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = size_t{128} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackSize = size_t{128} << 20;
#else
constexpr size_t kStackSize = size_t{16} << 20;
#endif
#else
constexpr size_t kStackSize = size_t{16} << 20;
#endif

struct Job {
  std::string_view text;
  bool borrow;
  std::optional<jcr::Result<Spec>> result;
};

void* runJob(void* job) {
  auto* j = static_cast<Job*>(job);
  j->result.emplace(decodeHere(j->text, j->borrow));
  return nullptr;
}

}  // namespace

// Whether the calling thread can take the deepest input on its own stack: the main thread, whose
// stack grows up to the soft limit, when that limit is at least half the decoding thread's stack
// (the common 8 MiB). Starting a thread costs a create about a millisecond on a large config, so
// the thread is kept for small limits and for other threads, whose stacks are fixed.
bool ownStackSuffices() {
  if (kStackSize > (size_t{16} << 20) || gettid() != getpid()) return false;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kStackSize / 2;
}

namespace {

jcr::Result<Spec> decode(std::string_view text, bool borrow) {
  if (ownStackSuffices()) return decodeHere(text, borrow);
  Job job{text, borrow, std::nullopt};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, runJob, &job);
    if (rc == 0) rc = pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0 || !job.result)
    return jcr::Error::text("cannot start the decoding thread with a stack of " +
                            std::to_string(kStackSize >> 20) + " MiB: " + std::strerror(rc) +
                            " (check the memory and thread limits, ulimit -v and -u)");
  return std::move(*job.result);
}

}  // namespace

jcr::Result<Spec> decode(std::string_view text) {
  return decode(text, false);
}

jcr::Result<Spec> decodeBorrowing(std::string_view text) {
  return decode(text, true);
}

}  // namespace oci
