#pragma once
// A command as the shell declares it: its name, how it runs, the arguments it
// takes in order and what it replies. A module gives a declared command its
// body with attach(); the command table's export describes every declaration,
// with or without a body, so the front end knows each command before its
// module lands.
//
// The declaration names the type the body returns; attach() refuses, at
// compile time, a body that returns another.
//
//   void add_tray_commands(framework::Dispatcher& d) {
//     attach(d, commands::tray_quit_application(), [](const App& app, const std::shared_ptr<TrayRuntimeState>& s) {
//       ...
//     });
//   }
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/dispatch.h"
#include "framework/serial.h"
#include "shell/command_set/command_bridge.h"
#include "shell/command_set/events.h"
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

// The pages a command is granted to, as rows of the application's access:
// the embedded pages of the main window, the maker's remote pages in the main
// window, the account-assist windows' pages and the sign-in windows' pages.
enum class Pages : unsigned { none = 0, embedded = 1, main_remote = 2, assist_remote = 4, sns_login_remote = 8 };
constexpr Pages operator|(Pages a, Pages b) { return Pages(unsigned(a) | unsigned(b)); }
constexpr bool has(Pages set, Pages one) { return (unsigned(set) & unsigned(one)) != 0; }

// Who may call a command: the named permission set it belongs to
// ("allow-game-delivery") and the pages it is granted to.
struct Grant {
  std::string_view permission;
  Pages pages = Pages::embedded;
};

// A reply written as the record writer writes log lines: a text that is not
// UTF-8 (a folder name) is written with replacement characters instead of
// refusing the reply. The body still returns the declared type.
template <class T>
struct ReplacingBadText {
  using type = T;
};

namespace declaration_detail {

template <class R>
struct reply_of {
  using type = R;
  static constexpr bool replacing = false;
};
template <class T>
struct reply_of<ReplacingBadText<T>> {
  using type = T;
  static constexpr bool replacing = true;
};

// The value a body's outcome carries: Result<T> and T give T, Status and void give void.
template <class R>
struct outcome_value {
  using type = R;
};
template <class T, class E>
struct outcome_value<std::expected<T, E>> {
  using type = T;
};

template <class F, class... Specs>
using body_value_t = typename outcome_value<
    std::remove_cvref_t<std::invoke_result_t<F&, typename Specs::value_type&&...>>>::type;

}  // namespace declaration_detail

// A declared command. `Reply` is the type the body returns (void for none),
// or ReplacingBadText<T>.
template <CommandMode M, class Reply, class... Specs>
struct Declaration {
  using reply_type = typename declaration_detail::reply_of<Reply>::type;
  static constexpr bool replaces_bad_text = declaration_detail::reply_of<Reply>::replacing;
  std::string_view name;
  Grant grant;
  std::string_view failure_prefix;  // blocking commands: the text before the pool's failure
  std::tuple<Specs...> specs;
};

template <CommandMode M, class Reply, class... Specs>
Declaration<M, Reply, Specs...> declare(std::string_view name, Grant grant, Specs... specs) {
  return {name, grant, {}, std::make_tuple(std::move(specs)...)};
}

template <class Reply, class... Specs>
Declaration<CommandMode::blocking, Reply, Specs...> declare_blocking(std::string_view name, Grant grant,
                                                                     std::string_view failure_prefix, Specs... specs) {
  return {name, grant, failure_prefix, std::make_tuple(std::move(specs)...)};
}

