/*
 * Turns a container's device request into OCI spec entries. requestedDevices reads the request
 * from plugin bind mounts under the device-list directory when the policy accepts them, and
 * otherwise from the visible-devices environment variable, which it marks as ignored for an
 * unprivileged spec when the policy says so. addDevice maps the request value to node paths, stats
 * each path and appends a device entry together with a matching "rwm" allow rule. addedNodes does
 * the same on a copy and returns only the appended pairs.
 */
#include "core/devices/inject.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/devices/selection.hpp"

namespace jcr {
namespace {

// The operand comes from the container or the library and may hold any byte, a NUL too: it is
// appended, not formatted, so that the line logger shows all of it (escaped).
void logLine(std::string_view label, const std::string& operand) {
  // The line break is the logger's; one at the end of the operand is part of it and escaped.
  if (const LineLogger* f = fileLogger()) f->print(std::string(label) + operand + "\n");
}

}  // namespace

// An errno error renders as its number in hex (errno 2 gives "0x2"); any other error renders as a
// struct-like text with its message quoted.
std::string debugRendering(const Error& err) {
  if (err.isErrno()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(err.errnum()));
    return buf;
  }
  return "&jcr.textError{s:" + quoted(err.message()) + "}";
}

// Each entry is NAME=value and the first match wins, so a value may itself hold '='. A missing
// variable and an empty value both give "".
std::string getValueByKey(const std::vector<oci::Str>& data, std::string_view name) {
  for (std::string_view entry : data) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A malformed entry says nothing about the others: the variable may still follow.
      if (const LineLogger* f = fileLogger()) f->print("environment error");
      continue;
    }
    if (entry.substr(0, eq) == name) return std::string(entry.substr(eq + 1));
  }
  return "";
}

Result<oci::LinuxDevice> deviceFromPath(std::string_view path) {
  std::string p(path);
  struct stat st;
  // lstat does not follow a symlink, so a link to a device lands in the default case and is
  // refused as "not a device node".
  if (::lstat(p.c_str(), &st) != 0) return Error::fromErrno(errno);
  oci::LinuxDevice d;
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
  d.path = p;
  d.major = static_cast<int64_t>(major(st.st_rdev));
  d.minor = static_cast<int64_t>(minor(st.st_rdev));
  // Only the permission bits are kept; the file-type bits are masked off.
  d.fileMode = static_cast<uint32_t>(st.st_mode & ~S_IFMT);
  d.uid = static_cast<uint32_t>(st.st_uid);
  d.gid = static_cast<uint32_t>(st.st_gid);
  return d;
}

Result<DeviceNode> deviceNode(std::string_view path) {
  Result<oci::LinuxDevice> dev = deviceFromPath(path);
  if (!dev) return dev.error();
  // The cgroup rule mirrors the node's type, major and minor and allows read, write and mknod on
  // it.
  DeviceNode node{std::move(dev).value(), {}};
  node.rule.allow = true;
  node.rule.type = node.device.type;
  node.rule.major = node.device.major;
  node.rule.minor = node.device.minor;
  node.rule.access = "rwm";
  return node;
}

// Creates the linux and resources sections when they are absent. The device and its rule are
// appended together, which keeps the two lists paired for addedNodes.
void appendNode(oci::Spec& spec, DeviceNode node) {
  if (!spec.linux) spec.linux.emplace();
  oci::Linux& linux = *spec.linux;
  if (!linux.resources) linux.resources.emplace();
  linux.devices.push_back(std::move(node.device));
  linux.resources->devices.push_back(std::move(node.rule));
}

Status addDeviceToSpec(oci::Spec& spec, std::string_view dPath) {
  Result<DeviceNode> node = deviceNode(dPath);
  if (!node) return Error::text("failed to get device info : " + debugRendering(node.error()));
  appendNode(spec, std::move(node).value());
  return {};
}

namespace {

// Whether the rule allows every device: any type ("a" or none), any major and minor (-1 or
// none), and read, write and mknod.
bool allowsEveryDevice(const oci::LinuxDeviceCgroup& r) {
  std::string_view access = r.access;
  return r.allow && (r.type.empty() || r.type == "a") && (!r.major || *r.major == -1) &&
         (!r.minor || *r.minor == -1) && access.find('r') != std::string_view::npos &&
         access.find('w') != std::string_view::npos && access.find('m') != std::string_view::npos;
}

// Why a mount on the device-list directory requests nothing; empty when it is the plugin's.
std::string whyNotRequesting(const oci::Mount& m) {
  bool bind = m.type == "bind";
  for (std::string_view o : m.options) bind = bind || o == "bind" || o == "rbind";
  if (!bind) return "not a bind mount";
  if (cleanPath(m.source) != kDeviceListMountSource) return "its source is not /dev/null";
  return "";
}

}  // namespace

// The last rule that matters decides: any deny resets the result and an allow-all sets it. For
// example [allow all, deny c 1:3] gives false, while [deny all, allow all rwm] gives true.
bool privileged(const oci::Spec& spec) {
  if (!spec.linux || !spec.linux->resources) return false;
  bool everyDevice = false;
  for (const oci::LinuxDeviceCgroup& r : spec.linux->resources->devices) {
    if (!r.allow)
      everyDevice = false;
    else if (allowsEveryDevice(r))
      everyDevice = true;
  }
  return everyDevice;
}

