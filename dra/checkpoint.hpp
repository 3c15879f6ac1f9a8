// The checkpoint: the claims this driver has prepared, kept in the data directory so that a
// restarted driver still knows them (the kubelet does not prepare a running pod's claims again,
// and unprepares them with nothing but namespace, UID and name; dra-facts.md 1.3).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "dra/claims.hpp"

namespace dra {

// One device prepared for a claim, as the kubelet was answered.
struct PreparedDevice {
  std::vector<std::string> requests;  // request names, subrequests stripped
  std::string pool;
  std::string device;    // the DRA device name, "card-0000-3b-00-0"
  std::string stableId;  // what it stood for on the host, "0000:3b:00.0"
  bool die = false;
  std::string card;          // the device name of its card
  bool adminAccess = false;  // shares the device with other claims by the scheduler's leave
  std::string cdiId;         // "k8s.jentor.com/claim=<uid>-<device>"
};

struct PreparedClaim {
  ClaimRef ref;
  std::vector<PreparedDevice> devices;
};

// Prepared claims by UID.
using Prepared = std::map<std::string, PreparedClaim>;

inline constexpr const char* kCheckpointName = "checkpoint.json";

// The checkpoint file's text and back. A text that is not a checkpoint of this format is an error
// naming what is wrong.
std::string encodeCheckpoint(const Prepared& claims);
jcr::Result<Prepared> decodeCheckpoint(const std::string& text);

// Reads <dataDir>/checkpoint.json; no file is no claim. An unreadable or damaged file is an error
// naming it and what to do.
jcr::Result<Prepared> readCheckpoint(const std::string& dataDir);
// Replaces <dataDir>/checkpoint.json whole (a new file renamed over it, flushed first).
jcr::Status writeCheckpoint(const std::string& dataDir, const Prepared& claims);

}  // namespace dra
