// The stand-in kubelet as a command, for the end-to-end tests: serves Registration on
// SOCKETDIR/kubelet.sock, waits for the plugin to register, reads its first device list and
// asks Allocate for the given device IDs. Prints the registered resource, the list, and the
// answer, one item a line:
//   resource NAME / device ID HEALTH / env NAME=VALUE / cdi NAME / dev HOSTPATH CONTAINERPATH PERMS
//   / mount HOSTPATH CONTAINERPATH ro|rw
// Exits 1 (with the reason on standard error) when any step fails.
//
//   plugin_kubelet_tool SOCKETDIR ID...
#include <iostream>

#include "tests/support/plugin_kubelet.hpp"

using namespace fakekubelet;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: plugin_kubelet_tool SOCKETDIR ID...\n";
    return 2;
  }
  Kubelet kubelet(argv[1]);
  kubelet.start();
  if (!eventually([&] { return !kubelet.requests().empty(); }, 20s)) {
    std::cerr << "no registration within 20 s\n";
    return 1;
  }
  v1beta1::RegisterRequest reg = kubelet.requests()[0];
  std::cout << "resource " << reg.resource_name() << "\n";
  auto stub = v1beta1::DevicePlugin::NewStub(grpc::CreateChannel(
      "unix://" + std::string(argv[1]) + "/" + reg.endpoint(), grpc::InsecureChannelCredentials()));
  {
    Watch watch(*stub);
    v1beta1::ListAndWatchResponse first = watch.waitFor([](const auto&) { return true; });
    for (const v1beta1::Device& d : first.devices())
      std::cout << "device " << d.id() << " " << d.health() << "\n";
  }
  v1beta1::AllocateRequest req;
  v1beta1::ContainerAllocateRequest* c = req.add_container_requests();
  for (int i = 2; i < argc; ++i) c->add_devices_ids(argv[i]);
  v1beta1::AllocateResponse resp;
  grpc::ClientContext ctx;
  grpc::Status s = stub->Allocate(&ctx, req, &resp);
  if (!s.ok()) {
    std::cerr << "Allocate: " << s.error_message() << "\n";
    return 1;
  }
  for (const v1beta1::ContainerAllocateResponse& r : resp.container_responses()) {
    for (const auto& [k, v] : r.envs()) std::cout << "env " << k << "=" << v << "\n";
    for (const auto& d : r.cdi_devices()) std::cout << "cdi " << d.name() << "\n";
    for (const auto& d : r.devices())
      std::cout << "dev " << d.host_path() << " " << d.container_path() << " " << d.permissions()
                << "\n";
    for (const auto& m : r.mounts())
      std::cout << "mount " << m.host_path() << " " << m.container_path() << " "
                << (m.read_only() ? "ro" : "rw") << "\n";
  }
  return 0;
}
