// A kubelet's calls to a container runtime's CRI service, one command at a time, for the
// end-to-end scenario e2e/cri.sh. Pods use the node's network (no CNI needed) and no hostname,
// as the kubelet makes host-network pods. Every call has a 60 s deadline; a failed call prints
// "<call>: <the runtime's message>" on standard error and exits 1.
//
//   cri_tool SOCKET version                 prints: NAME VERSION API-VERSION
//   cri_tool SOCKET run-pod NAME [POD-OPTION...] [--handler H]
//                                           prints: the pod's ID
//   cri_tool SOCKET create-start POD NAME IMAGE [POD-OPTION...] [--env K=V]...
//            [--device HOST:CONTAINER:PERMS]... [--mount HOST:CONTAINER[:ro]]... -- CMD [ARG...]
//                                           (a mount's CONTAINER path may hold colons)
//                                           prints: the container's ID (also when it fails to
//                                           start)
//   cri_tool SOCKET status ID [--wait SECONDS]
//                                           prints: STATE EXIT-CODE REASON, then "message: ..."
//                                           when the runtime gave one; --wait: until it exited
//   cri_tool SOCKET list                    prints: "pod ID STATE HANDLER NAME" and
//                                           "container ID POD STATE NAME", one a line
//   cri_tool SOCKET stop-remove POD         stops the pod, then removes it with its containers
//
// POD-OPTION: --log-dir DIR (the pod's log directory; a container NAME logs to DIR/NAME.log)
// and --cgroup-parent PATH. create-start needs the same POD-OPTIONs as run-pod (the kubelet
// sends the pod's settings again with each container).
#include <grpcpp/grpcpp.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.hpp"
#include "tests/support/cri.grpc.pb.h"

namespace {

using namespace runtime::v1;
using jcr::Error;
using jcr::Result;
using jcr::Status;
using Stub = RuntimeService::Stub;

// The answer to one call, or an error naming the call and carrying the runtime's message.
template <typename Resp, typename Req, typename Method>
Result<Resp> call(const char* name, Stub& stub, Method method, const Req& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  Resp resp;
  grpc::Status s = (stub.*method)(&ctx, req, &resp);
  if (!s.ok()) return Error::text(std::string(name) + ": " + s.error_message());
  return resp;
}

// The arguments after the command: positional ones and --flag VALUE pairs (a flag may repeat),
// then everything after "--".
struct Args {
  std::vector<std::string> positional, command;
  std::multimap<std::string, std::string> flags;
  std::string one(const std::string& flag) const {
    auto it = flags.find(flag);
    return it == flags.end() ? "" : it->second;
  }
};

Result<Args> parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      a.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (s.rfind("--", 0) != 0) {
      a.positional.push_back(s);
    } else if (i + 1 < argc) {
      a.flags.emplace(s.substr(2), argv[++i]);
    } else {
      return Error::text("option " + s + " needs a value");
    }
  }
  return a;
}

// split("a:b:c", ':') = {"a", "b", "c"}
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out{""};
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

PodSandboxConfig podConfig(const std::string& name, const Args& a) {
  PodSandboxConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_metadata()->set_uid("uid-" + name);
  c.mutable_metadata()->set_namespace_("jcr");
  c.set_log_directory(a.one("log-dir"));
  c.mutable_linux()->set_cgroup_parent(a.one("cgroup-parent"));
  c.mutable_linux()->mutable_security_context()->mutable_namespace_options()->set_network(NODE);
  return c;
}

Result<ContainerConfig> containerConfig(const std::string& name, const std::string& image,
                                        const Args& a) {
  ContainerConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_image()->set_image(image);
  c.set_log_path(name + ".log");
  for (const std::string& arg : a.command) c.add_command(arg);
  for (auto [it, end] = a.flags.equal_range("env"); it != end; ++it) {
    size_t eq = it->second.find('=');
    if (eq == std::string::npos) return Error::text("--env " + it->second + ": not K=V");
    KeyValue* kv = c.add_envs();
    kv->set_key(it->second.substr(0, eq));
    kv->set_value(it->second.substr(eq + 1));
  }
  for (auto [it, end] = a.flags.equal_range("device"); it != end; ++it) {
    std::vector<std::string> f = split(it->second, ':');
    if (f.size() != 3) return Error::text("--device " + it->second + ": not HOST:CONTAINER:PERMS");
    Device* d = c.add_devices();
    d->set_host_path(f[0]);
    d->set_container_path(f[1]);
    d->set_permissions(f[2]);
  }
  for (auto [it, end] = a.flags.equal_range("mount"); it != end; ++it) {
    // HOST ends at the first colon; CONTAINER may hold colons of its own (a device ID such as
    // 0000:3b:00.0-die1 in a mount's name).
    const std::string& v = it->second;
    size_t colon = v.find(':');
    std::string container = colon == std::string::npos ? "" : v.substr(colon + 1);
    const bool ro = container.size() > 3 && container.ends_with(":ro");
    if (ro) container.resize(container.size() - 3);
    if (colon == 0 || container.empty() || container.front() != '/')
      return Error::text("--mount " + v + ": not HOST:CONTAINER[:ro]");
    Mount* m = c.add_mounts();
    m->set_host_path(v.substr(0, colon));
    m->set_container_path(container);
    m->set_readonly(ro);
  }
  return c;
}

