#pragma once
// The system download (URLDownloadToFileA of the system's URL library): one
// URL into one file, following redirects, on libcurl.
#include <chrono>
#include <cstdint>
#include <string>

#include "launcher/fetch_limits.h"
#include "launcher/low_speed.h"

namespace vornw::launcher {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004u);
inline constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005u);
inline constexpr HRESULT INET_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x800C0006u);
inline constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008u);

struct SystemDownloadSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // The headers of every answer of the redirect chain, from the start.
  std::chrono::milliseconds header_timeout{10000};
  // A header line longer than this, or more header lines in one answer.
  std::size_t max_line = 8192;
  std::size_t max_lines = 200;
  // A transfer that brings no byte for this long ends the download.
  std::chrono::seconds stall_time{30};
  // A transfer slower than this ends the download (libcurl's low-speed limit).
  LowSpeedLimit low_speed;
  long max_redirects = 10;
  std::string ca_file;  // empty: the system's certificate authorities
};

// Downloads `url` (an ANSI code page text; backslashes become slashes, blanks
// and bytes from 0x80 up are percent-encoded) into the file `path`,
// following redirects. The file is replaced only by a whole, successful body;
// a failure leaves what was there. `caller`, `reserved` and `callback` are
// not used; `settings` bounds the transfer (the engine's, or a test's), and
// `bounds` its size and its end; `end`, when given, hears whether a bound
// refused it or a local write failed.
// Result: S_OK, E_INVALIDARG for a null text, INET_E_CANNOT_CONNECT,
// INET_E_RESOURCE_NOT_FOUND (host unknown), INET_E_OBJECT_NOT_FOUND (404),
// E_FAIL (the file cannot be written), else INET_E_DOWNLOAD_FAILURE.
HRESULT URLDownloadToFileA(void* caller, const char* url, const char* path, std::uint32_t reserved, void* callback,
                           const SystemDownloadSettings& settings, const FetchBounds& bounds = {},
                           FetchEnd* end = nullptr);

}  // namespace vornw::launcher
