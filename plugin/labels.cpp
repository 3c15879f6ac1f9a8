/*
 * Derives the node's labels from the inventory and the served options and keeps them in the
 * feature file, rewriting it only when the lines change or the last write failed; remove() deletes
 * the file only if this object wrote it.
 */
#include "plugin/labels.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/eventlog.hpp"

namespace plugin {

jcr::labels::Served served(const Options& options) {
  return {options.resource == Resource::die ? "die" : "card", options.renameShared,
          strategyName(options.strategy), options.replicas};
}

void FeatureFile::update(const std::vector<InventoryEntry>& inventory) {
  const std::string& path = options_.nfdFeaturesFile;
  if (path.empty()) return;
  std::vector<std::string> lines =
      jcr::labels::nodeLabels(hostInventory(inventory), served(options_));
  // A failed last write forces a retry even with identical lines, and so does the first call,
  // since wrote_ starts false.
  if (wrote_ && problem_.empty() && lines == written_) return;
  if (jcr::Status s = jcr::labels::writeFeatureFile(path, lines); !s) {
    if (s.error().message() != problem_)
      jcr::logEvent("node labels not written: " + s.error().message());
    problem_ = s.error().message();
    return;
  }
  problem_.clear();
  written_ = std::move(lines);
  wrote_ = true;
  std::string all;
  for (const std::string& l : written_) all += (all.empty() ? "" : " ") + l;
  jcr::logEvent("node labels written to " + path + ": " + all);
}

void FeatureFile::remove() {
  if (!wrote_) return;
  const std::string& path = options_.nfdFeaturesFile;
  // A file that is already gone counts as removed, and wrote_ is cleared either way, so a second
  // call does nothing.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    jcr::logEvent("node labels: remove " + path + ": " + std::strerror(errno));
  else
    jcr::logEvent("node labels removed: " + path);
  wrote_ = false;
}

}  // namespace plugin
