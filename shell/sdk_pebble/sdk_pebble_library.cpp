/*
 * Turns a file on disk into a usable SdkPebbleLibrary: one absolute path is opened and its entry
 * points are bound in a fixed order. A caller gets either a record with all four pointers set or
 * an error text, so code holding the record needs no null checks.
 */
#include "shell/sdk_pebble/sdk_pebble_library.h"

#include <dlfcn.h>

namespace vornw::shell {

std::string pebble_load_failure(const std::string& shown_path, const std::string& cause) {
  return "无法加载 " + shown_path + "（错误码 " + cause + "）";
}

Result<SdkPebbleLibrary> load_pebble_library(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(pebble_load_failure(path.string(), "not an absolute path"));
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a login or payment.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* cause = ::dlerror();
    return fail(pebble_load_failure(path.string(), cause != nullptr ? cause : "unknown"));
  }
  SdkPebbleLibrary library{.module = module};
  auto resolve = [&](const char* name, auto& slot) -> Status {
    ::dlerror();
    void* entry = ::dlsym(module, name);
    if (entry == nullptr) return fail(std::string("PCPebbleSDK.dll 缺少导出函数 ") + name);
    // The cast takes its type from the slot, so a name must be paired with the field of its own
    // signature.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(entry);
    return {};
  };
  // The module stays loaded even when an entry point is missing.
  if (auto s = resolve("InitPebbleSDK", library.init); !s) return fail(s.error());
  if (auto s = resolve("DoPebbleLogin", library.login); !s) return fail(s.error());
  if (auto s = resolve("SetGameProcessId", library.set_game_process_id); !s) return fail(s.error());
  if (auto s = resolve("DoPebblePay", library.pay); !s) return fail(s.error());
  return library;
}

}  // namespace vornw::shell
