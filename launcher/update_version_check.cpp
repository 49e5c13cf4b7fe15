// The version check: the choice of the update server, the server's update
// configuration (UpdateCfg.xml whole, else the chain of incremental
// configurations "UpdateCfg_N.xml") and its comparison with the installed
// inner version.
//
// Errors: a configuration that no base delivers ends the step with message
// 2043 (the client then starts without the update); an unreadable one sets
// CompareVersions' parse-failed flag.
#include "launcher/update_engine.h"

#include <algorithm>
#include <thread>

#include "launcher/launcher_log.h"

namespace vornw::launcher {
namespace {

// An empty text is not a number, and neither is "1.2" or "-1"; InnerVersionBefore then compares as
// text.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal texts compared as numbers of any length: leading zeros aside, the
// longer one is the larger, and equal lengths compare digit by digit.
int compare_decimal(const std::string& a, const std::string& b) {
  // A text of zeros becomes empty, so "0" and "000" are equal and smaller than any other number.
  const auto trim = [](const std::string& s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string() : s.substr(first);
  };
  const std::string x = trim(a), y = trim(b);
  // Once trimmed, "10" is larger than "9" by length alone, and "007" equals "7". Nothing is
  // converted to an integer, so long versions cannot overflow.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

}  // namespace

// The version goes in before the ending: "List.xml" with "12" gives "List_12.xml". An empty
// version or "0" means the list without a number, and its address is returned unchanged.
_tstringA VersionedListUrl(const _tstringA& url, const _tstringA& version) {
  if (version.empty() || version == "0") return url;
  const auto dot = url.ReverseFind('.');
  _tstringA out = dot < 0 ? url : _tstringA(url.Left(static_cast<std::size_t>(dot)));
  out += "_";
  out += version;
  out += ".xml";
  return out;
}

// Equal versions give false, so no update is due. Numbers compare by value, "9" before "10"; if
// either side has another character, the order is that of text, where "1.10" comes before "1.9".
bool InnerVersionBefore(const std::string& local, const std::string& server) {
  if (all_digits(local) && all_digits(server)) return compare_decimal(local, server) < 0;
  return local.compare(server) < 0;
}

// The comparison is made even when parsing failed, with whatever server_inner_version then holds,
// so a caller has to look at parse_failed before it uses the result.
bool UpdateEngine::CompareVersions(bool& parse_failed) {
  // The server's mirror lists are read into locals and dropped, so the check does not change the
  // mirrors the engine is using.
  std::vector<_tstringA> netcom, telecom;
  bool domain = false;
  parse_failed = !ParseUpdateCfg(temp_folder + "UpdateCfg.xml", server_client_version, server_inner_version, netcom,
                                 telecom, domain, true);
  SetLog(0, "本地版本：%s,%s,服务器上版本：%s,%s", local_client_version.c_str(), local_inner_version.c_str(),
         server_client_version.c_str(), server_inner_version.c_str());
  return InnerVersionBefore(local_inner_version, server_inner_version);
}

// Does nothing before initNet has succeeded, and sends no message either. Any provider other than
// kTelecomProvider uses the netcom list; an empty list leaves update_url empty, and the check
// still begins.
void UpdateEngine::ChooseUpdateServer(int provider) {
  if (!initialized) return;
  const auto& list = provider == kTelecomProvider ? telecom_urls : netcom_urls;
  SetLog(1, "%s", provider == kTelecomProvider ? "Telecom Autopatch" : "Netcom Autopatch");
  update_url = list.empty() ? _tstringA() : list.front();
  BeginVersionCheck();
}

// Sleeps on the calling thread, so that thread is held up for the whole delay.
void UpdateEngine::wait_and_ask_for_version() {
  std::this_thread::sleep_for(settings_.version_check_delay);
  Send(WM_DOWNLOAD_VERSION_INFO);
}

namespace {
constexpr const char* kConfigServerPath = "\\xclient_unpack\\Vorn.net\\Config\\UpdateCfg.xml";
}

// Tries the whole configuration twice, then the numbered ones upwards from the local inner
// version. Every fetch has the same target file, and each way out sends either
// WM_DOWNLOAD_VERSION_OK or WM_DOWNLOAD_VERSION_ERROR.
void UpdateEngine::DownloadVersionConfig() {
  const _tstringA target = temp_folder + "UpdateCfg.xml";
  // Without domain_form, both tries go to update_url. With it, the index picks the telecom mirror,
  // and an index past the end gives an empty base instead of reading outside the list.
  const auto base_at = [&](std::size_t i) {
    if (!domain_form) return update_url;
    return i < telecom_urls.size() ? telecom_urls[i] : _tstringA();
  };
  const auto fetch = [&](const _tstringA& url) { return DownloadFile(url, "", "", "", target, false).has_value(); };
  const auto announce = [&](const _tstringA& message) {
    ReportEvent(kEventLauncherStartDownload);
    LogPrintf("%s", message.c_str());
  };

  for (int i = 0; i < 2; ++i) {
    const _tstringA remote = base_at(static_cast<std::size_t>(i)) + kConfigServerPath;
    config_step_version = _tstringA(local_inner_version.ToInt());
    _tstringA message;
    message.Format(1, "[%d]开始下载拉力网热更版本配置文件：", i);
    announce(message + remote);
    if (fetch(remote)) {
      SetLog(1, "%s", (remote + ":回源下载成功").c_str());
      Send(WM_DOWNLOAD_VERSION_OK);
      return;
    }
    if (i == 1) {
      message.Format(1, "[%d]回源下载失败：", 1);
      LogPrintf("%s", (message + remote).c_str());
    }
  }

  // The loop has no condition of its own but runs at most twice: only domain_form with k at 0
  // continues, and every other path returns.
  for (std::size_t k = 0;; ++k) {
    const _tstringA remote = base_at(k) + kConfigServerPath;
    // ReverseFind gives a negative number when nothing is found. It is raised to 0 before the
    // cast, which would otherwise turn it into a huge length.
    const _tstringA folder = remote.Left(static_cast<std::size_t>(std::max<std::ptrdiff_t>(remote.ReverseFind('\\'), 0)));
    const _tstringA stem = remote.Left(static_cast<std::size_t>(std::max<std::ptrdiff_t>(remote.ReverseFind('.'), 0)));
    int n = local_inner_version.ToInt();
    const int first = n;
    int attempts = 0;
    bool arrived = false;
    bool capped = false;
    while (true) {
      config_step_version = _tstringA(n);
      _tstringA candidate = stem;
      // Version 0 has no number in its name, so a chain from 0 asks for "UpdateCfg.xml" first and
      // then for "UpdateCfg_1.xml".
      if (n != 0) {
        candidate += "_";
        candidate += _tstringA(n);
      }
      candidate += ".xml";
      announce(_tstringA("开始递增模式下载:") + candidate);
      arrived = fetch(candidate);
      // Both counters move before the result is looked at, so attempts includes the fetch that
      // failed; more than one attempt means that at least one file arrived.
      ++n;
      ++attempts;
      if (!arrived) break;
      // A server that answers every name would keep the chain going without end, so it stops at
      // max_config_chain files.
      if (attempts >= settings_.max_config_chain) {
        capped = true;
        break;
      }
    }
    if (capped || attempts > 1) {
      // config_step_version names the last file asked for. From 7, with 7 and 8 delivered and 9
      // missing, it is 9 and v is 8; at the cap the last file did arrive, so nothing is taken off.
      const int v = capped ? config_step_version.ToInt() : config_step_version.ToInt() - 1;
      if (capped) SetLog(1, "递增模式下载达到上限%d个配置文件", settings_.max_config_chain);
      config_step_version = _tstringA(v);
      _tstringA line;
      line.Format(2, "\\UpdateCfg_%d.xml下载成功，当前版本%d", v, v);
      LogPrintf("%s", (folder + line).c_str());
      LogPrintf("Inner version:%d", v);
      Send(WM_DOWNLOAD_VERSION_OK);
      return;
    }
    _tstringA line;
    line.Format(2, "\\UpdateCfg_%d.xml下载失败(递增模式)，当前版本%d", first, first);
    LogPrintf("%s", line.c_str());
    if (domain_form && k == 0) {
      line.Format(3, "\\UpdateCfg_%d.xml第%d次下载失败(递增模式)，当前版本%d", first, 1, first);
      LogPrintf("%s", (folder + line).c_str());
      continue;
    }
    // The error is reported only here, after the last base has failed, so a first mirror that
    // fails does not yet count as a failed update.
    ReportEvent(kEventLauncherUpdateErr);
    if (domain_form) {
      line.Format(3, "\\UpdateCfg_%d.xml第%d次下载失败(递增模式)，当前版本%d", first, 2, first);
    } else {
      line.Format(2, "\\UpdateCfg_%d.xml下载失败，当前版本%d", first, first);
    }
    LogPrintf("%s", (folder + line).c_str());
    LogPrintf("%s", "停止下载");
    Send(WM_DOWNLOAD_VERSION_ERROR);
    return;
  }
}

}  // namespace vornw::launcher
