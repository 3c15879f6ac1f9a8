// Large engine configuration files for the edit benchmarks: a containerd config.toml of many
// runtime handlers and a Docker daemon.json of many runtimes, as hosts that generate them hold.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// A version 2 config.toml of about `lines` lines: the CRI plugin's section, then handlers of five
// lines each (two sections, their keys and a blank line).
inline std::string largeContainerdConfig(size_t lines) {
  const std::string cri = "[plugins.\"io.containerd.grpc.v1.cri\".containerd";
  std::string out = "version = 2\n\n" + cri + "]\n  default_runtime_name = \"runc\"\n\n";
  for (size_t i = 0; 5 * i + 5 < lines; ++i) {
    const std::string n = "rt" + std::to_string(i);
    out += cri + ".runtimes." + n + "]\n  runtime_type = \"io.containerd.runc.v2\"\n";
    out += cri + ".runtimes." + n + ".options]\n  BinaryName = \"/opt/" + n + "/bin/runc\"\n\n";
  }
  return out;
}

// A daemon.json of at least `bytes` bytes: a few settings and a "runtimes" object of many entries.
inline std::string largeDaemonJson(size_t bytes) {
  std::string out =
      "{\n  \"debug\": true,\n  \"max-concurrent-downloads\": 3,\n  \"runtimes\": {\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ",\n";
    const std::string n = "rt" + std::to_string(i);
    out += "    \"" + n + "\": {\n      \"path\": \"/opt/" + n + "/bin/runc\",\n" +
           "      \"runtimeArgs\": [\"--debug\"]\n    }";
  }
  return out + "\n  }\n}\n";
}

}  // namespace bench
