#pragma once
// The dialog's skin: the PNG pictures compiled into the program (ids 128 to
// 132), an image button drawn from a strip of state frames and a progress bar
// drawn from a gradient picture, all on Cairo.
#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace vornw::launcher {

class CMessageWindow;

struct SkinResource {
  int id;
  const unsigned char* bytes;
  std::size_t size;
};
extern const SkinResource kSkinResources[];
extern const std::size_t kSkinResourceCount;

// A decoded picture (owns its surface); width and height 0 when empty.
class SkinImage {
 public:
  SkinImage() = default;
  explicit SkinImage(cairo_surface_t* surface);
  ~SkinImage();
  SkinImage(SkinImage&& other) noexcept;
  SkinImage& operator=(SkinImage&& other) noexcept;
  SkinImage(const SkinImage&) = delete;
  SkinImage& operator=(const SkinImage&) = delete;

  int width() const;
  int height() const;
  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_ = nullptr;
};

// The resource's bytes; null when the program has no such resource.
const SkinResource* FindSkinResource(int id);

// Loads the resource of type "PNG" into `out`; false when it is missing or
// cannot be decoded (`out` is then empty).
bool LoadImageFromResource(std::uint16_t id, const char* type, SkinImage& out);


struct SkinPoint {
  int x = 0;
  int y = 0;
};

// A button drawn from a strip of `frames` frames stacked top to bottom.
// States: 0 hidden, 1 normal, 2 hover, 3 pressed, 4 disabled.
struct ImageButton {
  int state = 0;
  int x = -1;
  int y = -1;
  int image_width = 0;
  int image_height = 0;
  int width = 0;
  int frame_height = 0;
  int frames = 4;
  CMessageWindow* owner = nullptr;
  SkinImage image;
  int command_id = 0;
  bool leave_resets = true;

  void Init(CMessageWindow* owner_window, int id, std::uint16_t resource, int frame_count, int left, int top);
  void SetState(int new_state) { state = new_state; }
  // Both edges inclusive.
  bool HitTest(SkinPoint point) const;
  void Draw(cairo_t* cr) const;
  // True when the button takes the mouse message for itself; a release over
  // a pressed button posts WM_COMMAND with its command id to the owner.
  bool OnMouse(unsigned flags, SkinPoint point);
};

// A bar filled from the right-hand end of the fill picture.
struct ImageProgressBar {
  SkinImage track;
  SkinImage fill;
  SkinImage second_track;
  int full_scale = 0;
  float scale = 0;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;

  void Init(std::uint16_t track_id, std::uint16_t fill_id, std::uint16_t second_track_id, int left, int top,
            int full);
  // The visible width for a position: ⌊position × scale⌋.
  int VisibleWidth(float position) const;
  // The fill picture's source x: ⌊(full scale − position) × scale⌋.
  int SourceX(float position) const;
  // False, after the box "进度条绘图句柄为空", without a drawing context.
  bool Draw(cairo_t* cr, float position) const;
};

}  // namespace vornw::launcher
