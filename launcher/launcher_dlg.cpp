/*
 * Runs the update dialog of the launcher, on a GTK window or without one. RunLauncherDialog opens
 * the display and DoModal then builds the window, starts a message window on a second thread and
 * runs the loop of window_, where pointer input, engine callbacks and messages of other programs
 * meet in WindowProc. WindowProc first offers a message to ConductUpdateStep, handles what that
 * declines and moves the update on by sending or posting the next message. Painting composes a
 * picture in memory, which the GTK draw handler merely copies. After the loop the order matters:
 * stop the engine, replace the box presenter, end the second thread, then wait for the steps.
 */
#include "launcher/launcher_dlg.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/handover.h"
#include "launcher/launcher_app.h"
#include "launcher/launcher_log.h"
#include "launcher/launcher_telemetry.h"
#include "launcher/paths.h"
#include "launcher/system_info.h"
#include "launcher/update_conductor.h"
#include "launcher/version_folders.h"
#include "platform/code_page.h"
#include "platform/message_box.h"
#include "platform/message_window.h"
#include "platform/test_seams.h"

namespace vornw::launcher {

namespace {

// The dialog's own messages.
// A box asked for by another thread (lparam: the BoxRequest).
constexpr unsigned kShowBoxMessage = WM_APP + 1;
// The window system has shown the window.
constexpr unsigned kMappedMessage = WM_APP + 2;
// The loop runs: the dialog sets itself up.
constexpr unsigned kInitDialogMessage = WM_APP + 3;
// Ends the thread of the message window other programs send to.
constexpr unsigned kRemoteQuitMessage = WM_APP + 4;
// What WindowProc gives for a mouse message: a button took it, or a press
// that drags the window.
constexpr std::intptr_t kMouseTaken = 1;
constexpr std::intptr_t kMouseDrags = 2;
// The command id of the second of the dialog's two buttons, which stops the update.
constexpr std::uintptr_t kStopButtonCommand = 1;
// The pointer's position as a mouse message's lparam.
std::intptr_t PointParam(double x, double y) { return (static_cast<int>(y) << 16) | (static_cast<int>(x) & 0xFFFF); }
// How long the end waits for a step thread still running.
constexpr std::chrono::seconds kStepJoinLimit{10};

// The window class is registered once per process with a callback that captures nothing, so the
// callback finds the dialog through this pointer. It is atomic because the message window's thread
// reads it while the dialog's thread sets and clears it; null means no dialog takes messages.
std::atomic<CLauncherDlg*> g_current_dialog{nullptr};

// Lives on the stack of the thread that asks for the box; just its address travels in the lparam.
// That works because the asking thread sends, and so waits until the box is closed, rather than
// posts.
struct BoxRequest {
  std::string title;
  std::string text;
  platform::MessageBoxKind kind;
};

// GTK, Pango and fontconfig take UTF-8, so literals meant for them go through here, while the log
// lines below are passed on unconverted.
std::string Utf8(const char* ansi) { return platform::ansi_to_utf8(ansi); }

bool OpenDialogDisplay();

// A modal box of the kind's icon with one OK button.
GtkWidget* BuildBox(GtkWindow* owner, const std::string& title, const std::string& text,
                    platform::MessageBoxKind kind) {
  // A kind that is neither error nor warning falls through to the information type and icon.
  const bool error = kind == platform::MessageBoxKind::error;
  const bool warning = kind == platform::MessageBoxKind::warning;
  const GtkMessageType type = error ? GTK_MESSAGE_ERROR : warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The text goes in as an argument of "%s", so a percent sign in it, as in "50% free", is shown
  // and not read as a format. A null owner gives a box that stands alone.
  GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // GTK 3 no longer draws the message type's icon by itself.
  GtkWidget* image =
      gtk_image_new_from_icon_name(error ? "dialog-error" : warning ? "dialog-warning" : "dialog-information",
                                   GTK_ICON_SIZE_DIALOG);
  // The image setter is marked deprecated in GTK 3 but still works; the two macros silence the
  // warning for this one call.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
  return box;
}

// gtk_dialog_run keeps its own loop going until the box is answered or closed. The events left
// after the destroy are worked off here because the caller may block for a while or run no GTK
// loop, and the closed box would otherwise stay on the screen.
void RunBox(GtkWidget* box) {
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// x and y are the top left corner of the text, not its baseline. Pango wants the size in its own
// units, so 11 points become 11 * 1024 = 11264.
void DrawText(cairo_t* cr, const std::string& text, int points, double x, double y) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, (Utf8("微软雅黑") + ",sans-serif").c_str());
  pango_font_description_set_size(font, points * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgba(cr, 0x80 / 255.0, 0x80 / 255.0, 0x80 / 255.0, 1.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

// Snapshots of every paint, in test builds: VORNW_TEST_LAUNCHER_SNAPSHOTS names a folder.
void SaveSnapshot(const SkinImage& picture, int number) {
#ifdef VORNW_TESTING
  const auto folder = platform::launcher_snapshots_for_testing();
#else
  // Outside test builds this stays empty, so the function returns at the next check and writes
  // nothing.
  const std::optional<std::filesystem::path> folder;
#endif
  if (!folder || picture.surface() == nullptr) return;
  char name[32];
  // Zero padding keeps the files in paint order when sorted by name: paint 7 becomes
  // "paint-007.png". From 1000 on the name just gets longer, which the buffer has room for.
  std::snprintf(name, sizeof name, "paint-%03d.png", number);
  cairo_surface_write_to_png(picture.surface(), (*folder / name).c_str());
}

}  // namespace

// The window system's side: the GTK window (none off-screen) and the message
// window other programs find under the dialog's title.
struct CLauncherDlg::Gui {
  // Stays null when the dialog runs without a display, so code that touches it has to check first.
  GtkWidget* window = nullptr;
  // 0 when the message window could not be created; the dialog then runs on without being
  // reachable by title.
  platform::WindowHandle remote = 0;
  std::thread remote_thread;
  std::mutex remote_mutex;
  bool remote_quit = false;
};

// Must run before text is laid out, as RenderDialogPicture does, or the family DrawText asks for
// is looked up without the alias. The rule goes into the configuration of the whole process, so
// call_once keeps repeated paints from adding it again.
void AliasDialogFont() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string alias =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<alias binding=\"same\"><family>" + Utf8("微软雅黑") +
        "</family><prefer><family>WenQuanYi Zen Hei</family></prefer></alias></fontconfig>";
    // The alias is added in memory to the configuration already loaded, so no font file or setting
    // on disk changes. FcTrue has fontconfig report a rule it cannot parse.
    FcInit();
    FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(alias.c_str()), FcTrue);
  });
}

