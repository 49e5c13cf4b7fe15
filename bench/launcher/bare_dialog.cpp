// The peer of the dialog benchmark: a bare GTK 3 program that shows the
// launcher's picture (its background, caption and percentage at 0 %, where the
// bar and the hidden buttons draw nothing) in the same kind of window: an
// undecorated, keep-above, fixed-size window with an RGBA visual at the top
// left, drawn with Cairo and Pango, GDK's GL probe off as in the launcher.
//   bare_dialog PICTURE.png
#include <gtk/gtk.h>

#include <cstdlib>

namespace {

cairo_surface_t* g_picture = nullptr;

void text(cairo_t* cr, const char* utf8, int points, double x, double y) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "WenQuanYi Zen Hei,sans-serif");
  pango_font_description_set_size(font, points * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, utf8, -1);
  cairo_set_source_rgba(cr, 0x80 / 255.0, 0x80 / 255.0, 0x80 / 255.0, 1.0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

// The launcher draws its picture off-screen, then copies it to the window.
cairo_surface_t* picture() {
  const int width = cairo_image_surface_get_width(g_picture);
  const int height = cairo_image_surface_get_height(g_picture);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(out);
  cairo_set_source_surface(cr, g_picture, 0, 0);
  cairo_paint(cr);
  // "平台正在升级，请稍等......"
  text(cr,
       "\xE5\xB9\xB3\xE5\x8F\xB0\xE6\xAD\xA3\xE5\x9C\xA8\xE5\x8D\x87\xE7\xBA\xA7\xEF\xBC\x8C\xE8\xAF\xB7\xE7\xA8\x8D"
       "\xE7\xAD\x89......",
       11, 30, 30);
  text(cr, "0%", 12, 576, 30);
  cairo_destroy(cr);
  cairo_surface_flush(out);
  return out;
}

gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(data), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::getenv("GDK_GL") == nullptr) ::setenv("GDK_GL", "disable", 1);
  gtk_init(&argc, &argv);
  g_picture = cairo_image_surface_create_from_png(argv[1]);
  cairo_surface_t* shown = picture();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare dialog");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  const int width = cairo_image_surface_get_width(g_picture);
  const int height = cairo_image_surface_get_height(g_picture);
  gtk_widget_set_size_request(window, width, height);
  gtk_window_resize(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "draw", G_CALLBACK(draw), shown);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
