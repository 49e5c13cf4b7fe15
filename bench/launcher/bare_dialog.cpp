// The peer of the dialog benchmark: a bare GTK 3 program that shows the
// launcher's background picture in an undecorated window at the top left.
//   bare_dialog PICTURE.png
#include <gtk/gtk.h>

namespace {

cairo_surface_t* g_picture = nullptr;

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, g_picture, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  g_picture = cairo_image_surface_create_from_png(argv[1]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare dialog");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_size_request(window, cairo_image_surface_get_width(g_picture), cairo_image_surface_get_height(g_picture));
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