// Given both to the GTK window and to the message window. A search by title relies on the two
// agreeing, so neither should get a title of its own.
std::string DialogTitleUtf8() { return Utf8("沃恩拉力网升级"); }

// The background sets the size and is painted first, with texts, buttons and bar laid over it in
// that order. Null parts are left out; without a background the surface is 0 by 0 and nothing of
// the rest can be seen.
SkinImage RenderDialogPicture(const DialogPicture& picture) {
  const int width = picture.background != nullptr ? picture.background->width() : 0;
  const int height = picture.background != nullptr ? picture.background->height() : 0;
  SkinImage out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_t* cr = cairo_create(out.surface());
  if (picture.background != nullptr && picture.background->surface() != nullptr) {
    cairo_set_source_surface(cr, picture.background->surface(), 0, 0);
    cairo_paint(cr);
  }
  AliasDialogFont();
  DrawText(cr, Utf8("平台正在升级，请稍等......"), 11, 30, 30);
  char percent[16];
  // The cast cuts the fraction off instead of rounding, so 99.9 still reads "99%" and "100%"
  // appears when the value really gets there.
  std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(picture.percent));
  DrawText(cr, percent, 12, 576, 30);
  for (const ImageButton* button : picture.buttons) {
    if (button != nullptr) button->Draw(cr);
  }
  // The bar is capped at 100; the number drawn above is not.
  if (picture.bar != nullptr) picture.bar->Draw(cr, picture.percent < 100 ? picture.percent : 100.0f);
  cairo_destroy(cr);
  // Finishes pending drawing, so that whoever reads the surface next sees the complete picture.
  cairo_surface_flush(out.surface());
  return out;
}

