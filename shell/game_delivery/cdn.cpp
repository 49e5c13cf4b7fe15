/*
 * Signs download links for a set of CDN hosts and asks curl for a file's size and presence.
 * Signing parses the link into normalised parts, compares the host with the settings, hashes the
 * current second together with the salt and writes the parts back out with one more query pair; a
 * link that does not qualify comes back as it was given. The size check runs curl and reads the
 * printed headers reply by reply, so that the last reply after redirects decides.
 */
#include "shell/game_delivery/cdn.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/form_encode.h"
#include "base/clock.h"
#include "base/env_settings.h"
#include "base/hex.h"
#include "base/utf.h"
#include "shell/game_delivery/curl_tool.h"

namespace vornw::shell {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// A "%" passes through unless extra lists it, so an escape already in the link, such as %20, does
// not become %2520. The loop variable must be unsigned: a byte such as 0xE9 would otherwise be
// negative and print as the wrong hex.
std::string percent_encode(std::string_view text, std::string_view extra) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_byte(text[i + 1], text[i + 2]) >= 0) {
      out += static_cast<char>(hex_byte(text[i + 1], text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}


// An absolute http(s) URL in its parts, normalised as the URL Standard does
// for the special schemes.
struct ParsedUrl {
  std::string scheme, userinfo, host, port, path;
  std::optional<std::string> query, fragment;

  std::string serialize() const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

bool is_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments on a stack: "/a/./b/../p.zip" pushes a, skips the dot, pushes b, pops it
// at the double dot and pushes p.zip, giving "/a/p.zip". Double dots at the root pop nothing.
std::string normalise_path(std::string_view raw) {
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> segments;
  std::size_t start = 1;  // raw begins with "/" or is empty
  if (text.empty()) return "/";
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string segment = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A path that ends in a dot segment names a folder, so an empty last segment is added to
      // keep the closing slash: "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, "\"#<>?`{}"));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::optional<ParsedUrl> parse_http_url(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedUrl url;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A colon inside brackets belongs to an IPv6 address: "[a::b]" has no port, while in
  // "[a::b]:8080" the last colon lies behind the bracket and splits one off.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == ' ' || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
        c == '\\' || c == '^' || c == '|' || static_cast<unsigned char>(c) < 0x20) {
      if (c == ':' && host.front() == '[') continue;
      return std::nullopt;
    }
  }
  url.host = ascii_lower(host);
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Leading zeros go first, so "0080" becomes "80" and is dropped for http. The length test must
    // come before std::stoul, which would throw on a number too long for its type.
    std::size_t first = port.find_first_not_of('0');
    std::string digits = first == std::string_view::npos ? "0" : std::string(port.substr(first));
    if (digits.size() > 5 || std::stoul(digits) > 65535) return std::nullopt;
    const bool is_default = (url.scheme == "http" && digits == "80") || (url.scheme == "https" && digits == "443");
    if (!is_default) url.port = digits;
  }
  // The fragment is cut off before the query is looked for, because a "?" behind "#" belongs to
  // the fragment.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), "\"<>`");
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), "\"#<>'");
    rest = rest.substr(0, question);
  }
  url.path = normalise_path(rest);
  return url;
}

// Compares decoded names, so "redir%5Fdata=x" counts as signed too. A pair without "=" is taken
// whole as a name, and so a bare "redir_data" also matches.
bool query_has_redir_data(const std::string& query) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const std::string name = form_decode(std::string_view(pair).substr(0, pair.find('=')));
    if (name == "redir_data") return true;
    if (amp == std::string::npos) return false;
    start = amp + 1;
  }
}

