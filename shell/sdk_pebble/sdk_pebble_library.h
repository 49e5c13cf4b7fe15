#pragma once
// PCPebbleSDK.dll, the partner portal's SDK library from the program folder:
// what the shell passes to its four entry points and how it binds them.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace vornw::shell {

inline constexpr const char* kPebbleLibraryName = "PCPebbleSDK.dll";

// The pay record DoPebblePay reads during the call: texts are NUL-terminated
// UTF-16, the mark at most 32 units before its NUL.
struct PebblePayInfo {
  const char16_t* goods = nullptr;
  std::int32_t money = 0;
  const char16_t* server = nullptr;
  const char16_t* mark = nullptr;
};

using PebbleLoginCallback = void (*)(const char* text);
using PebblePayCallback = void (*)(std::int32_t code);

using InitPebbleSdkEntry = std::int32_t (*)(const char* app_key);
using DoPebbleLoginEntry = void (*)(PebbleLoginCallback callback);
using SetGameProcessIdEntry = void (*)(std::uint32_t pid);
using DoPebblePayEntry = void (*)(const PebblePayInfo* info, PebblePayCallback callback);

// The loaded library; it is never unloaded.
struct SdkPebbleLibrary {
  void* module = nullptr;
  InitPebbleSdkEntry init = nullptr;
  DoPebbleLoginEntry login = nullptr;
  SetGameProcessIdEntry set_game_process_id = nullptr;
  DoPebblePayEntry pay = nullptr;
};

// Loads the library at `path` (never searched for by name) and resolves
// InitPebbleSDK, DoPebbleLogin, SetGameProcessId and DoPebblePay in this
// order. Errors: "无法加载 {path}（错误码 {dlerror}）", "PCPebbleSDK.dll 缺少导出函数 {name}".
Result<SdkPebbleLibrary> load_pebble_library(const std::filesystem::path& path);

// The load text for a library that cannot be looked for: "无法加载 PCPebbleSDK.dll（错误码 {cause}）".
std::string pebble_load_failure(const std::string& shown_path, const std::string& cause);

}  // namespace vornw::shell
