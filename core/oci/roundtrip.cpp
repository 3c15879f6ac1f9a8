// oci_roundtrip: reads a config.json on standard input and writes it back as the create path
// would (compact, reference order, members outside the 1.1.0 model after the known ones), or the
// reason it is rejected on standard error with exit status 1. A tool for looking at a bundle's
// config.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/oci/codec.hpp"

int main() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto spec = oci::decode(text);
  if (!spec) {
    std::fprintf(stderr, "unmarshal OCI spec file: %s\n", spec.error().message().c_str());
    return 1;
  }
  auto out = oci::encode(*spec);
  if (!out) {
    std::fprintf(stderr, "marchal OCI spec file: %s\n", out.error().message().c_str());
    return 1;
  }
  return std::fwrite(out->data(), 1, out->size(), stdout) == out->size() ? 0 : 1;
}
