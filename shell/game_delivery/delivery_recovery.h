#pragma once
// Start-up recovery of an unfinished package download: the partial file left
// in the download folder comes back as one paused task that waits for the
// player.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/game_delivery/delivery_services.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/records/delivery_records.h"

namespace vornw::shell {

struct RecoveryCandidate {
  std::string file_name;  // the package file name
  std::filesystem::path path;
  std::string suffix;  // ".temp" or ".downloading"
  std::uint64_t bytes = 0;
  std::chrono::system_clock::time_point modified{};  // last write
};

// The candidates' log form: file_name, path, bytes, suffix, modified_unix_ms.
nlohmann::json recovery_candidates_to_json(const std::vector<RecoveryCandidate>& candidates);

// Nothing when a client is installed or no partial file (or complete package,
// suffix "") is found; else the restored paused task (or the one restored earlier for the same version).
// Errors: "读取下载目录失败 {folder}: {}", the fold's texts, "读取安装包临时文件大小失败
// {path}: {}", the lock text.
Result<std::optional<DeliveryTask>> recover_unfinished_downloads(const DeliveryServices& services,
                                                                 GameDeliveryState& state);

// A start that finds the install recorded with the forced update still owed
// and the client in place: a task (queued, its worker started at once) that
// runs that update, so the game does not start before it. Nothing otherwise.
// Errors: the lock text.
Result<std::optional<DeliveryTask>> recover_owed_update(const DeliveryServices& services,
                                                        const std::shared_ptr<GameDeliveryState>& state);

// The set-up step's call (the owed update first): recovers and logs a failure as the warning
// `delivery.recovery.failed`; start-up goes on either way.
void recover_unfinished_downloads_at_startup(const DeliveryServices& services,
                                             const std::shared_ptr<GameDeliveryState>& state);

}  // namespace vornw::shell
