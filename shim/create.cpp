#include "shim/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/base/logging.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/oci/bundle.hpp"
#include "core/oci/codec.hpp"
#include "shim/error_exit.hpp"
#include "shim/library_deadline.hpp"
#include "shim/runc.hpp"

namespace jcr {
namespace {

std::optional<StepFailure> failure(std::string context, Error error) {
  return StepFailure{std::move(context), std::move(error)};
}

}  // namespace

Result<std::string> workingDirectory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Error::withErrno("stat .", errno);
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::withErrno("getwd", errno);
  return std::string(buf);
}

std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath,
                                             const config& settings) {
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

  Result<SpecFile> file = openSpecFile(specPath);
  if (!file) return failure("open OCI spec file", file.error());
  Result<SpecText> original = readSpecText(*file);
  if (!original) {
    return failure("read OCI spec file",
                   Error::text("read " + specPath + ": " + original.error().message()));
  }
  // The model refers to the text for its strings rather than copying them: a large config.json
  // then costs little more than its mapping. The text stays until the new file is written (the
  // in-place fallback encodes the whole text before it truncates the file).
  Result<oci::Spec> spec = oci::decodeBorrowing(original->view());
  // A file cut short under the text reads as zeros past its new end: never a model of it.
  auto cutShort = [&]() -> std::optional<StepFailure> {
    if (Status s = original->intact(); !s)
      return failure("read OCI spec file",
                     Error::text("read " + specPath + ": " + s.error().message()));
    return std::nullopt;
  };
  if (auto cut = cutShort()) return cut;
  if (!spec) return failure("unmarshal OCI spec file", spec.error());
  // Only the library has the time limit: it alone may hang on a driver or a card.
  auto nodePaths = [&settings](std::string_view value) {
    LibraryDeadline deadline(settings.libraryTimeoutMs);
    return getPciePaths(value);
  };
  if (Status s = addDevice(*spec, nodePaths, settings.policy); !s)
    return failure(std::string(kAddDeviceContext), s.error());
  // The text goes straight into the new file, piece by piece: a large config.json is never held
  // twice, as model and as text.
  // The model's strings are the text's: the new file is renamed over config.json only when the
  // text was whole until the last of them was written.
  std::optional<StepFailure> written =
      replaceSpecFile(*file, specPath, [&spec, &original](const oci::TextSink& write) {
        Status s = oci::encode(*spec, write);
        return s ? original->intact() : s;
      });
  if (!written) return written;
  if (auto cut = cutShort()) return cut;
  return written;
}

void createContainer(std::string_view bundleDirPath, const config& settings,
                     std::span<const char* const> argv) {
  if (std::optional<StepFailure> f = rewriteBundleSpec(bundleDirPath, settings)) {
    exitWithError(f->error, f->context);
  }
  if (const LineLogger* log = fileLogger()) log->print("Prestart hook added, executing runc");
  execRunc(argv);
}

}  // namespace jcr
