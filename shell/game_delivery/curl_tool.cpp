/*
 * Finds curl by walking PATH and turns its raw error bytes into short text. The lookup reads PATH
 * through one function, where test builds can put a reader of their own in front of the
 * environment.
 */
#include "shell/game_delivery/curl_tool.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/utf.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

#ifdef VORNW_TESTING
TestSeam<std::function<std::optional<std::string>()>> path_reader_seam;
#endif

std::optional<std::string> read_path_variable() {
#ifdef VORNW_TESTING
  if (auto reader = path_reader_seam.get(); reader && *reader) return (*reader)();
#endif
  const char* value = std::getenv("PATH");
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_plain_file(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file counts; a folder named curl does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<platform::ProcessOptions> find_curl_exe() {
  const auto path = read_path_variable();
  if (!path) return fail(std::string(kCurlMissingText));
  std::string_view rest = *path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Empty entries are skipped rather than read as the current folder: "/a::/b" tries /a/curl and
    // /b/curl.
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / "curl";
      if (is_plain_file(candidate)) {
        std::error_code ec;
        fs::path absolute = fs::absolute(candidate, ec);
        platform::ProcessOptions command;
        command.program = ec ? candidate : absolute;
        command.die_with_parent = true;
        return command;
      }
    }
    // With no colon left, the folder just tried was the last.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(std::string(kCurlMissingText));
}

#ifdef VORNW_TESTING
void set_path_reader_for_testing(std::function<std::optional<std::string>()> reader) {
  path_reader_seam.set_for_testing(std::move(reader));
}
#endif

std::optional<std::string> curl_error_text(std::string_view bytes) {
  // Damaged bytes are replaced first, so trimming and the cut by code points work on valid UTF-8.
  const std::string text = sanitize_utf8(bytes);
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(cut_code_points(trimmed, 800));
}

}  // namespace vornw::shell
