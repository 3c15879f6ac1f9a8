// The C functions the simulated libjtml.so exports. A build with JTML_SIM_OMIT_<name> defined
// leaves that function out (for the "library lacks a function" case).
#include <cstdint>

#include "sim/sim.hpp"

// extern "C" keeps the names unmangled so a loader can find them, and default visibility exports
// them even when the library is built with hidden symbols.
#define JTML_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#if !defined(JTML_SIM_OMIT_jtmlSetLogLevel)
// Each wrapper passes its arguments unchanged to the jtmlsim function of the same role and returns
// its status.
JTML_SIM_EXPORT uint32_t jtmlSetLogLevel(uint32_t level) {
  return jtmlsim::setLogLevel(level);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlInit)
JTML_SIM_EXPORT uint32_t jtmlInit() {
  return jtmlsim::init();
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlShutDown)
JTML_SIM_EXPORT uint32_t jtmlShutDown() {
  return jtmlsim::shutDown();
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlErrorString)
// May return null when the inventory sets nullErrorString.
JTML_SIM_EXPORT const char* jtmlErrorString(uint32_t status) {
  return jtmlsim::errorString(status);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlGetCardCount)
JTML_SIM_EXPORT uint32_t jtmlGetCardCount(uint32_t* count) {
  return jtmlsim::getCardCount(count);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlGetCardInfo)
// cards is treated as an array of jtmlJX300CardInfo records with room for capacity entries.
JTML_SIM_EXPORT uint32_t jtmlGetCardInfo(uint32_t* count, void* cards, uint32_t capacity) {
  return jtmlsim::getCardInfo(count, cards, capacity);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlGetCardHandleByCardId)
JTML_SIM_EXPORT uint32_t jtmlGetCardHandleByCardId(uint16_t cardId, uint64_t* card) {
  return jtmlsim::getCardHandleByCardId(cardId, card);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlGetDieHandleByIndex)
// The die handle carries the card's position plus one in its upper 32 bits and the die index in
// its lower 32.
JTML_SIM_EXPORT uint32_t jtmlGetDieHandleByIndex(uint64_t card, uint32_t dieIndex, uint64_t* die) {
  return jtmlsim::getDieHandleByIndex(card, dieIndex, die);
}
#endif
#if !defined(JTML_SIM_OMIT_jtmlGetDiePciInfo)
// pciInfo must point to a jtmlPciInfo record, which is zeroed before it is filled.
JTML_SIM_EXPORT uint32_t jtmlGetDiePciInfo(uint64_t die, void* pciInfo) {
  return jtmlsim::getDiePciInfo(die, pciInfo);
}
#endif
