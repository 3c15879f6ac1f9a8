// The core's library-using calls, each in a process of its own.
//
// The management library binding opens the library once per process: a second Init/Shutdown in
// the same process is not supported. Tools that ask the core several questions (list, explain,
// the CDI spec, the device plugin) therefore run every question in a forked child, which opens
// the library, answers and ends. The child's standard error is discarded: the binding's levelled
// and loader lines repeat what the returned error already says.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "devicemap.hpp"
#include "oci/model.hpp"
#include "result.hpp"

namespace jcr::session {

// What the create's addDevice appended to a spec, in the order appended: devices[i] is the entry
// of the node whose allow rule is rules[i].
struct Injection {
  std::vector<oci::LinuxDevice> devices;
  std::vector<oci::LinuxDeviceCgroup> rules;
};

// Runs work in a forked child and returns the text it produced, or its error. A child that dies
// on a signal or answers nothing is an error naming that.
Result<std::string> isolated(const std::function<Result<std::string>()>& work);

// Runs the create's addDevice on a copy of spec and returns what it appended.
Result<Injection> addDevice(const oci::Spec& spec);
// The same for a spec whose only content is process.env = [JENTOR_VISIBLE_DEVICES=value].
Result<Injection> addDevice(std::string_view value);

// getDeviceMap(scope). The records keep their identifiers, UUID, card type, numbers and node
// names; library handles mean nothing outside the child and are left zero.
Result<DeviceMap> deviceMap(bool scope);

// Each card's PCI bus id, in the library's card order (the order of the card positions).
Result<std::vector<std::string>> busIds();

}  // namespace jcr::session
