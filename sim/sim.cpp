// The simulated management library's state and behaviour. See README.md for the inventory format.
#include "sim/sim.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
// Floats through <charconv> (which g++ 12 has for them) rather than string streams, so that
// the library carries no stream or locale code.
#define TOML_FLOAT_CHARCONV 1
#include <toml++/toml.h>

#include "core/jtml/records.hpp"

namespace jtmlsim {
namespace {

// The simulation's own status codes beside the library's documented ones.
constexpr uint32_t kInvalidArgument = 70003;
constexpr uint32_t kNotFound = 70004;

struct Die {
  uint32_t dieIndex = 0;
  std::string jtacc, render, video;
  std::string pcie[3];
};

struct Card {
  uint16_t cardId = 0;
  std::string type, uuid, busId;
  std::string pcie[3];
  uint32_t dieNum = 0;
  std::vector<Die> dies;  // at most 16 are kept
};

struct Fail {
  uint32_t status = 0;
  int64_t call = 0;  // 0: every call
};

struct State {
  bool initialised = false;
  std::vector<Card> cards;
  std::map<std::string, Fail> fail;
  std::optional<uint32_t> cardCount;
  std::optional<uint32_t> cardInfoCount;
  bool nullErrorString = false;
  bool hangInit = false;
  int64_t initDelayMs = 0;
  std::map<std::string, int64_t> calls;   // per function, counted from the process start
  std::map<uint32_t, std::string> texts;  // error texts handed out; never freed
};

State& state() {
  static State s;  // error texts handed out stay valid while the library is loaded
  return s;
}

void trace(const char* fn) {
  const char* path = getenv("JTML_SIM_TRACE");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::string(fn) + "\n";
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void complain(const std::string& what) {
  std::string line = "libjtml sim: " + what + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Copies text into a fixed field: at most N bytes, a zero byte only when there is room.
template <size_t N>
void putText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

std::string str(const toml::node_view<const toml::node>& v) {
  return v.value_or(std::string());
}

void readPcie(const toml::node_view<const toml::node>& v, std::string (&out)[3]) {
  if (const toml::array* a = v.as_array()) {
    for (size_t i = 0; i < 3 && i < a->size(); ++i) out[i] = a->get(i)->value_or(std::string());
  }
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

bool load() {
  State& s = state();
  s.cards.clear();
  s.fail.clear();
  s.cardCount.reset();
  s.cardInfoCount.reset();
  s.nullErrorString = false;
  s.hangInit = false;
  s.initDelayMs = 0;
  const char* path = getenv("JTML_SIM_INVENTORY");
  if (!path || !*path) return true;  // no inventory: no card
  // Read here and parsed from memory: toml::parse_file reads through a file stream, which links
  // the stream and locale parts of the C++ runtime into the library and runs their start-up code
  // on every load.
  std::optional<std::string> text = readFile(path);
  if (!text) {
    complain(std::string("cannot read inventory ") + path +
             ": File could not be opened for reading");
    return false;
  }
  toml::parse_result parsed = toml::parse(*text, std::string_view(path));
  if (!parsed) {
    complain(std::string("cannot read inventory ") + path + ": " +
             std::string(parsed.error().description()));
    return false;
  }
  const toml::table& root = parsed.table();
  toml::node_view<const toml::node> top(root);
  if (const toml::array* cards = top["card"].as_array()) {
    for (const toml::node& cn : *cards) {
      const toml::table* ct = cn.as_table();
      if (!ct) continue;
      toml::node_view<const toml::node> c(*ct);
      Card card;
      card.cardId = static_cast<uint16_t>(c["cardId"].value_or(int64_t{0}));
      card.type = str(c["type"]);
      card.uuid = str(c["uuid"]);
      card.busId = str(c["busId"]);
      readPcie(c["pcie"], card.pcie);
      size_t listed = 0;
      if (const toml::array* dies = c["die"].as_array()) {
        for (const toml::node& dn : *dies) {
          const toml::table* dt = dn.as_table();
          if (!dt) continue;
          ++listed;
          if (card.dies.size() == jtml::kMaxDies) continue;  // the record has 16 slots
          toml::node_view<const toml::node> d(*dt);
          Die die;
          die.dieIndex = static_cast<uint32_t>(d["dieIndex"].value_or(int64_t(card.dies.size())));
          die.jtacc = str(d["jtacc"]);
          die.render = str(d["render"]);
          die.video = str(d["video"]);
          readPcie(d["pcie"], die.pcie);
          card.dies.push_back(std::move(die));
        }
      }
      card.dieNum = static_cast<uint32_t>(c["dieNum"].value_or(int64_t(listed)));
      s.cards.push_back(std::move(card));
    }
  }
  if (const toml::table* fail = root["fail"].as_table()) {
    for (const auto& [key, value] : *fail) {
      Fail f;
      if (const toml::table* t = value.as_table()) {
        toml::node_view<const toml::node> v(*t);
        f.status = static_cast<uint32_t>(v["status"].value_or(int64_t{0}));
        f.call = v["call"].value_or(int64_t{0});
      } else {
        f.status = static_cast<uint32_t>(value.value_or(int64_t{0}));
      }
      s.fail[std::string(key.str())] = f;
    }
  }
  toml::node_view<const toml::node> b = top["behaviour"];
  if (auto n = b["cardCount"].value<int64_t>()) s.cardCount = static_cast<uint32_t>(*n);
  if (auto n = b["cardInfoCount"].value<int64_t>()) s.cardInfoCount = static_cast<uint32_t>(*n);
  s.nullErrorString = b["nullErrorString"].value_or(false);
  s.hangInit = b["hangInit"].value_or(false);
  s.initDelayMs = b["initDelayMs"].value_or(int64_t{0});
  return true;
}

// Counts the call, writes the trace line and gives the injected status for this call (0: none).
uint32_t enter(const char* fn) {
  trace(fn);
  State& s = state();
  int64_t n = ++s.calls[fn];
  auto it = s.fail.find(fn);
  if (it == s.fail.end()) return 0;
  if (it->second.call != 0 && it->second.call != n) return 0;
  return it->second.status;
}

// The injected status when there is one: the function has done its work all the same, so
// outputs are written also when it reports a failure.
uint32_t pick(uint32_t injected, uint32_t status) {
  return injected ? injected : status;
}

// Card handles and die handles are made from the card's position in the inventory.
constexpr uint64_t kCardBase = 0xCA00;
uint64_t cardHandle(size_t pos) {
  return kCardBase + pos;
}
std::optional<size_t> cardPos(uint64_t handle) {
  if (handle < kCardBase || handle - kCardBase >= state().cards.size()) return std::nullopt;
  return static_cast<size_t>(handle - kCardBase);
}
uint64_t dieHandle(size_t pos, uint32_t index) {
  return (uint64_t(pos + 1) << 32) | index;
}

}  // namespace

uint32_t setLogLevel(uint32_t) {
  return enter("jtmlSetLogLevel");
}

uint32_t init() {
  trace("jtmlInit");
  State& s = state();
  bool ok = load();
  // A hung library: the call never returns; only a signal ends the process.
  while (ok && s.hangInit) pause();
  // A slow library: the call returns, late.
  if (ok && s.initDelayMs > 0) {
    timespec t{static_cast<time_t>(s.initDelayMs / 1000),
               static_cast<long>(s.initDelayMs % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }
  int64_t n = ++s.calls["jtmlInit"];
  auto it = s.fail.find("jtmlInit");
  if (it != s.fail.end() && (it->second.call == 0 || it->second.call == n))
    return it->second.status;
  if (!ok) return jtml::JTML_ERROR_INITI_FAIL;
  s.initialised = true;
  return jtml::JTML_SUCCESS;
}

uint32_t shutDown() {
  uint32_t injected = enter("jtmlShutDown");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  s.initialised = false;
  return pick(injected, jtml::JTML_SUCCESS);
}

const char* errorString(uint32_t status) {
  enter("jtmlErrorString");
  State& s = state();
  if (s.nullErrorString) return nullptr;
  auto it = s.texts.find(status);
  if (it == s.texts.end()) {
    std::string text;
    switch (status) {
      case jtml::JTML_SUCCESS:
        text = "success";
        break;
      case jtml::JTML_ERROR_UNINITIALIZED:
        text = "library not initialized";
        break;
      case jtml::JTML_ERROR_INITIALIZED:
        text = "library already initialized";
        break;
      case kInvalidArgument:
        text = "invalid argument";
        break;
      case kNotFound:
        text = "not found";
        break;
      case jtml::JTML_ERROR_INITI_FAIL:
        text = "initialization failed";
        break;
      default:
        text = "simulated error " + std::to_string(status);
        break;
    }
    it = s.texts.emplace(status, std::move(text)).first;
  }
  return it->second.c_str();
}

uint32_t getCardCount(uint32_t* count) {
  uint32_t injected = enter("jtmlGetCardCount");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  if (!count) return pick(injected, kInvalidArgument);
  *count = s.cardCount.value_or(static_cast<uint32_t>(s.cards.size()));
  return pick(injected, jtml::JTML_SUCCESS);
}

uint32_t getCardInfo(uint32_t* count, void* cards, uint32_t capacity) {
  uint32_t injected = enter("jtmlGetCardInfo");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  if (!count || !cards) return pick(injected, kInvalidArgument);
  // Writes every card it has, up to the capacity it was given.
  size_t n = s.cards.size() < capacity ? s.cards.size() : capacity;
  auto* out = static_cast<jtml::jtmlJX300CardInfo*>(cards);
  for (size_t i = 0; i < n; ++i) {
    const Card& c = s.cards[i];
    jtml::jtmlJX300CardInfo& r = out[i];
    std::memset(&r, 0, sizeof r);
    r.cardId = c.cardId;
    putText(r.uuid, c.uuid);
    putText(r.cardTypeName, c.type);
    putText(r.pciInfo.busId, c.busId);
    putText(r.pciInfo.pcieCardBaseInfo.name, c.pcie[0]);
    putText(r.pciInfo.pcieCardVersionBaseInfo.name, c.pcie[1]);
    putText(r.pciInfo.pcieCardCtlBaseInfo.name, c.pcie[2]);
    r.dieNum = c.dieNum;
    for (size_t d = 0; d < c.dies.size(); ++d) {
      jtml::jtmlDieBaseInfo& e = r.dieInfo[d];
      e.dieIndex.val = c.dies[d].dieIndex;
      putText(e.jtaccBaseInfo.name, c.dies[d].jtacc);
      putText(e.renderBaseInfo.name, c.dies[d].render);
      putText(e.videoBaseInfo.name, c.dies[d].video);
    }
  }
  *count = s.cardInfoCount.value_or(static_cast<uint32_t>(n));
  return pick(injected, jtml::JTML_SUCCESS);
}

uint32_t getCardHandleByCardId(uint16_t cardId, uint64_t* card) {
  uint32_t injected = enter("jtmlGetCardHandleByCardId");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  if (!card) return pick(injected, kInvalidArgument);
  for (size_t i = 0; i < s.cards.size(); ++i) {
    if (s.cards[i].cardId == cardId) {
      *card = cardHandle(i);
      return pick(injected, jtml::JTML_SUCCESS);
    }
  }
  return pick(injected, kNotFound);
}

uint32_t getDieHandleByIndex(uint64_t card, uint32_t dieIndex, uint64_t* die) {
  uint32_t injected = enter("jtmlGetDieHandleByIndex");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  if (!die) return pick(injected, kInvalidArgument);
  std::optional<size_t> pos = cardPos(card);
  if (!pos) return pick(injected, kInvalidArgument);
  // A die is known by its slot or by the dieIndex of an entry; die 0 always exists.
  const Card& c = s.cards[*pos];
  bool known = dieIndex == 0 || dieIndex < c.dies.size();
  for (const Die& d : c.dies) known = known || d.dieIndex == dieIndex;
  if (!known) return pick(injected, kNotFound);
  *die = dieHandle(*pos, dieIndex);
  return pick(injected, jtml::JTML_SUCCESS);
}

uint32_t getDiePciInfo(uint64_t die, void* pciInfo) {
  uint32_t injected = enter("jtmlGetDiePciInfo");
  State& s = state();
  if (!s.initialised) return pick(injected, jtml::JTML_ERROR_UNINITIALIZED);
  if (!pciInfo) return pick(injected, kInvalidArgument);
  uint64_t pos = (die >> 32);
  if (pos == 0 || pos > s.cards.size()) return pick(injected, kInvalidArgument);
  const Card& c = s.cards[pos - 1];
  uint32_t slot = static_cast<uint32_t>(die);
  auto* out = static_cast<jtml::jtmlPciInfo*>(pciInfo);
  std::memset(out, 0, sizeof *out);
  putText(out->busId, c.busId);
  if (slot < c.dies.size()) {
    putText(out->pcieCardBaseInfo.name, c.dies[slot].pcie[0]);
    putText(out->pcieCardVersionBaseInfo.name, c.dies[slot].pcie[1]);
    putText(out->pcieCardCtlBaseInfo.name, c.dies[slot].pcie[2]);
  }
  return pick(injected, jtml::JTML_SUCCESS);
}

}  // namespace jtmlsim
