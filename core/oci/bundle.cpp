#include "core/oci/bundle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/file.hpp"
#include "core/base/sys.hpp"
#include "core/oci/codec.hpp"

namespace jcr {
namespace {

std::optional<SpecFileFailure> failure(std::string context, Error error) {
  return SpecFileFailure{std::move(context), std::move(error)};
}

std::optional<SpecFileFailure> writeFailure(Error error) {
  return failure("write OCI spec file", std::move(error));
}

Error notRegular(const std::string& path, bool isLink, mode_t mode) {
  return Error::text("open " + path + ": " + (isLink ? "a symbolic link to " : "") +
                     fileKind(mode) + ", not a regular file");
}

// Reads the whole file from its start. Room for the whole file is reserved at once: appending
// chunk by chunk would grow the buffer up to twice the file's size.
Status readFromStart(int fd, off_t size, std::string& out) {
  if (sys::calls().lseek(fd, 0, SEEK_SET) != 0) return Error::fromErrno(errno);
  if (size > 0) out.reserve(static_cast<size_t>(size));
  return readAll(fd, out);
}

// The bundle directory cannot be written to: the file is rewritten through its own handle.
// `refused` is the failed create of the new file.
std::optional<SpecFileFailure> rewriteInPlaceInstead(const SpecFile& file, const std::string& path,
                                                     const Error& refused,
                                                     const TextSource& source) {
  if (file.isLink) {
    return writeFailure(Error::text(
        refused.message() + "; " + path +
        " is a symbolic link, so it can be neither replaced nor written through; check that the "
        "bundle directory is writable"));
  }
  std::string text;
  Status made = source([&text](std::string_view piece) {
    text.append(piece);
    return Status();
  });
  if (!made) return writeFailure(Error::text("write " + path + ": " + made.error().message()));
  std::string original;
  if (Status s = readFromStart(file.fd, file.st.st_size, original); !s) {
    return failure("read OCI spec file", Error::text("read " + path + ": " + s.error().message()));
  }
  return rewriteInPlace(file.fd, path, original, text);
}

}  // namespace

namespace {

// The one mapping of config.json that a SIGBUS may hit when the file is cut short under it.
struct MapGuard {
  char* begin = nullptr;
  size_t length = 0;  // whole pages
  volatile sig_atomic_t cut = 0;
  struct sigaction previous {};
};
MapGuard guard;

// A bus error inside the guarded mapping: the pages from the one hit to the end are replaced by
// zero pages, and the faulting read goes on there. Any other bus error goes to the previous
// disposition, which takes it when the faulting instruction runs again.
void onBusError(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  if (guard.begin != nullptr && at >= guard.begin && at < guard.begin + guard.length) {
    const size_t page = static_cast<size_t>(::getpagesize());
    char* from = guard.begin + static_cast<size_t>(at - guard.begin) / page * page;
    const size_t rest = static_cast<size_t>(guard.begin + guard.length - from);
    if (::mmap(from, rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      guard.cut = 1;
      return;
    }
  }
  ::sigaction(SIGBUS, &guard.previous, nullptr);
}

bool startGuard(void* map, size_t size) {
  if (guard.begin != nullptr) return false;
  const size_t page = static_cast<size_t>(::getpagesize());
  struct sigaction on {};
  on.sa_sigaction = onBusError;
  on.sa_flags = SA_SIGINFO;
  sigemptyset(&on.sa_mask);
  guard.begin = static_cast<char*>(map);
  guard.length = (size + page - 1) / page * page;
  guard.cut = 0;
  if (::sigaction(SIGBUS, &on, &guard.previous) != 0) {
    guard.begin = nullptr;
    return false;
  }
  return true;
}

void endGuard(const void* map) {
  if (map == nullptr || guard.begin != map) return;
  ::sigaction(SIGBUS, &guard.previous, nullptr);
  guard.begin = nullptr;
  guard.length = 0;
}

}  // namespace

SpecText::SpecText(SpecText&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

SpecText& SpecText::operator=(SpecText&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SpecText::~SpecText() {
  release();
}

void SpecText::release() {
  endGuard(map_);
  if (map_ != nullptr) ::munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
  fd_ = -1;
  std::string().swap(buffer_);
}

Status SpecText::intact() const {
  if (map_ == nullptr) return {};
  struct stat st;
  const bool cut = guard.begin == map_ && guard.cut != 0;
  if (::fstat(fd_, &st) != 0) return Error::withErrno("stat the file", errno);
  if (!cut && static_cast<size_t>(st.st_size) == mapSize_) return {};
  return Error::text("the file was cut short or changed its size while it was read (" +
                     std::to_string(mapSize_) + " bytes when opened, " +
                     std::to_string(st.st_size) +
                     " now): another process writes it; the engine must leave the bundle alone "
                     "until the create ends");
}

Result<SpecText> readSpecText(const SpecFile& file) {
  SpecText text;
  if (file.st.st_size > 0) {
    auto size = static_cast<size_t>(file.st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (map != MAP_FAILED && startGuard(map, size)) {
      text.map_ = map;
      text.mapSize_ = size;
      text.fd_ = file.fd;
      return text;
    }
    if (map != MAP_FAILED) ::munmap(map, size);
  }
  if (Status s = readFromStart(file.fd, file.st.st_size, text.buffer_); !s) return s.error();
  return text;
}

Result<SpecFile> openSpecFile(const std::string& path) {
  return openRegularFile(path, O_RDWR, notRegular);
}

std::optional<SpecFileFailure> rewriteInPlace(int fd, std::string_view path,
                                              std::string_view original, std::string_view text) {
  std::string p(path);
  std::optional<SpecFileFailure> failed;
  if (sys::calls().ftruncate(fd, 0) != 0) {
    failed = failure("failed to truncate", Error::withErrno("truncate " + p, errno));
  } else if (sys::calls().lseek(fd, 0, SEEK_SET) != 0) {
    failed = failure("failed to seek", Error::withErrno("seek " + p, errno));
  } else if (Status s = writeAll(fd, text); !s) {
    failed = writeFailure(Error::text("write " + p + ": " + s.error().message()));
  }
  if (failed) {
    // The engine owns this bundle: put the original bytes back rather than leave it empty or
    // half written. Best effort; the error exit reports the first failure.
    if (sys::calls().lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, original).ok()) {
      (void)sys::calls().ftruncate(fd, static_cast<off_t>(original.size()));
    }
  }
  return failed;
}

std::optional<SpecFileFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                               std::string_view text) {
  return replaceSpecFile(file, path, [text](const oci::TextSink& write) { return write(text); });
}

std::optional<SpecFileFailure> replaceSpecFile(const SpecFile& file, const std::string& path,
                                               const TextSource& source) {
  NewFile like;
  like.mode = file.st.st_mode;
  like.uid = file.st.st_uid;
  like.gid = file.st.st_gid;
  like.labelFrom = file.fd;
  like.labelName = "config.json";
  bool notCreated = false;
  Status done = replaceFile(
      path, like,
      [&source](int fd) {
        return source([fd](std::string_view piece) { return writeAll(fd, piece); });
      },
      &notCreated);
  if (done) return std::nullopt;
  const int err = done.error().errnum();
  if (notCreated && (err == EACCES || err == EPERM || err == EROFS)) {
    return rewriteInPlaceInstead(file, path, done.error(), source);
  }
  return writeFailure(done.error());
}

}  // namespace jcr