bool is_cdn_host(const CdnSettings& cdn, std::string_view host) {
  // Works on a copy of each entry so that trailing slashes can be cut. The port plays no part: a
  // link to a listed host on port 8080 matches.
  for (std::string entry : cdn.domains) {
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (ascii_iequals(entry, host)) return true;
  }
  return false;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a closing NUL that needs the
  // extra byte. For 62 bytes the buffer holds 85 characters and n is 84, so the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, and no 20-digit number can
// overflow the 128-bit sum, so the range test can wait until the end. One leading plus sign is
// accepted; blanks and empty text are not.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

CdnSettings cdn_settings_from_environment() {
  CdnSettings cdn;
  if (const auto env = env_text("VORNW_DELIVERY_CDN_DOMAINS")) {
    std::vector<std::string> domains;
    std::string_view rest = *env;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view entry = trim_unicode(rest.substr(0, comma));
      if (!entry.empty()) domains.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A variable holding only commas and blanks leaves the built-in hosts in place.
    if (!domains.empty()) cdn.domains = std::move(domains);
  }
  cdn.redir_data_salt = env_text("VORNW_DELIVERY_REDIR_DATA_SALT");
  return cdn;
}

// Every early return hands back the caller's text and not the parsed form, so an unsigned link is
// not normalised either.
std::string sign_download_url(const CdnSettings& cdn, std::string_view url) {
  auto parsed = parse_http_url(url);
  if (!parsed || !is_cdn_host(cdn, parsed->host)) return std::string(url);
  if (parsed->query && query_has_redir_data(*parsed->query)) return std::string(url);
  const auto& salt = cdn.redir_data_salt;
  if (!salt) return std::string(url);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The same digits go into the JSON and into the hash, so both must come from this one clock
  // reading. A clock before 1970 counts as 0.
  const std::string stamp = std::to_string(seconds < 0 ? 0 : seconds);
  const std::string json = fmt::format(R"({{"times":{},"sign":"{}"}})", stamp, md5_hex(stamp + *salt));
  const std::string pair = "redir_data=" + form_encode(base64(json));
  // A link with a bare "?" has a query that is set but empty; it takes the pair alone, which
  // avoids "?&redir_data=".
  if (parsed->query && !parsed->query->empty()) {
    *parsed->query += "&" + pair;
  } else {
    parsed->query = pair;
  }
  return parsed->serialize();
}

bool find_redir_data(std::string_view text) { return text.find("redir_data=") != std::string_view::npos; }

bool is_package_file_name(std::string_view name) {
  if (!name.starts_with("Ardenthero_") || name.size() < 4) return false;
  return ascii_iequals(name.substr(name.size() - 4), ".zip");
}

// Each new status line resets what was read before, so the values left at the end belong to the
// last reply. The probe's length is overwritten even with nothing, whereas its status stays as it
// was when no usable one was read.
void parse_head_output(std::string_view output, CurlHeadProbe& probe) {
  const std::string text = sanitize_utf8(output);
  std::uint16_t status = 0;
  std::optional<std::uint64_t> length;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = ascii_lower(line);
    if (line.size() < 5) continue;
    if (line.starts_with("http/")) {
      // the second word
      std::size_t a = line.find_first_of(" \t");
      a = a == std::string::npos ? a : line.find_first_not_of(" \t", a);
      status = 0;
      length.reset();  // a new reply begins: an earlier reply's length is not this one's
      if (a == std::string::npos) continue;
      const std::size_t b = line.find_first_of(" \t", a);
      const auto value = read_u64(std::string_view(line).substr(a, b == std::string::npos ? b : b - a));
      if (value && *value <= 0xFFFF) status = static_cast<std::uint16_t>(*value);
    } else if (line.starts_with("content-length:")) {
      length = read_u64(trim_unicode(std::string_view(line).substr(line.find(':') + 1)));
    }
  }
  probe.total_bytes = length;
  if (status != 0) probe.http_status = status;
}

Result<CurlHeadProbe> curl_head_size(std::string_view url, std::uint64_t max_time_secs) {
  const std::uint64_t m = std::max<std::uint64_t>(max_time_secs, 1);
  // Connecting may take at most 3 seconds and no longer than the whole request: a limit of 0 gives
  // m = 1 and c = 1, a limit of 30 gives c = 3.
  const std::uint64_t c = std::min<std::uint64_t>(m, 3);
  auto command = find_curl_exe();
  if (!command) return fail(command.error());
  command->args = {"-L", "-I", "--silent", "--show-error", "--connect-timeout", std::to_string(c),
                   "--max-time", std::to_string(m), std::string(url)};
  // The ten extra seconds let curl reach its own limit first and report it, before the time given
  // to run_process is up.
  auto ran = platform::run_process(*command, std::chrono::seconds(m + 10));
  if (!ran) return fail(fmt::format("检查 CDN 文件失败: {}", ran.error()));
  CurlHeadProbe probe;
  parse_head_output(ran->out, probe);
  probe.curl_exit_code = ran->exit_code;
  probe.error = curl_error_text(ran->err);
  const std::uint16_t status = probe.http_status.value_or(0);
  // A good status is not enough: curl may have printed 200 and still failed, so the exit code
  // counts too.
  probe.exists = status >= 200 && status <= 399 && ran->exit_code == 0;
  return probe;
}

}  // namespace vornw::shell
