// jentor-device-plugin: advertises the host's Jentor cards or dies to the kubelet and answers its
// Allocate calls with JENTOR_VISIBLE_DEVICES, CDI device names or the device nodes.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/eventlog.hpp"
#include "core/base/stop.hpp"
#include "core/base/version.hpp"
#include "core/host/session.hpp"
#include "plugin/cdi_spec.hpp"
#include "plugin/health.hpp"
#include "plugin/labels.hpp"
#include "plugin/node_watch.hpp"
#include "plugin/options.hpp"
#include "plugin/registration.hpp"

int main(int argc, char** argv) {
  jcr::session::runServerIfAsked();  // this program started again as the session server
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  jcr::Result<plugin::Options> parsed = plugin::parseOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "jentor-device-plugin: %s\n", parsed.error().message().c_str());
    return 2;
  }
  const plugin::Options& options = *parsed;
  if (options.help) {
    std::fputs(plugin::usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("jentor-device-plugin %s\n", jcr::kVersion);
    return 0;
  }

  // Library sessions fork: their children are made by a server started while this process has
  // one thread, so that none starts with a lock held by a thread of gRPC or of ours. A server
  // that ends is replaced by this program run afresh, never by a fork of this process.
  jcr::session::setTimeLimit(options.libraryTimeout);
  if (jcr::Status s = jcr::session::startServer(); !s) {
    std::fprintf(stderr, "jentor-device-plugin: %s\n", s.error().message().c_str());
    return 1;
  }

  // SIGTERM, SIGINT and SIGHUP are taken by one thread; every other thread (gRPC's included)
  // blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A kubelet that goes away mid-write must not end the plugin.
  signal(SIGPIPE, SIG_IGN);

  jcr::openEventLog();
  jcr::session::onServerRestart([](const std::string& why) { jcr::logEvent("library " + why); });
  jcr::logEvent(std::string("jentor-device-plugin ") + jcr::kVersion + " starting: resource " +
                plugin::advertisedName(options) + ", strategy " +
                plugin::strategyName(options.strategy) +
                (options.replicas > 1 ? ", " + std::to_string(options.replicas) +
                                            " replicas of each device (shared, not isolated)"
                                      : std::string()) +
                ", socket directory " + options.socketDir);

  jcr::Stop stop;
  plugin::DeviceState state;
  // A node that goes or comes back is looked at as it does, not at the next interval.
  plugin::NodeWatch nodeWatch([&] { state.askRecheck(); });
  jcr::Status watching = nodeWatch.open();
  if (!watching)
    jcr::logEvent(watching.error().message() + "; nodes are looked at every interval only");
  // SIGTERM and SIGINT stop the plugin. SIGHUP (a closed terminal, `systemctl reload`) does not:
  // the plugin has no settings file to read again, so it looks at the library and /dev again at
  // once and keeps its socket and its registration.
  std::thread signalWaiter([&] {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGHUP) {
        jcr::logEvent("received SIGHUP: looking at the library and /dev again; still serving");
        state.askRecheck();
        continue;
      }
      jcr::logEvent(std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                    ", stopping");
      stop.request();
      state.wake();  // the monitor's wait
      nodeWatch.stop();
      jcr::session::cancel();  // a library session in progress (a hung library)
      return;
    }
  });

  std::function<std::string()> onInventory;
  if (options.strategy == plugin::Strategy::cdi)
    onInventory = [&] { return plugin::writeCdiSpec(options); };
  plugin::FeatureFile labels(options);
  std::string watchProblem;  // the last follow's error, logged when it changes
  plugin::Monitor monitor(options, state, onInventory,
                          [&](const std::vector<plugin::InventoryEntry>& inventory) {
                            labels.update(inventory);
                            if (!watching) return;
                            jcr::Result<bool> added = nodeWatch.follow(inventory);
                            std::string problem = added ? "" : added.error().message();
                            if (problem != watchProblem && !problem.empty()) jcr::logEvent(problem);
                            watchProblem = std::move(problem);
                            // A directory watched anew: what changed there before was not seen.
                            if (added && *added) state.askRecheck();
                          });
  std::thread watcher([&] {
    if (!watching) return;
    if (jcr::Status s = nodeWatch.run(); !s)
      jcr::logEvent(s.error().message() + "; nodes are looked at every interval only");
  });
  // The first look runs beside serving and registering, so that neither waits on the library:
  // the kubelet's stream gets the list as soon as it is read, and an Allocate that comes first
  // waits for it (at most 2 s).
  std::thread monitorThread([&] { monitor.run(stop); });

  plugin::serveAndRegister(options, state, stop);

  monitorThread.join();
  watcher.join();
  signalWaiter.join();
  labels.remove();
  jcr::logEvent("exiting");
  return 0;
}
