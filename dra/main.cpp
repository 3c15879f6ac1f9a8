// jentor-dra-driver: the kubelet's DRA plugin for Jentor cards. Prepares the cards or dies that
// the scheduler allocated to ResourceClaims on this node as per-claim CDI devices.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/eventlog.hpp"
#include "core/base/version.hpp"
#include "core/host/session.hpp"
#include "dra/claim_source.hpp"
#include "dra/options.hpp"
#include "dra/prepare.hpp"
#include "dra/registration.hpp"

int main(int argc, char** argv) {
  jcr::session::runServerIfAsked();  // this program started again as the session server
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* env = std::getenv("NODE_NAME");
  jcr::Result<dra::Options> parsed =
      dra::parseOptions(args, env ? std::optional<std::string>(env) : std::nullopt);
  if (!parsed) {
    std::fprintf(stderr, "jentor-dra-driver: %s\n", parsed.error().message().c_str());
    return 2;
  }
  const dra::Options& options = *parsed;
  if (options.help) {
    std::fputs(dra::usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("jentor-dra-driver %s\n", jcr::kVersion);
    return 0;
  }
  auto fail = [](const std::string& what) {
    jcr::logEvent("cannot run: " + what);
    return 1;
  };

  // Library sessions fork: their children come from a server started while this process has one
  // thread (core/host/session.hpp), before gRPC starts any.
  jcr::session::setTimeLimit(options.libraryTimeout);
  jcr::openEventLog();
  if (jcr::Status s = jcr::session::startServer(); !s) return fail(s.error().message());

  // SIGTERM and SIGINT are taken here by sigwait; every other thread (gRPC's too) blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a kubelet that goes away mid-write must not end the driver
  jcr::session::onServerRestart([](const std::string& why) { jcr::logEvent("library " + why); });
  jcr::logEvent(std::string("jentor-dra-driver ") + jcr::kVersion + " starting: driver " +
                options.driverName + ", node " + options.nodeName + ", data directory " +
                options.dataDir() + ", CDI directory " + options.cdiDir);

  jcr::Result<std::unique_ptr<dra::ClaimSource>> claims = dra::apiServerClaims(options);
  if (!claims) return fail(claims.error().message());
  dra::Preparer preparer(options, **claims, [] { return jcr::session::hostDevices(); });
  if (jcr::Status s = preparer.load(); !s) return fail(s.error().message());
  jcr::logEvent("checkpoint: " + std::to_string(preparer.prepared().size()) + " prepared claim(s)");

  jcr::Result<std::unique_ptr<dra::Servers>> servers = dra::Servers::start(options, preparer);
  if (!servers) return fail(servers.error().message());

  int sig = 0;
  sigwait(&signals, &sig);
  jcr::logEvent(std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", stopping");
  jcr::session::cancel();  // a library session in progress (a hung library)
  (*servers)->shutdown();
  jcr::logEvent("stopped; " + options.registrationSocket() + " and " + options.serviceSocket() +
                " removed");
  return 0;
}
