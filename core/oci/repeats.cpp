// Repeated members: the lengths of the lists that keep elements beyond their end while decoding
// (see repeats.hpp). Golden cases: dup-nested-merge, dup-map-merge, null-in-lists.
#include "core/oci/repeats.hpp"

#include <utility>
#include <vector>

#include "core/oci/carry.hpp"

namespace oci::detail {

namespace {

bool holdsLists(const Type* t) {
  return t->kind == Kind::Struct || t->kind == Kind::Optional || t->kind == Kind::List ||
         t->kind == Kind::Map;
}

}  // namespace

void Repeats::listEnd(const Type* t, void* list, size_t n) {
  auto key = reinterpret_cast<uintptr_t>(list);
  if (n == 0) {
    // [] starts a new, empty list: nothing of the old one can come back.
    reset(t, list);
  } else if (n < t->count(list)) {
    lengths_[key] = n;
  } else if (!lengths_.empty()) {
    lengths_.erase(key);
  }
}

void Repeats::finish(const Type* t, void* p, bool unknownMembers) {
  if (lengths_.empty() && !unknownMembers) return;
  unknownMembers_ = unknownMembers;
  tidy(t, p);
}

// Appends a zero element to a list; element storage may move, and with it the lists held in
// the elements, whose recorded lengths move along.
void* Repeats::appendMoving(const Type* t, void* list) {
  auto* oldData = static_cast<char*>(t->data(list));
  size_t oldCount = t->count(list);
  void* element = t->append(list);
  auto* newData = static_cast<char*>(t->data(list));
  if (oldData != newData && oldCount > 0) {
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
void Repeats::forget(const Type* t, void* p) {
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
      forEachMapValue(t, p, &Repeats::forget);
      break;
    default:
      break;
  }
}

void Repeats::forEachMapValue(const Type* t, void* map, void (Repeats::*fn)(const Type*, void*)) {
  struct Context {
    Repeats* self;
    const Type* type;
    void (Repeats::*fn)(const Type*, void*);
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

void Repeats::tidy(const Type* t, void* p) {
  switch (t->kind) {
    case Kind::Struct:
      for (const Member& m : t->record().members) tidy(m.type, m.address(p));
      if (unknownMembers_) keepLastValues(*t->record().unknownMembers(p));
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
      forEachMapValue(t, p, &Repeats::tidy);
      break;
    default:
      break;
  }
}

}  // namespace oci::detail
