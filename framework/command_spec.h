#pragma once
// How a command is declared: its arguments, in the order they are taken, and
// its mode.
//   command::app                      the application handle
//   command::state<T>("state")        the registered state object of type T
//   command::window                   the calling window
//   command::required<T>("request")   a JSON argument read by ArgReader<T>
//   command::optional<T>("deepScan")  the same, absent or null giving none
// The first argument that cannot be taken rejects the call and the body does
// not run. Bodies return Result<T> (or Status); the value is written by
// ReplyWriter<T> and resolves the call, the error text rejects it unchanged.
//
//   command::plain(body, command::state<LegacyRuntimeState>(), command::required<Request>("request"))
//
// Every command made here knows its JSON argument keys and their kinds
// (Command::arguments), for the exported command table.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/invocation.h"
#include "framework/json_text.h"

namespace vornw::framework {

// Writes a body's value as the reply's JSON text; the record layer specialises
// it for its records. A failure's text rejects the call.
template <class T>
struct ReplyWriter;

template <>
struct ReplyWriter<Json> {
  static Result<std::string> write(const Json& v) {
    try {
      return v.dump();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
};
template <>
struct ReplyWriter<JsonText> {
  static Result<std::string> write(const JsonText& v) { return v.text; }
};

// The kind of a JSON argument as the exported table names it; the record layer
// specialises it for its records.
template <class T>
struct ArgKind {
  static constexpr std::string_view name = std::is_same_v<T, std::string> ? "string"
                                           : std::is_same_v<T, bool>      ? "boolean"
                                           : std::is_floating_point_v<T>  ? "number"
                                           : std::is_integral_v<T>        ? "integer"
                                           : std::is_same_v<T, Json>      ? "any"
                                                                          : "value";
};

// One JSON argument of a command: its key, its kind and whether it must be given.
struct ArgumentKey {
  std::string key;
  std::string kind;
  bool required = true;
  bool operator==(const ArgumentKey&) const = default;
};

// One command: how it is run once selected, and its JSON arguments in order.
struct Command {
  enum class Mode { plain, async, blocking };
  Mode mode = Mode::plain;
  std::function<void(Invocation&&)> arm;
  std::vector<ArgumentKey> arguments;
};

// "plain", "async", "blocking".
std::string_view mode_name(Command::Mode mode);

namespace command {

struct AppSpec {
  using value_type = App;
};
template <class T>
struct StateSpec {
  using value_type = std::shared_ptr<T>;
  std::string key;
};
struct WindowSpec {
  using value_type = Window;
};
template <class T>
struct RequiredSpec {
  using value_type = T;
  std::string key;
};
template <class T>
struct OptionalSpec {
  using value_type = std::optional<T>;
  std::string key;
};

inline constexpr AppSpec app{};
inline constexpr WindowSpec window{};
template <class T>
StateSpec<T> state(std::string key = "state") {
  return {std::move(key)};
}
template <class T>
RequiredSpec<T> required(std::string key) {
  return {std::move(key)};
}
template <class T>
OptionalSpec<T> optional(std::string key) {
  return {std::move(key)};
}

// The JSON arguments among a command's specs (none for app, state, window).
inline std::optional<ArgumentKey> argument_key(const AppSpec&) { return std::nullopt; }
inline std::optional<ArgumentKey> argument_key(const WindowSpec&) { return std::nullopt; }
template <class T>
std::optional<ArgumentKey> argument_key(const StateSpec<T>&) {
  return std::nullopt;
}
template <class T>
std::optional<ArgumentKey> argument_key(const RequiredSpec<T>& spec) {
  return ArgumentKey{spec.key, std::string(ArgKind<T>::name), true};
}
template <class T>
std::optional<ArgumentKey> argument_key(const OptionalSpec<T>& spec) {
  return ArgumentKey{spec.key, std::string(ArgKind<T>::name), false};
}
template <class... Specs>
std::vector<ArgumentKey> argument_keys(const Specs&... specs) {
  std::vector<ArgumentKey> out;
  (
      [&] {
        if (auto key = argument_key(specs)) out.push_back(std::move(*key));
      }(),
      ...);
  return out;
}

// The argument error the page sees: "invalid args `{}` for command `{}`: {}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The JSON value under `key`, not copied: null when absent, or the
// bytes-payload / missing-key / nesting texts already wrapped as an argument
// error. A value nested deeper than kJsonDepthLimit is refused here with
// "recursion limit exceeded", before anything copies or reads it.
Result<const Json*> lookup_json(const Invocation& inv, std::string_view key, bool required);

Result<App> take(const AppSpec&, const Invocation& inv);
Result<Window> take(const WindowSpec&, const Invocation& inv);

template <class T>
Result<std::shared_ptr<T>> take(const StateSpec<T>& spec, const Invocation& inv) {
  auto app = App::from_caller(inv.caller);
  std::shared_ptr<T> state = app ? app->state<T>() : nullptr;
  if (!state)
    return fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        spec.key, inv.name));
  return state;
}

template <class T>
Result<T> take(const RequiredSpec<T>& spec, const Invocation& inv) {
  auto value = lookup_json(inv, spec.key, true);
  if (!value) return fail(value.error());
  auto read = ArgReader<T>::read(**value);
  if (!read) return fail(invalid_args(spec.key, inv.name, read.error()));
  return std::move(*read);
}

template <class T>
Result<std::optional<T>> take(const OptionalSpec<T>& spec, const Invocation& inv) {
  auto value = lookup_json(inv, spec.key, false);
  if (!value) return fail(value.error());
  if (!*value || (*value)->is_null()) return std::optional<T>();
  auto read = ArgReader<T>::read(**value);
  if (!read) return fail(invalid_args(spec.key, inv.name, read.error()));
  return std::optional<T>(std::move(*read));
}

// Takes every argument in order; the first failure is the result.
template <class... Specs>
Result<std::tuple<typename Specs::value_type...>> take_all(const std::tuple<Specs...>& specs,
                                                           const Invocation& inv) {
  std::tuple<std::optional<typename Specs::value_type>...> slots;
  std::string error;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && [&] {
       auto r = take(std::get<I>(specs), inv);
       if (!r) {
         error = r.error();
         return false;
       }
       std::get<I>(slots).emplace(std::move(*r));
       return true;
     }()),
     ...);
  }(std::index_sequence_for<Specs...>{});
  if (!ok) return fail(std::move(error));
  return std::apply(
      [](auto&... s) { return std::tuple<typename Specs::value_type...>(std::move(*s)...); }, slots);
}

