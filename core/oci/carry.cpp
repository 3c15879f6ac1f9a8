// The members outside the model: their values copied as compact text while they are read, and
// one member per name (see carry.hpp). Golden cases: unknown-every-level, post-110-members,
// rs-good-spec-example.
#include "core/oci/carry.hpp"

#include <unordered_map>

#include "core/base/text.hpp"
#include "core/oci/text.hpp"

namespace oci::detail {

void Carrier::comma() {
  if (comma_) text_.push_back(',');
}

void Carrier::open(char bracket) {
  comma();
  text_.push_back(bracket);
  comma_ = false;
}

void Carrier::close(char bracket) {
  text_.push_back(bracket);
  comma_ = true;
}

void Carrier::quote(std::string_view s) {
  if (isValidUtf8(s)) {
    jcr::appendJsonString(text_, s, jcr::JsonEscapes::All);
  } else {
    std::string repaired;
    appendRepairedUtf8(repaired, s);
    jcr::appendJsonString(text_, repaired, jcr::JsonEscapes::All);
  }
}

void Carrier::key(std::string_view name) {
  comma();
  quote(name);
  text_.push_back(':');
  comma_ = false;
}

void Carrier::string(std::string_view s) {
  comma();
  quote(s);
  comma_ = true;
}

void Carrier::literal(std::string_view text) {
  comma();
  text_ += text;
  comma_ = true;
}

std::string Carrier::take() {
  std::string value = std::move(text_);
  text_.clear();
  active_ = false;
  carriedAny_ = true;
  return value;
}

void keepLastValues(UnknownMembers& members) {
  if (members.size() < 2) return;
  UnknownMembers kept;
  kept.reserve(members.size());  // so that the names the index refers to stay in place
  std::unordered_map<std::string_view, size_t> index;
  for (UnknownMember& m : members) {
    auto it = index.find(m.name);
    if (it != index.end()) {
      kept[it->second].value = std::move(m.value);
    } else {
      kept.push_back(std::move(m));
      index.emplace(kept.back().name, kept.size() - 1);
    }
  }
  members = std::move(kept);
}

}  // namespace oci::detail
