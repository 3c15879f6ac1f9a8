/*
 * Runs the driver's two gRPC servers on unix sockets: the DRA service, which serves both the v1
 * and v1beta1 handlers over one Preparer, and the plugin registration service. The registration
 * service only reports the driver's name, endpoint and versions, and logs the kubelet's verdict.
 * `Servers::start` brings up the DRA socket before the registration socket. If the second fails,
 * the half-built Servers is destroyed and its destructor stops the first. `shutdown` stops the
 * registration server before the DRA server and deletes each socket file.
 */
#include "dra/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "core/base/eventlog.hpp"
#include "core/base/file.hpp"

namespace dra {
namespace {

// Removes what a former run left at path: only a socket, never another kind of file (the path
// is the driver's own name, but a file there is not the driver's to delete).
jcr::Status removeStaleSocket(const std::string& path) {
  // lstat does not follow links, so a symbolic link at the path is reported as something other
  // than a socket and is left in place.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return jcr::Error::withErrno("look at " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode))
    return jcr::Error::text(path + " is " +
                            (S_ISREG(st.st_mode) ? "a regular file" : jcr::fileKind(st.st_mode)) +
                            ", not a socket: the driver does not remove it; move it away");
  // ENOENT is accepted in case the socket disappeared between the lstat and the unlink.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return jcr::Error::withErrno("remove the stale socket " + path, errno);
  return {};
}

jcr::Result<std::unique_ptr<grpc::Server>> serve(const std::string& path,
                                                 const std::vector<grpc::Service*>& services) {
  if (jcr::Status s = removeStaleSocket(path); !s) return s.error();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix://" + path, grpc::InsecureServerCredentials());
  for (grpc::Service* s : services) builder.RegisterService(s);
  // BuildAndStart gives a null server when the port cannot be bound.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server)
    return jcr::Error::text("serve on " + path +
                            ": gRPC could not listen there (check that the directory exists and "
                            "is writable by root)");
  return server;
}

}  // namespace

grpc::Status RegistrationService::GetInfo(grpc::ServerContext*,
                                          const pluginregistration::InfoRequest*,
                                          pluginregistration::PluginInfo* info) {
  info->set_type(kPluginType);
  info->set_name(options_.driverName);
  // The endpoint is the DRA socket's full path, the same one the first server was started on.
  info->set_endpoint(options_.serviceSocket());
  for (const std::string& v : kSupportedVersions) info->add_supported_versions(v);
  return grpc::Status::OK;
}

grpc::Status RegistrationService::NotifyRegistrationStatus(
    grpc::ServerContext*, const pluginregistration::RegistrationStatus* status,
    pluginregistration::RegistrationStatusResponse*) {
  // Only logged: a refusal does not stop the servers.
  if (status->plugin_registered())
    jcr::logEvent("registered with the kubelet as " + options_.driverName);
  else
    jcr::logEvent("the kubelet refused the registration: " + status->error());
  return grpc::Status::OK;
}

jcr::Result<std::unique_ptr<Servers>> Servers::start(const Options& options, Preparer& preparer) {
  // The constructor is private, so the object is made with new here rather than with make_unique.
  // It lives on the heap, so the service addresses handed to gRPC stay valid.
  std::unique_ptr<Servers> s(new Servers(options, preparer));
  // The DRA service first: the kubelet may call it as soon as GetInfo has answered
  // (dra-facts.md 1.1, "Service start order").
  jcr::Result<std::unique_ptr<grpc::Server>> service =
      serve(options.serviceSocket(), {&s->v1_, &s->v1beta1_});
  if (!service) return service.error();
  s->service_ = std::move(*service);
  jcr::logEvent("serving the DRA service (v1, v1beta1) on " + options.serviceSocket());
  jcr::Result<std::unique_ptr<grpc::Server>> registrar =
      serve(options.registrationSocket(), {&s->registration_});
  // Returning drops `s`, and ~Servers shuts the DRA server down and removes its socket.
  if (!registrar) return registrar.error();  // the destructor ends the DRA service
  s->registrar_ = std::move(*registrar);
  jcr::logEvent("serving registration on " + options.registrationSocket());
  return s;
}

void Servers::shutdown() {
  // A null server is skipped, and reset leaves null behind, so shutdown can run twice, as it does
  // after an explicit call followed by the destructor.
  auto end = [](std::unique_ptr<grpc::Server>& server, const std::string& path) {
    if (!server) return;
    // Waits at most about two seconds for calls in flight before the server is released.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server.reset();
    unlink(path.c_str());
  };
  // Registration is withdrawn first, so the kubelet stops routing to the driver before its DRA
  // service ends.
  end(registrar_, options_.registrationSocket());
  end(service_, options_.serviceSocket());
}

Servers::~Servers() {
  // Runs before the members are destroyed, so both servers have stopped before the service objects
  // they call are gone.
  shutdown();
}

}  // namespace dra
