// Type descriptions of the model, for the decoder and the encoder: one Type per C++ type that
// occurs in the model, and one member table (Record) per record. The tables themselves are in
// members.inc. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/oci/model.hpp"

namespace oci::detail {

enum class Kind : uint8_t { String, Bool, Signed, Unsigned, Optional, List, Map, Struct, Any };

struct Record;

struct Type {
  Kind kind;
  uint8_t bits = 0;                           // Signed and Unsigned: width of the member
  std::string_view name;                      // for messages: "string", "uint16", "list", "object"
  size_t size = 0;                            // sizeof the C++ object
  const Type* inner = nullptr;                // Optional, List and Map: the value's type
  const Record& (*record)() = nullptr;        // Struct
  bool (*has)(const void*) = nullptr;         // Optional
  void* (*engage)(void*) = nullptr;           // Optional: make present (if absent), give value
  const void* (*get)(const void*) = nullptr;  // Optional: the present value
  void (*reset)(void*) = nullptr;             // Optional, List, Map: make absent or empty
  size_t (*count)(const void*) = nullptr;     // List and Map: number of elements
  void* (*at)(void*, size_t) = nullptr;       // List: element i
  void* (*append)(void*) = nullptr;           // List: add a zero element, give it
  void (*truncate)(void*, size_t) = nullptr;  // List: keep the first n elements
  void* (*data)(void*) = nullptr;             // List: start of the element storage
  // Map: a fresh zero value for a key, added after the others, and where the key is stored.
  void* (*slot)(void*, Str&&, const Str**) = nullptr;
  // Map: puts the entries added by slot in ascending key order, the last value of a key kept.
  void (*restoreOrder)(void*) = nullptr;
  // Map: calls fn(ctx, key, value) for every entry in ascending key order.
  void (*forEach)(const void*, void (*fn)(void*, std::string_view, const void*),
                  void* ctx) = nullptr;
};

constexpr bool kOmitEmpty = true;
constexpr bool kAlways = false;

struct Member {
  std::string_view name;
  const Type* type;
  void* (*address)(void* record);
  bool omitEmpty;
};

struct Record {
  std::string_view name;
  std::span<const Member> members;
  UnknownMembers* (*unknownMembers)(void* record);
  WrittenMembers* (*written)(void* record);
};

template <class T>
UnknownMembers* unknownMembersOf(void* record) {
  return &static_cast<T*>(record)->unknownMembers;
}

template <class T>
WrittenMembers* writtenOf(void* record) {
  return &static_cast<T*>(record)->written;
}

template <class T>
const Record& recordOf();

template <class T>
struct TypeOf;

template <class T>
inline constexpr const Type* typeOf = &TypeOf<T>::value;

template <>
struct TypeOf<Str> {
  static constexpr Type value{.kind = Kind::String, .name = "string", .size = sizeof(Str)};
};

template <>
struct TypeOf<bool> {
  static constexpr Type value{.kind = Kind::Bool, .name = "bool", .size = sizeof(bool)};
};

template <class T>
requires std::is_integral_v<T>
struct TypeOf<T> {
  static constexpr std::string_view names[2][4] = {{"uint8", "uint16", "uint32", "uint64"},
                                                   {"int8", "int16", "int32", "int64"}};
  static constexpr uint8_t bits = sizeof(T) * 8;
  static constexpr Type value{.kind = std::is_signed_v<T> ? Kind::Signed : Kind::Unsigned,
                              .bits = bits,
                              .name = names[std::is_signed_v<T>][bits == 8    ? 0
                                                                 : bits == 16 ? 1
                                                                 : bits == 32 ? 2
                                                                              : 3],
                              .size = sizeof(T)};
};

template <>
struct TypeOf<Any> {
  static constexpr Type value{.kind = Kind::Any, .name = "any", .size = sizeof(Any)};
};

template <class T>
struct TypeOf<std::optional<T>> {
  using O = std::optional<T>;
  static constexpr Type value{
      .kind = Kind::Optional,
      .name = TypeOf<T>::value.name,
      .size = sizeof(O),
      .inner = typeOf<T>,
      .has = [](const void* v) { return static_cast<const O*>(v)->has_value(); },
      .engage = [](void* v) -> void* {
        auto* o = static_cast<O*>(v);
        if (!o->has_value()) o->emplace();
        return &**o;
      },
      .get = [](const void* v) -> const void* { return &**static_cast<const O*>(v); },
      .reset = [](void* v) { static_cast<O*>(v)->reset(); }};
};

template <class T>
struct TypeOf<std::vector<T>> {
  using V = std::vector<T>;
  static constexpr Type value{
      .kind = Kind::List,
      .name = "list",
      .size = sizeof(V),
      .inner = typeOf<T>,
      .reset = [](void* v) { V().swap(*static_cast<V*>(v)); },
      .count = [](const void* v) { return static_cast<const V*>(v)->size(); },
      .at = [](void* v, size_t i) -> void* { return &(*static_cast<V*>(v))[i]; },
      .append = [](void* v) -> void* { return &static_cast<V*>(v)->emplace_back(); },
      .truncate = [](void* v, size_t n) { static_cast<V*>(v)->resize(n); },
      .data = [](void* v) -> void* { return static_cast<V*>(v)->data(); }};
};

template <class T>
struct TypeOf<Map<T>> {
  using M = Map<T>;
  static constexpr Type value{
      .kind = Kind::Map,
      .name = "map",
      .size = sizeof(M),
      .inner = typeOf<T>,
      .reset = [](void* v) { static_cast<M*>(v)->clear(); },
      .count = [](const void* v) { return static_cast<const M*>(v)->size(); },
      .slot = [](void* v, Str&& key, const Str** stored) -> void* {
        // A repeated key gets a fresh value of its own; restoreOrder keeps the last one. (No
        // map value of the model holds a list, so nothing of the decoder's list bookkeeping
        // refers into the values that move or go.)
        M& m = *static_cast<M*>(v);
        T& value = m.appendUnordered(std::move(key));
        *stored = &m.lastKey();
        return &value;
      },
      .restoreOrder = [](void* v) { static_cast<M*>(v)->restoreOrder(); },
      .forEach =
          [](const void* v, void (*fn)(void*, std::string_view, const void*), void* ctx) {
            for (auto& [key, value] : *static_cast<const M*>(v)) fn(ctx, key, &value);
          }};
};

// Every other type of the model is a record with a member table.
template <class T>
struct TypeOf {
  static constexpr Type value{
      .kind = Kind::Struct, .name = "object", .size = sizeof(T), .record = recordOf<T>};
};

template <class M, class C>
C classOf(M C::*);
template <class M, class C>
M memberTypeOf(M C::*);

template <auto MP>
void* memberAddress(void* record) {
  using C = decltype(classOf(MP));
  return &(static_cast<C*>(record)->*MP);
}

template <auto MP>
constexpr Member member(std::string_view name, bool omitEmpty) {
  return Member{name, typeOf<decltype(memberTypeOf(MP))>, memberAddress<MP>, omitEmpty};
}

}  // namespace oci::detail