// The engine gets two ways to reach the dialog: the callback given here sends, and so waits for
// WindowProc's answer, while the post member set in the body queues the message and returns. A
// step that must not wait for the dialog needs the second.
CLauncherDlg::CLauncherDlg(UpdateEngineSettings settings)
    : window_([this](unsigned m, std::uintptr_t w, std::intptr_t l) { return WindowProc(m, w, l); }),
      engine_([this](unsigned m, std::uintptr_t w, std::intptr_t l) { return window_.SendMessage(m, w, l); },
              [](int id) { return ReportLauncherEvent(id); }, std::move(settings)),
      gui_(std::make_unique<Gui>()) {
  engine_.post = [this](unsigned m) { window_.PostMessage(m); };
  // Records the current version folder when none is recorded yet.
  (void)GetCurrentVersionFolder();
}

CLauncherDlg::~CLauncherDlg() {
  if (gui_->window != nullptr) gtk_widget_destroy(gui_->window);
}

namespace {

// Copies the picture last composed by OnPaint and draws nothing itself, so uncovering the window
// costs no new layout. TRUE ends GTK's handling of the signal.
gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* dialog = static_cast<CLauncherDlg*>(data);
  const SkinImage& picture = dialog->last_picture();
  // Before the first OnPaint there is no picture yet.
  if (picture.surface() == nullptr) return TRUE;
  // SOURCE replaces the pixels together with their alpha. The default operator would blend
  // see-through parts of the picture with what the window held before.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, picture.surface(), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

// Blocks until End quits the loop. Without a display the GTK part is skipped and the message
// window, the engine and the loop work the same way. The result is 2 however the dialog ended,
// unless the process exits on the way.
int CLauncherDlg::DoModal(bool use_display) {
  if (use_display) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // Keeps GTK from painting the theme's background under the picture.
    gtk_widget_set_app_paintable(window, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window);
    // An RGBA visual lets the picture's alpha show, and has to be set before the window is
    // realized. Where the screen offers none, the window keeps its default visual.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_KEY_PRESS_MASK);
    g_signal_connect(window, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* dialog = static_cast<CLauncherDlg*>(data);
                       dialog->WindowProc(kMappedMessage, 0, 0);
                       return FALSE;
                     }),
                     this);
    // TRUE stops GTK from destroying the window, which would leave gui_->window pointing at a dead
    // widget. The close takes the usual way through WM_CLOSE and End instead, and the destructor
    // destroys the window.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<CLauncherDlg*>(data)->window().PostMessage(WM_CLOSE);
                       return TRUE;
                     }),
                     this);
    // TRUE ends the handling of these three keys; other keys go on to GTK's default handling.
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
                       // Enter and Escape never reach the dialog.
                       return event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                              event->keyval == GDK_KEY_Escape;
                     }),
                     nullptr);
    g_signal_connect(window, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer data) -> gboolean {
                       auto* d = static_cast<CLauncherDlg*>(data);
                       const unsigned flags = (event->state & GDK_BUTTON1_MASK) ? MK_LBUTTON : 0;
                       return d->WindowProc(WM_MOUSEMOVE, flags, PointParam(event->x, event->y)) != 0;
                     }),
                     this);
    g_signal_connect(window, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer data) -> gboolean {
                       auto* d = static_cast<CLauncherDlg*>(data);
                       // For a double click GDK delivers both normal presses and then an extra
                       // event of another type; that extra one is skipped here, so each press
                       // counts once.
                       if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
                       if (d->WindowProc(WM_LBUTTONDOWN, MK_LBUTTON, PointParam(event->x, event->y)) == kMouseDrags) {
                         // The window manager carries out the move and needs screen coordinates,
                         // hence the root position and not the one relative to the window that
                         // WindowProc got.
                         gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, static_cast<int>(event->x_root),
                                                    static_cast<int>(event->y_root), event->time);
                       }
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                       auto* d = static_cast<CLauncherDlg*>(data);
                       if (event->button != 1) return FALSE;
                       return d->WindowProc(WM_LBUTTONUP, 0, PointParam(event->x, event->y)) != 0;
                     }),
                     this);
    gui_->window = window;
    // No gtk_main runs for this window: the loop of window_ works off GTK's waiting events
    // whenever it is idle, with 5 ms as the interval. Without this the window would neither paint
    // nor react. FALSE keeps the call from blocking when the queue is empty.
    window_.SetIdle(
        [] {
          while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        },
        std::chrono::milliseconds(5));
    // Boxes of the engine's threads are shown on this thread while they wait.
    platform::set_message_box_presenter([this](std::string_view title, std::string_view text,
                                               platform::MessageBoxKind kind) {
      // The views need not end in a zero byte, and GTK takes C strings, so the request holds its
      // own copies.
      BoxRequest request{std::string(title), std::string(text), kind};
      // A box asked for by the dialog's own thread is shown straight away. Other threads must not
      // call GTK, so they hand the request over and wait.
      if (window_.OnOwnerThread()) {
        ShowBoxOnDialogThread(reinterpret_cast<std::intptr_t>(&request));
      } else {
        window_.SendMessage(kShowBoxMessage, 0, reinterpret_cast<std::intptr_t>(&request));
      }
    });
  }
  // Other programs reach the dialog under its title.
  {
    // Set before the message window exists, so that the first message it gets already finds its
    // dialog.
    g_current_dialog.store(this);
    static std::once_flag registered;
    std::call_once(registered, [] {
      (void)platform::register_window_class(
          "#32770", [](platform::WindowHandle, std::uint32_t message, std::uint64_t wparam,
                       std::int64_t lparam) -> std::int64_t {
            // WM_DESTROY concerns the message window itself and must not be passed on, as the
            // dialog would take it as the order to stop the engine.
            CLauncherDlg* dialog = g_current_dialog.load();
            if (dialog == nullptr || message == WM_DESTROY) return 0;
            // A copy-data record stays valid while this send waits for the dialog.
            if (message == WM_COPYDATA && lparam == 0) return 0;
            return dialog->window().SendMessage(message, static_cast<std::uintptr_t>(wparam),
                                                static_cast<std::intptr_t>(lparam));
          });
    });
    // DoModal waits on this until the other thread has tried to create the message window, so the
    // window can be found by its title before the update begins.
    std::promise<void> created;
    auto ready = created.get_future();
    // The message window is created, served and destroyed on this one thread. A forwarded message
    // holds up this thread, not the sender's queue of the dialog, until WindowProc has answered.
    gui_->remote_thread = std::thread([this, &created] {
      auto handle = platform::create_window("#32770", DialogTitleUtf8().c_str());
      {
        std::lock_guard lock(gui_->remote_mutex);
        // A failed creation is recorded as 0 and still signalled below; otherwise DoModal would
        // wait forever.
        gui_->remote = handle ? *handle : 0;
      }
      created.set_value();
      if (!handle) return;
      platform::Msg msg;
      while (platform::get_message(msg) > 0) {
        if (msg.message == kRemoteQuitMessage) break;
        platform::dispatch_message(msg);
      }
      platform::destroy_window(*handle);
    });
    ready.wait();
  }

  // Queued now and handled once Run starts, so the setup already works inside the loop. The window
  // stays unmapped until Show is called.
  window_.PostMessage(kInitDialogMessage);
  window_.Run();

  // WM_DESTROY: the engine stops; its threads are waited for, a bounded time.
  WindowProc(WM_DESTROY, 0, 0);
  // The presenter set above hands boxes to a loop that has ended by now. It has to be replaced
  // before the wait below, because a step thread still running may ask for a box.
  InstallStandaloneBoxes();
  g_current_dialog.store(nullptr);
  // If the window was never created its thread has already returned, but it must still be joined:
  // destroying a joinable std::thread ends the program.
  if (gui_->remote != 0) (void)platform::post_message(gui_->remote, kRemoteQuitMessage, 0, 0);
  if (gui_->remote_thread.joinable()) gui_->remote_thread.join();
  // A step that outlasts the limit may still use the dialog, so the process leaves through _exit,
  // which runs no destructors under it. For the same reason telemetry and log are finished by hand
  // first.
  if (!engine_.WaitForSteps(kStepJoinLimit)) {
    LogPrintf("%s", "update step still running at exit");
    FinishLauncherTelemetry();
    GetLauncherLog().Close();
    ::_exit(0);
  }
  return 2;
}

