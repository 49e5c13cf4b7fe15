// Downloading: one URL through the FTP client or the HTTP downloader
// (DownloadFile), and the update's files, each by its MD5 name,
// by the system download and by its plain name in turn, checked against its
// digest and reported to the dialog file by file.
//
// Errors: a fetch that fails gives no byte count ("DOWNLOADED_ERROR" with the
// progress flag). Files still failed after the passes end the step with
// message 2033 in the domain form, with the box of error 3008 and message
// 4032 in the single-server form; a stop noticed ends it with 5030.
#include "launcher/update_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "launcher/launcher_log.h"
#include "launcher/paths.h"
#include "launcher/url_download.h"
#include "platform/message_box.h"

namespace vornw::launcher {

namespace {

// One fetch's progress: the engine's single-file and total callbacks when the
// fetch reports, and the engine's stop for every fetch.
class FetchProgress final : public Progress {
 public:
  FetchProgress(UpdateEngine& engine, bool reports) : engine_(engine), reports_(reports) {}

  Status report(std::uint64_t done, std::optional<std::uint64_t> announced) override {
    if (!reports_ || announced.value_or(0) == 0) return {};
    const std::uint64_t total = *announced;
    const auto downloaded = static_cast<std::uint32_t>(done);
    if (engine_.m_SingleProgressFunc) {
      engine_.m_SingleProgressFunc(static_cast<float>(downloaded) / static_cast<float>(static_cast<std::uint32_t>(total)));
    }
    if (engine_.m_TotalProgressFunc && engine_.total_bytes != 0) {
      engine_.m_TotalProgressFunc(static_cast<float>(engine_.bytes_done + downloaded) /
                                  static_cast<float>(engine_.total_bytes));
    }
    return {};
  }
  bool stop_requested() override { return engine_.stopped; }

