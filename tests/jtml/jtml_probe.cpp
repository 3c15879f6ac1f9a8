// Probe: opens the management library found on the loader's path, lists its cards and the
// Device records built for them, and shuts it down. Standard output:
//   Init: ok | Init: <error>
//   card <position>: <record>        (one per record built, in map order)
//   Shutdown: ok | Shutdown: <error>
#include <cstdio>
#include <string>

#include "core/jtml/detail.hpp"
#include "core/jtml/jtml.hpp"

namespace {
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
}
std::string text(const jcr::Status& s) {
  return s.ok() ? "ok" : s.error().message();
}
}  // namespace

int main() {
  jcr::Status init = jtml::Init();
  say("Init: " + text(init));
  if (!init.ok()) return 0;
  jcr::Result<std::vector<jtml::jtmlJX300CardInfo>> cards = jtml::GetDeviceInfoList();
  if (!cards.ok()) {
    say("GetDeviceInfoList: " + cards.error().message());
  } else {
    bool jt24 = !cards->empty() && jtml::fieldText((*cards)[0].cardTypeName) == "JT24";
    for (size_t i = 0; i < cards->size(); ++i) {
      const jtml::jtmlJX300CardInfo& c = (*cards)[i];
      std::string pos = std::to_string(i);
      if (!jt24) {
        jcr::Result<jtml::Device> d = jtml::NewDevice(c);
        say("card " + pos + ": " + (d.ok() ? jtml::detail::detailed(*d) : d.error().message()));
      }
      auto dies = jt24 ? jtml::JT24NewDieDevice(c) : jtml::NewDieDevice(c);
      if (!dies.ok()) {
        say("dies " + pos + ": " + dies.error().message());
        continue;
      }
      for (size_t k = 0; k < dies->size(); ++k) {
        say("die " + pos + "." + std::to_string(k) + ": " + jtml::detail::detailed((*dies)[k]));
      }
    }
  }
  say("Shutdown: " + text(jtml::Shutdown()));
  return 0;
}
