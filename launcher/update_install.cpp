// The install: the files of TmpDownloadList.xml unpacked or copied from the
// temporary update folder into the program folder, the installed list
// recorded (TmpClientFileList.xml, then Config/PlatformFileList.xml) and the
// new UpdateCfg.xml put in place; then the temporary folder's clean-up.
//
// Errors: a file that cannot be installed (or whose content does not have its
// listed digest), or a TmpClientFileList.xml that cannot be written, ends the
// step with message 2074 and keeps the system's error number of the first
// failure in install_error (EINVAL for a copy that is missing, does not
// unpack or has another digest); a configuration that cannot be put in place shows
// the box of error 1050 and ends with 2074.
#include "launcher/update_engine.h"

#include <cerrno>
#include <thread>

#include "launcher/launcher_log.h"
#include "launcher/update_file.h"
#include "launcher/update_file_ops.h"
#include "launcher/download_paths.h"
#include "platform/atomic_file.h"
#include "platform/message_box.h"

namespace vornw::launcher {

bool UpdateEngine::InstallUnzipFile(FileList& entries) {
  bool result = true;
  for (const auto& entry : entries) {
    if (!entry.install) continue;
    // A marked name was downloaded under the name without its mark.
    _tstringA n = StripFileNameMark(entry.FileName);
    const bool packed = IsCompressedName(n);
    if (packed) n = PlainName(n);
    const _tstringA downloaded = temp_folder + n;
    _tstringA lowered = n.Left(9);
    lowered.MakeLower();
    const _tstringA target_name = lowered == "vorn.net\\" ? _tstringA(n.substr(9)) : n;
    const _tstringA target = temp_folder + "..\\..\\" + target_name;
    LogPrintf("download:%s, install:%s", downloaded.c_str(), target.c_str());
    std::string bytes;
    bool ok = NameStaysInside(n) && NameStaysInside(target_name) && ReadLocalFile(downloaded, bytes);
    std::uint32_t code = EINVAL;
    if (ok && packed) {
      code = UncompressFile(target, bytes, settings_.install_retry_delay, entry.MD5);
    } else if (ok) {
      LogPrintf("InstallUnzipFile:srcPath:%s|dstPath:%s", downloaded.c_str(), target.c_str());
      // Only the bytes the list names are installed.
      if (Md5Text(bytes) == entry.MD5) {
        code = WriteInstalledFile(target, bytes, InstalledFileMode(bytes), settings_.install_retry_delay);
      }
    }
    ok = ok && code == 0;
    if (!ok && code == 0) code = EINVAL;
    if (packed) {
      if (ok) {
        LogPrintf("Install zipFile result: %d", 1);
      } else {
        LogPrintf("1549安装文件失败:%s,错误代码：%u", target.c_str(), static_cast<unsigned>(code));
      }
    } else {
      LogPrintf("InstallUnzipFile result: %d", ok ? 0 : 1);
    }
    if (!ok) {
      if (result) install_error = code != 0 ? code : EIO;
      result = false;
      // A full or read-only disk fails every further file as well: the
      // install ends here, and the player hears why at once.
      if (IsDiskUnwritable(code)) {
        install_error = code;
        LogPrintf("安装中止，磁盘已满或只读，错误代码：%u", static_cast<unsigned>(code));
        return false;
      }
    }
    if (stopped) {
      installing = false;
      Post(WM_ENGINE_STOPPED);
      return false;
    }
  }
  return result;
}

std::uint32_t UpdateEngine::RecordInstalledPlatformFiles(const FileList& entries) {
  for (const auto& entry : entries) {
    FileListEntry& recorded = installed_platform_files[PlainName(entry.FileName)];
    recorded = entry;
  }
  return ReplaceWholeFile(temp_folder + "TmpClientFileList.xml", FileListText(installed_platform_files),
                          platform::kNewFileMode);
}

void UpdateEngine::InstallPlatformUpdate() {
  installing = true;
  SetLog(1, "%s", "热更启动");
  install_error = 0;
  install_box_shown = false;
  FileList list;
  if (!ParseDownloadList(temp_folder + "TmpDownloadList.xml", list)) {
    installing = false;
    Send(WM_INSTALL_COMPLETE);
    return;
  }
  if (!InstallUnzipFile(list)) {
    installing = false;
    Send(WM_INSTALL_VRN_ERROR);
    return;
  }
  SetLog(1, "%s", "更新FileList内容");
  if (const std::uint32_t code = RecordInstalledPlatformFiles(list); code != 0) {
    install_error = code;
    LogPrintf("%s", (temp_folder + "TmpClientFileList.xml 写入失败").c_str());
    installing = false;
    Send(WM_INSTALL_VRN_ERROR);
    return;
  }
  const _tstringA config = temp_folder + "..\\..\\Config\\";
  std::uint32_t put_error = 0;
  const auto put_in_place = [&](const char* source, const char* target) {
    std::string bytes;
    if (!EnsureFileFolder(config + target) || !ReadLocalFile(temp_folder + source, bytes)) {
      put_error = ENOENT;
      return false;
    }
    put_error = ReplaceWholeFile(config + target, bytes, platform::kNewFileMode);
    return put_error == 0;
  };
  if (!put_in_place("TmpClientFileList.xml", "PlatformFileList.xml")) ReportEvent(kEventLauncherUpdateErr);
  if (put_in_place("UpdateCfg.xml", "UpdateCfg.xml")) {
    installing = false;
    Send(WM_INSTALL_COMPLETE);
    return;
  }
  LogPrintf("%s", (config + "UpdateCfg.xml 写入失败").c_str());
  platform::show_message_box(_tstringA("错误提示").ToUtf8(), _tstringA("版本文件安装失败，错误码：1050！").ToUtf8());
  install_error = put_error != 0 ? put_error : EIO;
  install_box_shown = true;
  installing = false;
  Send(WM_INSTALL_VRN_ERROR);
  ReportEvent(kEventLauncherUpdateErr);
}

void UpdateEngine::_kCleanTempFile() {
  if (m_TotalProgressFunc) m_TotalProgressFunc(1.0f);
  LogPrintf("_kCleanTempFile:path:%s", temp_folder.c_str());
  CleanFolder(temp_folder);
  CreateFolderTree(temp_folder);
  if (m_TotalProgressFunc) m_TotalProgressFunc(1.0f);
  std::this_thread::sleep_for(settings_.clean_delay);
  Send(WM_UPDATE_FINISHED);
}

}  // namespace vornw::launcher
