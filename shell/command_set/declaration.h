#pragma once
// A command as the shell declares it: its name, how it runs, the arguments it
// takes in order and what it replies. A module gives a declared command its
// body with attach(); the command table's export describes every declaration,
// with or without a body, so the front end knows each command before its
// module lands.
//
//   void add_tray_commands(framework::Dispatcher& d) {
//     attach(d, commands::tray_quit_application(), [](const App& app, const std::shared_ptr<TrayRuntimeState>& s) {
//       ...
//     });
//   }
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/dispatch.h"
#include "framework/serial.h"
#include "shell/command_set/command_bridge.h"
#include "shell/records/record.h"

namespace vornw::shell {

using CommandMode = framework::Command::Mode;

// The name a state object goes by in the table; declared with VORNW_STATE_NAME.
template <class T>
struct StateName;

#define VORNW_STATE_NAME(Type)                            \
  template <>                                             \
  struct StateName<Type> {                                \
    static constexpr std::string_view name = #Type;       \
  }

template <CommandMode M, class... Specs>
struct Declaration {
  std::string_view name;
  std::string_view reply;           // the reply's record or kind ("null", "text", "list<CatalogServer>")
  std::string_view failure_prefix;  // blocking commands: the text before the pool's failure
  std::tuple<Specs...> specs;
};

template <CommandMode M, class... Specs>
Declaration<M, Specs...> declare(std::string_view name, std::string_view reply, Specs... specs) {
  return {name, reply, {}, std::make_tuple(std::move(specs)...)};
}

template <class... Specs>
Declaration<CommandMode::blocking, Specs...> declare_blocking(std::string_view name, std::string_view reply,
                                                              std::string_view failure_prefix, Specs... specs) {
  return {name, reply, failure_prefix, std::make_tuple(std::move(specs)...)};
}

// Adds the declared command with `body` to the dispatcher. The body takes the
// declared arguments in their order, as framework::command's arms do.
template <CommandMode M, class... Specs, class F>
void attach(framework::Dispatcher& d, const Declaration<M, Specs...>& decl, F body) {
  framework::Command command = std::apply(
      [&](const Specs&... specs) {
        if constexpr (M == CommandMode::plain) {
          return framework::command::plain(std::move(body), specs...);
        } else if constexpr (M == CommandMode::async) {
          return framework::command::async(std::move(body), specs...);
        } else {
          return framework::command::blocking(std::string(decl.failure_prefix), std::move(body), specs...);
        }
      },
      decl.specs);
  d.add(std::string(decl.name), std::move(command));
}

// Adds the declared plain command with `body` run on `worker`, one call at a
// time in arrival order (framework/serial.h); arguments are still taken on the
// calling thread.
template <class... Specs, class F>
void attach_serial(framework::Dispatcher& d, const Declaration<CommandMode::plain, Specs...>& decl,
                   std::shared_ptr<framework::SerialWorker> worker, F body) {
  framework::Command command = std::apply(
      [&](const Specs&... specs) { return framework::command::serial(std::move(worker), std::move(body), specs...); },
      decl.specs);
  d.add(std::string(decl.name), std::move(command));
}

// One argument as the table lists it. `from` is "app", "state", "window" or
// "json"; `kind` is the record layer's kind name ("text", "bool", "f64",
// "u32", a record's or enumeration's name) for JSON arguments, the state's type
// name for states.
struct ArgumentInfo {
  std::string from;
  std::string key;
  std::string kind;
  bool optional = false;
};

struct CommandInfo {
  std::string name;
  CommandMode mode = CommandMode::plain;
  std::vector<ArgumentInfo> arguments;
  std::string reply;
  std::string failure_prefix;
};

// The record layer's declarations behind the JSON arguments: every record
// and enumeration reachable from them, fields in declaration order.
struct FieldInfo {
  std::string key;
  std::string kind;      // as record_schema names it
  std::string presence;  // "required", "optional" or "default"
  bool omit = false;     // an optional field left out when not given
  bool nullable = false; // null (or absence) means not given
};
struct RecordInfoEntry {
  std::string name;
  std::vector<FieldInfo> fields;
  std::size_t group_from = 0;  // fields from here on are a group read from the object only
  bool array_form = true;
};
struct EnumInfoEntry {
  std::string name;
  std::vector<std::string> values;
};
struct RecordCatalog {
  std::vector<RecordInfoEntry> records;
  std::vector<EnumInfoEntry> enums;
  bool has_record(std::string_view name) const;
  bool has_enum(std::string_view name) const;
};

namespace declaration_detail {

template <class T>
void collect(RecordCatalog& catalog) {
  using namespace record_detail;
  if constexpr (is_optional<T>::value || is_vector<T>::value) {
    collect<typename T::value_type>(catalog);
  } else if constexpr (Enumeration<T>) {
    if (catalog.has_enum(EnumInfo<T>::name)) return;
    EnumInfoEntry entry{std::string(EnumInfo<T>::name), {}};
    for (std::string_view v : EnumInfo<T>::names) entry.values.emplace_back(v);
    catalog.enums.push_back(std::move(entry));
  } else if constexpr (Record<T>) {
    if (catalog.has_record(RecordInfo<T>::name)) return;
    RecordInfoEntry entry{std::string(RecordInfo<T>::name), {}, group_from<T>(), group_from<T>() == field_count<T>()};
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::decay_t<decltype(f)>::Member;
                entry.fields.push_back({std::string(f.key), kind_name<M>(),
                                        f.defaulted              ? "default"
                                        : is_optional<M>::value ? "optional"
                                                                 : "required",
                                        f.omit, is_optional<M>::value});
              }(),
              ...);
        },
        RecordInfo<T>::fields());
    catalog.records.push_back(std::move(entry));
    std::apply([&](const auto&... f) { (collect<typename std::decay_t<decltype(f)>::Member>(catalog), ...); },
               RecordInfo<T>::fields());
  }
}

inline ArgumentInfo describe(const framework::command::AppSpec&, RecordCatalog&) { return {"app", "app", "", false}; }
inline ArgumentInfo describe(const framework::command::WindowSpec&, RecordCatalog&) {
  return {"window", "window", "", false};
}
template <class T>
ArgumentInfo describe(const framework::command::StateSpec<T>& spec, RecordCatalog&) {
  return {"state", spec.key, std::string(StateName<T>::name), false};
}
template <class T>
ArgumentInfo describe(const framework::command::RequiredSpec<T>& spec, RecordCatalog& catalog) {
  collect<T>(catalog);
  return {"json", spec.key, record_detail::kind_name<T>(), false};
}
template <class T>
ArgumentInfo describe(const framework::command::OptionalSpec<T>& spec, RecordCatalog& catalog) {
  collect<T>(catalog);
  return {"json", spec.key, record_detail::kind_name<T>(), true};
}

}  // namespace declaration_detail

// The declaration as the table lists it; its records join `catalog`.
template <CommandMode M, class... Specs>
CommandInfo describe(const Declaration<M, Specs...>& decl, RecordCatalog& catalog) {
  CommandInfo info{std::string(decl.name), M, {}, std::string(decl.reply), std::string(decl.failure_prefix)};
  std::apply([&](const Specs&... specs) { (info.arguments.push_back(declaration_detail::describe(specs, catalog)), ...); },
             decl.specs);
  return info;
}

// Adds the record type T (and what it holds) to the catalog; for reply and
// event records that no argument names.
template <class T>
void add_record(RecordCatalog& catalog) {
  declaration_detail::collect<T>(catalog);
}

}  // namespace vornw::shell
