// A member given more than once, as the reference decodes it: into the value already there, in
// document order. A record merges by itself (its members are decoded into the record held; an
// optional one stays engaged), a map by Type::slot and Type::restoreOrder (types.hpp), a scalar
// takes the last value. A list is what needs keeping track of here: it takes the length of the
// last list, but its elements are decoded into the elements already held, also into those beyond
// a shorter list's end, which the reference keeps in its backing array and brings back when a
// later list is longer (env ["A","B","C"], then ["X"], then ["Y",null,null] ends ["Y","B","C"]).
// So a shorter list keeps its elements while decoding, with its length noted, and is cut to it
// at the end; [] and null start afresh. Golden cases: dup-nested-merge (a shorter list, merged
// records), dup-map-merge (maps), null-in-lists (null elements); oci_codec_test has the elements
// that come back (KeptElementsSurviveGrowth, EmptyListForgetsElements). Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/oci/types.hpp"

namespace oci::detail {

class Repeats {
 public:
  // Element i of a list being decoded: one already held, or a new zero element at the end.
  void* element(const Type* t, void* list, size_t i) {
    if (i < t->count(list)) return t->at(list, i);
    return lengths_.empty() ? t->append(list) : appendMoving(t, list);
  }

  // A list's end after n elements.
  void listEnd(const Type* t, void* list, size_t n);

  // Empties the value at p (null, or [] for a list): nothing it held can come back.
  void reset(const Type* t, void* p) {
    forget(t, p);
    t->reset(p);
  }

  // After the whole text: every list cut to its length, and with unknownMembers, the members
  // outside the model kept once per name (keepLastValues).
  void finish(const Type* t, void* p, bool unknownMembers);

 private:
  void* appendMoving(const Type* t, void* list);
  void forget(const Type* t, void* p);
  void tidy(const Type* t, void* p);
  void forEachMapValue(const Type* t, void* map, void (Repeats::*fn)(const Type*, void*));

  // Lists whose elements beyond this length are only kept in case a later repeat of the
  // member brings them back; keyed by the list's address.
  std::map<uintptr_t, size_t> lengths_;
  bool unknownMembers_ = false;
};

}  // namespace oci::detail
