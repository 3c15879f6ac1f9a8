// Registration with the kubelet and the plugin's life beside it: serve on the socket, register,
// and serve and register again whenever the kubelet restarts (it removes every socket in the
// directory and creates kubelet.sock afresh).
#pragma once

#include <chrono>
#include <string>

#include "core/base/result.hpp"
#include "core/base/stop.hpp"
#include "plugin/health.hpp"
#include "plugin/options.hpp"

namespace plugin {

inline constexpr const char* kApiVersion = "v1beta1";
inline constexpr const char* kKubeletSocket = "kubelet.sock";

// One Register call on <socket-dir>/kubelet.sock for this plugin's resource and socket.
jcr::Status registerOnce(const Options& options, std::chrono::milliseconds timeout);

// The delay before the n-th retry (n from 0): 0.5 s doubling up to 30 s.
std::chrono::milliseconds backoff(int n);

// Serves and registers until the stop request; returns with the socket removed.
// Every failure (serving, registering) is logged and retried with back-off.
void serveAndRegister(const Options& options, DeviceState& state, const jcr::Stop& stop);

}  // namespace plugin
