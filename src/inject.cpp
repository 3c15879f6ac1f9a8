/*
 * Turns the visible-devices setting in a spec's process environment into devices. The value is
 * read from the environment, a callback maps it to device node paths, and each path is examined
 * with lstat. For each node, a device entry and a matching cgroup allow rule are appended to the
 * spec. Errors from these steps become texts through debugRendering, which writes errno errors as
 * hex numbers and text errors as a quoted structure; the UTF-8 check and the quoting helper serve
 * that rendering.
 */
#include "inject.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "logging.hpp"
#include "selection.hpp"

namespace jcr {
namespace {

// Writes one line to the debug log when one is set; otherwise nothing happens.
void logLine(const char* fmt, const std::string& operand) {
  if (const LineLogger* f = fileLogger()) f->printf(fmt, operand.c_str());
}

// Length of the valid UTF-8 sequence at s[i], 0 when the bytes there are no valid sequence.
size_t utf8Length(std::string_view s, size_t i) {
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall into the else branch and are rejected, because
  // they could only start overlong or out-of-range sequences.
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so its lead byte is escaped on
  // its own.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, which is below 0x800, so that overlong form is rejected; ED A0
  // 80 gives 0xD800, a surrogate, and is rejected too.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A double-quoted text with backslash escapes for quotes, backslashes and control characters;
// a byte that is no valid UTF-8 becomes \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Length(s, i);
    // Only sequences of two or more bytes are copied here; ASCII (n == 1) and invalid bytes (n ==
    // 0) go through the switch one byte at a time.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Example: 0x1B becomes \x1b, DEL (0x7F) becomes \x7f and a stray 0xFF becomes \xff.
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Example: errno 2 renders as 0x2, and a text error "no node" renders as &jcr.textError{s:"no
// node"}.
std::string debugRendering(const Error& err) {
  if (err.isErrno()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(err.errnum()));
    return buf;
  }
  return "&jcr.textError{s:" + quote(err.message()) + "}";
}

// Returns the value of the first entry whose part before the first '=' equals name, so KEY=a=b
// gives a=b. An entry without '=' ends the scan with an empty result even when a later entry
// matches. A missing key, an empty value and that error all give the same empty text.
std::string getValueByKey(const std::vector<std::string>& data, std::string_view name) {
  for (const std::string& entry : data) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (const LineLogger* f = fileLogger()) f->print("environment error");
      return "";
    }
    if (std::string_view(entry).substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return "";
}

Result<oci::LinuxDevice> deviceFromPath(std::string_view path) {
  std::string p(path);
  struct stat st;
  // lstat does not follow symlinks, so a link to a device node is reported as not a device node.
  if (::lstat(p.c_str(), &st) != 0) return Error::fromErrno(errno);
  oci::LinuxDevice d;
  // Only character, block and FIFO nodes are accepted, with the OCI type letters c, b and p.
  switch (st.st_mode & S_IFMT) {
    case S_IFCHR:
      d.type = "c";
      break;
    case S_IFBLK:
      d.type = "b";
      break;
    case S_IFIFO:
      d.type = "p";
      break;
    default:
      return Error::text("not a device node");
  }
  d.path = std::move(p);
  d.major = static_cast<int64_t>(major(st.st_rdev));
  d.minor = static_cast<int64_t>(minor(st.st_rdev));
  // The permission bits, including setuid, setgid and sticky, without the file type.
  d.fileMode = static_cast<uint32_t>(st.st_mode & ~S_IFMT);
  d.uid = static_cast<uint32_t>(st.st_uid);
  d.gid = static_cast<uint32_t>(st.st_gid);
  return d;
}

Status addDeviceToSpec(oci::Spec& spec, std::string_view dPath) {
  Result<oci::LinuxDevice> dev = deviceFromPath(dPath);
  if (!dev) return Error::text("failed to get device info : " + debugRendering(dev.error()));
  // linux and its resources are created when absent, so a spec without them still gets both lists.
  if (!spec.linux) spec.linux.emplace();
  oci::Linux& linux = *spec.linux;
  if (!linux.resources) linux.resources.emplace();
  // Each call appends one device entry and one rule together, which keeps devices[i] paired with
  // rules[i] for callers that slice off the appended tail.
  linux.devices.push_back(*dev);
  oci::LinuxDeviceCgroup rule;
  rule.allow = true;
  rule.type = dev->type;
  rule.major = dev->major;
  rule.minor = dev->minor;
  // The rule allows read, write and mknod on exactly this type, major and minor.
  rule.access = "rwm";
  linux.resources->devices.push_back(std::move(rule));
  return {};
}

Status addDevice(oci::Spec& spec) {
  return addDevice(spec, getPciePaths);
}

Status addDevice(oci::Spec& spec, const NodePathsFn& nodePaths) {
  static const std::vector<std::string> kNoEnv;
  // A spec without a process section is treated as having an empty environment.
  const std::vector<std::string>& env = spec.process ? spec.process->env : kNoEnv;
  std::string value = getValueByKey(env, kVisibleDevicesName);
  // No value means nothing to inject, and the spec is left as it was.
  if (value.empty()) return {};
  logLine("visibleDevices: %s\n", value);

  Result<std::vector<std::string>> paths = nodePaths(value);
  if (!paths) return paths.error();
  // Paths are added in the callback's order. On a failure, the ones already added stay in spec and
  // the rest are skipped.
  for (const std::string& path : *paths) {
    Status s = addDeviceToSpec(spec, path);
    if (!s) {
      return Error::text("failed to add " + path + " to spec : " + debugRendering(s.error()));
    }
    logLine("nodePaths: %s\n", path);
  }
  return {};
}

}  // namespace jcr