namespace declaration_detail {

template <class... Values>
struct values {};

// A command declared with the application handle first (its table entry and
// grant say so) may have a body that has no use for it: such a body leaves
// the handle out, and is given the other arguments.
template <class F>
auto taking_the_handle(F body, values<>) {
  return body;
}
template <class F, class First, class... Rest>
auto taking_the_handle(F body, values<First, Rest...>) {
  if constexpr (std::is_same_v<First, framework::App> && !std::is_invocable_v<F&, First&&, Rest&&...> &&
                std::is_invocable_v<F&, Rest&&...>) {
    return [body = std::move(body)](First&&, Rest&&... rest) -> decltype(auto) { return body(std::move(rest)...); };
  } else {
    return body;
  }
}

// The body as the dispatcher runs it: checked against the declaration, and
// for a reply that replaces bad text, writing its value itself.
template <CommandMode M, class Reply, class... Specs, class F>
auto checked_body(const Declaration<M, Reply, Specs...>&, F given) {
  using Declared = typename Declaration<M, Reply, Specs...>::reply_type;
  auto body = taking_the_handle(std::move(given), values<typename Specs::value_type...>{});
  using Body = decltype(body);
  static_assert(std::is_invocable_v<Body&, typename Specs::value_type&&...>,
                "the body does not take the declared arguments in their order");
  static_assert(std::is_same_v<body_value_t<Body, Specs...>, Declared>,
                "the body's reply type differs from the command's declaration");
  if constexpr (Declaration<M, Reply, Specs...>::replaces_bad_text) {
    return [body = std::move(body)](typename Specs::value_type&&... args) -> Result<framework::JsonText> {
      auto outcome = body(std::move(args)...);
      if constexpr (framework::command::is_expected<decltype(outcome)>) {
        if (!outcome) return fail(outcome.error());
        return framework::JsonText{write_json(*outcome)};
      } else {
        return framework::JsonText{write_json(outcome)};
      }
    };
  } else {
    return body;
  }
}

}  // namespace declaration_detail

// Adds the declared command with `body` to the dispatcher. The body takes the
// declared arguments in their order, as framework::command's arms do (a body
// that has no use for a leading application handle leaves it out), and
// returns the declared reply (as Result<T>, T, Status or void); a body of
// another reply type does not compile.
template <CommandMode M, class Reply, class... Specs, class F>
void attach(framework::Dispatcher& d, const Declaration<M, Reply, Specs...>& decl, F body) {
  auto checked = declaration_detail::checked_body(decl, std::move(body));
  framework::Command command = std::apply(
      [&](const Specs&... specs) {
        if constexpr (M == CommandMode::plain) {
          return framework::command::plain(std::move(checked), specs...);
        } else if constexpr (M == CommandMode::async) {
          return framework::command::async(std::move(checked), specs...);
        } else {
          return framework::command::blocking(std::string(decl.failure_prefix), std::move(checked), specs...);
        }
      },
      decl.specs);
  d.add(std::string(decl.name), std::move(command));
}

// Adds the declared plain command with `body` run on `worker`, one call at a
// time in arrival order (framework/serial.h); arguments are still taken on the
// calling thread.
template <class Reply, class... Specs, class F>
void attach_serial(framework::Dispatcher& d, const Declaration<CommandMode::plain, Reply, Specs...>& decl,
                   std::shared_ptr<framework::SerialWorker> worker, F body) {
  auto checked = declaration_detail::checked_body(decl, std::move(body));
  framework::Command command = std::apply(
      [&](const Specs&... specs) {
        return framework::command::serial(std::move(worker), std::move(checked), specs...);
      },
      decl.specs);
  d.add(std::string(decl.name), std::move(command));
}

// The record layer's name for a reply or event payload of type T: "null" for
// none, "text", "json", "list<DeliveryTask>", a record's name.
template <class T>
std::string reply_kind() {
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else {
    return record_detail::kind_name<T>();
  }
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
  std::string reply;  // reply_kind of the declared reply type
  std::string failure_prefix;
  Grant grant;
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
template <CommandMode M, class Reply, class... Specs>
CommandInfo describe(const Declaration<M, Reply, Specs...>& decl, RecordCatalog& catalog) {
  using T = typename Declaration<M, Reply, Specs...>::reply_type;
  CommandInfo info{std::string(decl.name), M, {}, reply_kind<T>(), std::string(decl.failure_prefix), decl.grant};
  if constexpr (!std::is_void_v<T>) declaration_detail::collect<T>(catalog);
  std::apply([&](const Specs&... specs) { (info.arguments.push_back(declaration_detail::describe(specs, catalog)), ...); },
             decl.specs);
  return info;
}

// An event as the table lists it: its payload as reply_kind names it.
struct EventInfo {
  std::string name;
  std::string payload;
  std::string target;
};

// The event as the table lists it; its payload's records join `catalog`.
template <class Payload>
EventInfo describe(const EventDeclaration<Payload>& decl, RecordCatalog& catalog) {
  if constexpr (!std::is_void_v<Payload>) declaration_detail::collect<Payload>(catalog);
  return {std::string(decl.name), reply_kind<Payload>(), std::string(event_target_name(decl.target))};
}

}  // namespace vornw::shell
