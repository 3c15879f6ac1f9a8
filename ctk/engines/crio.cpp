// CRI-O's crio.conf, or a drop-in in crio.conf.d (read in name order after the main file): the
// runtime in [crio.runtime.runtimes.NAME], the default in [crio.runtime] `default_runtime`.
#include "ctk/engines/engines.hpp"
#include "ctk/engines/toml_edit.hpp"

namespace jcr::ctk::engines {

// Sets the default first and only then tests unsetDefault, so a registration with both flags ends
// without default_runtime. The runtime's table gets runtime_path, runtime_type "oci" and
// runtime_root "/run/" + name; for example, "jentor" gets "/run/jentor". If nothing changed, the
// original text is returned as it was.
Result<std::string> configureCrio(std::string_view text, const Registration& r) {
  auto d = tomledit::Document::parse(text);
  if (!d) return d.error();
  if (r.setAsDefault) d->setString({"crio", "runtime", "default_runtime"}, r.name);
  if (r.unsetDefault && d->getString({"crio", "runtime", "default_runtime"}) == r.name)
    d->remove({"crio", "runtime", "default_runtime"});
  const tomledit::Path rt{"crio", "runtime", "runtimes", r.name};
  // Each key's path is the four parts of rt plus the key's own name.
  d->setString({rt[0], rt[1], rt[2], rt[3], "runtime_path"}, r.path);
  d->setString({rt[0], rt[1], rt[2], rt[3], "runtime_type"}, "oci");
  d->setString({rt[0], rt[1], rt[2], rt[3], "runtime_root"}, "/run/" + r.name);
  if (!d->changed()) return std::string(text);
  return d->text();
}

// Removes the runtime's whole table. default_runtime is removed, not replaced, and only when it
// names this runtime.
Result<std::string> removeCrio(std::string_view text, std::string_view name) {
  auto d = tomledit::Document::parse(text);
  if (!d) return d.error();
  d->removeTable({"crio", "runtime", "runtimes", std::string(name)});
  const tomledit::Path def{"crio", "runtime", "default_runtime"};
  if (d->getString(def) == std::string(name)) d->remove(def);
  if (!d->changed()) return std::string(text);
  return d->text();
}

}  // namespace jcr::ctk::engines
