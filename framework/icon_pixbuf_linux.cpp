// Icons as GDK pixbufs.
#include "framework/app_core_linux.h"

namespace vornw::framework {

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (!icon.well_formed()) return nullptr;
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference, so the icon may go away
  // before the pixbuf.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace vornw::framework