void CLauncherDlg::ShowBoxOnDialogThread(std::intptr_t box) {
  const auto* request = reinterpret_cast<const BoxRequest*>(box);
  // The dialog becomes the owner once it has been on the screen. Before that, and without a
  // display, the box stands alone.
  RunBox(BuildBox(gui_->window != nullptr && ever_mapped_ ? GTK_WINDOW(gui_->window) : nullptr, request->title,
                  request->text, request->kind));
}

// Can be called repeatedly; the first call alone quits the loop. From then on ended_ makes
// WindowProc drop what is still queued.
void CLauncherDlg::End() {
  if (ended_) return;
  ended_ = true;
  window_.Quit();
}

// hidden_ has to be cleared first, since OnPaint does nothing while it is set. The position is
// asked for again after showing because a window manager may place a new window where it likes.
void CLauncherDlg::Show() {
  hidden_ = false;
  if (gui_->window != nullptr) {
    gtk_widget_show(gui_->window);
    gtk_window_move(GTK_WINDOW(gui_->window), 0, 0);
  }
  OnPaint();
}

// Composes the picture anew and keeps it in picture_; the queued draw later makes GTK call OnDraw
// to copy it. Calls before OnInitDialog has finished or while the dialog is hidden are ignored,
// and Show or the map message paints afterwards.
void CLauncherDlg::OnPaint() {
  if (!ready_ || hidden_) return;
  DialogPicture picture;
  picture.percent = percent_;
  picture.background = &background_;
  picture.buttons[0] = &buttons_[0];
  picture.buttons[1] = &buttons_[1];
  picture.bar = &bar_;
  picture_ = RenderDialogPicture(picture);
  SaveSnapshot(picture_, ++paints_);
  if (gui_->window != nullptr) gtk_widget_queue_draw(gui_->window);
}

