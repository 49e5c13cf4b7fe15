// Fuzz target of the pages' calls: a command of the shell's command set (the
// first byte chooses it) called with the rest as its payload's JSON text,
// parsed as the framework parses a call's payload and handed to the
// dispatcher, which takes the command's JSON arguments as declared (records
// through the record layer's value source, plain kinds through the
// argument readers) and answers once. The bodies do nothing: only the
// arguments' reading is under test, so the application, state and window
// arguments (which no page supplies) are left out of each command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "framework/dispatch.h"
#include "framework/payload_text.h"
#include "shell/command_set/command_set.h"

namespace framework = vornw::framework;
namespace c = vornw::framework::command;

namespace {

template <class Spec>
auto json_spec(const Spec&) {
  return std::tuple<>();
}
template <class T>
auto json_spec(const c::RequiredSpec<T>& spec) {
  return std::tuple(spec);
}
template <class T>
auto json_spec(const c::OptionalSpec<T>& spec) {
  return std::tuple(spec);
}

struct Table {
  framework::Dispatcher dispatcher;
  std::vector<std::string> names;
};

const Table& table() {
  static const Table made = [] {
    Table t;
    vornw::shell::for_each_declaration([&](const auto& decl) {
      auto specs = std::apply([](const auto&... all) { return std::tuple_cat(json_spec(all)...); }, decl.specs);
      t.dispatcher.add(std::string(decl.name),
                       std::apply([](const auto&... taken) { return c::plain([](auto&&...) {}, taken...); }, specs));
      t.names.emplace_back(decl.name);
    });
    return t;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Table& t = table();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  framework::Payload payload;
  try {
    payload.value = framework::parse_payload_text(text);
  } catch (const framework::Json::exception&) {
    return 0;
  }
  int answers = 0;
  framework::Responder responder([&](bool, std::string) { ++answers; }, "dropped");
  framework::Invocation inv{t.names[data[0] % t.names.size()], std::move(payload), {}, responder};
  if (!t.dispatcher.invoke(std::move(inv))) std::abort();
  // Every call is answered exactly once, before the dispatcher returns.
  if (answers != 1) std::abort();
  return 0;
}
