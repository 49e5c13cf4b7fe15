/*
 * Decides whether a game has a newer version by comparing its local XML version file with a
 * configuration fetched from update mirrors. A check reads the local numbers, downloads into one
 * target file per game id (the plain name first, then numbered names), parses whatever landed
 * there last, stores the outcome in the shared state and then sends an event. Cancelling clears
 * the stored outcome and reports idle. Both XML files go through the same small tag scanner, which
 * collects `Value` attributes and checks nesting.
 */
#include "shell/game_update/game_update_check.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "shell/command_set/events.h"
#include "shell/file_logger/file_logger.h"

#include "platform/atomic_file.h"
#include "base/clock.h"
#include "base/utf.h"
#include "shell/records/record.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;

// The one place the update event is built and leaves for the front end (to
// all windows): {game_id, state}, and after a check also the sources
// (`server`) and the version comparison (`version`).
void send_game_update_event(EventSink& events, std::string_view game_id, GameUpdateEventState state,
                            const GameUpdateCheckResult* checked = nullptr) {
  // The optional fields start empty and stay so for a cancel, which passes no result. A failed
  // send is ignored: the state is already stored by then, so the command still succeeds.
  GameUpdateStateChanged payload{std::string(game_id), std::nullopt, state, std::nullopt};
  if (checked) {
    payload.server = checked->server;
    payload.version = checked->version;
  }
  (void)emit(events, events::game_update_state_changed, payload);
}

// A clock reading before the epoch gives "0" instead of a negative number.
std::string unix_seconds_text() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(vornw::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

// The id is appended as text to the local and temp base paths, so it must be a single path
// component: "82" passes, while "", ".." and "../82" are refused. The NUL test matters because
// system path calls stop at the first NUL and would open a different folder.
bool plain_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Any byte outside this list counts, quotes and UTF-8 bytes included, so names are read more
// loosely than XML itself allows.
bool is_name_char(char c) {
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=' || c == '<');
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The `Value` attribute of one start tag's attribute text; unreadable attributes are skipped.
std::optional<std::string> value_attribute(std::string_view attrs) {
  // Each round reads one `name="text"` group and moves `i` forward. With several `Value`
  // attributes the last one wins, and the name is case-sensitive. In `x=y Value='3'` the scan
  // passes `x=`, finds no quote, takes `y` for a name without `=`, and still reaches `Value`.
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    const std::size_t name_start = i;
    while (i < attrs.size() && is_name_char(attrs[i])) ++i;
    const std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (name.empty() || i >= attrs.size() || attrs[i] != '=') {
      // A non-empty name has already moved `i` on. An empty one means a stray character such as
      // `/`, which must be stepped over or the loop would never end.
      if (name.empty()) ++i;
      continue;  // not an attribute that can be read
    }
    ++i;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) continue;
    const char quote = attrs[i++];
    const std::size_t end = attrs.find(quote, i);
    if (end == std::string_view::npos) break;
    if (name == "Value") found = sanitize_utf8(attrs.substr(i, end - i));
    i = end + 1;
  }
  return found;
}

// Runs curl's process-wide set-up once, through the function-local static in download_update_file,
// whose initialisation C++ guards against concurrent first calls. Without it curl_easy_init would
// do this set-up itself, at a moment when other threads may be doing the same.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The body can arrive in several pieces, hence the append. curl takes any return value other than
// the number of bytes offered as a failure and aborts the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called for each header line; only status lines are kept. A later one replaces an earlier one, so
// an interim response such as 100 Continue does not hide the final status.
std::size_t take_status_line(char* data, std::size_t size, std::size_t count, void* out) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" → "404 Not Found"
    const std::size_t space = line.find(' ');
    std::string status(space == std::string_view::npos ? line : line.substr(space + 1));
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    *static_cast<std::string*>(out) = status;
  }
  return size * count;
}

}  // namespace

GameUpdateSettings GameUpdateSettings::from_environment() {
  GameUpdateSettings s;
  s.local_root_base = env_text_or("VORNW_GAME_UPDATE_LOCAL_ROOT", "/opt/VornGame/Vorn.net/");
  // The order matters: game_update_check picks mirrors by index, 0 and 1 for telecom, 2 and 3 for
  // netcom.
  s.mirrors = {env_text_or("VORNW_GAME_UPDATE_MIRROR_1", "http://update1.telecom.vornnet.com"),
               env_text_or("VORNW_GAME_UPDATE_MIRROR_2", "http://update2.telecom.vornnet.com"),
               env_text_or("VORNW_GAME_UPDATE_MIRROR_3", "http://update1.netcom.vornnet.com"),
               env_text_or("VORNW_GAME_UPDATE_MIRROR_4", "http://update2.netcom.vornnet.com")};
  s.numbered_limit = static_cast<std::uint32_t>(positive_env_number("VORNW_GAME_UPDATE_NUMBERED_LIMIT", 1000));
  return s;
}

