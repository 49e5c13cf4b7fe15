// Fuzz target of the configuration text readers: the bytes of a file such as
// source.cfg or Vornnet.db decoded (UTF-8 or the ANSI code page) and looked
// up in both INI dialects, and the key=value&... reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/legacy_paths/config_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = vornw::shell::decode_config_text(bytes);
  static constexpr std::string_view kLookups[][2] = {
      {"Source", "AppKey"}, {"VornNet", "GUID"}, {"WebUrl", "LoginUrl"}, {"", ""}, {"82", "InstallPath"}};
  for (const auto& [section, key] : kLookups) {
    (void)vornw::shell::ini_lookup(text, section, key);
    (void)vornw::shell::ini_lookup_exact(text, section, key);
  }
  (void)vornw::shell::ini_lookup_exact(text, "GameSetting", "InstallPath");
  (void)vornw::shell::split_query_pairs(text, "username");
  (void)vornw::shell::split_query_pairs(text, "");
  // The first line as the names looked up, so that odd names are tried too.
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  const std::size_t eq = first.find('=');
  if (eq != std::string_view::npos) {
    (void)vornw::shell::ini_lookup(text, first.substr(0, eq), first.substr(eq + 1));
    (void)vornw::shell::ini_lookup_exact(text, first.substr(0, eq), first.substr(eq + 1));
    (void)vornw::shell::split_query_pairs(text, first.substr(0, eq));
  }
  return 0;
}
