/*
 * Turns source.cfg into a SourceConfig: the bytes are decoded to text, a table of member pointers
 * says which key fills which field, and a table of channels then yields the source name and the
 * net-bar value. Deriving has to follow reading, because it depends on login_type, co and exists.
 * Only a program folder that cannot be found is returned as an error; a missing or unreadable file
 * ends in the defaults.
 */
#include "shell/source_config/source_config.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

enum class ChannelKey { login_type, channel_code };

struct ChannelRow {
  ChannelKey kind;
  std::string_view key;
  std::string_view name;
  // Whether the row's name also goes into `netbar`; looked at only for a row matched by login
  // type.
  bool netbar;
};

// The channels this client is distributed through.
constexpr std::array<ChannelRow, 11> kChannels{{
    {ChannelKey::login_type, "31", "WB", true},
    {ChannelKey::login_type, "32", "SL", true},
    {ChannelKey::login_type, "40", "PEBBLE", false},
    {ChannelKey::login_type, "41", "VORNLOGIN", false},
    {ChannelKey::channel_code, "893762", "VORN-WEB", false},
    {ChannelKey::channel_code, "893763", "VORN-MINI", false},
    {ChannelKey::channel_code, "893764", "VORN-UNION", false},
    {ChannelKey::channel_code, "893765", "VORN-MEDIA", false},
    {ChannelKey::channel_code, "893766", "VORN-STORE", false},
    {ChannelKey::channel_code, "893767", "VORN-PARTNER", false},
    {ChannelKey::channel_code, "893768", "VORN-EVENT", false},
}};

// Ties a key of the file to the member it fills, so one loop can read them all.
struct KeyField {
  std::string_view key;
  std::string SourceConfig::*field;
};

constexpr std::array<KeyField, 10> kKeys{{
    {"InnerSource", &SourceConfig::inner_source},
    {"CT", &SourceConfig::ct},
    {"CO", &SourceConfig::co},
    {"SourceType", &SourceConfig::source_type},
    {"AppKey", &SourceConfig::app_key},
    {"UnionId", &SourceConfig::union_id},
    {"LoginType", &SourceConfig::login_type},
    {"ParamFormat", &SourceConfig::param_format},
    {"CustomUrl", &SourceConfig::custom_url},
    {"CustomMainUrl", &SourceConfig::custom_main_url},
}};

// The key, the union id and the custom addresses appear only as has_ flags, so their values stay
// out of the log. A new field of that sort should be added the same way.
nlohmann::json summary(const SourceConfig& config) {
  return nlohmann::json{
      {"exists", config.exists},
      {"path", config.path},
      {"inner_source", config.inner_source},
      {"ct", config.ct},
      {"co", config.co},
      {"source_type", config.source_type},
      {"login_type", config.login_type},
      {"source_name", config.source_name},
      {"netbar", config.netbar},
      {"has_app_key", !config.app_key.empty()},
      {"has_union_id", !config.union_id.empty()},
      {"has_custom_url", !config.custom_url.empty()},
      {"has_custom_main_url", !config.custom_main_url.empty()},
  };
}

}  // namespace

// The login type wins over the code: 41 with 893762 gives VORNLOGIN. Both results are reset first,
// so nothing stays from an earlier call.
void derive_source_channel(SourceConfig& config) {
  config.source_name = "VORN";
  config.netbar = "0";
  const ChannelRow* login_row = nullptr;
  for (const auto& row : kChannels) {
    if (row.kind == ChannelKey::login_type && row.key == config.login_type) login_row = &row;
  }
  if (login_row) {
    config.source_name = login_row->name;
  } else if (config.co.size() == 6) {
    // Reached only without a login row and with a code of six characters, the length of the
    // table's codes; 89376 keeps VORN.
    for (const auto& row : kChannels) {
      if (row.kind == ChannelKey::channel_code && row.key == config.co) config.source_name = row.name;
    }
  }
  // Holds the channel's name, not a yes or no: 31 gives "WB" if the file exists and "0" if not.
  if (config.exists && login_row && login_row->netbar) config.netbar = login_row->name;
}

Result<SourceConfig> read_source_config() {
  auto base = program_dir();
  if (!base) return fail(base.error());
  fs::path path = *base / "source.cfg";
  SourceConfig config;
  config.path = path.string();
  std::error_code ec;
  // With the error code a failed query does not throw and counts as no file, as does a folder of
  // this name.
  if (fs::is_regular_file(path, ec)) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
      std::string error = fmt::format("读取渠道配置失败 {}: {}", config.path, bytes.error());
      write_log(DiagnosticLogLevel::Warning, "source.config", "读取 source.cfg 失败，已按旧版默认渠道继续启动。",
                nlohmann::json{{"path", config.path}, {"error", error}});
      // Asked again, since the file may have gone since the first test. One that is still there
      // but cannot be read counts as existing, with default values.
      config.exists = fs::is_regular_file(path, ec);
    } else {
      config.exists = true;
      std::string text = decode_config_text(*bytes);
      for (const auto& [key, field] : kKeys) {
        auto value = ini_lookup(text, "Source", key);
        // An empty value is passed over, so `LoginType=` leaves the default in place.
        if (value && !value->empty()) config.*field = std::move(*value);
      }
    }
  }
  derive_source_channel(config);
  write_log(DiagnosticLogLevel::Info, "source.config", "source.cfg 渠道配置已解析。", summary(config));
  return config;
}

}  // namespace vornw::shell
