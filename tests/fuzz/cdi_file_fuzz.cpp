// libFuzzer target: arbitrary bytes read as a CDI spec file, as JSON and as YAML. Whatever the
// bytes, the reader answers a CDI file's content or an error that says what is wrong; it never
// crashes, never leaves the limits, and answers the same twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/host/cdi_file.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(std::string_view input, jcr::cdi::Format format) {
  jcr::Result<jcr::cdi::SpecFile> a = jcr::cdi::parseSpecFile(input, format);
  jcr::Result<jcr::cdi::SpecFile> b = jcr::cdi::parseSpecFile(input, format);
  if (a.ok() != b.ok()) fail("two reads disagree", input);
  if (!a) {
    if (a.error().message().empty() || a.error().message() != b.error().message())
      fail("an error without a stable text", a.error().message());
    return;
  }
  if (a->kind != std::string(jcr::cdi::kKind) && (!a->devices.empty() || !a->common.empty()))
    fail("members of another kind read", a->kind);
  if (a->devices.size() != b->devices.size()) fail("two reads disagree on the devices", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, jcr::cdi::Format::Json);
  check(input, jcr::cdi::Format::Yaml);
  return 0;
}
