#include "core/jtml/jtml_dl.hpp"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "core/base/logging.hpp"

namespace jtml {

dlhandles dl;

namespace {
std::atomic<const char*> gCall{nullptr};
}  // namespace

const char* callInProgress() {
  return gCall.load(std::memory_order_relaxed);
}

void markCall(const char* name) {
  gCall.store(name, std::memory_order_relaxed);
}

loaderCalls& loader() {
  static loaderCalls calls{::dlopen, ::dlsym, ::dlerror, ::dlclose};
  return calls;
}

namespace {

// The loader's pending error text, copied; empty when there is none.
std::string takeError() {
  const char* e = loader().error();
  return e ? std::string(e) : std::string();
}

template <class Fn>
bool bind(void* h, const char* name, Fn& fn, std::string& missing) {
  takeError();
  void* p = loader().sym(h, name);
  std::string err = takeError();
  if (!p || !err.empty()) {
    if (missing.empty()) missing = err.empty() ? std::string("undefined symbol: ") + name : err;
    return false;
  }
  fn = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

jtmlOpStatus dlhandles::jtmlInit() {
  opened = false;
  missing.clear();
  void* h =
      libraryCall("dlopen of libjtml.so", loader().open, "libjtml.so", RTLD_LAZY | RTLD_GLOBAL);
  if (!h) {
    jcr::stderrLogger().print("Error opening library:" + takeError());
    return JTML_ERROR_INITIALIZED;
  }
  handles.push_back(h);
  opened = true;
  // Every function is bound before any is called, so that a library lacking one is refused
  // as a whole instead of failing half-way through a query.
  libFunctions f;
  bind(h, "jtmlSetLogLevel", f.jtmlSetLogLevel, missing);
  bind(h, "jtmlInit", f.jtmlInit, missing);
  bind(h, "jtmlShutDown", f.jtmlShutDown, missing);
  bind(h, "jtmlErrorString", f.jtmlErrorString, missing);
  bind(h, "jtmlGetCardCount", f.jtmlGetCardCount, missing);
  bind(h, "jtmlGetCardInfo", f.jtmlGetCardInfo, missing);
  bind(h, "jtmlGetCardHandleByCardId", f.jtmlGetCardHandleByCardId, missing);
  bind(h, "jtmlGetDieHandleByIndex", f.jtmlGetDieHandleByIndex, missing);
  bind(h, "jtmlGetDiePciInfo", f.jtmlGetDiePciInfo, missing);
  if (!missing.empty()) return JTML_ERROR_UNINITIALIZED;
  fns = f;
  libraryCall("jtmlSetLogLevel", fns.jtmlSetLogLevel, JTML_LOG_ERROR);
  return libraryCall("jtmlInit", fns.jtmlInit);
}

jtmlOpStatus dlhandles::jtmlShutdown() {
  jcr::stderrLogger().printf("lookupSymbol jtmlShutDown:%u", lookupSymbol("jtmlShutDown"));
  if (!fns.jtmlShutDown) return JTML_ERROR_UNINITIALIZED;  // never bound: nothing to call
  if (jtmlOpStatus st = libraryCall("jtmlShutDown", fns.jtmlShutDown); st != JTML_SUCCESS)
    return st;
  for (void* h : handles) {
    if (libraryCall("dlclose of libjtml.so", loader().close, h) != 0)
      return JTML_ERROR_UNINITIALIZED;
  }
  // The library may be unmapped now: its functions must not be called again.
  fns = libFunctions{};
  return JTML_SUCCESS;
}

jtmlOpStatus dlhandles::lookupSymbol(const std::string& name) {
  for (void* h : handles) {
    takeError();
    loader().sym(h, name.c_str());
    if (takeError().empty()) return JTML_SUCCESS;
  }
  return JTML_ERROR_UNINITIALIZED;
}

}  // namespace jtml
