#pragma once
// The delivery task's side of the long steps of a run: the download and the
// unpacking report their progress and ask whether to stop through
// base/progress.h; here that progress becomes the task's updates and events,
// and the task's cancel flag the answer.
#include <filesystem>
#include <string_view>

#include "shell/game_delivery/delivery_services.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_delivery/package_download.h"
#include "shell/game_delivery/package_extract.h"
#include "shell/game_delivery/package_source.h"
#include "shell/game_delivery/run_failure.h"

namespace vornw::shell {

// fetch_package for the task: each pass sets the task's downloaded and total
// bytes, its smoothed speed, verify state `pending`, stage `download` and the
// progress of download_progress (delivery:task_progress); the finished
// download (or a partial file already complete) sets 84 with the sizes
// (mark_download_complete). Stops when the flag is set. Errors: those of
// fetch_package, the task-missing and lock texts.
RunStatus download_package(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                           const PackageSource& source, const std::filesystem::path& partial_path,
                           const CancelFlag& cancel_flag);

// unpack_package for the task: first the announcement (progress at least 92,
// verify state `passed`, stage `install`, 0 of the file count verified), then
// the progress of 92 to 99 at most once a second and for the last file
// (delivery:task_progress). Stops when the flag is set. Errors: those of
// unpack_package, the task-missing and lock texts.
RunResult<StagedMarkers> extract_package(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                                         const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                         const CancelFlag& cancel_flag);

}  // namespace vornw::shell
