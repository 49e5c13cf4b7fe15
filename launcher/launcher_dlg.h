#pragma once
// The launcher's dialog: an undecorated, keep-above window drawn whole from
// the skin's pictures, and the conductor of the update engine, whose steps
// report to it through its message window. It stays hidden (never mapped)
// unless an update is needed. Without a display it draws into an off-screen
// picture and runs the same flow.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher/message_window.h"
#include "launcher/skin.h"
#include "launcher/update_engine.h"

namespace vornw::launcher {

inline constexpr unsigned WM_START_PLATFORM_LIST = 2038;
inline constexpr unsigned WM_LAUNCHER_LIST_DOWNLOAD_ERROR = 2046;
inline constexpr unsigned WM_UPDATE_SUCCEED = 2028;
inline constexpr unsigned WM_CLOSE_LAUNCHER = 2060;
inline constexpr unsigned WM_CANCEL_UPDATE = 4031;
inline constexpr unsigned WM_INSTALL_LAUNCHER_FILE_FAILED = 2075;
// The dialog's window title (UTF-8), under which other programs find it.
std::string DialogTitleUtf8();

// What one paint shows.
struct DialogPicture {
  float percent = 0;
  const SkinImage* background = nullptr;
  const ImageButton* buttons[2] = {nullptr, nullptr};
  const ImageProgressBar* bar = nullptr;
};
// Draws the background scaled to its size, the caption, the percentage, the
// buttons and the bar (at most 100) into a new ARGB picture.
SkinImage RenderDialogPicture(const DialogPicture& picture);

// Makes "微软雅黑" a fontconfig alias of the installed CJK font (once).
void AliasDialogFont();

class CLauncherDlg {
 public:
  explicit CLauncherDlg(UpdateEngineSettings settings = {});
  ~CLauncherDlg();
  CLauncherDlg(const CLauncherDlg&) = delete;
  CLauncherDlg& operator=(const CLauncherDlg&) = delete;

  void SetInstallPatchMode(int mode) { install_patch_mode_ = mode; }
  // Runs the dialog until it ends; with `use_display` on a GTK window when
  // one can be opened.
  int DoModal(bool use_display);

  // The flow's table; every message of the engine and of other programs.
  std::intptr_t WindowProc(unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

  CMessageWindow& window() { return window_; }
  UpdateEngine& engine() { return engine_; }
  float percent() const { return percent_; }
  std::uint32_t done_bytes() const { return done_bytes_; }
  bool hidden() const { return hidden_; }
  // Whether the window system ever showed the window.
  bool ever_mapped() const { return ever_mapped_; }
  // The last picture painted (empty before the first paint).
  const SkinImage& last_picture() const { return picture_; }

  struct Gui;

 private:
  bool OnInitDialog();
  void OnPaint();
  void Show();
  void End();
  void OnFileRecord(const CopyDataStruct& data);
  void OnVersionDecision();
  void ShowBoxOnDialogThread(std::intptr_t box);

  CMessageWindow window_;
  UpdateEngine engine_;
  ImageProgressBar bar_;
  ImageButton buttons_[2];
  std::uint32_t done_bytes_ = 0;
  float percent_ = 0;
  bool ready_ = false;
  bool hidden_ = true;
  int install_patch_mode_ = 0;
  SkinImage background_;
  SkinImage picture_;
  int width_ = 0;
  int height_ = 0;
  int paints_ = 0;
  bool ever_mapped_ = false;
  bool ended_ = false;
  std::unique_ptr<Gui> gui_;
};

// Builds the dialog with the install-patch mode and runs it until it ends; 0.
int RunLauncherDialog(int mode);

// Boxes shown while no dialog runs: a modal GTK box with its caption, text
// and icon when a display can be opened, else a line on the standard error
// stream. The dialog shows its own while it runs and puts these back after.
void InstallStandaloneBoxes();

}  // namespace vornw::launcher
