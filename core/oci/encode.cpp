// Writing the model as compact JSON: members in the reference order, the reference's rules for
// leaving out empty members (or, for crun, those rules for the members the text did not write),
// map keys in ascending byte order; after the known members of a record, the members it was given
// that the model does not know.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/base/text.hpp"
#include "core/oci/codec.hpp"
#include "core/oci/members.hpp"
#include "core/oci/text.hpp"

namespace oci {

namespace {

using namespace detail;

// Counts what a write produces: a first pass over the model with it sizes the output exactly,
// so that the text is written into one buffer that never has to move.
struct Counter {
  size_t size = 0;
  void push_back(char) { ++size; }
  void append(std::string_view s) { size += s.size(); }
  void append(const char* first, const char* last) { size += static_cast<size_t>(last - first); }
};

// Collects the text in a fixed buffer and hands each full buffer to the sink. After a failure of
// the sink the rest of the text is dropped.
class Pieces {
 public:
  explicit Pieces(const TextSink& sink) : sink_(sink) {}
  void push_back(char c) {
    if (used_ == kPieceSize) flush();
    buf_[used_++] = c;
  }
  void append(std::string_view s) {
    while (!s.empty()) {
      if (used_ == kPieceSize) flush();
      size_t n = std::min(s.size(), kPieceSize - used_);
      std::memcpy(buf_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }
  void append(const char* first, const char* last) {
    append(std::string_view(first, static_cast<size_t>(last - first)));
  }
  // A string is quoted into a reused scratch buffer first: escaping works on whole strings.
  std::string& scratch() { return scratch_; }
  jcr::Status finish() {
    flush();
    return std::move(status_);
  }

 private:
  void flush() {
    if (used_ > 0 && status_.ok()) status_ = sink_(std::string_view(buf_, used_));
    used_ = 0;
  }
  const TextSink& sink_;
  jcr::Status status_;
  size_t used_ = 0;
  std::string scratch_;
  char buf_[kPieceSize];
};

void quote(std::string& out, std::string_view s) {
  jcr::appendJsonString(out, s, jcr::JsonEscapes::All);
}
void quote(Counter& out, std::string_view s) {
  out.size += jcr::jsonStringLength(s, jcr::JsonEscapes::All);
}
void quote(Pieces& out, std::string_view s) {
  std::string& scratch = out.scratch();
  scratch.clear();
  jcr::appendJsonString(scratch, s, jcr::JsonEscapes::All);
  out.append(scratch);
}

template <class Out>
void encodeValue(Out& out, const Type* t, const void* p, Omit omit);

template <class Out, class T>
void appendInteger(Out& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Whether an omitempty member is left out: false, 0, "", absent, or an empty list or map.
// Records are never empty (omitempty has no effect on them).
bool isEmpty(const Type* t, const void* p) {
  switch (t->kind) {
    case Kind::String:
      return static_cast<const Str*>(p)->empty();
    case Kind::Bool:
      return !*static_cast<const bool*>(p);
    case Kind::Signed:
      return t->bits == 32 ? *static_cast<const int32_t*>(p) == 0
                           : *static_cast<const int64_t*>(p) == 0;
    case Kind::Unsigned:
      switch (t->bits) {
        case 16:
          return *static_cast<const uint16_t*>(p) == 0;
        case 32:
          return *static_cast<const uint32_t*>(p) == 0;
        default:
          return *static_cast<const uint64_t*>(p) == 0;
      }
    case Kind::Optional:
      return !t->has(p);
    case Kind::List:
    case Kind::Map:
      return t->count(p) == 0;
    case Kind::Struct:
    case Kind::Any:
      return false;
  }
  return false;
}

template <class Out>
struct MapContext {
  Out* out;
  const Type* type;
  bool first;
  Omit omit;
};

template <class Out>
void encodeValue(Out& out, const Type* t, const void* p, Omit omit) {
  switch (t->kind) {
    case Kind::String:
      quote(out, static_cast<const Str*>(p)->view());
      break;
    case Kind::Bool:
      out.append(*static_cast<const bool*>(p) ? "true" : "false");
      break;
    case Kind::Signed:
      if (t->bits == 32)
        appendInteger(out, *static_cast<const int32_t*>(p));
      else
        appendInteger(out, *static_cast<const int64_t*>(p));
      break;
    case Kind::Unsigned:
      switch (t->bits) {
        case 16:
          appendInteger(out, *static_cast<const uint16_t*>(p));
          break;
        case 32:
          appendInteger(out, *static_cast<const uint32_t*>(p));
          break;
        default:
          appendInteger(out, *static_cast<const uint64_t*>(p));
      }
      break;
    case Kind::Optional:
      if (t->has(p))
        encodeValue(out, t->inner, t->get(p), omit);
      else
        out.append("null");
      break;
    case Kind::List: {
      // at() needs a mutable list; nothing is changed through it.
      void* list = const_cast<void*>(p);
      out.push_back('[');
      for (size_t i = 0, n = t->count(p); i < n; ++i) {
        if (i) out.push_back(',');
        encodeValue(out, t->inner, t->at(list, i), omit);
      }
      out.push_back(']');
      break;
    }
    case Kind::Map: {
      MapContext<Out> context{&out, t->inner, true, omit};
      out.push_back('{');
      t->forEach(
          p,
          [](void* c, std::string_view key, const void* value) {
            auto* ctx = static_cast<MapContext<Out>*>(c);
            if (!ctx->first) ctx->out->push_back(',');
            ctx->first = false;
            quote(*ctx->out, key);
            ctx->out->push_back(':');
            encodeValue(*ctx->out, ctx->type, value, ctx->omit);
          },
          &context);
      out.push_back('}');
      break;
    }
    case Kind::Struct: {
      out.push_back('{');
      bool first = true;
      void* record = const_cast<void*>(p);
      const WrittenMembers written =
          omit == Omit::emptyUnwritten ? *t->record().written(record) : 0;
      const std::span<const Member> members = t->record().members;
      for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const void* v = m.address(record);
        if (m.omitEmpty && !(written >> i & 1) && isEmpty(m.type, v)) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(m.name);  // member names need no escaping
        out.append("\":");
        encodeValue(out, m.type, v, omit);
      }
      // Members the model does not know follow, as they were read.
      for (const UnknownMember& m : *t->record().unknownMembers(const_cast<void*>(p))) {
        if (!first) out.push_back(',');
        first = false;
        quote(out, m.name);
        out.push_back(':');
        out.append(m.value);
      }
      out.push_back('}');
      break;
    }
    case Kind::Any:
      out.append(static_cast<const Any*>(p)->json);
      break;
  }
}

}  // namespace

jcr::Result<std::string> encode(const Spec& spec, Omit omit) {
  Counter counter;
  encodeValue(counter, typeOf<Spec>, &spec, omit);
  std::string out;
  out.reserve(counter.size);
  encodeValue(out, typeOf<Spec>, &spec, omit);
  return out;
}

jcr::Status encode(const Spec& spec, const TextSink& sink, Omit omit) {
  Pieces out(sink);
  encodeValue(out, typeOf<Spec>, &spec, omit);
  return out.finish();
}

}  // namespace oci
