// Peak memory of one create's read and write of config.json.
//   oci_peak --write FILE   writes the large benchmark config to FILE
//   oci_peak FILE           decodes and re-encodes FILE once, as the create path does, and
//                           reports the process's peak resident size
// Run the second form under /usr/bin/time -v for the kernel's own figure.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "oci/codec.hpp"
#include "oci_config.hpp"

namespace {

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream(argv[2], std::ios::binary) << bench::largeConfig();
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: oci_peak [--write] FILE\n");
    return 2;
  }
  long before = peakKiB();
  // Read into a buffer of the file's size, as the create path does.
  std::string text;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    text.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
  }
  long afterRead = peakKiB();
  auto spec = oci::decode(text);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().message().c_str());
    return 1;
  }
  auto out = oci::encode(*spec);
  long after = peakKiB();
  double fileKiB = text.size() / 1024.0;
  std::printf("file %.0f KiB, output %zu KiB\n", fileKiB, out->size() / 1024);
  std::printf("peak RSS: at start %ld KiB, after reading %ld KiB, after decode+encode %ld KiB\n",
              before, afterRead, after);
  std::printf("limit 4 x file + 2 MiB = %.0f KiB\n", 4 * fileKiB + 2048);
  return 0;
}
