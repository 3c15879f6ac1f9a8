/*
 * Carries out the create path: find the bundle directory, read its config.json whole, decode it,
 * let addDevice append the device entries, encode it and write it back through the same
 * descriptor, then hand the argument list to runc. Each step reports a StepFailure carrying the
 * error exit's context text, and only createContainer turns one into a process exit. Reads,
 * writes, truncations and seeks go through sys::calls(), so a test can make one of them fail and
 * check that the original bytes come back.
 */
#include "bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "inject.hpp"
#include "logging.hpp"
#include "oci/codec.hpp"
#include "runc.hpp"
#include "sys.hpp"

namespace jcr {
namespace {

// Wraps a context and an error into the non-empty optional that each step returns on failure.
std::optional<StepFailure> failure(std::string context, Error error) {
  return StepFailure{std::move(context), std::move(error)};
}

}  // namespace

Result<std::string> workingDirectory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Error::withErrno("stat .", errno);
  // $PWD is preferred so that a path reached through a symlink keeps its spelling, but it is taken
  // only when its device and inode match those of ".", so a stale value falls back to getcwd.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  // getcwd fails, for example with ERANGE, when the path does not fit in PATH_MAX bytes; that
  // error is returned under the context "getwd".
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::withErrno("getwd", errno);
  return std::string(buf);
}

Status readAll(int fd, std::string& out) {
  // Reads in 16 KiB chunks and appends to out without clearing it; EINTR retries, and a zero-byte
  // read marks the end. On an error, out keeps what was already read.
  char buf[16384];
  for (;;) {
    ssize_t n = sys::calls().read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = sys::calls().write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    // A write that transfers nothing would otherwise loop forever, so it ends the loop as an
    // error.
    if (n == 0) return Error::text("short write");
    // Example: for 10 bytes and a first write of 4, 6 remain and the next write starts at byte 4.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<StepFailure> rewriteInPlace(int fd, std::string_view path, std::string_view original,
                                          std::string_view text) {
  std::string p(path);
  std::optional<StepFailure> failed;
  // readAll left the offset at the old end, so the seek after truncating is needed: writing there
  // would leave a hole of zero bytes before the text.
  if (sys::calls().ftruncate(fd, 0) != 0) {
    failed = failure("failed to truncate", Error::withErrno("truncate " + p, errno));
  } else if (sys::calls().lseek(fd, 0, SEEK_SET) != 0) {
    failed = failure("failed to seek", Error::withErrno("seek " + p, errno));
  } else if (Status s = writeAll(fd, text); !s) {
    failed = failure("write OCI spec file", Error::text("write " + p + ": " + s.error().message()));
  }
  if (failed) {
    // The engine owns this bundle: put the original bytes back rather than leave it empty or
    // half written. Best effort; the error exit reports the first failure.
    if (sys::calls().lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, original).ok()) {
      (void)sys::calls().ftruncate(fd, static_cast<off_t>(original.size()));
    }
  }
  // Empty on success, so the caller has nothing to report.
  return failed;
}

std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath) {
  const LineLogger* log = fileLogger();
  std::string dir(bundleDirPath);
  if (dir.empty()) {
    Result<std::string> wd = workingDirectory();
    if (!wd) return failure("get working directory", wd.error());
    dir = std::move(wd).value();
    if (log)
      log->printf("Bundle dirrectory path is empty, using working directory: %s\n", dir.c_str());
  }
  std::string specPath = dir + "/config.json";
  if (log) log->printf("Using bundle file: %s\n", specPath.c_str());

  // Read-write because the same descriptor is read and then rewritten; O_CLOEXEC keeps it from
  // surviving an exec.
  int fd = ::open(specPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure("open OCI spec file", Error::withErrno("open " + specPath, errno));
  std::string original;
  // Room for the whole file at once: appending chunk by chunk would grow the text's buffer up to
  // twice the file's size, and the text stays in memory until the rewrite is done.
  if (struct stat st; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    original.reserve(static_cast<size_t>(st.st_size));
  }
  // A read failure returns before anything is written, so the file is left untouched.
  if (Status s = readAll(fd, original); !s) {
    return failure("read OCI spec file",
                   Error::text("read " + specPath + ": " + s.error().message()));
  }
  // original stays unchanged because rewriteInPlace needs it to restore the file when the write
  // fails.
  Result<oci::Spec> spec = oci::decode(original);
  if (!spec) return failure("unmarshal OCI spec file", spec.error());
  // When addDevice finds nothing to add, the spec is still re-encoded and the file rewritten.
  if (Status s = addDevice(*spec); !s) return failure("addDevice error", s.error());
  Result<std::string> text = oci::encode(*spec);
  if (!text) return failure("marchal OCI spec file", text.error());
  return rewriteInPlace(fd, specPath, original, *text);
}

void createContainer(std::string_view bundleDirPath, std::span<const char* const> argv) {
  // Any failure exits through exitWithError, so runc is reached only after the spec was written.
  if (std::optional<StepFailure> f = rewriteBundleSpec(bundleDirPath)) {
    exitWithError(f->error, f->context);
  }
  if (const LineLogger* log = fileLogger()) log->print("Prestart hook added, executing runc");
  execRunc(argv);
}

}  // namespace jcr
