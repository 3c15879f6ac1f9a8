// containerd's config.toml. The file's `version` says where the CRI plugin keeps its runtimes:
// version 2 (containerd 1.x, also read by 2.x) under "io.containerd.grpc.v1.cri", version 3
// (containerd 2.x) under "io.containerd.cri.v1.runtime". A file without any setting gets version 2.
// Every runtime containerd could run before an edit still runs after it, its default included.
#include "ctk/engines/engines.hpp"
#include "ctk/engines/toml_edit.hpp"

namespace jcr::ctk::engines {
namespace {

using tomledit::Document;
using tomledit::Path;

// The path of the CRI plugin's `containerd` table in the file's layout; empty for a file that
// sets nothing yet.
Result<Path> criTable(const Document& d) {
  if (d.empty()) return Path{};
  if (!d.has({"version"}))
    return Error::text(
        "the file has no `version`, so containerd reads it in the old version 1 layout: move it "
        "to version 2 (`containerd config default` shows that layout) first");
  auto version = d.getInteger({"version"});
  if (version == 2) return Path{"plugins", "io.containerd.grpc.v1.cri", "containerd"};
  if (version == 3) return Path{"plugins", "io.containerd.cri.v1.runtime", "containerd"};
  return Error::text("unknown config `version`: this tool edits versions 2 and 3");
}

Path join(Path p, std::initializer_list<std::string_view> more) {
  for (auto m : more) p.emplace_back(m);
  return p;
}

}  // namespace

Result<std::string> configureContainerd(std::string_view text, const Registration& r) {
  auto d = Document::parse(text);
  if (!d) return d.error();
  auto cri = criTable(*d);
  if (!cri) return cri.error();
  if (cri->empty()) {  // nothing set yet: start the version 2 layout
    d->prependInteger("version", 2);
    cri = Path{"plugins", "io.containerd.grpc.v1.cri", "containerd"};
  }
  // containerd's CRI plugin refuses to load when its default runtime has no table, and a file
  // that lists any runtime replaces containerd's built-in list (which holds runc alone). So a file
  // that names no table for runc while runc is, or was until now, the default gets runc's table
  // as containerd's own default config has it; otherwise adding ours would stop every pod.
  const Path def = join(*cri, {"default_runtime_name"});
  const std::string previous = d->getString(def).value_or("runc");
  const bool unset = r.unsetDefault && previous == r.name;  // runc, containerd's own, again
  if (unset) d->setString(def, "runc");
  if ((previous == "runc" || unset) && r.name != "runc" &&
      !d->has(join(*cri, {"runtimes", "runc"})))
    d->setString(join(*cri, {"runtimes", "runc", "runtime_type"}), "io.containerd.runc.v2");
  const Path handler = join(*cri, {"runtimes", r.name});
  if (r.setAsDefault) d->setString(def, r.name);
  d->setString(join(handler, {"runtime_type"}), "io.containerd.runc.v2");
  d->setString(join(handler, {"options", "BinaryName"}), r.path);
  if (!d->changed()) return std::string(text);
  return d->text();
}

Result<std::string> removeContainerd(std::string_view text, std::string_view name) {
  auto d = Document::parse(text);
  if (!d) return d.error();
  if (d->empty()) return std::string(text);
  auto cri = criTable(*d);
  if (!cri) return cri.error();
  d->removeTable(join(*cri, {"runtimes", name}));
  const Path def = join(*cri, {"default_runtime_name"});
  if (d->getString(def) == std::string(name)) d->setString(def, "runc");  // containerd's own
  if (!d->changed()) return std::string(text);
  return d->text();
}

}  // namespace jcr::ctk::engines
