// The file lists: fetching the server's launcher and platform lists,
// comparing them with the installed ones, and the download list that the
// comparison writes (TmpDownloadList.xml in the temporary update folder,
// with the totals the dialog's progress reads).
//
// Errors: an unreadable launcher list ends with message 2048; a platform
// list that cannot be fetched or read ends with 2053 (the client then starts
// without the update).
#include "launcher/update_engine.h"

#include <tinyxml.h>

#include "launcher/launcher_log.h"
#include "launcher/paths.h"
#include "launcher/url_download.h"
#include "platform/atomic_file.h"

namespace vornw::launcher {

void UpdateEngine::GetLauncherUpdateTotals(std::uint32_t& count, std::uint32_t& total) const {
  count = static_cast<std::uint32_t>(pending_launcher_files.size());
  total = total_bytes;
}

void UpdateEngine::CompareLauncherFileList() {
  total_bytes = 0;
  pending_launcher_files.clear();
  const _tstringA path = temp_folder + "LauncherFileList.xml";
  std::error_code ec;
  if (!std::filesystem::exists(NativePath(path), ec)) {
    Send(WM_LAUNCHER_LIST_COMPARED);
    return;
  }
  FileList server;
  if (!ParseFileListInOrder(path, server)) {
    Send(WM_LAUNCHER_LIST_PARSE_ERROR);
    return;
  }
  for (auto& entry : server) {
    const auto installed = installed_launcher_files.find(entry.FileName);
    if (installed != installed_launcher_files.end() && installed->second.MD5 == entry.MD5) continue;
    total_bytes += static_cast<std::uint32_t>(entry.Size);
    pending_launcher_files.push_back(std::move(entry));
  }
  Send(WM_LAUNCHER_LIST_COMPARED);
}

void UpdateEngine::BuildPlatformDownloadList() {
  TiXmlDocument server;
  const bool loaded = LoadXmlFile(server, temp_folder + "PlatformFileList.xml");
  TiXmlElement* root = loaded ? server.FirstChildElement("Root") : nullptr;
  if (root == nullptr) {
    // Nothing can be compared: the update ends as when the list is missing.
    if (!loaded) ReportEvent(kEventLauncherUpdateErr);
    SetLog(1, "%s", "解析下载的PlatformFileList.xml错误");
    Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
    return;
  }
  const auto attribute = [](const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return std::string(value == nullptr ? "" : value);
  };
  const TiXmlElement* compress = root->FirstChildElement("Compress");
  compressed = compress != nullptr && compress->Attribute("Value") != nullptr &&
               ReadDecimal(compress->Attribute("Value")) == 1;

  platform_download_list.clear();
  for (const TiXmlElement* file = root->FirstChildElement("File"); file != nullptr;
       file = file->NextSiblingElement("File")) {
    FileListEntry entry;
    entry.FileName = attribute(file, "FileName");
    entry.MD5 = attribute(file, "MD5");
    entry.Size = ReadDecimal(file->Attribute("Size"));
    if (!full_download) {
      const auto installed = installed_platform_files.find(entry.FileName);
      if (installed != installed_platform_files.end() && installed->second.MD5 == entry.MD5) continue;
    }
    if (compressed) entry.FileName += ".gz";
    platform_download_list.push_back(std::move(entry));
  }

  bytes_done = 0;
  total_bytes = 0;
  listed_download_entries.clear();
  TiXmlDocument list;
  auto* list_root = new TiXmlElement("Root");
  list.LinkEndChild(list_root);
  const auto value_child = [&](const char* name, const std::string& value) {
    auto* element = new TiXmlElement(name);
    element->SetAttribute("Value", value.c_str());
    list_root->LinkEndChild(element);
  };
  value_child("UpdateUrl", update_url);
  value_child("WndName", config_root_bytes);
  value_child("LogTime", "");
  for (const auto& entry : platform_download_list) {
    std::string name = entry.FileName;
    const bool marked = !name.empty() && name.front() == '#';
    if (marked) name.erase(0, 1);
    if (name.starts_with("..\\")) name.erase(0, 3);
    if (marked) name.insert(name.begin(), '#');
    auto* file = new TiXmlElement("File");
    file->SetAttribute("FileName", name.c_str());
    file->SetAttribute("MD5", entry.MD5.c_str());
    file->SetAttribute("Size", entry.Size);
    list_root->LinkEndChild(file);
    total_bytes += static_cast<std::uint32_t>(entry.Size);
    listed_download_entries.push_back(FileListEntry{name, entry.MD5, entry.Size, true});
  }
  TiXmlPrinter printer;
  list.Accept(&printer);
  (void)vornw::platform::write_file_atomic(NativePath(temp_folder + "TmpDownloadList.xml"), printer.Str());
  file_count = static_cast<std::uint32_t>(platform_download_list.size());
  ReportPlatformDownloadTotals();
  Send(WM_DOWNLOAD_FILES);
}

void UpdateEngine::ReportPlatformDownloadTotals() {
  SetLog(0, "需要更新的Client文件个数:%d 总大小:%u,比对服务器(%s)", static_cast<int>(file_count), total_bytes,
         update_url.c_str());
  ReportEvent(file_count == 0 ? kEventLauncherUpdateEnd : kEventLauncherStartDownload);
  Send(WM_PLATFORM_TOTALS);
}

void UpdateEngine::DownloadPlatformFileList() {
  LogPrintf("%s", "Start to download PlatformFileList.xml");
  const _tstringA local = temp_folder + "PlatformFileList.xml";
  const int attempts = domain_form ? 3 : 1;
  for (int k = 1; k <= attempts; ++k) {
    _tstringA base = update_url;
    if (domain_form) base = static_cast<std::size_t>(k) <= telecom_urls.size() ? telecom_urls[k - 1] : _tstringA();
    const _tstringA url = VersionedListUrl(base + kPlatformListServerPath, server_inner_version);
    _tstringA line;
    ReportEvent(kEventLauncherStartDownload);
    if (DownloadFile(url, "", "", "", local, false)) {
      line.Format(1, "第%d次下载成功", k);
      LogPrintf("%s", (url + line).c_str());
      Send(WM_PLATFORM_LIST_DOWNLOAD_OK);
      return;
    }
    ReportEvent(kEventLauncherStartDownload);
    if (SystemDownload(url, local)) {
      line.Format(1, "第%d次下载成功(URLDownload)", k);
      LogPrintf("%s", (url + line).c_str());
      Send(WM_PLATFORM_LIST_DOWNLOAD_OK);
      return;
    }
    if (!domain_form) {
      LogPrintf("%s", (url + "下载失败(旧配置模式，只尝试一次下载)").c_str());
      ReportEvent(kEventLauncherUpdateErr);
      Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
      return;
    }
    if (k == 3) ReportEvent(kEventLauncherUpdateErr);
    line.Format(1, "第%d次下载失败", k);
    LogPrintf("%s", (url + line).c_str());
    if (k == 3) {
      LogPrintf("%s", "所有下载方式都失败，停止下载");
      Send(WM_PLATFORM_LIST_DOWNLOAD_ERROR);
      return;
    }
  }
}

void UpdateEngine::DownloadLauncherFileList() {
  const _tstringA url = VersionedListUrl(update_url + kLauncherListServerPath, config_step_version);
  (void)DownloadFile(url, "", "", "", temp_folder + "LauncherFileList.xml", true);
  Send(WM_LAUNCHER_LIST_DOWNLOAD_OK);
}

}  // namespace vornw::launcher
