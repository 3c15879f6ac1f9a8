#include "shim/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/devices/inject.hpp"
#include "core/devices/selection.hpp"
#include "core/oci/bundle.hpp"
#include "core/oci/codec.hpp"
#include "shim/error_exit.hpp"
#include "shim/library_deadline.hpp"
#include "shim/record.hpp"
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

Result<std::string> specPath(std::string_view bundleDirPath, const SpecReading& reading) {
  const LineLogger* log = fileLogger();
  if (reading.hasConfigFile && reading.configFile != "config.json") {
    // crun reads any other name before it enters the bundle: from the working directory.
    if (reading.configFile.empty())
      return Error::text("crun's --config is empty: crun would refuse it");
    if (reading.configFile[0] == '/') return reading.configFile;
    Result<std::string> wd = workingDirectory();
    if (!wd) return wd.error();
    return *wd + "/" + reading.configFile;
  }
  std::string dir(bundleDirPath);
  if (dir.empty()) {
    Result<std::string> wd = workingDirectory();
    if (!wd) return wd.error();
    dir = std::move(wd).value();
    if (log)
      log->printf("Bundle dirrectory path is empty, using working directory: %s\n", dir.c_str());
  }
  return dir + "/config.json";
}

std::optional<StepFailure> rewriteBundleSpec(std::string_view bundleDirPath, const config& settings,
                                             const SpecReading& reading) {
  const LineLogger* log = fileLogger();
  Result<std::string> where = specPath(bundleDirPath, reading);
  if (!where)
    return failure(reading.hasConfigFile && reading.configFile.empty() ? "open OCI spec file"
                                                                       : "get working directory",
                   where.error());
  const std::string& specPath = *where;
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
  std::optional<SpecFileFailure> written =
      replaceSpecFile(*file, specPath, [&spec, &original, &reading](const oci::TextSink& write) {
        Status s = oci::encode(*spec, write, reading.omit);
        return s ? original->intact() : s;
      });
  if (!written) return std::nullopt;
  if (auto cut = cutShort()) return cut;
  return failure(std::move(written->context), std::move(written->error));
}

Status recordRuntime(std::string_view root, std::string_view id, const std::string& runtimePath) {
  const LineLogger* log = fileLogger();
  if (!recordableId(id)) {
    if (log)
      log->printf("No runtime record: the container id %s names no file\n", quoted(id).c_str());
    return {};
  }
  const std::string dir = recordDir();
  if (dir.empty()) {
    if (log) log->print("No runtime record: XDG_RUNTIME_DIR is not set");
    return {};
  }
  if (Status s = writeRecord(dir, root, id, runtimePath); !s)
    return Error::text(s.error().message() + "; every later command of the container must reach " +
                       runtimePath + ", so the create needs the record: check that " + dir +
                       " can be made and written");
  if (log) log->printf("Runtime recorded in %s: %s\n", dir.c_str(), runtimePath.c_str());
  return {};
}

void createContainer(const args& a, const config& settings, const SpecReading& reading,
                     const std::string& runtimePath, std::span<const char* const> argv) {
  if (std::optional<StepFailure> f = rewriteBundleSpec(a.bundleDirPath, settings, reading)) {
    exitWithError(f->error, f->context);
  }
  exitOnError(recordRuntime(a.root, a.containerId, runtimePath), "record the runtime");
  if (const LineLogger* log = fileLogger()) log->print("Prestart hook added, executing runc");
  execRuntime(runtimePath, argv);
}

}  // namespace jcr