template <class>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

// Answers the call with a body's outcome.
template <class R>
void answer(const Responder& responder, R&& outcome) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_expected<V>) {
    if (!outcome) {
      responder.reject(outcome.error());
      return;
    }
    using T = typename V::value_type;
    if constexpr (std::is_void_v<T>) {
      responder.resolve("null");
    } else {
      auto text = ReplyWriter<T>::write(*outcome);
      if (text)
        responder.resolve(std::move(*text));
      else
        responder.reject(text.error());
    }
  } else if constexpr (std::is_void_v<V>) {
    responder.resolve("null");
  } else {
    auto text = ReplyWriter<V>::write(outcome);
    if (text)
      responder.resolve(std::move(*text));
    else
      responder.reject(text.error());
  }
}

// The text for a body that threw: "Command {} failed: {}".
std::string body_failure(std::string_view command, std::string_view what);
std::string exception_text(std::exception_ptr error);

template <class F, class Args>
void apply_and_answer(F& body, Args&& args, const Responder& responder) {
  if constexpr (std::is_void_v<decltype(std::apply(body, std::forward<Args>(args)))>) {
    std::apply(body, std::forward<Args>(args));
    responder.resolve("null");
  } else {
    answer(responder, std::apply(body, std::forward<Args>(args)));
  }
}

// Takes the call's arguments for a body that runs later on another thread:
// none, with the call already rejected, when one cannot be taken (its text) or
// a reader throws ("Command {} failed: {}").
template <class... Specs>
auto take_for_later(const std::tuple<Specs...>& specs, const Invocation& inv)
    -> std::shared_ptr<typename decltype(take_all(specs, inv))::value_type> {
  using Args = typename decltype(take_all(specs, inv))::value_type;
  try {
    auto args = take_all(specs, inv);
    if (!args) {
      inv.responder.reject(args.error());
      return nullptr;
    }
    return std::make_shared<Args>(std::move(*args));
  } catch (...) {
    inv.responder.reject(body_failure(inv.name, exception_text(std::current_exception())));
    return nullptr;
  }
}

template <class F, class... Specs>
void run_body(F& body, const std::tuple<Specs...>& specs, const Invocation& inv, std::string_view failure_prefix) {
  try {
    auto args = take_all(specs, inv);
    if (!args) {
      inv.responder.reject(args.error());
      return;
    }
    apply_and_answer(body, std::move(*args), inv.responder);
  } catch (...) {
    auto what = exception_text(std::current_exception());
    if (failure_prefix.empty())
      inv.responder.reject(body_failure(inv.name, what));
    else
      inv.responder.reject(std::string(failure_prefix) + what);
  }
}

// Runs on the main thread inside the call; answered before the dispatcher returns.
template <class F, class... Specs>
Command plain(F body, Specs... specs) {
  auto keys = argument_keys(specs...);
  return {Command::Mode::plain,
          [body = std::move(body), specs = std::make_tuple(std::move(specs)...)](Invocation&& inv) mutable {
            run_body(body, specs, inv, "");
          },
          std::move(keys)};
}

// Moved whole onto the task pool, which takes the arguments and answers.
template <class F, class... Specs>
Command async(F body, Specs... specs) {
  auto keys = argument_keys(specs...);
  auto shared = std::make_shared<std::pair<F, std::tuple<Specs...>>>(std::move(body), std::make_tuple(std::move(specs)...));
  return {Command::Mode::async,
          [shared](Invocation&& inv) {
            auto app = App::from_caller(inv.caller);
            if (!app) {
              inv.responder.reject("application is not running");
              return;
            }
            app->tasks().spawn([shared, inv = std::move(inv)] { run_body(shared->first, shared->second, inv, ""); });
          },
          std::move(keys)};
}

// As async; the task hands the whole body to the blocking pool as one job. A
// job that fails (throws) rejects with `failure_prefix` and the failure's text.
template <class F, class... Specs>
Command blocking(std::string failure_prefix, F body, Specs... specs) {
  auto keys = argument_keys(specs...);
  auto shared = std::make_shared<std::pair<F, std::tuple<Specs...>>>(std::move(body), std::make_tuple(std::move(specs)...));
  return {Command::Mode::blocking,
          [shared, failure_prefix](Invocation&& inv) {
            auto app = App::from_caller(inv.caller);
            if (!app) {
              inv.responder.reject("application is not running");
              return;
            }
            app->tasks().spawn([shared, failure_prefix, app = *app, inv = std::move(inv)]() mutable {
              // The task takes the arguments; only the body goes to the blocking pool.
              auto args = take_for_later(shared->second, inv);
              if (!args) return;
              app.blocking().spawn([shared, failure_prefix, args, responder = inv.responder] {
                try {
                  apply_and_answer(shared->first, std::move(*args), responder);
                } catch (...) {
                  responder.reject(failure_prefix + exception_text(std::current_exception()));
                }
              });
            });
          },
          std::move(keys)};
}

}  // namespace command

}  // namespace vornw::framework
