/*
 * Wraps the dynamically loaded management library's calls as statuses and results. Each query
 * checks that its function pointer was resolved, calls it through libraryCall, writes a debug
 * line, and turns the library's status into an error with errorString. A query whose pointer is
 * unresolved reports JTML_ERROR_UNINITIALIZED without calling the library. deviceInfoGet builds on
 * getCount, and the card and die handles from getHandle feed handle::getDiePciInfo.
 */
#include "core/jtml/bindings.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/jtml/detail.hpp"
#include "core/jtml/jtml_dl.hpp"
#include "core/jtml/levellog.hpp"

namespace jtml {

// The library's own text is used only when jtmlErrorString was resolved and returns non-null;
// otherwise msg stays empty. The log line and the returned error carry the same name, code and
// text.
jcr::Status errorString(jtmlOpStatus status, std::string_view function) {
  if (status == JTML_SUCCESS) return {};
  std::string msg;
  if (dl.fns.jtmlErrorString) {
    if (const char* text = libraryCall("jtmlErrorString", dl.fns.jtmlErrorString, status))
      msg = text;
  }
  std::string name = kPackagePath + "." + std::string(function);
  std::string code = std::to_string(status);
  levellog::error("JTML lib func " + name + ", errorCode: " + code + ", msg: " + msg);
  return jcr::Error::text("JTML lib func: " + name + ", errorCode: " + code + ", msg: " + msg);
}

jcr::Status initialize() {
  // jtmlInit runs first, and its status is judged only after the load checks. A library that did
  // not open, or lacks symbols named in dl.missing, is reported as a load failure whatever the
  // status says.
  jtmlOpStatus st = dl.jtmlInit();
  if (!dl.opened) return jcr::Error::text("could not load JTML library");
  if (!dl.missing.empty()) return jcr::Error::text("could not load JTML library: " + dl.missing);
  if (st == JTML_ERROR_INITI_FAIL) return jcr::Error::text("could not load JTML library");
  return errorString(st, "init_");
}

jcr::Status shutdown() {
  return errorString(dl.jtmlShutdown(), "shutdown");
}

countResult getCount() {
  countResult r;
  if (!dl.fns.jtmlGetCardCount) {
    r.status = errorString(JTML_ERROR_UNINITIALIZED, "getCount");
    return r;
  }
  r.status =
      errorString(libraryCall("jtmlGetCardCount", dl.fns.jtmlGetCardCount, &r.count), "getCount");
  return r;
}

deviceInfoResult deviceInfoGet() {
  deviceInfoResult r;
  countResult c = getCount();
  r.count = c.count;
  if (!c.status.ok()) {
    r.status = c.status;
    return r;
  }
  // Zero cards gives an ok status and an empty list, with no allocation.
  if (c.count == 0) return r;  // no card: nothing to ask for
  // The count is refused before allocating: for example, a reported 2000 is an error and no buffer
  // is made.
  if (c.count > kMaxCards) {
    r.status = jcr::Error::text("jtmlGetCardCount reported " + std::to_string(c.count) +
                                " cards, more than the " + std::to_string(kMaxCards) +
                                " this program reads");
    return r;
  }
  // The library is told it may write as many records as it counted, and kCardInfoCapacity at
  // least: a host with more cards than that loses none of them. That room (3.7 KB a record, 232 KB
  // for 64) comes from calloc, which hands a block this large out as fresh zero pages without
  // writing them: only the pages the library fills are touched, where zeroing them here would fault
  // in every page.
  const uint32_t room = std::max(c.count, kCardInfoCapacity);
  struct freeBlock {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<jtmlJX300CardInfo, freeBlock> buffer(
      static_cast<jtmlJX300CardInfo*>(std::calloc(room, sizeof(jtmlJX300CardInfo))));
  if (!buffer) {
    r.status = jcr::Error::text("no memory for the " + std::to_string(room) +
                                " card records passed to jtmlGetCardInfo");
    return r;
  }
  uint32_t written = 0;
  jtmlOpStatus st = libraryCall("jtmlGetCardInfo", dl.fns.jtmlGetCardInfo, &written,
                                static_cast<void*>(buffer.get()), room);
  // The span covers all room records for the debug dump, including the zeroed ones the library did
  // not fill.
  const std::span<const jtmlJX300CardInfo> cards(buffer.get(), room);
  levellog::debug([&] {
    return "jtmlGetCardInfo code:" + std::to_string(st) + ", count:" + std::to_string(c.count) +
           ", devices:" + detail::detailed(cards);
  });
  // At most min(written, count) records are kept. For example, 5 written with a count of 3 keeps
  // 3. Records are kept even when st is an error, with the status set alongside them.
  r.cards.assign(cards.begin(), cards.begin() + std::min(written, c.count));
  r.status = errorString(st, "deviceInfoGet");
  return r;
}

jcr::Result<handle> getHandle(int cardId, int dieIndex) {
  if (!dl.fns.jtmlGetCardHandleByCardId)
    return errorString(JTML_ERROR_UNINITIALIZED, "getHandle").error();
  jtmlCardHandle card = 0;
  // cardId is narrowed to 16 bits here, and dieIndex to 32 bits below.
  jtmlOpStatus st = libraryCall("jtmlGetCardHandleByCardId", dl.fns.jtmlGetCardHandleByCardId,
                                static_cast<uint16_t>(cardId), &card);
  levellog::debug([&] {
    return "jtmlGetCardHandleByCardId deviceID:" + std::to_string(cardId) +
           ", dieID: " + std::to_string(dieIndex) + ", deviceHandle:" + std::to_string(card);
  });
  // A failed card lookup returns before the die is asked for.
  if (st != JTML_SUCCESS) return errorString(st, "getHandle").error();
  jtmlDieHandle die = 0;
  st = libraryCall("jtmlGetDieHandleByIndex", dl.fns.jtmlGetDieHandleByIndex, card,
                   static_cast<uint32_t>(dieIndex), &die);
  levellog::debug([&] {
    return "jtmlGetCardHandleByIndex deviceID:" + std::to_string(cardId) +
           ", dieID: " + std::to_string(dieIndex) + ", dieHandle:" + std::to_string(die);
  });
  if (st != JTML_SUCCESS) return errorString(st, "getHandle").error();
  return handle{card, die, cardId, dieIndex};
}

jcr::Status handle::getDiePciInfo(jtmlPciInfo& info) const {
  // info is reset first, so an unresolved function or a failing call leaves it zeroed rather than
  // holding the caller's old contents.
  info = jtmlPciInfo{};
  if (!dl.fns.jtmlGetDiePciInfo)
    return errorString(JTML_ERROR_UNINITIALIZED, "handle.getDiePciInfo");
  jtmlOpStatus st = libraryCall("jtmlGetDiePciInfo", dl.fns.jtmlGetDiePciInfo, die, &info);
  levellog::debug([&] {
    return "jtmlDeviceGetPciInfo handle:" + detail::detailed(*this) +
           ", code:" + std::to_string(st) + ", result: " + detail::detailed(info);
  });
  return errorString(st, "handle.getDiePciInfo");
}

}  // namespace jtml
