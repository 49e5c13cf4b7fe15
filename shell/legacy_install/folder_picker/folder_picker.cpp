// vornw-folder-picker --owner <X11 window id> [--default <folder>] [--fallback <folder>]
//
// The install folder picker: a GTK folder chooser transient for the shell's
// window. Opens in the default folder when it exists, else in the fallback
// when that exists; prints the chosen folder in UTF-8 on standard output,
// nothing on cancel, and exits 0. It ends with the process that started it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTitle = "请选择 Ardent 英雄安装目录（默认与拉力网安装目录同级）";

bool is_folder(const std::string& path) { return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;

  unsigned long owner = 0;
  std::string default_folder, fallback_folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--owner")
      owner = std::strtoul(argv[i + 1], nullptr, 0);
    else if (name == "--default")
      default_folder = argv[i + 1];
    else if (name == "--fallback")
      fallback_folder = argv[i + 1];
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cannot open display\n", stderr);
    return 2;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(kTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  if (is_folder(default_folder))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_folder.c_str());
  else if (is_folder(fallback_folder))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), fallback_folder.c_str());
  gtk_widget_realize(dialog);
  GdkDisplay* display = gtk_widget_get_display(dialog);
  if (owner != 0 && GDK_IS_X11_DISPLAY(display)) {
    if (GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, owner)) {
      gdk_window_set_transient_for(gtk_widget_get_window(dialog), foreign);
      gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    }
  }
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      gchar* text = g_filename_to_utf8(chosen, -1, nullptr, nullptr, nullptr);
      std::fputs(text ? text : chosen, stdout);
      g_free(text);
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  std::fflush(stdout);
  return 0;
}
