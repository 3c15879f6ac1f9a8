#include "plugin/options.hpp"

#include <charconv>

#include "core/host/cdi.hpp"

namespace plugin {

std::string resourceName(Resource r) {
  return r == Resource::card ? "jentor.com/card" : "jentor.com/die";
}

std::string socketName(Resource r) {
  return r == Resource::card ? "jentor-card.sock" : "jentor-die.sock";
}

std::string strategyName(Strategy s) {
  switch (s) {
    case Strategy::env:
      return "env";
    case Strategy::cdi:
      return "cdi";
    case Strategy::deviceSpecs:
      return "device-specs";
  }
  return "";
}

std::string usage() {
  return "Usage: jentor-device-plugin [options]\n"
         "Advertises the host's Jentor cards (or dies) to the kubelet and answers its Allocate "
         "calls.\n\n"
         "  --resource card|die       resource jentor.com/card (default) or jentor.com/die\n"
         "  --strategy env|cdi|device-specs\n"
         "                            Allocate answer: JENTOR_VISIBLE_DEVICES for the shim "
         "(default),\n"
         "                            CDI device names, or the device nodes themselves\n"
         "  --socket-dir DIR          kubelet device plugin directory "
         "(default /var/lib/kubelet/device-plugins)\n"
         "  --sysfs-root DIR          where NUMA nodes of PCI devices are read (default /sys)\n"
         "  --cdi-spec FILE           CDI spec written by the cdi strategy "
         "(default /etc/cdi/jentor.json)\n"
         "  --interval MS             inventory and health check interval in milliseconds "
         "(default 2000)\n"
         "  --help, --version\n";
}

jcr::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--version") {
      o.version = true;
      continue;
    }
    auto need = [&]() -> jcr::Status {
      if (inlineValue) return {};
      if (i + 1 >= args.size()) return jcr::Error::text("option " + name + " needs a value");
      value = args[++i];
      return {};
    };
    auto bad = [&](const std::string& allowed) {
      return jcr::Error::text("option " + name + ": \"" + value + "\" is not one of " + allowed);
    };
    if (name == "--resource") {
      if (jcr::Status s = need(); !s) return s.error();
      if (value == "card")
        o.resource = Resource::card;
      else if (value == "die")
        o.resource = Resource::die;
      else
        return bad("card, die");
    } else if (name == "--strategy") {
      if (jcr::Status s = need(); !s) return s.error();
      if (value == "env")
        o.strategy = Strategy::env;
      else if (value == "cdi")
        o.strategy = Strategy::cdi;
      else if (value == "device-specs")
        o.strategy = Strategy::deviceSpecs;
      else
        return bad("env, cdi, device-specs");
    } else if (name == "--socket-dir" || name == "--sysfs-root" || name == "--cdi-spec") {
      if (jcr::Status s = need(); !s) return s.error();
      if (value.empty()) return jcr::Error::text("option " + name + " needs a non-empty value");
      (name == "--socket-dir"   ? o.socketDir
       : name == "--sysfs-root" ? o.sysfsRoot
                                : o.cdiSpec) = value;
      // Engines read only *.json and *.yaml spec files.
      if (name == "--cdi-spec") {
        jcr::Result<jcr::cdi::Format> f = jcr::cdi::fileFormat(value);
        if (!f) return jcr::Error::text("option --cdi-spec: " + f.error().message());
      }
    } else if (name == "--interval") {
      if (jcr::Status s = need(); !s) return s.error();
      long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || ms < 10 || ms > 600000)
        return jcr::Error::text("option --interval: \"" + value +
                                "\" is not a number of milliseconds from 10 to 600000");
      o.interval = std::chrono::milliseconds(ms);
    } else {
      return jcr::Error::text("unknown option \"" + args[i] + "\" (see --help)");
    }
  }
  return o;
}

}  // namespace plugin
