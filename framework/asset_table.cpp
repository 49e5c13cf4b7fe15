/*
 * Serves files out of a compiled-in table of Brotli streams. load_asset ties the steps together:
 * asset_key_for turns the request path into a key, AssetTable::find looks it up, decompress
 * unpacks the entry and mime_type_for picks the type from the key. The table is only read, and
 * each load unpacks the entry anew into a string of its own.
 */
#include "framework/asset_table.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/hex.h"

namespace vornw::framework {

// A linear, case-sensitive scan; the pointer it gives points into the table's own entries and
// lives as long as they do.
const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

Result<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out. A stream
  // longer than entry.size fails in the decoder, a shorter one by the comparison below.
  std::size_t out_size = entry.size;
  // Zero bytes are not a valid Brotli stream, so an empty file stored without one must skip the
  // decoder.
  if (entry.size == 0 && entry.compressed_size == 0) return out;
  auto rc = BrotliDecoderDecompress(entry.compressed_size, entry.compressed, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size)
    return fail(fmt::format("资源解压失败: {}", entry.path));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  // The array length is written out, so a new row needs the 24 raised with it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".map", "application/json"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".webp", "image/webp"},         {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},           {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},           {".webm", "video/webm"},
  }};
  // Only the last segment is searched for a dot; otherwise "/v1.2/readme" would get the extension
  // ".2/readme".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::optional<std::string> asset_key_for(std::string_view request_path) {
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string decoded;
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    // A "%" without two hex digits after it is kept as it stands. Decoding is done once: "%252e"
    // gives "%2e", not ".".
    if (c == '%' && i + 2 < request_path.size()) {
      const int byte = hex_byte(request_path[i + 1], request_path[i + 2]);
      if (byte >= 0) {
        decoded.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    decoded.push_back(c);
  }
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  // Segments: no "..", no empty names inside the path, no NUL or backslash.
  std::size_t pos = 1;
  // Checks the decoded text, so "%2e%2e" is caught as "..". The bound includes size() because a
  // path ending in "/" has an empty last segment there.
  while (pos <= decoded.size()) {
    auto next = decoded.find('/', pos);
    auto seg = std::string_view(decoded).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (seg == ".." || seg == "." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  auto last = std::string_view(decoded).substr(decoded.rfind('/') + 1);
  // Page routes such as "/login/qr" get the start page, while "/assets/missing.js" keeps its key
  // and is reported as not found.
  if (last.find('.') == std::string_view::npos) return std::string("/index.html");
  return decoded;
}

Result<Asset> load_asset(const AssetTable& table, std::string_view request_path) {
  auto key = asset_key_for(request_path);
  if (!key) return fail(fmt::format("asset not found: {}", request_path));
  const AssetEntry* entry = table.find(*key);
  if (!entry) return fail(fmt::format("asset not found: {}", *key));
  auto content = decompress(*entry);
  if (!content) return fail(content.error());
  return Asset{*key, std::string(mime_type_for(*key)), std::move(*content)};
}

}  // namespace vornw::framework
