#pragma once
// Temporaries that atomic writes left behind when their writer was killed
// between writing and renaming. A temporary's name tells its writer: the
// text after ".tmp-" is "<pid>-<counter>-<ticks>-<start>", <start> being the
// writer's start time (clock ticks after boot, as /proc/<pid>/stat gives it),
// so that a later process that got the same pid is not taken for the writer.
// Names of older writers lack "-<start>".
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornw::platform {

// This process's start time (clock ticks after boot, as /proc/<pid>/stat
// gives it); 0 when it cannot be read.
unsigned long long own_start_time();

// Whether the process `pid` is gone: no process of that pid runs, or it is a
// zombie, or, with `start`, the one that runs started at another time.
bool process_gone(pid_t pid, std::optional<unsigned long long> start);

// The text after ".tmp-" for a temporary this process writes now.
std::string temporary_writer_tag();

// Whether the writer that the text after ".tmp-" names is gone: no process of
// that pid runs, or it is a zombie, or it started at another time than the
// name records. False for this process, and for a text that names no writer
// (with `whole_form`, anything but the three or four runs of digits).
bool temporary_writer_gone(std::string_view rest, bool whole_form);

// Removes, in the folder itself (not below it), every regular file named as
// write_file_atomic names its temporaries (".{name}.tmp-{tag}") whose writer
// is gone; returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace vornw::platform
