// A large, realistic config.json for the codec benchmarks (about 650 KB, indented the way
// bundle generators write it): hundreds of mounts and environment entries, thousands of
// annotations (keys sorted, as encoders write them), and a seccomp profile of several hundred
// syscalls.
#pragma once

#include <string>

namespace bench {

// Builds the whole document in one pass of appends. Each generated array picks its separator by
// whether the entry is the last one, so the text stays valid JSON with no trailing commas.
inline std::string largeConfig() {
  std::string s;
  // Reserving 700 KiB up front means the appends need no regrowth as long as the result stays
  // below that size.
  s.reserve(700 * 1024);
  auto num = [](long v) { return std::to_string(v); };
  auto quoted = [](const std::string& v) { return "\"" + v + "\""; };
  // Annotation keys in ascending order, as encoders write maps.
  auto padded = [](int v) {
    std::string d = std::to_string(v);
    // Pads to six digits so that string order matches numeric order: 42 becomes "000042" and sorts
    // before "000100". The largest index, 5499, has four digits, so 6 - d.size() never goes below
    // zero.
    return std::string(6 - d.size(), '0') + d;
  };
  s += "{\n  \"ociVersion\": \"1.1.0\",\n  \"process\": {\n    \"terminal\": false,\n";
  s += "    \"user\": {\"uid\": 1000, \"gid\": 1000, \"additionalGids\": [10, 20, 30]},\n";
  s += "    \"args\": [\"/usr/bin/server\", \"--config\", \"/etc/server/config.yaml\", "
       "\"--verbose\"],\n";
  s += "    \"env\": [\n";
  // Writes 600 environment entries whose values differ through i * 7919; only the last entry, i =
  // 599, ends without a comma.
  for (int i = 0; i < 600; ++i)
    s += "      " +
         quoted("SERVICE_VARIABLE_" + num(i) + "=value-" + num(i * 7919) + "-/opt/app/lib") +
         (i + 1 < 600 ? ",\n" : "\n");
  s += "    ],\n    \"cwd\": \"/srv/app\",\n    \"capabilities\": {\n";
  const char* sets[] = {"bounding", "effective", "inheritable", "permitted", "ambient"};
  for (int k = 0; k < 5; ++k) {
    s += "      \"" + std::string(sets[k]) + "\": [";
    // Writes 41 capability names per set, with no separator before the first; only the fifth set
    // (k == 4) closes without a trailing comma.
    for (int i = 0; i < 41; ++i) s += (i ? ", " : "") + quoted("CAP_NUMBER_" + num(i));
    s += k < 4 ? "],\n" : "]\n";
  }
  s += "    },\n    \"rlimits\": [{\"type\": \"RLIMIT_NOFILE\", \"hard\": 1048576, \"soft\": "
       "1048576}],\n";
  s += "    \"noNewPrivileges\": true,\n    \"oomScoreAdj\": -999\n  },\n";
  s += "  \"root\": {\"path\": \"rootfs\", \"readonly\": true},\n  \"hostname\": \"bench\",\n";
  s += "  \"mounts\": [\n";
  // Writes 600 bind mounts, each with its own destination and a source derived from i * 31.
  for (int i = 0; i < 600; ++i)
    s += "    {\"destination\": \"/data/volume-" + num(i) +
         "\", \"type\": \"bind\", \"source\": " + "\"/var/lib/containers/storage/volumes/" +
         num(i * 31) + "/_data\", \"options\": [\"rbind\", \"rprivate\", \"nosuid\", \"nodev\"]}" +
         (i + 1 < 600 ? ",\n" : "\n");
  s += "  ],\n  \"hooks\": {\"prestart\": [{\"path\": \"/usr/bin/hook\", \"args\": [\"hook\", "
       "\"prestart\"], "
       "\"timeout\": 10}]},\n";
  s += "  \"annotations\": {\n";
  // Every fourth annotation (i % 4 == 0) carries "<with & markup>" in its value, characters an
  // encoder may have to escape; the rest are plain text.
  for (int i = 0; i < 5500; ++i)
    s += "    \"io.example.annotation." + padded(i) + ".value" + "\": \"annotation value " +
         num(i) + (i % 4 ? " plain text\"" : " <with & markup>\"") + (i + 1 < 5500 ? ",\n" : "\n");
  s += "  },\n  \"linux\": {\n";
  s += "    \"uidMappings\": [{\"containerID\": 0, \"hostID\": 100000, \"size\": 65536}],\n";
  s += "    \"gidMappings\": [{\"containerID\": 0, \"hostID\": 100000, \"size\": 65536}],\n";
  s += "    \"sysctl\": {";
  for (int i = 0; i < 40; ++i)
    s += (i ? ", " : "") + quoted("net.ipv4.conf.eth" + num(i) + ".forwarding") + ": \"1\"";
  s += "},\n    \"resources\": {\n      \"devices\": [{\"allow\": false, \"access\": \"rwm\"}";
  // The deny-all entry is written before the loop, so each of the 30 allow entries can simply
  // begin with ", ".
  for (int i = 0; i < 30; ++i)
    s += ", {\"allow\": true, \"type\": \"c\", \"major\": " + num(200 + i) +
         ", \"minor\": " + num(i) + ", \"access\": \"rwm\"}";
  s += "],\n      \"memory\": {\"limit\": 8589934592, \"swap\": 8589934592},\n";
  s += "      \"cpu\": {\"shares\": 1024, \"quota\": 200000, \"period\": 100000, \"cpus\": "
       "\"0-3\"},\n";
  s += "      \"pids\": {\"limit\": 4096},\n";
  s += "      \"blockIO\": {\"weight\": 500, \"throttleReadBpsDevice\": [{\"major\": 8, \"minor\": "
       "0, "
       "\"rate\": 104857600}]}\n    },\n";
  s += "    \"cgroupsPath\": \"/machine.slice/bench.scope\",\n    \"namespaces\": [";
  const char* ns[] = {"pid", "network", "ipc", "uts", "mount", "cgroup"};
  for (int i = 0; i < 6; ++i) s += std::string(i ? ", " : "") + "{\"type\": \"" + ns[i] + "\"}";
  s += "],\n    \"devices\": [\n";
  for (int i = 0; i < 60; ++i)
    s += "      {\"path\": \"/dev/accel" + num(i) +
         "\", \"type\": \"c\", \"major\": 241, \"minor\": " + num(i) +
         ", \"fileMode\": 438, \"uid\": 0, \"gid\": 0}" + (i + 1 < 60 ? ",\n" : "\n");
  s += "    ],\n    \"seccomp\": {\n      \"defaultAction\": \"SCMP_ACT_ERRNO\",\n"
       "      \"defaultErrnoRet\": 1,\n      \"architectures\": [\"SCMP_ARCH_X86_64\", "
       "\"SCMP_ARCH_X86\", "
       "\"SCMP_ARCH_X32\"],\n      \"syscalls\": [\n";
  for (int i = 0; i < 600; ++i) {
    s += "        {\n          \"names\": [\"syscall_" + num(i) + "\", \"syscall_" + num(i) +
         "_64\"],\n"
         "          \"action\": \"SCMP_ACT_ALLOW\"";
    // One syscall in three (i = 0, 3, 6, …, 200 of the 600) gets an args array, which lengthens
    // those entries and varies the shape of the list.
    if (i % 3 == 0)
      s += ",\n          \"args\": [{\"index\": 0, \"value\": " + num(2080505856L + i) +
           ", \"valueTwo\": 0, \"op\": \"SCMP_CMP_MASKED_EQ\"}]";
    s += i + 1 < 600 ? "\n        },\n" : "\n        }\n";
  }
  s += "      ]\n    },\n    \"maskedPaths\": [\"/proc/acpi\", \"/proc/kcore\", \"/proc/keys\"],\n";
  s += "    \"readonlyPaths\": [\"/proc/bus\", \"/proc/fs\", \"/proc/irq\", \"/proc/sys\"]\n  "
       "}\n}\n";
  return s;
}

}  // namespace bench