// Strips one sign, then requires at least one digit and nothing else: "+12" gives 12, while "12a",
// " 1" and "+" give 0. Callers cannot tell a malformed text from a real 0.
std::int32_t parse_inner_version(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps the running value far inside the range of long long, however many digits
    // follow. 2147483648 itself has to pass, because it is valid behind a minus sign; without one
    // the range test below refuses it.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) return 0;
  return static_cast<std::int32_t>(value);
}

// One forward scan: `i` is where the next search for `<` begins, and `open` holds the names of
// elements still waiting for their end tags, as views into `xml`. Text between tags is ignored, so
// input without any tag, even empty input, gives an empty list and no error.
Result<std::vector<std::pair<std::string, std::string>>> read_xml_values(std::string_view xml,
                                                                         const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string_view> open;
  std::size_t i = 0;
  const auto error = [](std::string_view what) { return fail(fmt::format("XML解析错误: {}", what)); };
  if (xml.starts_with(kUtf8Bom)) i = kUtf8Bom.size();
  while (true) {
    const std::size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    std::string_view rest = xml.substr(lt);
    // Comments and CDATA must be tested before the general `<!` case. That one stops at the first
    // `>`, so in `<!-- a > <B/> -->` it would resume inside the comment and count `B` as an
    // element.
    if (rest.starts_with("<?")) {
      const std::size_t end = xml.find("?>", lt);
      if (end == std::string_view::npos) return error("unterminated declaration");
      i = end + 2;
    } else if (rest.starts_with("<!--")) {
      const std::size_t end = xml.find("-->", lt);
      if (end == std::string_view::npos) return error("unterminated comment");
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = xml.find("]]>", lt);
      if (end == std::string_view::npos) return error("unterminated CDATA");
      i = end + 3;
    } else if (rest.starts_with("<!")) {
      const std::size_t end = xml.find('>', lt);
      if (end == std::string_view::npos) return error("unterminated declaration");
      i = end + 1;
    } else {
      // A tag: find its end outside quoted attribute values.
      std::size_t j = lt + 1;
      // Holds the quote character being waited for, or 0 outside quotes. In `<A x="1>2">` the
      // first `>` is passed over, and an apostrophe between double quotes closes nothing.
      char quote = 0;
      for (; j < xml.size(); ++j) {
        if (quote) {
          if (xml[j] == quote) quote = 0;
        } else if (xml[j] == '"' || xml[j] == '\'') {
          quote = xml[j];
        } else if (xml[j] == '>') {
          break;
        }
      }
      if (j >= xml.size()) return error("unterminated tag");
      std::string_view tag = xml.substr(lt + 1, j - lt - 1);
      i = j + 1;
      if (tag.starts_with('/')) {
        std::string_view name = tag.substr(1);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        // Elements must close in reverse order of opening: in `<A><B></A>` the top of `open` is
        // `B`, so the end tag of `A` is an error.
        if (open.empty() || open.back() != name) return error(fmt::format("mismatched end tag {}", name));
        open.pop_back();
        continue;
      }
      // A self-closing tag never enters `open`, since no end tag will follow. Its slash is cut off
      // before the name and attributes are read.
      const bool empty_element = tag.ends_with('/');
      if (empty_element) tag.remove_suffix(1);
      std::size_t name_end = 0;
      while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
      const std::string_view name = tag.substr(0, name_end);
      if (name.empty()) return error("empty tag name");
      // A wanted element without a readable `Value` adds nothing, which leaves the callers'
      // defaults in place. Values collected here are dropped if a later tag turns out to be
      // malformed.
      for (const auto& wanted : names) {
        if (name != wanted) continue;
        if (auto value = value_attribute(tag.substr(name_end))) values.emplace_back(wanted, std::move(*value));
      }
      if (!empty_element) open.push_back(name);
    }
  }
  // Text that stops between tags, with elements still open, is noticed only here.
  if (!open.empty()) return error(fmt::format("unclosed element {}", open.back()));
  return values;
}

namespace {

// The `Value`s of the named elements of an XML file; `read_failed` prefixes
// the reading error.
Result<std::vector<std::pair<std::string, std::string>>> read_file_values(const fs::path& file,
                                                                          std::string_view read_failed,
                                                                          const std::vector<std::string>& names) {
  auto text = platform::read_file(file);
  if (!text) return fail(fmt::format("{}: {}", read_failed, text.error()));
  return read_xml_values(*text, names);
}

}  // namespace