// Runs once, as the first message of the loop. Either it gets as far as ready_ and posts the first
// step of the mode, or it ends the process with code 0 because the background or the engine's
// setup failed.
bool CLauncherDlg::OnInitDialog() {
  LoadReportConfig();
  LogPrintf("%s", ReportLauncherEvent(101) ? "ePointInit DataUp Success." : "ePointInit DataUp Failed.");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SkinImage icon;
  // The icon is optional: if the picture cannot be loaded, the window goes without it.
  if (gui_->window != nullptr && LoadImageFromResource(128, "PNG", icon)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(icon.surface(), 0, 0, icon.width(), icon.height())) {
      gtk_window_set_icon(GTK_WINDOW(gui_->window), pixbuf);
      // The window holds its own reference to the icon, so the one made here is given back.
      g_object_unref(pixbuf);
    }
  }
  LogPrintf("Windows OS Version(%s)", GetOsFullName().c_str());
  LogPrintf("Windows OS Code(%s)", GetOsVersionCode().c_str());
  LogPrintf("MAC Address(%s)", GetMacAddressText().c_str());
  if (gui_->window != nullptr) gtk_window_set_title(GTK_WINDOW(gui_->window), DialogTitleUtf8().c_str());
  ReportAndLog(1, "ePointLauncherRun");
  const _tstringA program_folder = GetModuleFolder();
  struct stat st {};
  // The presence of settings.cfg decides where the configuration is read: with it the program
  // folder is the root, without it the current version folder. The same answer goes, negated, to
  // initNet.
  const bool settings_present = ::stat(NativePath(program_folder + "settings.cfg").c_str(), &st) == 0;
  const _tstringA configuration_root = settings_present ? program_folder : GetCurrentVersionFolder();
  LoadImageFromResource(129, "PNG", background_);
  width_ = background_.width();
  height_ = background_.height();
  // The window takes its size from the background, so without one there is nothing to show. _exit
  // skips destructors, hence the explicit end of telemetry and log.
  if (width_ <= 0 || height_ <= 0) {
    platform::show_message_box("", "User32.dll ERROR!", platform::MessageBoxKind::info);
    FinishLauncherTelemetry();
    GetLauncherLog().Close();
    ::_exit(0);
  }
  if (gui_->window != nullptr) {
    gtk_widget_set_size_request(gui_->window, width_, height_);
    gtk_window_resize(GTK_WINDOW(gui_->window), width_, height_);
    gtk_window_move(GTK_WINDOW(gui_->window), 0, 0);
    GdkDisplay* display = gtk_widget_get_display(gui_->window);
    // A display may name no primary monitor; the first one is then measured instead. With neither,
    // no desktop size is reported.
    if (GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      SetReportDesktopSize(area.width, area.height);
    } else if (GdkMonitor* first = display != nullptr ? gdk_display_get_monitor(display, 0) : nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(first, &area);
      SetReportDesktopSize(area.width, area.height);
    }
  }
  // The real mode: the install-patch copy must keep Patch/Temp/.
  if (!engine_.initNet(install_patch_mode_ == 1, !settings_present, nullptr, nullptr, nullptr, configuration_root,
                       program_folder)) {
    FinishLauncherTelemetry();
    GetLauncherLog().Close();
    ::_exit(0);
  }
  // The index goes to Init as well, and kStopButtonCommand is the 1 of the second button. The
  // place follows the background: a picture 646 wide gives 646 - 20 = 626.
  for (int i = 0; i < 2; ++i) {
    buttons_[i].Init(&window_, i, 132, 4, width_ - 20, 6);
    buttons_[i].SetState(0);
  }
  // Also tied to the background: a height of 104 gives 104 - 30 = 74.
  bar_.Init(131, 130, 131, 30, height_ - 30, 100);
  // Set after background, buttons and bar are loaded, since OnPaint uses all of them.
  ready_ = true;
  // Posted, so that setup returns before the first step runs. A mode other than 0 and 1 posts
  // nothing and the dialog waits for messages.
  if (install_patch_mode_ == 0) window_.PostMessage(WM_START_UPDATE_CHECK);
  if (install_patch_mode_ == 1) window_.PostMessage(WM_INSTALL_PATCH);
  return true;
}

