/*
 * Builds the command table as ordered JSON from the declarations and the app's capabilities, and
 * compares the declarations with a dispatcher's bodies in both directions. The two declaration
 * calls fill one record catalog, from which the record and enum sections are written, so they have
 * to run first. Names of commands and framework operations are gathered in two sets along the way,
 * and the grants of each capability are sorted against these sets at the end. The JSON type keeps
 * insertion order, so the output follows the declarations.
 */
#include "shell/command_set/table_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "shell/command_set/command_set.h"
#include "framework/command_spec.h"
#include "framework/framework_ops.h"
#include "shell/command_set/framework_operations.h"

namespace vornw::shell {

namespace {

using Json = nlohmann::ordered_json;

// `kind` is left out when empty, and `optional` appears only for arguments taken from "json", so a
// reader must not expect either key on every argument.
Json arguments_json(const std::vector<ArgumentInfo>& arguments) {
  Json out = Json::array();
  for (const auto& a : arguments) {
    Json arg{{"key", a.key}, {"from", a.from}};
    if (!a.kind.empty()) arg["kind"] = a.kind;
    if (a.from == "json") arg["optional"] = a.optional;
    out.push_back(std::move(arg));
  }
  return out;
}

Json events_json(const std::vector<EventInfo>& events) {
  Json out = Json::object();
  for (const auto& e : events) out[e.name] = Json{{"payload", e.payload}, {"target", e.target}};
  return out;
}

}  // namespace

Result<nlohmann::ordered_json> command_table_json(const framework::AppConfig& config,
                                                  const framework::Dispatcher& bodies) {
  RecordCatalog catalog;
  const auto commands = declared_commands(catalog);
  const auto events = declared_events(catalog);
  Json table = Json::object();

  std::set<std::string, std::less<>> command_names;
  Json commands_json = Json::object();
  for (const auto& c : commands) {
    command_names.insert(c.name);
    Json entry{{"mode", framework::mode_name(c.mode)}, {"args", arguments_json(c.arguments)}, {"reply", c.reply}};
    if (!c.failure_prefix.empty()) entry["failurePrefix"] = c.failure_prefix;
    // A missing body is only flagged here and does not fail the table; commands_without_body gives
    // the names.
    entry["hasBody"] = bodies.contains(c.name);
    commands_json[c.name] = std::move(entry);
  }
  table["commands"] = std::move(commands_json);

  std::set<std::string, std::less<>> operation_names;
  Json operations = Json::object();
  for (const auto& op : framework_operations()) {
    // The name is kept before the prefix test, so a grant of an operation outside "window|" is
    // still recognised below, though the table does not describe that operation.
    operation_names.insert(op.name);
    if (!op.name.starts_with("window|")) continue;
    operations[op.name] = Json{{"args", arguments_json(op.arguments)}, {"reply", op.reply}};
  }
  table["windowOperations"] = std::move(operations);

  Json records = Json::object();
  for (const auto& r : catalog.records) {
    Json fields = Json::array();
    for (const auto& f : r.fields) {
      Json field{{"key", f.key}, {"kind", f.kind}, {"presence", f.presence}};
      if (f.nullable) field["nullable"] = true;
      // Tells how an absent optional value is written: the key is left out ("omit") or stands
      // there with null.
      if (f.presence == "optional") field["written"] = f.omit ? "omit" : "null";
      fields.push_back(std::move(field));
    }
    Json record{{"fields", std::move(fields)}, {"arrayForm", r.array_form}};
    if (!r.array_form) record["groupFrom"] = r.group_from;
    records[r.name] = std::move(record);
  }
  table["records"] = std::move(records);
  Json enums = Json::object();
  for (const auto& e : catalog.enums) enums[e.name] = e.values;
  table["enums"] = std::move(enums);

  table["events"] = events_json(events);
  table["windowEvents"] = events_json(framework_window_events());

  Json access = Json::array();
  for (const auto& cap : config.capabilities) {
    Json granted = Json::array();
    Json window_ops = Json::array();
    bool listen = false, unlisten = false;
    for (const auto& name : cap.commands) {
      // The two event grants are tested first and become flags, so they never appear among the
      // window operations, even if the operation set holds them too.
      if (name == framework::kEventListen) {
        listen = true;
      } else if (name == framework::kEventUnlisten) {
        unlisten = true;
      } else if (operation_names.contains(name)) {
        window_ops.push_back(name);
      } else if (command_names.contains(name)) {
        granted.push_back(name);
      } else {
        // One unknown grant fails the whole table, so a misspelt name in a capability cannot drop
        // out unnoticed.
        return fail(fmt::format("capability {} grants {}, which no declaration or operation knows", cap.identifier,
                                name));
      }
    }
    access.push_back(Json{{"identifier", cap.identifier},
                          {"windows", cap.windows},
                          {"origins", cap.origins},
                          {"commands", std::move(granted)},
                          {"windowOperations", std::move(window_ops)},
                          {"listen", listen},
                          {"unlisten", unlisten}});
  }
  table["access"] = std::move(access);
  return table;
}

std::vector<std::string> commands_without_body(const framework::Dispatcher& bodies) {
  std::vector<std::string> missing;
  for (const auto& name : declared_command_names())
    if (!bodies.contains(name)) missing.push_back(name);
  return missing;
}

std::vector<std::string> bodies_without_declaration(const framework::Dispatcher& bodies) {
  const auto& declared = declared_command_names();
  std::vector<std::string> extra;
  for (const auto& spec : bodies.specs())
    if (std::find(declared.begin(), declared.end(), spec.name) == declared.end()) extra.push_back(spec.name);
  // The sort makes the result independent of the order in which specs() lists the bodies.
  std::sort(extra.begin(), extra.end());
  return extra;
}

}  // namespace vornw::shell