Status version(Stub& stub) {
  VersionRequest req;
  req.set_version("v1");
  auto v = call<VersionResponse>("Version", stub, &Stub::Version, req);
  if (!v) return v.error();
  std::cout << v->runtime_name() << " " << v->runtime_version() << " " << v->runtime_api_version()
            << "\n";
  return {};
}

Status runPod(Stub& stub, const Args& a) {
  RunPodSandboxRequest req;
  *req.mutable_config() = podConfig(a.positional[0], a);
  req.set_runtime_handler(a.one("handler"));
  auto r = call<RunPodSandboxResponse>("RunPodSandbox", stub, &Stub::RunPodSandbox, req);
  if (!r) return r.error();
  std::cout << r->pod_sandbox_id() << "\n";
  return {};
}

Status createStart(Stub& stub, const Args& a) {
  if (a.command.empty()) return Error::text("create-start: no command after --");
  auto config = containerConfig(a.positional[1], a.positional[2], a);
  if (!config) return config.error();
  CreateContainerRequest req;
  req.set_pod_sandbox_id(a.positional[0]);
  *req.mutable_config() = *config;
  *req.mutable_sandbox_config() = podConfig(a.positional[1], a);
  auto created =
      call<CreateContainerResponse>("CreateContainer", stub, &Stub::CreateContainer, req);
  if (!created) return created.error();
  std::cout << created->container_id() << std::endl;
  StartContainerRequest start;
  start.set_container_id(created->container_id());
  return call<StartContainerResponse>("StartContainer", stub, &Stub::StartContainer, start)
      .status();
}

Status status(Stub& stub, const Args& a) {
  int wait = 0;
  if (std::string w = a.one("wait");
      !w.empty() && std::from_chars(w.data(), w.data() + w.size(), wait).ec != std::errc())
    return Error::text("--wait " + w + ": not a number of seconds");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  ContainerStatusRequest req;
  req.set_container_id(a.positional[0]);
  for (;;) {
    auto r = call<ContainerStatusResponse>("ContainerStatus", stub, &Stub::ContainerStatus, req);
    if (!r) return r.error();
    const ContainerStatus& s = r->status();
    if (s.state() == CONTAINER_EXITED || std::chrono::steady_clock::now() >= until) {
      std::cout << ContainerState_Name(s.state()) << " " << s.exit_code() << " " << s.reason()
                << "\n";
      if (!s.message().empty()) std::cout << "message: " << s.message() << "\n";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status list(Stub& stub) {
  auto pods = call<ListPodSandboxResponse>("ListPodSandbox", stub, &Stub::ListPodSandbox,
                                           ListPodSandboxRequest{});
  if (!pods) return pods.error();
  auto containers = call<ListContainersResponse>("ListContainers", stub, &Stub::ListContainers,
                                                 ListContainersRequest{});
  if (!containers) return containers.error();
  for (const PodSandbox& p : pods->items())
    std::cout << "pod " << p.id() << " " << PodSandboxState_Name(p.state()) << " "
              << (p.runtime_handler().empty() ? "-" : p.runtime_handler()) << " "
              << p.metadata().name() << "\n";
  for (const Container& c : containers->containers())
    std::cout << "container " << c.id() << " " << c.pod_sandbox_id() << " "
              << ContainerState_Name(c.state()) << " " << c.metadata().name() << "\n";
  return {};
}

Status stopRemove(Stub& stub, const Args& a) {
  StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(a.positional[0]);
  if (auto r = call<StopPodSandboxResponse>("StopPodSandbox", stub, &Stub::StopPodSandbox, stop);
      !r)
    return r.error();
  RemovePodSandboxRequest rm;
  rm.set_pod_sandbox_id(a.positional[0]);
  return call<RemovePodSandboxResponse>("RemovePodSandbox", stub, &Stub::RemovePodSandbox, rm)
      .status();
}

// The commands: their positional arguments and usage.
Status run(Stub& stub, const std::string& cmd, const Args& a) {
  struct Command {
    size_t positional;
    const char* usage;
  };
  static const std::map<std::string, Command> commands = {
      {"version", {0, "version"}},
      {"run-pod", {1, "run-pod NAME [--log-dir DIR] [--cgroup-parent PATH] [--handler H]"}},
      {"create-start", {3, "create-start POD NAME IMAGE [options] -- CMD [ARG...]"}},
      {"status", {1, "status ID [--wait SECONDS]"}},
      {"list", {0, "list"}},
      {"stop-remove", {1, "stop-remove POD"}},
  };
  auto c = commands.find(cmd);
  if (c == commands.end())
    return Error::text("unknown command " + cmd +
                       ": use version, run-pod, create-start, status, list or stop-remove");
  if (a.positional.size() != c->second.positional)
    return Error::text(std::string("usage: cri_tool SOCKET ") + c->second.usage);
  if (cmd == "version") return version(stub);
  if (cmd == "run-pod") return runPod(stub, a);
  if (cmd == "create-start") return createStart(stub, a);
  if (cmd == "status") return status(stub, a);
  if (cmd == "list") return list(stub);
  return stopRemove(stub, a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: cri_tool SOCKET COMMAND [ARG...] (see the source's head)\n";
    return 2;
  }
  auto stub = RuntimeService::NewStub(
      grpc::CreateChannel(std::string("unix://") + argv[1], grpc::InsecureChannelCredentials()));
  Result<Args> args = parse(argc, argv, 3);
  Status s = args ? run(*stub, argv[2], *args) : args.status();
  if (s) return 0;
  std::cerr << s.error().message() << "\n";
  return 1;
}
