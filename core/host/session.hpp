// The core's library-using calls, each in a process of its own.
//
// The management library binding opens the library once per process: a second Init/Shutdown in
// the same process is not supported. Tools that ask the core several questions (list, explain,
// the CDI spec, the device plugin) therefore run every question in a forked child, which opens
// the library, answers and ends. The child's standard error is discarded: the binding's levelled
// and loader lines repeat what the returned error already says.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/devices/devicemap.hpp"
#include "core/devices/inject.hpp"
#include "core/oci/model.hpp"

namespace jcr::session {

// What the create's addDevice appended to a spec: its nodes, in the order appended.
struct Injection {
  std::vector<DeviceNode> nodes;
};

// Starts the session server: a child process, forked now, that makes the child of every later
// session of this process. A process that forks while other threads run may give the child a lock
// another thread held (in the C library, the allocator, a sanitizer's runtime), and the child
// then waits forever; a program with threads (the device plugin's gRPC server) therefore calls
// this first, while it has one thread. Without a server, every session forks from the caller.
// The server ends when this process does. A server that has ended (killed) is started again at
// the next session: as a fresh program (this executable run again, see runServerIfAsked), never a
// fork of a process that may have threads.
Status startServer();

// In the program started again as a session server: serves and never returns. Elsewhere returns
// at once. A program that calls startServer calls this first thing in main.
void runServerIfAsked();

// Called (on the session's thread) with the reason whenever the server is started again.
void onServerRestart(std::function<void(const std::string&)> notice);

// The longest a session may take (default 10 s): a child that has not answered by then is
// killed and the session fails naming the limit. Set it before startServer.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};
void setTimeLimit(std::chrono::milliseconds limit);

// Ends every session running now or started later at once, with an error (at a program's stop).
void cancel();

// Runs the create's addDevice (under policy) on a copy of spec and returns what it appended.
Result<Injection> addDevice(const oci::Spec& spec, const RequestPolicy& policy = {});
// The same for a spec whose only content is process.env = [JENTOR_VISIBLE_DEVICES=value].
Result<Injection> addDevice(std::string_view value);

// getDeviceMap(scope). The records keep their identifiers, UUID, card type, numbers and node
// names; library handles mean nothing outside the child and are left zero.
Result<DeviceMap> deviceMap(bool scope);

// getInventory: the scoped device map and the bus ids of its cards, both from the one card list
// of a single library session.
Result<Inventory> inventory();

}  // namespace jcr::session