Result<DeviceRequest> requestedDevices(const oci::Spec& spec, const RequestPolicy& policy) {
  // Gives the lookup an empty list to read when the spec has no process section.
  static const std::vector<oci::Str> kNoEnv;
  std::string env = getValueByKey(spec.process ? spec.process->env : kNoEnv, kVisibleDevicesName);
  std::vector<std::string> ignored;
  if (policy.acceptDeviceListAsMounts) {
    std::vector<std::string> ids;
    for (const oci::Mount& m : spec.mounts) {
      std::string_view dest = m.destination;
      // The destination must be strictly longer than the directory. Whatever follows the directory
      // is the id, and an id holding '/' is a deeper path and is skipped.
      if (dest.size() <= kDeviceListMountDir.size() || !dest.starts_with(kDeviceListMountDir))
        continue;
      std::string_view id = dest.substr(kDeviceListMountDir.size());
      if (id.find('/') != std::string_view::npos) continue;
      // A mount that is not the plugin's is only recorded for the log; it neither fails the
      // request nor selects a device.
      if (std::string why = whyNotRequesting(m); !why.empty()) {
        ignored.push_back(std::string(dest) + " (type " + quoted(m.type) + ", source " +
                          quoted(m.source) + "): " + why +
                          "; only a bind mount of /dev/null, as the device plugin gives, "
                          "requests a device");
        continue;
      }
      // Joined by commas, such a name would select other devices than itself ("all" all of them).
      if (id == "all" || id.find(',') != std::string_view::npos || trimSpace(id) != id)
        return Error::text("device not found");
      ids.emplace_back(id);
    }
    // Any qualifying mount takes precedence over the environment. The ids are deduplicated and
    // joined by commas into one value.
    if (!ids.empty()) {
      DeviceRequest r{RequestSource::mounts, {}, std::move(ignored)};
      for (const std::string& id : removeDuplication(ids)) {
        if (!r.value.empty()) r.value += ',';
        r.value += id;
      }
      return r;
    }
  }
  // With no mounts, an empty variable means no request. If the policy refuses the environment for
  // unprivileged specs and this spec is unprivileged, the value is kept but marked ignored.
  RequestSource source = RequestSource::env;
  if (env.empty())
    source = RequestSource::none;
  else if (!policy.acceptEnvWhenUnprivileged && !privileged(spec))
    source = RequestSource::envIgnored;
  return DeviceRequest{source, std::move(env), std::move(ignored)};
}

Status addDevice(oci::Spec& spec, const RequestPolicy& policy) {
  return addDevice(
      spec, [](std::string_view value) { return getPciePaths(value); }, policy);
}

Status addDevice(oci::Spec& spec, const NodePathsFn& nodePaths, const RequestPolicy& policy) {
  Result<DeviceRequest> request = requestedDevices(spec, policy);
  if (!request) return request.error();
  // Ignored mounts are logged on every path, even when nothing is requested.
  for (const std::string& why : request->ignoredMounts) logLine("deviceListMount ignored: ", why);
  switch (request->source) {
    case RequestSource::none:
      return {};
    case RequestSource::envIgnored:
      logLine(
          "visibleDevices ignored (the container is not privileged and "
          "accept_env_when_unprivileged is false): ",
          request->value);
      return {};
    case RequestSource::mounts:
      logLine("deviceListMounts: ", request->value);
      break;
    case RequestSource::env:
      logLine("visibleDevices: ", request->value);
      break;
  }
  // The first path that fails stops the loop, and nodes added before it stay in the spec.
  Result<std::vector<std::string>> paths = nodePaths(request->value);
  if (!paths) return paths.error();
  for (const std::string& path : *paths) {
    Status s = addDeviceToSpec(spec, path);
    if (!s) {
      return Error::text("failed to add " + path + " to spec : " + debugRendering(s.error()));
    }
    logLine("nodePaths: ", path);
  }
  return {};
}

Result<std::vector<DeviceNode>> addedNodes(const oci::Spec& spec, const NodePathsFn& nodePaths,
                                           const RequestPolicy& policy) {
  // Works on a copy, so the caller's spec is never changed. The sizes taken before the call mark
  // where the new entries begin.
  oci::Spec copy = spec;
  const size_t devices = copy.linux ? copy.linux->devices.size() : 0;
  const size_t rules =
      copy.linux && copy.linux->resources ? copy.linux->resources->devices.size() : 0;
  if (Status s = addDevice(copy, nodePaths, policy); !s) return s.error();
  std::vector<DeviceNode> added;
  if (!copy.linux || !copy.linux->resources) return added;
  // Each node appended one entry and one rule: the two lists pair up.
  const auto& d = copy.linux->devices;
  const auto& r = copy.linux->resources->devices;
  // Pairs device i with rule j from those starting counts, and stops at the end of the shorter
  // list.
  for (size_t i = devices, j = rules; i < d.size() && j < r.size(); ++i, ++j)
    added.push_back({d[i], r[j]});
  return added;
}

}  // namespace jcr