Result<LocalVersion> read_platform_inner_version(const fs::path& local_root) {
  const fs::path file = local_root / "Config" / "PlatformFileList.xml";
  std::error_code ec;
  // With an error code, `exists` returns false when the lookup itself fails, so such a folder also
  // yields the default version rather than an error.
  if (!fs::exists(file, ec)) return LocalVersion{};
  auto values = read_file_values(file, "读取 PlatformFileList.xml 失败", {"Version", "InnerVersion"});
  if (!values) return fail(values.error());
  LocalVersion local;
  // Later entries overwrite earlier ones, so the last `Version` and the last `InnerVersion` count.
  // The final branch relies on the name list above: nothing but `InnerVersion` is left for it.
  for (const auto& [name, value] : *values) {
    if (name == "Version") local.version = value;
    else local.inner_version = parse_inner_version(value);
  }
  return local;
}

Result<UpdateConfig> parse_update_config(const fs::path& path) {
  auto values = read_file_values(path, "读取配置文件失败", {"ClientVersion", "InnerVersion", "TelecomURL", "NetcomURL"});
  if (!values) return fail(values.error());
  UpdateConfig config;
  // Single values keep their last occurrence, while the addresses gather in document order; the
  // check uses the first of each kind. The last branch can only be `NetcomURL`, so a name added to
  // the list above needs a branch of its own.
  for (const auto& [name, value] : *values) {
    if (name == "ClientVersion") config.client_version = value;
    else if (name == "InnerVersion") config.inner_version = parse_inner_version(value);
    else if (name == "TelecomURL") config.telecom_urls.push_back(value);
    else config.netcom_urls.push_back(value);
  }
  return config;
}

Status download_update_file(const std::string& url, const fs::path& target, std::chrono::milliseconds timeout) {
  static CurlGlobal global;
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", ec.message()));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("创建HTTP客户端失败: curl_easy_init");
  // The body is gathered in memory and written after the status test, so a failed attempt leaves
  // the target from an earlier one as it was. The numbered walk in game_update_check depends on
  // that.
  std::string body, status;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // An address with another scheme, such as `file:`, fails as a download error instead of being
  // read.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, take_status_line);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &status);
  const CURLcode sent = curl_easy_perform(curl.get());
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  if (sent != CURLE_OK) {
    // A non-zero code means a status line arrived before the failure, so a broken or timed-out
    // body is reported as a reading error. Without one, for instance on a refused connection, it
    // is a download error.
    if (code != 0 && (sent == CURLE_PARTIAL_FILE || sent == CURLE_RECV_ERROR || sent == CURLE_OPERATION_TIMEDOUT))
      return fail(fmt::format("读取响应失败: {}", curl_easy_strerror(sent)));
    return fail(fmt::format("下载失败: {}", curl_easy_strerror(sent)));
  }
  // curl counts a 404 as a successful transfer, hence this test. Redirects are not followed by
  // default, so a 302 also ends here as an error.
  if (code < 200 || code > 299) return fail(fmt::format("HTTP错误: {}", status.empty() ? std::to_string(code) : status));
  if (auto written = platform::write_file_atomic(target, body); !written)
    return fail(fmt::format("写入文件失败: {}", written.error()));
  return {};
}

