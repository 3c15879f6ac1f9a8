/*
 * Turns the driver's prepared claims into JSON and back, and keeps them as one file in the data
 * directory. encodeCheckpoint writes a versioned object whose claims list is in UID order.
 * decodeCheckpoint checks every member's type and refuses the whole text at the first fault.
 * readCheckpoint and writeCheckpoint wrap these with the file: a missing file becomes an empty
 * map, and each failure becomes a message saying what to check.
 */
#include "dra/checkpoint.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/base/file.hpp"

namespace dra {
namespace {

using Json = nlohmann::ordered_json;
// Written on encoding and required on decoding; a file with any other value is refused, not
// converted.
constexpr int kFormat = 1;

}  // namespace

std::string encodeCheckpoint(const Prepared& claims) {
  Json list = Json::array();
  // The map iterates in UID order, so the same claims always encode to the same text.
  for (const auto& [uid, c] : claims) {
    Json devices = Json::array();
    for (const PreparedDevice& d : c.devices)
      devices.push_back({{"requests", d.requests},
                         {"pool", d.pool},
                         {"device", d.device},
                         {"stableId", d.stableId},
                         {"die", d.die},
                         {"card", d.card},
                         {"adminAccess", d.adminAccess},
                         {"cdiId", d.cdiId}});
    list.push_back({{"uid", uid},
                    {"namespace", c.ref.ns},
                    {"name", c.ref.name},
                    {"devices", std::move(devices)}});
  }
  Json j = {{"format", kFormat}, {"claims", std::move(list)}};
  return j.dump(2) + "\n";
}

jcr::Result<Prepared> decodeCheckpoint(const std::string& text) {
  // Parses without exceptions; invalid JSON yields a discarded value instead of a throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return jcr::Error::text("it is not JSON");
  // The comparison is against the JSON number 1, so a string "1" or a missing key fails the same
  // way.
  if (!j.is_object() || !j.contains("format") || j["format"] != kFormat)
    return jcr::Error::text("it has no \"format\": " + std::to_string(kFormat));
  if (!j.contains("claims") || !j["claims"].is_array())
    return jcr::Error::text("it has no \"claims\" list");
  // Every member read with its type checked: a damaged file is refused, never half read.
  auto text_ = [](const Json& o, const char* key, std::string& out) {
    // contains is checked first because indexing a const JSON object with an absent key is not
    // allowed; out is left untouched on false.
    if (!o.contains(key) || !o[key].is_string()) return false;
    out = o[key].get<std::string>();
    return true;
  };
  auto flag = [](const Json& o, const char* key, bool& out) {
    if (!o.contains(key) || !o[key].is_boolean()) return false;
    out = o[key].get<bool>();
    return true;
  };
  Prepared claims;
  size_t n = 0;
  for (const Json& c : j["claims"]) {
    // Claims are numbered from 0 in file order, for the messages only.
    std::string where = "claim " + std::to_string(n++);
    PreparedClaim pc;
    if (!c.is_object() || !text_(c, "uid", pc.ref.uid) || !text_(c, "namespace", pc.ref.ns) ||
        !text_(c, "name", pc.ref.name) || !c.contains("devices") || !c["devices"].is_array())
      return jcr::Error::text(where + " lacks uid, namespace, name or devices");
    for (const Json& d : c["devices"]) {
      PreparedDevice pd;
      // die and adminAccess must be JSON booleans; 0 or 1 is refused.
      if (!d.is_object() || !text_(d, "pool", pd.pool) || !text_(d, "device", pd.device) ||
          !text_(d, "stableId", pd.stableId) || !flag(d, "die", pd.die) ||
          !text_(d, "card", pd.card) || !flag(d, "adminAccess", pd.adminAccess) ||
          !text_(d, "cdiId", pd.cdiId) || !d.contains("requests") || !d["requests"].is_array())
        return jcr::Error::text(where + " (" + pc.ref.uid +
                                ") has a device without all of its "
                                "members");
      // Each request name must be a string; one non-string entry refuses the whole checkpoint.
      for (const Json& r : d["requests"]) {
        if (!r.is_string())
          return jcr::Error::text(where + " (" + pc.ref.uid +
                                  ") has a request name that is no "
                                  "text");
        pd.requests.push_back(r.get<std::string>());
      }
      pc.devices.push_back(std::move(pd));
    }
    // The UID is copied before pc moves into the map, because the error message below still needs
    // it.
    std::string uid = pc.ref.uid;
    // A repeated UID is an error rather than one entry silently replacing the other.
    if (!claims.emplace(uid, std::move(pc)).second)
      return jcr::Error::text(where + " repeats the UID " + uid);
  }
  return claims;
}

jcr::Result<Prepared> readCheckpoint(const std::string& dataDir) {
  std::string path = dataDir + "/" + kCheckpointName;
  jcr::Result<std::string> text = jcr::readRegularFile(path);
  if (!text) {
    // Only a missing file means no prepared claims; any other read error is returned, so known
    // claims are not forgotten.
    if (text.error().errnum() == ENOENT) return Prepared{};
    return jcr::Error::text("read the checkpoint: " + text.error().message() +
                            "; check the data directory's permissions");
  }
  jcr::Result<Prepared> claims = decodeCheckpoint(*text);
  if (!claims)
    return jcr::Error::text("the checkpoint " + path + " is damaged: " + claims.error().message() +
                            "; move it away to start afresh (the claims it held are then "
                            "unknown to the driver until their pods end)");
  return claims;
}

jcr::Status writeCheckpoint(const std::string& dataDir, const Prepared& claims) {
  std::string path = dataDir + "/" + kCheckpointName;
  jcr::NewFile how;
  // 0600 leaves the checkpoint readable and writable by its owner only.
  how.mode = 0600;
  how.sync = true;
  std::string text = encodeCheckpoint(claims);
  // With sync set, a crash during the write leaves either the previous checkpoint or the complete
  // new one.
  jcr::Status s = jcr::replaceFile(path, how, [&text](int fd) { return jcr::writeAll(fd, text); });
  if (!s)
    return jcr::Error::text("write the checkpoint " + path + ": " + s.error().message() +
                            "; check that the data directory is writable and has room");
  return {};
}

}  // namespace dra