 private:
  UpdateEngine& engine_;
  bool reports_;
};

}  // namespace

std::optional<std::uint32_t> UpdateEngine::DownloadFile(const _tstringA& url, const _tstringA& ftp_port,
                                                         const _tstringA& ftp_user, const _tstringA& ftp_password,
                                                         const _tstringA& local_path, bool progress,
                                                         std::optional<FetchBounds> bounds) {
  _tstringA local = local_path;
  if (local.empty()) {
    const auto slash = url.ReverseFind('/');
    local = temp_folder + (slash < 0 ? url : _tstringA(url.substr(static_cast<std::size_t>(slash) + 1)));
  }
  if (progress && m_SingleProgressFunc) m_SingleProgressFunc(0.0f);
  FetchProgress fetch_progress(*this, progress && (m_SingleProgressFunc || m_TotalProgressFunc));
  std::uint32_t bytes = 0;
  bool ok = false;
  // Held to the end: the next fetch begins after this one's lines are written.
  std::lock_guard fetching(fetch_mutex_);
  // Bounded from here: the wait for another step's fetch is not this one's.
  const FetchBounds limits = bounds.value_or(FetchBounds::document(settings_.rule, std::chrono::steady_clock::now()));
  // This fetch's progress and bounds are the downloaders' while it runs.
  InetDownload.SetProgressCallback(&fetch_progress);
  ftp_download.SetProgressCallback(&fetch_progress);
  InetDownload.SetBounds(limits);
  ftp_download.SetBounds(limits);
  struct Unregister {
    UpdateEngine& engine;
    ~Unregister() {
      engine.InetDownload.SetProgressCallback(nullptr);
      engine.ftp_download.SetProgressCallback(nullptr);
      engine.InetDownload.SetBounds({});
      engine.ftp_download.SetBounds({});
    }
  } const unregister{*this};
  if (url.starts_with("ftp://")) {
    SetLog(1, "ftp download:%s", MaskUrlPassword(url).c_str());
    ftp_download.user = ftp_user;
    ftp_download.password = ftp_password;
    ftp_download.port = static_cast<std::uint16_t>(ftp_port.ToInt());
    ok = ftp_download.Download(url.c_str(), local.c_str(), &bytes) == 0;
    last_fetch_end_ = ftp_download.LastEnd();
  } else {
    const std::uint32_t result = InetDownload.Download(url.c_str(), local.c_str(), &bytes);
    ok = result == 0 || result == 1;
    last_fetch_end_ = InetDownload.LastEnd();
  }
  if (!ok) {
    if (progress) SetLog(1, "%s", "DOWNLOADED_ERROR");
    return std::nullopt;
  }
  if (progress && m_SingleProgressFunc) m_SingleProgressFunc(1.0f);
  return bytes;
}

bool UpdateEngine::SystemDownload(const _tstringA& url, const _tstringA& local_path, std::optional<FetchBounds> bounds) {
  const FetchBounds limits = bounds.value_or(FetchBounds::document(settings_.rule, std::chrono::steady_clock::now()));
  return URLDownloadToFileA(nullptr, url.c_str(), local_path.c_str(), 0, nullptr, settings_.system, limits,
                            &last_fetch_end_) == S_OK;
}

namespace {
void remove_file(const _tstringA& path) {
  std::error_code ec;
  std::filesystem::remove(NativePath(path), ec);
}

// Whether the packed file's header names `listed` unpacked bytes (any header
// when the list gives no size); a file too short for its header does not.
bool packed_header_matches(const _tstringA& path, std::int32_t listed) {
  if (listed <= 0) return true;
  std::FILE* file = std::fopen(NativePath(path).c_str(), "rbe");
  if (file == nullptr) return false;
  unsigned char header[4];
  const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  if (!read) return false;
  const std::uint32_t unpacked = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  return unpacked == static_cast<std::uint32_t>(listed);
}
}  // namespace

void UpdateEngine::DownloadUpdateFiles() {
  using Clock = std::chrono::steady_clock;
  downloading = true;
  bytes_done = 0;
  FileList work = listed_download_entries;
  const auto stop_now = [&] {
    downloading = false;
    Post(WM_ENGINE_STOPPED);
  };
  // The step's one budget: it ends when no file was fetched whole or passed
  // its check for the rule's step budget; each fetch ends by then too.
  auto last_progress = Clock::now();
  const auto budget_end = [&] { return last_progress + settings_.rule.step_budget; };
  // Files whose fetches all ended by a bound are asked no more (domain form:
  // the bases whose fetches did).
  bool any_given_up = false;
  std::vector<bool> base_refused(3, false);
  const auto fail_step = [&] {
    if (domain_form) {
      ReportEvent(kEventLauncherUpdateErr);
      Send(WM_RUN_WITHOUT_UPDATE);
      return;
    }
    platform::show_message_box(_tstringA("错误提示").ToUtf8(), _tstringA("平台升级出现错误，错误码：3008！").ToUtf8());
    Send(WM_FILES_DOWNLOAD_FAILED);
    const bool sent = report_ ? report_(kEventLauncherUpdateErr) : false;
    LogPrintf("%s", sent ? "ePointLauncherUpdateErr DataUp success(错误码：3008)."
                         : "ePointLauncherUpdateErr DataUp failed(错误码：3008).");
  };
  // A disk that takes nothing more ends the step at once, said as it is.
  const auto disk_failed = [&](int code) {
    LogPrintf("下载中止，磁盘已满或只读:%s,错误代码：%u", temp_folder.c_str(), static_cast<unsigned>(code));
    ReportEvent(kEventLauncherUpdateErr);
    platform::show_message_box(_tstringA("错误提示").ToUtf8(),
                               DiskFailureText(DiskAction::download, static_cast<std::uint32_t>(code), temp_folder).ToUtf8(),
                               platform::MessageBoxKind::error);
    Send(domain_form ? WM_RUN_WITHOUT_UPDATE : WM_FILES_DOWNLOAD_FAILED);
  };
  for (int pass = 1; !work.empty(); ++pass) {
    FileList failed;
    const auto count = static_cast<std::uint32_t>(work.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (stopped) return stop_now();
      const FileListEntry& e = work[i];
      const _tstringA name = StripFileNameMark(e.FileName);
      const bool inside = NameStaysInside(name);
      for (int j = 0; j < 3; ++j) {
        if (Clock::now() >= budget_end()) {
          LogPrintf("%s", "下载超时，停止下载");
          return fail_step();
        }
        _tstringA base = update_url;
        if (domain_form) base = static_cast<std::size_t>(j) < telecom_urls.size() ? telecom_urls[j] : _tstringA();
        const _tstringA url = base + "\\xclient_unpack\\" + name;
        const auto slash = url.ReverseFind('\\');
        const _tstringA md5_url = url.Left(static_cast<std::size_t>(slash + 1)) + e.MD5;
        const _tstringA local = temp_folder + name;
        const auto gz = local.find(".gz");
        const _tstringA check = gz == std::string::npos ? local : _tstringA(local.substr(0, gz));
        if (j == 0) send_record(WM_FILE_DOWNLOAD_START, name, i, count, 0, 0, 0);
        LogPrintf("开始下载文件：%s", MaskUrlPassword(url).c_str());
        if (!inside) {
          // A name that would land outside the temporary folder is never fetched.
          send_record(WM_FILE_DOWNLOAD_ERROR, name, i, count, 0, 1, 0);
          LogPrintf("%s", (url + " 文件名不在临时目录内").c_str());
          failed.push_back(e);
          break;
        }
        if (CheckFileMd5(check, e.MD5)) {
          last_progress = Clock::now();
          bytes_done += static_cast<std::uint32_t>(e.Size);
          send_record(WM_FILE_DOWNLOAD_END, name, i, count, 1, 1, e.Size);
          break;
        }
        const auto started = Clock::now();
        std::optional<std::uint32_t> bytes;
        std::error_code ec;
        if (std::filesystem::is_regular_file(NativePath(local), ec)) bytes = 1;
        // Each way is bounded by the listed size and by the step's budget;
        // the attempt counts as refused when every way it took was.
        bool all_refused = !bytes;
        int write_errno = 0;
        const auto ended = [&](bool ok) {
          const FetchEnd& end = LastFetchEnd();
          if (ok || !end.by_limit) all_refused = false;
          if (end.write_errno != 0) write_errno = end.write_errno;
          return ok;
        };
        const auto bounds = [&] {
          return FetchBounds::file(settings_.rule, static_cast<std::uint64_t>(std::max(0, e.Size)), gz != std::string::npos,
                                   Clock::now())
              .until(budget_end());
        };
        const bool base_skipped = domain_form && base_refused[static_cast<std::size_t>(j)];
        if (!bytes && !base_skipped) {
          ReportEvent(kEventLauncherStartDownload);
          bytes = DownloadFile(md5_url, "", "", "", local, true, bounds());
          ended(bytes.has_value());
        }
        if (!bytes && !base_skipped && !IsDiskUnwritable(static_cast<std::uint32_t>(write_errno))) {
          ReportEvent(kEventLauncherStartDownload);
          // The system download takes no ftp:// URL: that way was not tried.
          const bool ok = SystemDownload(md5_url, local, bounds());
          if (!md5_url.starts_with("ftp://")) ended(ok);
          if (ok) bytes = 0;
        }
        if (!bytes && !base_skipped && !IsDiskUnwritable(static_cast<std::uint32_t>(write_errno))) {
          ReportEvent(kEventLauncherStartDownload);
          bytes = DownloadFile(url, "", "", "", local, true, bounds());
          ended(bytes.has_value());
        }
        if (IsDiskUnwritable(static_cast<std::uint32_t>(write_errno))) return disk_failed(write_errno);
        if (bytes) last_progress = Clock::now();
        if (!bytes) {
          send_record(WM_FILE_DOWNLOAD_ERROR, name, i, count, 0, 1, 0);
          if (!domain_form) {
            // Passed over, it would count as in place: it goes to the next
            // pass, unless no server could deliver it within the bounds.
            if (all_refused) {
              LogPrintf("%s", (url + " 下载超出限制，不再重试").c_str());
              any_given_up = true;
            } else {
              failed.push_back(e);
            }
            break;
          }
          if (all_refused && !base_skipped) base_refused[static_cast<std::size_t>(j)] = true;
          if (j < 2) continue;
          failed.push_back(e);
          ReportEvent(kEventLauncherUpdateErr);
          _tstringA line;
          line.Format(1, " 文件第%d次下载失败", 3);
          LogPrintf("%s", (url + line).c_str());
          break;
        }
        const auto ms = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        const auto speed = static_cast<std::uint32_t>(*bytes / static_cast<unsigned long long>(ms));
        // A packed header that names another size than the list is refused
        // before its check takes memory for it.
        const bool header_ok = gz == std::string::npos || packed_header_matches(local, e.Size);
        if (!header_ok || !CheckFileMd5(local, e.MD5)) {
          send_record(WM_FILE_MD5_FAILED, name, i, count, 0, 1, 0);
          // Kept, the bad copy would be taken as fetched at every later try.
          remove_file(local);
          if (check != local) remove_file(check);
          failed.push_back(e);
          ReportEvent(kEventLauncherUpdateErr);
          LogPrintf("%s", (e.FileName + " MD5码检验失败").c_str());
          if (stopped) return stop_now();
          if (j < 2) continue;
          break;
        }
        last_progress = Clock::now();
        send_record(WM_FILE_MD5_OK, name, i, count, 0, 1, 0);
        if (compressed && check != local) {
          remove_file(check);
          std::filesystem::rename(NativePath(local), NativePath(check), ec);
          if (ec) {
            ReportEvent(kEventLauncherUpdateErr);
            LogPrintf("%s", (_tstringA("重命名") + local + "为" + check + "失败").c_str());
          }
        }
        bytes_done += static_cast<std::uint32_t>(e.Size);
        send_record(WM_FILE_DOWNLOAD_END, name, i, count, 0, speed, e.Size);
        break;
      }
    }
    work = std::move(failed);
    if (work.empty()) break;
    if (domain_form) return fail_step();
    if (pass >= settings_.download_passes) return fail_step();
  }
  // A file no server delivered within the bounds fails the step as the
  // passes' end does.
  if (any_given_up) return fail_step();
  downloading = false;
  Send(WM_FILELIST_DOWNLOAD_OK);
}

}  // namespace vornw::launcher
