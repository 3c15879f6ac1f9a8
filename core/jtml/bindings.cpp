#include "core/jtml/bindings.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/jtml/detail.hpp"
#include "core/jtml/jtml_dl.hpp"
#include "core/jtml/levellog.hpp"

namespace jtml {

std::string getCallerName(std::source_location where) {
  // The compiler's name reads "<return type> jtml::<name>(<parameters>)<qualifiers>".
  std::string_view fn = where.function_name();
  size_t paren = fn.find('(');
  if (paren != std::string_view::npos) fn = fn.substr(0, paren);
  size_t space = fn.rfind(' ');
  if (space != std::string_view::npos) fn = fn.substr(space + 1);
  if (fn.starts_with("jtml::")) fn.remove_prefix(6);
  std::string name(kPackagePath);
  name += '.';
  for (size_t i = 0; i < fn.size(); ++i) {
    if (fn.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += fn[i];
    }
  }
  return name;
}

jcr::Status errorString(jtmlOpStatus status, std::source_location caller) {
  if (status == JTML_SUCCESS) return {};
  std::string msg;
  if (dl.fns.jtmlErrorString) {
    if (const char* text = dl.fns.jtmlErrorString(status)) msg = text;
  }
  std::string name = getCallerName(caller);
  std::string code = std::to_string(status);
  levellog::error("JTML lib func " + name + ", errorCode: " + code + ", msg: " + msg);
  return jcr::Error::text("JTML lib func: " + name + ", errorCode: " + code + ", msg: " + msg);
}

jcr::Status init_() {
  jtmlOpStatus st = dl.jtmlInit();
  if (!dl.opened) return jcr::Error::text("could not load JTML library");
  if (!dl.missing.empty()) return jcr::Error::text("could not load JTML library: " + dl.missing);
  if (st == JTML_ERROR_INITI_FAIL) return jcr::Error::text("could not load JTML library");
  return errorString(st);
}

jcr::Status shutdown() {
  return errorString(dl.jtmlShutdown());
}

countResult getCount() {
  countResult r;
  if (!dl.fns.jtmlGetCardCount) {
    r.status = errorString(JTML_ERROR_UNINITIALIZED);
    return r;
  }
  r.status = errorString(dl.fns.jtmlGetCardCount(&r.count));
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
  if (c.count == 0) return r;  // no card: nothing to ask for
  if (c.count > kMaxCards) {
    r.status = jcr::Error::text("jtmlGetCardCount reported " + std::to_string(c.count) +
                                " cards, more than the " + std::to_string(kMaxCards) +
                                " this program reads");
    return r;
  }
  // The library is told it may write kCardInfoCapacity records: leave room for that many even
  // when it counted fewer cards. That room (3.7 KB a record, 232 KB for 64) comes from calloc,
  // which hands a block this large out as fresh zero pages without writing them: only the pages
  // the library fills are touched, where zeroing them here would fault in every page.
  const size_t room = std::max(c.count, kCardInfoCapacity);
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
  jtmlOpStatus st = dl.fns.jtmlGetCardInfo(&written, buffer.get(), kCardInfoCapacity);
  const std::span<const jtmlJX300CardInfo> cards(buffer.get(), room);
  levellog::debug([&] {
    return "jtmlGetCardInfo code:" + std::to_string(st) + ", count:" + std::to_string(c.count) +
           ", devices:" + detail::detailed(cards);
  });
  r.cards.assign(cards.begin(), cards.begin() + std::min(written, c.count));
  r.status = errorString(st);
  return r;
}

jcr::Result<handle> getHandle(int cardId, int dieIndex) {
  if (!dl.fns.jtmlGetCardHandleByCardId) return errorString(JTML_ERROR_UNINITIALIZED).error();
  jtmlCardHandle card = 0;
  jtmlOpStatus st = dl.fns.jtmlGetCardHandleByCardId(static_cast<uint16_t>(cardId), &card);
  levellog::debug([&] {
    return "jtmlGetCardHandleByCardId deviceID:" + std::to_string(cardId) +
           ", dieID: " + std::to_string(dieIndex) + ", deviceHandle:" + std::to_string(card);
  });
  if (st != JTML_SUCCESS) return errorString(st).error();
  jtmlDieHandle die = 0;
  st = dl.fns.jtmlGetDieHandleByIndex(card, static_cast<uint32_t>(dieIndex), &die);
  levellog::debug([&] {
    return "jtmlGetCardHandleByIndex deviceID:" + std::to_string(cardId) +
           ", dieID: " + std::to_string(dieIndex) + ", dieHandle:" + std::to_string(die);
  });
  if (st != JTML_SUCCESS) return errorString(st).error();
  return handle{card, die, cardId, dieIndex};
}

jcr::Status handle::getDiePciInfo(jtmlPciInfo& info) const {
  info = jtmlPciInfo{};
  if (!dl.fns.jtmlGetDiePciInfo) return errorString(JTML_ERROR_UNINITIALIZED);
  jtmlOpStatus st = dl.fns.jtmlGetDiePciInfo(die, &info);
  levellog::debug([&] {
    return "jtmlDeviceGetPciInfo handle:" + detail::detailed(*this) +
           ", code:" + std::to_string(st) + ", result: " + detail::detailed(info);
  });
  return errorString(st);
}

}  // namespace jtml
