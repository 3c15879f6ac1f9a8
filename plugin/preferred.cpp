#include "plugin/preferred.hpp"

#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace plugin {

std::optional<std::vector<std::string>> preferredAllocation(
    const std::vector<PluginDevice>& devices, const std::vector<std::string>& available,
    const std::vector<std::string>& mustInclude, size_t size,
    const std::function<bool()>& cancelled) {
  std::unordered_map<std::string_view, const PluginDevice*> byId;
  for (const PluginDevice& d : devices) byId.emplace(d.id, &d);
  auto find = [&](const std::string& id) -> const PluginDevice* {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  };
  std::vector<std::string> chosen;
  std::unordered_set<std::string_view> taken;
  std::unordered_set<std::string_view> cards;
  std::set<int64_t> numas;
  auto take = [&](const std::string& id) {
    chosen.push_back(id);
    taken.insert(id);
    if (const PluginDevice* d = find(id)) {
      cards.insert(d->card);
      if (d->numa) numas.insert(*d->numa);
    }
  };
  for (const std::string& id : mustInclude)
    if (chosen.size() < size && !taken.count(id)) take(id);
  // Available devices per card: a card with more of them keeps a request's dies together.
  std::unordered_map<std::string_view, int> perCard;
  for (const std::string& id : available)
    if (const PluginDevice* d = find(id)) ++perCard[d->card];
  // Lower ranks first: a die of a card already taken, then one on a NUMA node already taken,
  // then the card with the most available dies, then the request's order; unknown IDs last.
  // A rank only improves as devices are taken: each candidate is ranked again when its card
  // or its NUMA node is first taken, so the whole choice costs O(n log n).
  using Rank = std::tuple<int, int, int, size_t>;
  auto rank = [&](size_t i) -> Rank {
    const PluginDevice* d = find(available[i]);
    if (!d) return {2, 1, 0, i};
    return {!cards.count(d->card), !(d->numa && numas.count(*d->numa)), -perCard[d->card], i};
  };
  std::vector<Rank> ranks(available.size());
  std::set<Rank> queue;
  std::unordered_map<std::string_view, std::vector<size_t>> ofCard;
  std::unordered_map<int64_t, std::vector<size_t>> ofNuma;
  for (size_t i = 0; i < available.size(); ++i) {
    ranks[i] = rank(i);
    queue.insert(ranks[i]);
    if (const PluginDevice* d = find(available[i])) {
      ofCard[d->card].push_back(i);
      if (d->numa) ofNuma[*d->numa].push_back(i);
    }
  }
  auto rerank = [&](const std::vector<size_t>& members) {
    for (size_t j : members)
      if (queue.erase(ranks[j])) queue.insert(ranks[j] = rank(j));
  };
  for (size_t round = 0; chosen.size() < size && !queue.empty(); ++round) {
    if (round % 256 == 0 && cancelled && cancelled()) return std::nullopt;
    size_t i = std::get<3>(*queue.begin());
    queue.erase(queue.begin());
    const std::string& id = available[i];
    if (taken.count(id)) continue;
    bool newCard = false, newNuma = false;
    const PluginDevice* d = find(id);
    if (d) {
      newCard = !cards.count(d->card);
      newNuma = d->numa && !numas.count(*d->numa);
    }
    take(id);
    if (newCard) rerank(ofCard[d->card]);
    if (newNuma) rerank(ofNuma[*d->numa]);
  }
  return chosen;
}

}  // namespace plugin