Result<GameUpdateCheckResult> game_update_check(const GameUpdateSettings& settings, EventSink& events,
                                                GameUpdateState& state, const CheckUpdateRequest& request) {
  const std::string& game_id = request.game_id;
  if (!plain_folder_name(game_id)) return fail(fmt::format("游戏 ID 不能用作目录名: {}", game_id));
  // A local file that cannot be read or parsed is treated like a missing one: the check goes on
  // with "0.0.0" and 0, and any positive server number is then an update.
  const LocalVersion local = read_platform_inner_version(fs::path(settings.local_root_base + game_id)).value_or(LocalVersion{});
  const GameUpdateCheckSource source = request.source_override.value_or(GameUpdateCheckSource::Auto);
  // Indexes into `mirrors`. Auto takes the first telecom and the first netcom mirror, so the
  // second of either kind is reached only through an explicit source.
  std::array<int, 2> pair = {0, 2};
  if (source == GameUpdateCheckSource::Telecom) pair = {0, 1};
  if (source == GameUpdateCheckSource::Netcom) pair = {2, 3};

  const fs::path temp_dir = fs::path(settings.temp_base + game_id);
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) return fail(fmt::format("创建临时目录失败: {}", ec.message()));
  const fs::path target = temp_dir / "UpdateCfg.xml";

  // First pass: the plain file from each mirror of the pair, ending at the first success. The
  // reasons for failed attempts are dropped.
  bool fetched = false;
  for (int mirror : pair) {
    if (download_update_file(settings.mirrors[mirror] + "/Platform/Client/Config/UpdateCfg.xml", target,
                             settings.request_timeout)) {
      fetched = true;
      break;
    }
  }
  // Second pass, entered only if neither mirror gave the plain file. Each mirror is asked for
  // numbered files from the local number upwards until one fails, and every success overwrites the
  // same target. With local number 5 and files 5 and 6 on the mirror, 5 and 6 arrive, 7 fails,
  // `count` is 2 and file 6 is the one parsed.
  for (std::size_t m = 0; !fetched && m < pair.size(); ++m) {
    // 64 bits wide, so counting up from 2147483647 does not overflow.
    std::int64_t n = local.inner_version;
    int count = 0;
    for (;;) {
      // Tested before each request: with a limit of 3 and a start at 5, files 5, 6 and 7 are
      // fetched and 8 is not asked for. Reaching the limit is no failure, since file 7 can still
      // be used.
      if (static_cast<std::uint32_t>(count) >= settings.numbered_limit) {
        write_log(DiagnosticLogLevel::Warning, "game_update.numbered_limit", "编号更新配置文件数量达到上限，停止继续下载。",
                  nlohmann::json{{"game_id", game_id}, {"mirror", settings.mirrors[pair[m]]},
                                 {"limit", settings.numbered_limit}, {"last_inner_version", n - 1}});
        break;
      }
      const std::string name = n == 0 ? "UpdateCfg.xml" : fmt::format("UpdateCfg_{}.xml", n);
      if (!download_update_file(settings.mirrors[pair[m]] + "/Platform/Client/Config/" + name, target,
                                settings.request_timeout))
        break;
      ++n;
      ++count;
    }
    // One file is not enough: the first carries the local number itself and so promises nothing
    // newer. With fewer than two the next mirror gets its turn.
    fetched = count >= 2;
  }
  if (!fetched) return fail(fmt::format("检查更新失败: {}", "所有下载方式都失败"));

  // A file that arrives but does not parse ends the check with its error. No further mirror is
  // tried, no state is stored and no event is sent.
  auto config = parse_update_config(target);
  if (!config) return fail(config.error());

  GameUpdateCheckResult result;
  result.game_id = game_id;
  // The inner numbers alone decide: local 5 against server 6 is an update whatever the version
  // texts say, while an equal or lower server number is not.
  result.version = GameVersionComparison{local.version, local.inner_version, config->client_version,
                                         config->inner_version, config->inner_version > local.inner_version};
  // The fallback address is the first mirror of the pair, even when the second one supplied the
  // file.
  result.server = GameUpdateSources{config->telecom_urls.empty() ? "" : config->telecom_urls.front(),
                                    config->netcom_urls.empty() ? "" : config->netcom_urls.front(),
                                    settings.mirrors[pair[0]], source};
  result.update_available = result.version.needs_update;
  result.checked_at = unix_seconds_text();
  if (result.update_available) {
    // Without an update the result's manifest stays empty, and storing that below also removes one
    // left by an earlier check.
    GamePackageManifest manifest;
    manifest.package_id = fmt::format("{}-v{}", game_id, config->inner_version);
    manifest.game_id = game_id;
    manifest.version = config->client_version;
    manifest.channel = GamePackageChannel::Stable;
    manifest.kind = GamePackageKind::Delta;
    manifest.download_size_bytes = 50000000;
    manifest.download_url = result.server.telecom_url + "/Platform/Client/";
    manifest.mandatory = false;
    manifest.release_notes = {"版本更新"};
    manifest.published_at = result.checked_at;
    result.manifest = std::move(manifest);
    result.reason = fmt::format("发现新版本 {}，点击更新后启动游戏", config->client_version);
  } else {
    result.reason = "已是最新版本";
  }

  // Stored before the event goes out, so a listener that reacts to it finds the new entry. The
  // downloads are finished by now, so the state is held only for this assignment; if it cannot be
  // locked, the check fails without an event.
  auto stored = state.with_data([&](GameUpdateMap& map) {
    map[game_id] = GameUpdateEntry{result.manifest, result.update_available};
  });
  if (!stored) return fail(stored.error());
  send_game_update_event(events, game_id,
                         result.update_available ? GameUpdateEventState::UpdateAvailable : GameUpdateEventState::NoUpdate,
                         &result);
  return result;
}

Status game_update_cancel(EventSink& events, GameUpdateState& state, const CancelUpdateRequest& request) {
  // Uses `find`, not `operator[]`, so an unknown id adds no entry; the command still succeeds and
  // sends the idle event. A known entry stays in the map with its outcome cleared.
  auto cleared = state.with_data([&](GameUpdateMap& map) {
    auto it = map.find(request.game_id);
    if (it == map.end()) return;
    it->second.update_available = false;
    it->second.manifest.reset();
  });
  if (!cleared) return fail(cleared.error());
  send_game_update_event(events, request.game_id, GameUpdateEventState::Idle);
  return {};
}

}  // namespace vornw::shell
