// The tokenizer recurses once per nesting level, and so do the writing and the destruction of
// credentialSpec's tree: 10000 levels, the most accepted, take about 1 MiB of stack in an
// optimised build and about 4 MiB unoptimised, several times more under the address sanitizer.
// The decoding therefore runs on a thread whose stack is large enough, whatever stack the caller
// has, unless the caller's own is. Golden case: depth-20000-array (rejected cleanly, not a crash);
// oci_codec_test reads 10000 levels (OciDecodeDepth), and oci_small_stack reads them under
// ulimit -s 1024 and 256. Internal.
#pragma once

#include <cstddef>

#include "core/base/result.hpp"

namespace oci::detail {

// The deepest nesting the decoder accepts (the outer value is level 1).
inline constexpr size_t kMaxDepth = 10000;

// Runs fn(arg) on a stack that takes kMaxDepth levels: the caller's when it suffices, otherwise
// a thread's of its own, joined before the return. The error says why that thread did not start.
jcr::Status runOnLargeStack(void (*fn)(void*), void* arg);

// The same with a callable.
template <class F>
jcr::Status runOnLargeStack(F& f) {
  return runOnLargeStack([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace oci::detail
