/*
 * Writes the CDI spec to the --cdi-spec path in the format its file name selects, logging each
 * item the writer left out; a failure comes back as a message.
 */
#include "plugin/cdi_spec.hpp"

#include "core/base/eventlog.hpp"
#include "core/host/cdi.hpp"
#include "core/host/cdi_file.hpp"

namespace plugin {

std::string writeCdiSpec(const Options& options) {
  const std::string& path = options.cdiSpec;
  jcr::Result<jcr::cdi::Format> format = jcr::cdi::fileFormat(path);
  // A format error becomes the write result, so the one check below reports either failure.
  jcr::Result<std::vector<jcr::cdi::Omission>> omitted =
      format ? jcr::cdi::writeSpec(path, *format) : format.error();
  if (!omitted) return "CDI spec not written to " + path + ": " + omitted.error().message();
  jcr::logEvent("CDI spec written to " + path);
  for (const jcr::cdi::Omission& o : *omitted) jcr::logEvent("CDI spec " + jcr::cdi::describe(o));
  return "";
}

}  // namespace plugin
