#pragma once
// Temporaries that atomic writes left behind when their writer was killed
// between writing and renaming.
#include <cstddef>
#include <filesystem>

namespace vornw::platform {

// Removes, in the folder itself (not below it), every regular file named as
// write_file_atomic names its temporaries (".{name}.tmp-{pid}-{n}-{n}") whose
// writing process no longer runs; returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace vornw::platform
