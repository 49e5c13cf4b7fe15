/*
 * Holds plain value types for delivery tasks and ties each one to its JSON form. An enumeration is
 * paired with lower-case texts, and a struct with a field list that gives the keys, their order
 * and whether an empty optional drops out. DeliveryTask takes in the enumerations and ErrorDetail
 * through its members, so reading or writing one task goes through their lists as well. The
 * structs have no logic of their own; a default task is a queued download with its optional data
 * empty.
 */
#pragma once
// A delivery task's snapshot, its enumerations, the shared error record and the
// replies of the task actions.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/records/record.h"

namespace vornw {

enum class DeliveryTaskType { Download, Update, Repair };
// The texts stand in the order of the enumerators, here and in the lists below, so a new
// enumerator needs its text at the same position.
VORNW_ENUM(DeliveryTaskType, "download", "update", "repair");

enum class DeliveryTaskStatus { Queued, Preparing, Downloading, Paused, Installing, Completed, Failed, Cancelled };
VORNW_ENUM(DeliveryTaskStatus, "queued", "preparing", "downloading", "paused", "installing", "completed", "failed",
           "cancelled");

enum class DeliveryPackageKind { Full, Patch, Repair };
VORNW_ENUM(DeliveryPackageKind, "full", "patch", "repair");

enum class DeliveryVerifyState { Pending, Verifying, Passed, Failed };
VORNW_ENUM(DeliveryVerifyState, "pending", "verifying", "passed", "failed");

enum class DeliveryPipelineStage { Download, Verify, Install, Update, Repair };
VORNW_ENUM(DeliveryPipelineStage, "download", "verify", "install", "update", "repair");

// The error record of a failed task, game run or update.
struct ErrorDetail {
  std::uint16_t code = 0;
  std::string name{};
  std::string message{};
  bool retryable = false;
  // Free JSON whose shape this record does not fix; when empty, the key is left out instead of
  // being written as null.
  std::optional<nlohmann::json> details{};
};
VORNW_RECORD(ErrorDetail, field("code", &R::code), field("name", &R::name), field("message", &R::message),
             field("retryable", &R::retryable), field("details", &R::details).omitted());

// The snapshot of one delivery task.
struct DeliveryTask {
  std::string task_id{};
  std::string game_id{};
  DeliveryTaskType task_type = DeliveryTaskType::Download;
  DeliveryTaskStatus status = DeliveryTaskStatus::Queued;
  double progress_rate = 0;
  // The optionals keep "not known" apart from zero: an empty total_bytes drops out of the JSON,
  // while a total of 0 is written as 0.
  std::optional<std::uint64_t> downloaded_bytes{};
  std::optional<std::uint64_t> total_bytes{};
  std::optional<std::uint64_t> speed_bytes_per_sec{};
  std::optional<std::uint32_t> worker_segments{};
  std::optional<bool> resumable{};
  std::optional<std::uint64_t> throttle_bytes_per_sec{};
  std::optional<DeliveryPipelineStage> pipeline_stage{};
  std::optional<DeliveryVerifyState> verify_state{};
  std::optional<std::uint32_t> verified_file_count{};
  std::optional<std::uint32_t> total_file_count{};
  std::optional<std::string> install_path{};
  std::optional<std::string> target_version{};
  std::optional<DeliveryPackageKind> package_kind{};
  std::uint32_t retry_count = 0;
  std::optional<ErrorDetail> error{};
};
// The order here is the order of the keys in the text, so moving an entry changes the output.
// Fields without omitted() are written even at their defaults, such as a retry_count of 0.
VORNW_RECORD(DeliveryTask, field("task_id", &R::task_id), field("game_id", &R::game_id),
             field("task_type", &R::task_type), field("status", &R::status),
             field("progress_rate", &R::progress_rate), field("downloaded_bytes", &R::downloaded_bytes).omitted(),
             field("total_bytes", &R::total_bytes).omitted(),
             field("speed_bytes_per_sec", &R::speed_bytes_per_sec).omitted(),
             field("worker_segments", &R::worker_segments).omitted(), field("resumable", &R::resumable).omitted(),
             field("throttle_bytes_per_sec", &R::throttle_bytes_per_sec).omitted(),
             field("pipeline_stage", &R::pipeline_stage).omitted(),
             field("verify_state", &R::verify_state).omitted(),
             field("verified_file_count", &R::verified_file_count).omitted(),
             field("total_file_count", &R::total_file_count).omitted(),
             field("install_path", &R::install_path).omitted(),
             field("target_version", &R::target_version).omitted(),
             field("package_kind", &R::package_kind).omitted(), field("retry_count", &R::retry_count),
             field("error", &R::error).omitted());

// The reply of the four task actions (pause, resume, cancel, retry).
struct DeliveryTaskActionResult {
  std::string task_id{};
  bool accepted = false;
  // The default is a real status, so a reply that leaves it unset reports the task as queued.
  DeliveryTaskStatus status = DeliveryTaskStatus::Queued;
};
VORNW_RECORD(DeliveryTaskActionResult, field("task_id", &R::task_id), field("accepted", &R::accepted),
             field("status", &R::status));

}  // namespace vornw
