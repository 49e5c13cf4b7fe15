#pragma once
// The game update check: the local version file against the update
// configuration on the update mirrors, and its two commands.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/command_set/events.h"
#include "shell/game_update/game_update_state.h"
#include "shell/records/argument_records.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

struct GameUpdateSettings {
  // The local root: this folder followed by the game id.
  std::string local_root_base;
  // Mirrors 1 and 2 (telecom), 3 and 4 (netcom): base URLs without a trailing slash.
  std::array<std::string, 4> mirrors;
  // Where each fetched configuration is kept: this folder followed by the game id.
  std::string temp_base = "./temp/game_update/";
  std::chrono::milliseconds request_timeout{30000};
  // The most numbered files taken from one mirror, so that a mirror answering
  // every numbered name cannot hold a pool thread for ever
  // (VORNW_GAME_UPDATE_NUMBERED_LIMIT).
  std::uint32_t numbered_limit = 1000;

  // VORNW_GAME_UPDATE_LOCAL_ROOT (default "/opt/VornGame/Vorn.net/"),
  // VORNW_GAME_UPDATE_MIRROR_1 … _4 and VORNW_GAME_UPDATE_NUMBERED_LIMIT
  // (default 1000) over the defaults; made once when the shell sets up and
  // registered with the application; its commands hand them to the check.
  static GameUpdateSettings from_environment();
};

// An integer `Value`: optional sign, decimal digits, fitting 32 bits; else 0.
std::int32_t parse_inner_version(std::string_view text);

// The `Value` attributes of the named elements at any depth, in document
// order, taken as written (no entity decoding). Error "XML解析错误: {}".
Result<std::vector<std::pair<std::string, std::string>>> read_xml_values(std::string_view xml,
                                                                         const std::vector<std::string>& names);

struct LocalVersion {
  std::string version = "0.0.0";
  std::int32_t inner_version = 0;
};
// `Config/PlatformFileList.xml` under the local root; a missing file gives
// ("0.0.0", 0). Errors: "读取 PlatformFileList.xml 失败: {}", "XML解析错误: {}".
Result<LocalVersion> read_platform_inner_version(const std::filesystem::path& local_root);

struct UpdateConfig {
  std::string client_version = "0.0.0";
  std::int32_t inner_version = 0;
  std::vector<std::string> telecom_urls;
  std::vector<std::string> netcom_urls;
};
// Errors: "读取配置文件失败: {}", "XML解析错误: {}".
Result<UpdateConfig> parse_update_config(const std::filesystem::path& path);

// GETs the URL into the file (written only once the whole body is there)
// within the time limit.
// Errors: "创建目录失败: {}", "创建HTTP客户端失败: {}", "下载失败: {}",
// "HTTP错误: {}" ("404 Not Found"), "读取响应失败: {}", "写入文件失败: {}".
Status download_update_file(const std::string& url, const std::filesystem::path& target,
                            std::chrono::milliseconds timeout);

// Body of game_update_check: sends game_update:state_changed through
// `events` once the outcome is stored. Errors: "创建临时目录失败: {}",
// "检查更新失败: 所有下载方式都失败", those of parse_update_config,
// "游戏 ID 不能用作目录名: {}", "GameUpdate 状态锁已损坏。".
Result<GameUpdateCheckResult> game_update_check(const GameUpdateSettings& settings, EventSink& events,
                                                GameUpdateState& state, const CheckUpdateRequest& request);
// Body of game_update_cancel: sends the "idle" state through `events`.
// Error: "GameUpdate 状态锁已损坏。".
Status game_update_cancel(EventSink& events, GameUpdateState& state, const CancelUpdateRequest& request);

}  // namespace vornw::shell
