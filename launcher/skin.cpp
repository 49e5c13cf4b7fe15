/*
 * Decodes the built-in PNG pictures into Cairo surfaces and paints the button and the progress bar
 * from them. LoadImageFromResource looks up the bytes and feeds them to Cairo through read_png; a
 * picture that fails to load stays empty with size 0, which both Draw methods take as nothing to
 * paint. OnMouse moves the button's state, Draw picks the frame from that state, and a finished
 * click reaches the owner window as a posted message.
 */
#include "launcher/skin.h"

#include <cairo.h>

#include <cstring>

#include "launcher/message_window.h"
#include "platform/message_box.h"
#include "launcher/tstring.h"

namespace vornw::launcher {

namespace {

// The read position in a resource's bytes; it points into them and owns nothing.
struct Reader {
  const unsigned char* data;
  std::size_t left;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<Reader*>(closure);
  // Cairo expects exactly the length it asks for, so a picture that ends early is an error and not
  // a short read.
  if (length > reader->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->data, length);
  reader->data += length;
  reader->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

SkinImage::SkinImage(cairo_surface_t* surface) : surface_(surface) {}
SkinImage::~SkinImage() {
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}
// The source gives up its pointer, so that only one of the two objects destroys the surface.
SkinImage::SkinImage(SkinImage&& other) noexcept : surface_(other.surface_) { other.surface_ = nullptr; }
SkinImage& SkinImage::operator=(SkinImage&& other) noexcept {
  if (this != &other) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = other.surface_;
    other.surface_ = nullptr;
  }
  return *this;
}
int SkinImage::width() const { return surface_ != nullptr ? cairo_image_surface_get_width(surface_) : 0; }
int SkinImage::height() const { return surface_ != nullptr ? cairo_image_surface_get_height(surface_) : 0; }

const SkinResource* FindSkinResource(int id) {
  for (std::size_t i = 0; i < kSkinResourceCount; ++i) {
    if (kSkinResources[i].id == id) return &kSkinResources[i];
  }
  return nullptr;
}

bool LoadImageFromResource(std::uint16_t id, const char* type, SkinImage& out) {
  // Emptied first, so every failure below leaves no earlier picture behind.
  out = SkinImage();
  const SkinResource* resource = type != nullptr && std::strcmp(type, "PNG") == 0 ? FindSkinResource(id) : nullptr;
  if (resource == nullptr) return false;
  Reader reader{resource->bytes, resource->size};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an error surface, not a null pointer, and that surface is
    // released like any other.
    cairo_surface_destroy(surface);
    return false;
  }
  out = SkinImage(surface);
  return true;
}

void ImageButton::Init(CMessageWindow* owner_window, int id, std::uint16_t resource, int frame_count, int left,
                       int top) {
  owner = owner_window;
  command_id = id;
  LoadImageFromResource(resource, "PNG", image);
  // A count of 0 keeps the frame count already set, which is 4 by default.
  if (frame_count != 0) frames = frame_count;
  x = left;
  y = top;
  image_width = image.width();
  image_height = image.height();
  width = image_width;
  frame_height = frames > 0 ? image_height / frames : 0;
}

bool ImageButton::HitTest(SkinPoint p) const {
  return x <= p.x && p.x <= x + width && y <= p.y && p.y <= y + frame_height;
}

void ImageButton::Draw(cairo_t* cr) const {
  if (width < 1 || state == 0 || x == -1 || y == -1 || image.surface() == nullptr) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, frame_height);
  cairo_clip(cr);
  // The strip is shifted up until the wanted frame lies at y, and the clip hides the rest. With y
  // 100, frames 20 high and state 3, the strip starts at 60, so its third frame begins at 100.
  cairo_set_source_surface(cr, image.surface(), x, y - (state - 1) * frame_height);
  cairo_paint(cr);
  cairo_restore(cr);
}

bool ImageButton::OnMouse(unsigned flags, SkinPoint point) {
  if (state == 0 || state == 4) return false;
  const bool down = (flags & MK_LBUTTON) != 0;
  if (HitTest(point)) {
    switch (state) {
      case 1:
        // A button already held down when the pointer arrives goes straight to pressed, without
        // passing through hover.
        state = down ? 3 : 2;
        return false;
      case 2:
        if (down) state = 3;
        return false;
      case 3:
        if (down) return true;
        if (command_id != 0 && owner != nullptr) {
          // Posted, not sent, so the handler runs after this mouse message and not inside it.
          owner->PostMessage(WM_COMMAND, static_cast<std::uintptr_t>(command_id & 0xFFFF), 0);
          state = 2;
        }
        return true;
      default:
        return false;
    }
  }
  // Dragging off a pressed button drops the press without posting a command.
  if (leave_resets && (state == 2 || state == 3)) state = 1;
  return false;
}

void ImageProgressBar::Init(std::uint16_t track_id, std::uint16_t fill_id, std::uint16_t second_track_id, int left,
                            int top, int full) {
  LoadImageFromResource(track_id, "PNG", track);
  LoadImageFromResource(fill_id, "PNG", fill);
  LoadImageFromResource(second_track_id, "PNG", second_track);
  full_scale = full < 100 ? 100 : full;
  x = left;
  y = top;
  width = fill.width();
  height = fill.height();
  // Pixels per unit of position, counted on 100 units whatever full_scale is: a fill picture 250
  // wide gives 2.5.
  scale = static_cast<float>(static_cast<unsigned>(width) / 100.0);
}

int ImageProgressBar::VisibleWidth(float position) const { return static_cast<int>(position * scale); }
int ImageProgressBar::SourceX(float position) const {
  return static_cast<int>((static_cast<float>(full_scale) - position) * scale);
}

bool ImageProgressBar::Draw(cairo_t* cr, float position) const {
  if (cr == nullptr) {
    platform::show_message_box("Error", _tstringA("进度条绘图句柄为空").ToUtf8(), platform::MessageBoxKind::info);
    return false;
  }
  const int visible = VisibleWidth(position);
  if (visible <= 0 || fill.surface() == nullptr) return true;
  const int source = SourceX(position);
  cairo_save(cr);
  cairo_rectangle(cr, x, y, visible, height);
  cairo_clip(cr);
  // Moving the picture left by `source` brings its right-hand part to x. With width 250, full
  // scale 100 and position 40, 100 pixels show, taken from picture column 150 onward.
  cairo_set_source_surface(cr, fill.surface(), x - source, y);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

}  // namespace vornw::launcher
