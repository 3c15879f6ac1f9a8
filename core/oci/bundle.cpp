#include "core/oci/bundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/base/file.hpp"
#include "core/base/sys.hpp"
#include "core/oci/codec.hpp"

namespace jcr {
namespace {

constexpr const char* kLabel = "security.selinux";

std::optional<StepFailure> failure(std::string context, Error error) {
  return StepFailure{std::move(context), std::move(error)};
}

std::optional<StepFailure> writeFailure(Error error) {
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

// Gives the new file the original's owner, mode and label, then the text.
std::optional<StepFailure> fillReplacement(int out, const std::string& tmp, const SpecFile& file,
                                           const TextSource& source) {
  struct stat now;
  if (::fstat(out, &now) != 0) return writeFailure(Error::withErrno("stat " + tmp, errno));
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if ((now.st_uid != file.st.st_uid || now.st_gid != file.st.st_gid) &&
      sys::calls().fchown(out, file.st.st_uid, file.st.st_gid) != 0) {
    return writeFailure(Error::withErrno("chown " + tmp + " to " + std::to_string(file.st.st_uid) +
                                             ":" + std::to_string(file.st.st_gid),
                                         errno));
  }
  mode_t mode = file.st.st_mode & 07777;
  if (sys::calls().fchmod(out, mode) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    return writeFailure(Error::withErrno("chmod " + tmp + " to " + octal, errno));
  }
  char label[4096];
  ssize_t n = sys::calls().fgetxattr(file.fd, kLabel, label, sizeof label);
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
    return writeFailure(
        Error::withErrno(std::string("read the ") + kLabel + " label of config.json", errno));
  }
  if (n >= 0 && sys::calls().fsetxattr(out, kLabel, label, static_cast<size_t>(n), 0) != 0) {
    return writeFailure(
        Error::withErrno(std::string("set the ") + kLabel + " label of " + tmp, errno));
  }
  if (Status s = source([out](std::string_view piece) { return writeAll(out, piece); }); !s) {
    return writeFailure(Error::text("write " + tmp + ": " + s.error().message()));
  }
  return std::nullopt;
}

// The bundle directory cannot be written to: the file is rewritten through its own handle.
std::optional<StepFailure> rewriteInPlaceInstead(const SpecFile& file, const std::string& path,
                                                 const std::string& tmpl, int createErrno,
                                                 const TextSource& source) {
  if (file.isLink) {
    return writeFailure(Error::text(
        "create " + tmpl + ": " + std::strerror(createErrno) + "; " + path +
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

SpecText::SpecText(SpecText&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)),
      buffer_(std::move(other.buffer_)) {}

SpecText& SpecText::operator=(SpecText&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

SpecText::~SpecText() {
  release();
}

void SpecText::release() {
  if (map_ != nullptr) ::munmap(map_, mapSize_);
  map_ = nullptr;
  mapSize_ = 0;
  std::string().swap(buffer_);
}

Result<SpecText> readSpecText(const SpecFile& file) {
  SpecText text;
  if (file.st.st_size > 0) {
    auto size = static_cast<size_t>(file.st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (map != MAP_FAILED) {
      text.map_ = map;
      text.mapSize_ = size;
      return text;
    }
  }
  if (Status s = readFromStart(file.fd, file.st.st_size, text.buffer_); !s) return s.error();
  return text;
}

Result<SpecFile> openSpecFile(const std::string& path) {
  SpecFile f;
  struct stat st;
  f.isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // Checked before the open as well as after it: opening a device can have effects of its own.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(path, f.isLink, st.st_mode);
  }
  f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return Error::withErrno("open " + path, errno);
  if (::fstat(f.fd, &f.st) != 0) {
    int err = errno;
    ::close(f.fd);
    return Error::withErrno("stat " + path, err);
  }
  if (!S_ISREG(f.st.st_mode)) {  // swapped between the check and the open
    ::close(f.fd);
    return notRegular(path, f.isLink, f.st.st_mode);
  }
  return f;
}

std::optional<StepFailure> rewriteInPlace(int fd, std::string_view path, std::string_view original,
                                          std::string_view text) {
  std::string p(path);
  std::optional<StepFailure> failed;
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

std::optional<StepFailure> replaceSpecFile(const SpecFile& file, std::string_view dirPath,
                                           std::string_view path, std::string_view text) {
  return replaceSpecFile(file, dirPath, path,
                         [text](const oci::TextSink& write) { return write(text); });
}

std::optional<StepFailure> replaceSpecFile(const SpecFile& file, std::string_view dirPath,
                                           std::string_view path, const TextSource& source) {
  const std::string p(path);
  const std::string tmpl = std::string(dirPath) + "/.config.json.XXXXXX";
  std::string tmp = tmpl;
  int out = sys::calls().mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) {
      return rewriteInPlaceInstead(file, p, tmpl, err, source);
    }
    return writeFailure(Error::withErrno("create " + tmpl, err));
  }
  std::optional<StepFailure> failed = fillReplacement(out, tmp, file, source);
  if (::close(out) != 0 && !failed) failed = writeFailure(Error::withErrno("close " + tmp, errno));
  if (!failed && sys::calls().rename(tmp.c_str(), p.c_str()) != 0) {
    failed = writeFailure(Error::withErrno("rename " + tmp + " to " + p, errno));
  }
  if (failed) (void)sys::calls().unlink(tmp.c_str());
  return failed;
}

}  // namespace jcr
