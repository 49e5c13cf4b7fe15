// The game's window for the pay dialog placement: a top-level window of this
// process (_NET_WM_PID), at the size given ("vornw-pebble-game 800 600"),
// shown until the process is ended or its parent goes. Prints
// "shown <window>" once the window is mapped and the window manager lists it
// in _NET_CLIENT_LIST; when that has not happened within the limit (third
// argument, milliseconds, default 10000) it prints "not shown (why)" and ends with 3.
// Every wait is bounded: events are read only when poll() says they are there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

bool listed_by_manager(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                         1L << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = items[i] == window;
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int width = argc > 1 ? std::atoi(argv[1]) : 800;
  const int height = argc > 2 ? std::atoi(argv[2]) : 600;
  const int limit_ms = argc > 3 ? std::atoi(argv[3]) : 10000;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::printf("no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, 0, 0, width, height, 0, 0, 0);
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "Ardent");
  XSelectInput(display, window, StructureNotifyMask);
  // The client list changes after the map: watch the root's properties too.
  XSelectInput(display, root, PropertyChangeMask);
  XMapWindow(display, window);
  XFlush(display);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool mapped = false;
  bool shown = false;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.window == window) mapped = true;
    }
    if (!shown && mapped && listed_by_manager(display, window)) {
      shown = true;
      std::printf("shown %lu\n", window);
      std::fflush(stdout);
    }
    int wait_ms = 1000;
    if (!shown) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        std::printf("not shown (%s)\n", mapped ? "mapped, not listed by the window manager" : "not mapped");
        std::fflush(stdout);
        return 3;
      }
      wait_ms = static_cast<int>(left < 50 ? left : 50);
    }
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) return 4;
  }
}