void CLauncherDlg::OnFileRecord(const CopyDataStruct& data) {
  // Another program may send fewer bytes than a record, or none: what is
  // missing reads as zero, so nothing is read past what was sent.
  FileDownloadRecord padded{};
  if (data.lp_data != nullptr) {
    // Copies the smaller of the two sizes: a sender giving 10 bytes fills the first 10 and leaves
    // the rest zero, and bytes beyond a record are ignored.
    std::memcpy(&padded, data.lp_data, std::min<std::size_t>(data.cb_data, sizeof padded));
  }
  const FileDownloadRecord* record = &padded;
  switch (data.dw_data) {
    case WM_FILE_DOWNLOAD_START:
      engine_.SetLog(1, "%s", "DOWNLOADING_FIELS");
      break;
    case WM_FILE_DOWNLOAD_ERROR:
      engine_.SetLog(1, "%s", "DOWNLOADED_ERROR");
      break;
    case WM_FILE_MD5_FAILED:
      // The name may fill its field without a closing zero byte, so its length is capped at 260.
      engine_.SetLog(1, "MD5码检验失败:%s", std::string(record->file_name, strnlen(record->file_name, 260)).c_str());
      break;
    case WM_FILE_MD5_OK:
      engine_.SetLog(1, "MD5码检验成功:%s", std::string(record->file_name, strnlen(record->file_name, 260)).c_str());
      break;
    case WM_FILE_DOWNLOAD_END: {
      done_bytes_ += static_cast<std::uint32_t>(record->size);
      // A record with speed 0 still counts towards done_bytes_ but leaves the percentage and the
      // picture alone; the next record with a speed shows both sizes together.
      if (record->speed == 0) break;
      const std::uint32_t total = engine_.total_bytes;
      const std::uint32_t remaining = total - done_bytes_;
      char text[128];
      // Compared in whole bytes, so "finished" does not depend on float rounding.
      if (remaining == 0) {
        percent_ = 100;
        std::snprintf(text, sizeof text, "%u / %u - 下载完成", done_bytes_, total);
        engine_.SetLog(1, "%s", text);
      } else {
        // 1048576 bytes are one MiB. With 3145728 of 12582912 bytes done the text is "3.00MB /
        // 12.00MB" and the percentage 3 / 12 * 100 = 25.
        const float done_mib = static_cast<float>(done_bytes_) * (1.0f / 1048576.0f);
        const float total_mib = static_cast<float>(total) * (1.0f / 1048576.0f);
        percent_ = done_mib / total_mib * 100.0f;
        std::snprintf(text, sizeof text, "%.2fMB / %.2fMB", done_mib, total_mib);
        engine_.SetLog(1, "进度条进度:%s", text);
      }
      OnPaint();
      break;
    }
    default:
      break;
  }
}

