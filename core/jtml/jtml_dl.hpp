// Opening, closing and symbol lookup of the management library.
#pragma once

#include <string>
#include <vector>

#include "core/jtml/records.hpp"

namespace jtml {

// The library's C functions, bound after the open.
struct libFunctions {
  jtmlOpStatus (*jtmlSetLogLevel)(jtmlLogLevel) = nullptr;
  jtmlOpStatus (*jtmlInit)() = nullptr;
  jtmlOpStatus (*jtmlShutDown)() = nullptr;
  const char* (*jtmlErrorString)(jtmlOpStatus) = nullptr;
  jtmlOpStatus (*jtmlGetCardCount)(uint32_t*) = nullptr;
  jtmlOpStatus (*jtmlGetCardInfo)(uint32_t*, void*, uint32_t) = nullptr;
  jtmlOpStatus (*jtmlGetCardHandleByCardId)(uint16_t, jtmlCardHandle*) = nullptr;
  jtmlOpStatus (*jtmlGetDieHandleByIndex)(jtmlCardHandle, uint32_t, jtmlDieHandle*) = nullptr;
  jtmlOpStatus (*jtmlGetDiePciInfo)(jtmlDieHandle, jtmlPciInfo*) = nullptr;
};

// The dynamic loader's calls; tests may replace them to make one fail.
struct loaderCalls {
  void* (*open)(const char* file, int flags);
  void* (*sym)(void* handle, const char* name);
  char* (*error)();
  int (*close)(void* handle);
};
loaderCalls& loader();

struct dlhandles {
  // Handles in the order opened; never emptied, closing removes nothing.
  std::vector<void*> handles;
  // The functions of the last opened handle, while it is open; null pointers otherwise.
  libFunctions fns;
  // Set by the opening steps: whether a handle was added, and the loader's text for the first
  // library function that could not be bound (empty when all were).
  bool opened = false;
  std::string missing;

  // Opens "libjtml.so", binds its functions, sets its log level and initialises it.
  jtmlOpStatus jtmlInit();
  // Shuts the library down and closes every handle.
  jtmlOpStatus jtmlShutdown();
  // 0 when some handle has the symbol, else 70001.
  jtmlOpStatus lookupSymbol(const std::string& name);
};

// The package's single handle list.
extern dlhandles dl;

// The library function running now ("jtmlInit", or "dlopen of libjtml.so" while the loader runs
// the library's constructors), null between calls: what a time limit that runs out names. Set on
// the calling thread; a signal handler may read it.
const char* callInProgress();

// Calls fn(args...) as the library function `name`, marked in callInProgress while it runs.
void markCall(const char* name);
template <class Fn, class... Args>
auto libraryCall(const char* name, Fn fn, Args... args) {
  markCall(name);
  auto result = fn(args...);
  markCall(nullptr);
  return result;
}

}  // namespace jtml
