#pragma once
// The launcher's own folder and the path routines its other parts share.
// Launcher paths are ANSI code page texts that may use "\" or "/" between
// folders; NativePath turns one into the file system's form.
#include <filesystem>

#include "launcher/tstring.h"

namespace vornw::launcher {

// The folder of the launcher's executable with a trailing "/" (as an ANSI
// code page text); the empty text when it cannot be found.
_tstringA GetModuleFolder();

// Creates, from left to right, every folder named before each "\" or "/" of
// the path; folders that exist or cannot be made are passed over silently and
// the last part of the path is never created. Always true.
bool CreateFolderPath(const _tstringA& path);

// The path for system calls: converted from the ANSI code page to UTF-8, with
// every "\" turned into "/" (after the conversion, so GBK trail bytes survive).
std::filesystem::path NativePath(const std::string& ansi_path);

}  // namespace vornw::launcher