void CLauncherDlg::OnVersionDecision() {
  bool parse_failed = false;
  // A configuration that cannot be read whole is no reason to update: the
  // client starts as for one that names no newer version.
  const bool needed = engine_.CompareVersions(parse_failed) && !parse_failed;
  // The window appears before the first list is fetched, so the player sees it during the
  // download. Without an update Show is not called and the client is started instead.
  if (needed) {
    Show();
  } else {
    LogPrintf("%s", "比对结果(最新)");
    window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
  }
  // The client's start has already been sent above; this branch just records why no update took
  // place.
  if (parse_failed) {
    engine_.SetLog(1, "%s", "解析下载的NewUpdateCfg.xml错误, 不能更新");
  } else if (needed) {
    window_.SendMessage(WM_DOWNLOAD_LAUNCHER_LIST);
  }
}

// The result matters for mouse messages, where the GTK handlers read it as taken, drag or neither;
// everything else gives 0.
std::intptr_t CLauncherDlg::WindowProc(unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
  // After End, messages still queued must not start another step. WM_DESTROY passes because
  // DoModal sends it after the loop to stop the engine.
  if (ended_ && message != WM_DESTROY) return 0;
  // True means the step was dealt with there, so the cases below see just what it left over.
  if (ConductUpdateStep(engine_, window_, message)) return 0;
  switch (message) {
    case kInitDialogMessage:
      OnInitDialog();
      break;
    case kMappedMessage:
      ever_mapped_ = true;
      OnPaint();
      break;
    case kShowBoxMessage:
      ShowBoxOnDialogThread(lparam);
      break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      // Undoes PointParam. For x = -5 and y = 30 the lparam is 0x1EFFFB: the low half 0xFFFB read
      // as a signed 16-bit number gives -5 again, and the shift gives 30. Without the signed cast
      // a pointer left of the window would seem far to the right.
      const SkinPoint point{static_cast<std::int16_t>(lparam & 0xFFFF), static_cast<int>(lparam >> 16)};
      // Both buttons are asked before the results are combined. A direct || would skip the second
      // once the first took the message, and it would miss the pointer's move.
      const bool first = buttons_[0].OnMouse(static_cast<unsigned>(wparam), point);
      const bool second = buttons_[1].OnMouse(static_cast<unsigned>(wparam), point);
      if (first || second) return kMouseTaken;
      // A press outside the second button drags the window.
      if (message == WM_LBUTTONDOWN && !buttons_[1].HitTest(point)) return kMouseDrags;
      return 0;
    }
    case WM_COMMAND:
      // Stops the engine without ending the dialog here; WM_ENGINE_STOPPED below does that.
      if (wparam == kStopButtonCommand) engine_.StopEngine();
      break;
    case WM_CLOSE:
      End();
      break;
    case WM_DESTROY:
      engine_.StopEngine();
      break;
    case WM_COPYDATA:
      if (lparam != 0) OnFileRecord(*reinterpret_cast<const CopyDataStruct*>(lparam));
      break;
    case WM_START_UPDATE_CHECK:
      LogPrintf("%s", "Start update check");
      ReportAndLog(2, "ePointLaucherCheckUpdate");
      // A program folder that takes no file (read-only, full) can take no
      // update either: the player hears why and plays on what is installed.
      if (const std::uint32_t code = ProbeFolderWritable(engine_.temp_folder);
          IsDiskUnwritable(code) || code == EACCES || code == EPERM) {
        // Other error codes of the probe do not get here, and the update goes on despite them.
        LogPrintf("程序目录无法写入:%s,错误代码：%u", engine_.temp_folder.c_str(), static_cast<unsigned>(code));
        ShowDiskFailure(DiskAction::update, code, engine_.program_root);
        window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
        break;
      }
      engine_.ChooseUpdateServer(kTelecomProvider);
      break;
    case WM_UPDATE_SUCCEED:
      engine_.SetLog(1, "%s", "UPDATE_COMPLETE");
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_RUN_WITHOUT_UPDATE:
      // The branches that carry on with what is installed, after a success as well as after a
      // failure, meet here.
      StartClientFromDialog(window_);
      break;
    case WM_START_PLATFORM_LIST:
      window_.SendMessage(WM_DOWNLOAD_PLATFORM_LIST);
      break;
    case WM_DOWNLOAD_VERSION_ERROR:
      engine_.SetLog(1, "%s", "Download version file error");
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_DOWNLOAD_VERSION_OK:
      OnVersionDecision();
      break;
    case WM_LAUNCHER_LIST_DOWNLOAD_ERROR:
      engine_.SetLog(1, "%s", "下载LauncherFileList.xml失败");
      // A failed download does not give up at once, unlike the list errors below: the comparison
      // runs all the same.
      engine_.CompareLauncherFileList();
      break;
    // A list that cannot be used ends the check as a failed version download
    // does: the client starts without the update.
    case WM_LAUNCHER_LIST_PARSE_ERROR:
      engine_.SetLog(1, "%s", "解析下载的LauncherFileList.xml错误");
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_PLATFORM_LIST_DOWNLOAD_ERROR:
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_RESTART_LAUNCHER:
      RestartFromNewLauncher();
      End();
      break;
    case WM_UPDATE_FINISHED:
      LogPrintf("%s", "Update complete.");
      StartOldVersionBackup();
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    // All three end the dialog without starting the client, so a cancel in mid-download leaves
    // nothing running.
    case WM_CLOSE_LAUNCHER:
    case WM_CANCEL_UPDATE:
    case WM_ENGINE_STOPPED:
      End();
      break;
    case WM_INSTALL_VRN_ERROR:
      engine_.SetLog(1, "%s", "Install patch file failed");
      // After a stop the failure is expected: no box is shown and no client started, the dialog
      // just closes.
      if (engine_.stopped) {
        window_.PostMessage(WM_CLOSE);
        break;
      }
      // The player learns why, and plays on with what is installed.
      if (!engine_.install_box_shown) ShowDiskFailure(DiskAction::install, engine_.install_error, engine_.program_root);
      window_.SendMessage(WM_RUN_WITHOUT_UPDATE);
      break;
    case WM_FILELIST_DOWNLOAD_OK:
      RestartForInstall(window_);
      break;
    case WM_FILES_DOWNLOAD_FAILED:
      LogPrintf("%s", "更新失败(原因:文件下载失败)");
      // Closes without starting the client, unlike the failures of the version file and the lists
      // above.
      window_.PostMessage(WM_CLOSE);
      break;
    default:
      break;
  }
  return 0;
}

