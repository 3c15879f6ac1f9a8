// The node-feature-discovery feature file the plugin keeps (--nfd-features-file): the node's labels
// (core/host/labels.hpp) for the inventory and the plugin's options, written whenever they
// change and removed at stop.
#pragma once

#include <string>
#include <vector>

#include "core/host/labels.hpp"
#include "plugin/devices.hpp"
#include "plugin/options.hpp"

namespace plugin {

// What the plugin serves, as its labels say it.
jcr::labels::Served served(const Options& options);

class FeatureFile {
 public:
  explicit FeatureFile(const Options& options) : options_(options) {}
  // Writes the inventory's labels when they differ from those written last, or the last write
  // failed; logs each write and each new failure (the devices stay usable). Nothing without a
  // file name.
  void update(const std::vector<InventoryEntry>& inventory);
  // Removes the file if this plugin wrote it, and logs it.
  void remove();

 private:
  const Options& options_;
  std::vector<std::string> written_;
  bool wrote_ = false;
  std::string problem_;
};

}  // namespace plugin
