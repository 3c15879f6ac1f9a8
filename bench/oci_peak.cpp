// Peak memory of one create's read and write of config.json.
//   oci_peak --write FILE       writes the large benchmark config to FILE
//   oci_peak FILE               reads FILE with read(2), decodes it, releases the text (the
//                               create path needs it no longer), encodes the model
//   oci_peak --keep-text FILE   the same, but the text stays in memory until the end
// Run it under /usr/bin/time -v and read "Maximum resident set size": the kernel settles that
// figure at exit (the process's own getrusage can lag by some pages while it runs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/oci_config.hpp"
#include "core/oci/codec.hpp"

namespace {

bool readFile(const char* path, std::string& text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream(argv[2], std::ios::binary) << bench::largeConfig();
    return 0;
  }
  bool keepText = argc == 3 && std::strcmp(argv[1], "--keep-text") == 0;
  if (argc != 2 && !keepText) {
    std::fprintf(stderr, "usage: oci_peak [--write | --keep-text] FILE\n");
    return 2;
  }
  std::string text;
  if (!readFile(argv[argc - 1], text)) {
    std::perror("read");
    return 1;
  }
  size_t fileSize = text.size();
  auto spec = oci::decode(text);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().message().c_str());
    return 1;
  }
  if (!keepText) std::string().swap(text);
  auto out = oci::encode(*spec);
  double fileKiB = fileSize / 1024.0;
  std::printf("file %.0f KiB, output %zu KiB, text %s\n", fileKiB, out->size() / 1024,
              keepText ? "kept" : "released after decoding");
  std::printf("limit 4 x file + 2 MiB = %.0f KiB\n", 4 * fileKiB + 2048);
  return 0;
}