namespace {

// Gives false when no display can be opened; gtk_init_check is used because gtk_init would end the
// program in that case.
bool OpenDialogDisplay() {
  // The dialog draws with Cairo alone. GDK probes the display for GL when it
  // opens it, which loads the whole GL driver (without a graphics card,
  // Mesa's software renderer with LLVM: tens of MiB and a long start), so
  // the probe is turned off; GDK reads the setting only here. A setting the
  // user made stays, and the client started later gets the environment
  // without this one.
  const bool set_here = std::getenv("GDK_GL") == nullptr;
  if (set_here) ::setenv("GDK_GL", "disable", 1);
  const bool display = gtk_init_check(nullptr, nullptr) != FALSE;
  if (set_here) ::unsetenv("GDK_GL");
  return display;
}

}  // namespace

// Replaces whatever presenter was set, for boxes shown while no dialog loop runs. The box then
// runs on the thread that asks for it. The static keeps the first attempt's result, so a display
// that could not be opened is not tried again and later boxes are printed too.
void InstallStandaloneBoxes() {
  platform::set_message_box_presenter([](std::string_view title, std::string_view text,
                                         platform::MessageBoxKind kind) {
    // The display is opened by the first box that needs it.
    static const bool display = OpenDialogDisplay();
    if (!display) {
      platform::print_message_box(title, text);
      return;
    }
    RunBox(BuildBox(nullptr, std::string(title), std::string(text), kind));
  });
}

// The mode has to be set before DoModal, because OnInitDialog reads it to choose the first step.
// The return value is 0 whatever became of the update, and DoModal's result is dropped.
int RunLauncherDialog(int mode) {
  const bool display = OpenDialogDisplay();
  CLauncherDlg dialog(UpdateEngineSettings::from_environment());
  dialog.SetInstallPatchMode(mode);
  dialog.DoModal(display);
  return 0;
}

}  // namespace vornw::launcher
