// Message boxes as GTK dialogs, with the icon of their kind.
#include "framework/app_core_linux.h"

namespace vornw::framework {

using detail::AppCore;

GtkWidget* build_message_dialog(std::string_view title, std::string_view text, platform::MessageBoxKind kind) {
  // A kind that is neither info nor warning is shown as an error.
  GtkMessageType type = kind == platform::MessageBoxKind::info      ? GTK_MESSAGE_INFO
                        : kind == platform::MessageBoxKind::warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_ERROR;
  const char* icon = kind == platform::MessageBoxKind::info      ? "dialog-information"
                     : kind == platform::MessageBoxKind::warning ? "dialog-warning"
                                                                 : "dialog-error";
  // A string_view need not end in a null byte, so GTK gets owned copies.
  std::string body(text), caption(title);
  // The text is an argument of "%s", so a percent sign in it is shown as written.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // GTK 3 no longer draws the message type's icon by itself.
  GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
  return dialog;
}

// Message boxes become GTK dialogs, always shown on the main thread.
void install_message_box_presenter(std::weak_ptr<AppCore> weak) {
  // The presenter holds a weak reference, so it does not keep the application alive.
  platform::set_message_box_presenter([weak](std::string_view title, std::string_view text,
                                         platform::MessageBoxKind kind) {
    std::string t(title), body(text);
    auto show = [kind, t, body] {
      GtkWidget* dialog = build_message_dialog(t, body, kind);
      // Runs a nested main loop until the user responds; the dialog is destroyed only after that.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    };
    auto core = weak.lock();
    // Off the main thread of a running application the box goes through the core's call; otherwise
    // it is shown right here.
    if (core && core->running.load() && !core->on_main()) {
      (void)core->call<Status>([show]() -> Status {
        show();
        return {};
      });
      return;
    }
    show();
  });
}

bool install_message_boxes() {
  // Unlike gtk_init, this reports a failed start, such as a missing display, instead of ending the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  install_message_box_presenter({});  // no application yet: shown on this thread
  return true;
}

}  // namespace vornw::framework
