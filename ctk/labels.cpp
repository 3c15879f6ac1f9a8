// jentor-ctk labels: the node labels the device plugin writes to node-feature-discovery's feature
// file, for this host and the plugin's options given here, so that a node without the plugin can
// be labelled the same way and a user sees what the plugin would write.
#include <cerrno>
#include <memory>

#include "core/host/labels.hpp"
#include "core/host/session.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

// Filled by the parser and read by the run lambda, which shares ownership so the options outlive
// addLabelsCommand.
struct Options {
  labels::Served served;
  // One of lines, table or json; the option's check rejects any other value before the run.
  std::string format = "lines";
};

// The label lines are split at their first '=': "a/b=true" gives the name "a/b" and the value
// "true", as a JSON member and as a table row.
std::string text(const std::vector<std::string>& lines, const std::string& format) {
  if (format == "lines") return labels::featureFileText(lines);
  Json json = Json::object();
  Table table{{"LABEL", "VALUE"}, {}};
  for (const std::string& l : lines) {
    size_t eq = l.find('=');
    json[l.substr(0, eq)] = l.substr(eq + 1);
    table.rows.push_back({l.substr(0, eq), l.substr(eq + 1)});
  }
  // Only "table" reaches the table here, since the option allows three formats; colour depends on
  // standard output alone.
  return format == "json" ? jsonText(json) : renderTable(table, colourWanted(stdout));
}

}  // namespace

Command addLabelsCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand(
      "labels",
      "Print the node labels jentor-device-plugin writes for node-feature-discovery (its feature "
      "file's lines), for this host and the plugin options given");
  auto o = std::make_shared<Options>();
  app->add_option("--resource", o->served.resource, "card (the default) or die")
      ->check(CLI::IsMember({"card", "die"}));
  app->add_option("--strategy", o->served.strategy, "The plugin's --strategy (default env)")
      ->check(CLI::IsMember({"env", "cdi", "device-specs", "volume-mounts"}));
  app->add_option("--replicas", o->served.replicas,
                  "The plugin's --replicas (default 1: not shared)")
      ->check(CLI::Range(1, labels::kMaxReplicas));
  app->add_flag("--rename-shared", o->served.renameShared, "The plugin's --rename-shared");
  app->add_option("--format", o->format,
                  "lines (the default: the feature file's lines), table or json")
      ->check(CLI::IsMember({"lines", "table", "json"}));
  return {app, [o] {
            // Refused as a usage error with status 2, the status main gives every usage error,
            // before the library is asked anything.
            if (o->served.renameShared && o->served.replicas < 2) {
              std::fputs(
                  "jentor-ctk labels: --rename-shared applies only to shared devices: give "
                  "--replicas 2 or more (see --help)\n",
                  stderr);
              return 2;
            }
            // A library failure is reported by fail, which adds what to check and returns 1.
            Result<Inventory> inv = session::inventory();
            if (!inv) return fail("labels", inv.error());
            bool ok = put(stdout, text(labels::nodeLabels(*inv, o->served), o->format));
            // errno still holds the cause of the failed fwrite or fflush, since nothing runs
            // between put and this line.
            return ok ? 0 : fail("labels", Error::withErrno("write standard output", errno));
          }};
}

}  // namespace jcr::ctk
