// The simulated management library: the C entry points call into these functions.
// The inventory (cards, dies, node names), injected failures and odd behaviours come from the
// TOML file named by JTML_SIM_INVENTORY, read again on every jtmlInit.
#pragma once

#include <cstdint>

namespace jtmlsim {

uint32_t setLogLevel(uint32_t level);
uint32_t init();
uint32_t shutDown();
const char* errorString(uint32_t status);
uint32_t getCardCount(uint32_t* count);
uint32_t getCardInfo(uint32_t* count, void* cards, uint32_t capacity);
uint32_t getCardHandleByCardId(uint16_t cardId, uint64_t* card);
uint32_t getDieHandleByIndex(uint64_t card, uint32_t dieIndex, uint64_t* die);
uint32_t getDiePciInfo(uint64_t die, void* pciInfo);

}  // namespace jtmlsim
