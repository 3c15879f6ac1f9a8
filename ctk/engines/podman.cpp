// podman's containers.conf, or a drop-in in containers.conf.d (read after the main file, so its
// settings win): the runtime in [engine.runtimes], the default in [engine] `runtime`.
#include "ctk/engines/engines.hpp"
#include "ctk/engines/toml_edit.hpp"

namespace jcr::ctk::engines {

Result<std::string> configurePodman(std::string_view text, const Registration& r) {
  auto d = tomledit::Document::parse(text);
  if (!d) return d.error();
  if (r.setAsDefault) d->setString({"engine", "runtime"}, r.name);
  if (r.unsetDefault && d->getString({"engine", "runtime"}) == r.name)
    d->remove({"engine", "runtime"});
  d->setStrings({"engine", "runtimes", r.name}, {r.path});
  if (!d->changed()) return std::string(text);
  return d->text();
}

Result<std::string> removePodman(std::string_view text, std::string_view name) {
  auto d = tomledit::Document::parse(text);
  if (!d) return d.error();
  d->remove({"engine", "runtimes", std::string(name)});
  if (d->getString({"engine", "runtime"}) == std::string(name)) d->remove({"engine", "runtime"});
  if (!d->changed()) return std::string(text);
  return d->text();
}

}  // namespace jcr::ctk::engines
