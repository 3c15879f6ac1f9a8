// The management library's fixed-layout records, as it fills them (host byte order).
// Sizes and offsets are part of the library's interface and are checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jtml {

using jtmlOpStatus = uint32_t;
using jtmlCardHandle = uint64_t;
using jtmlDieHandle = uint64_t;
using jtmlLogLevel = uint32_t;

// Status values returned by the library's functions and by the loader code; 0 is success.
inline constexpr jtmlOpStatus JTML_SUCCESS = 0;
inline constexpr jtmlOpStatus JTML_ERROR_UNINITIALIZED = 70001;
inline constexpr jtmlOpStatus JTML_ERROR_INITIALIZED = 70002;
inline constexpr jtmlOpStatus JTML_ERROR_INITI_FAIL = 70005;
inline constexpr jtmlLogLevel JTML_LOG_ERROR = 4;

// One 32-bit word read either whole or as two 16-bit halves; on a little-endian host, minor is the
// low 16 bits of val.
union jtmlNodeMajorMinor {
  uint32_t val;
  struct {
    uint16_t minor;
    uint16_t major;
  } mm;
};

// name is a fixed 64-byte field that may lack a terminator, so it is read through fieldText.
struct jtmlNodeBaseInfo {
  char name[64];
  jtmlNodeMajorMinor majorMinor;
};

union jtmlPciCardId {
  uint32_t val;
  struct {
    uint16_t venderId;
    uint16_t cardId;
  } id;
};

union jtmlPciSubSystemId {
  uint32_t val;
  struct {
    uint16_t subVenderId;
    uint16_t subcardId;
  } id;
};

struct jtmlPciInfo {
  char busId[16];
  uint32_t domain;
  uint32_t bus;
  uint32_t card;
  jtmlPciCardId pciId;
  jtmlPciSubSystemId pciSubId;
  jtmlNodeBaseInfo pcieCardBaseInfo;
  jtmlNodeBaseInfo pcieCardVersionBaseInfo;
  jtmlNodeBaseInfo pcieCardCtlBaseInfo;
};

struct jtmlCapability {
  uint32_t aiCapability;
  uint32_t videoCapability;
};

// The JX300 builder reads this through bytes[0] only.
union jtmlDieIndex {
  uint32_t val;
  uint8_t bytes[4];
};

struct jtmlDieBaseInfo {
  jtmlDieIndex dieIndex;
  jtmlNodeBaseInfo jtaccBaseInfo;
  jtmlNodeBaseInfo renderBaseInfo;
  jtmlNodeBaseInfo videoBaseInfo;
};

// Bounds dieInfo; the dieNum the library reports can be larger, so callers check each slot against
// this bound.
inline constexpr int kMaxDies = 16;

struct jtmlJX300CardInfo {
  // The 2-byte cardId puts uuid at offset 2. The text fields end at 66, so two padding bytes align
  // pciInfo to 68.
  uint16_t cardId;
  char uuid[32];
  char cardTypeName[32];
  // 2 bytes of alignment gap before pciInfo
  jtmlPciInfo pciInfo;
  jtmlCapability cardCapability;
  jtmlNodeBaseInfo manNodeBaseInfo;
  // Counts the used leading entries of dieInfo.
  uint32_t dieNum;
  jtmlDieBaseInfo dieInfo[kMaxDies];
};

// Each check pins the layout the library writes. Any change of member, type or packing that moves
// a field stops the build instead of misreading memory.
static_assert(sizeof(jtmlNodeMajorMinor) == 4);
static_assert(sizeof(jtmlNodeBaseInfo) == 68);
static_assert(offsetof(jtmlNodeBaseInfo, majorMinor) == 64);
static_assert(sizeof(jtmlPciInfo) == 240);
static_assert(offsetof(jtmlPciInfo, domain) == 16);
static_assert(offsetof(jtmlPciInfo, bus) == 20);
static_assert(offsetof(jtmlPciInfo, card) == 24);
static_assert(offsetof(jtmlPciInfo, pciId) == 28);
static_assert(offsetof(jtmlPciInfo, pciSubId) == 32);
static_assert(offsetof(jtmlPciInfo, pcieCardBaseInfo) == 36);
static_assert(offsetof(jtmlPciInfo, pcieCardVersionBaseInfo) == 104);
static_assert(offsetof(jtmlPciInfo, pcieCardCtlBaseInfo) == 172);
static_assert(sizeof(jtmlCapability) == 8);
static_assert(sizeof(jtmlDieBaseInfo) == 208);
static_assert(offsetof(jtmlDieBaseInfo, jtaccBaseInfo) == 4);
static_assert(offsetof(jtmlDieBaseInfo, renderBaseInfo) == 72);
static_assert(offsetof(jtmlDieBaseInfo, videoBaseInfo) == 140);
// 3716 = 388 + 16 × 208: the die array starts at 388 and ends the record with no trailing padding.
static_assert(sizeof(jtmlJX300CardInfo) == 3716);
static_assert(offsetof(jtmlJX300CardInfo, uuid) == 2);
static_assert(offsetof(jtmlJX300CardInfo, cardTypeName) == 34);
static_assert(offsetof(jtmlJX300CardInfo, pciInfo) == 68);
static_assert(offsetof(jtmlJX300CardInfo, cardCapability) == 308);
static_assert(offsetof(jtmlJX300CardInfo, manNodeBaseInfo) == 316);
static_assert(offsetof(jtmlJX300CardInfo, dieNum) == 384);
static_assert(offsetof(jtmlJX300CardInfo, dieInfo) == 388);

// A text field: the bytes up to the first zero byte, never beyond the field's width.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  // Stops at the first zero byte or at N, so a field full of letters with no terminator gives all
  // N bytes.
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace jtml
