#pragma once
// Looking up the curl program that every transfer and remote check of game
// delivery starts, and reading its error output.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"

namespace vornw::shell {

inline constexpr std::string_view kCurlMissingText = "未找到 curl 下载器，请确认系统 PATH 可访问 curl。";

// A process command for curl: the absolute path of the first regular file
// named "curl" in the folders of PATH (in order), no arguments, dying with
// the shell. Looked up again on every call. Error: "未找到 curl 下载器，请确认系统
// PATH 可访问 curl。" when PATH is unset or no folder holds one.
Result<platform::ProcessOptions> find_curl_exe();

#ifdef VORNW_TESTING
// Replaces the reader of PATH (none: unset); an empty function restores the
// environment.
void set_path_reader_for_testing(std::function<std::optional<std::string>()> reader);
#endif

// curl's error output as text: UTF-8 with damaged sequences replaced, trimmed,
// at most its first 800 characters; none when nothing is left.
std::optional<std::string> curl_error_text(std::string_view bytes);

}  // namespace vornw::shell
