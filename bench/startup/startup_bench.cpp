// Start-up to first paint and idle resident memory of the shell, beside a bare
// WebKitGTK window loading the same page, in the same run. Each program is
// started several times; a run ends when the page's colour is on the screen,
// and the memory of the program with all its processes is read two seconds
// later. Needs a display; without one it runs itself under Xvfb.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_display.h"
#include "platform/process.h"

// Xlib last: its macros (Status, Bool, None) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "bench/bench_report.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the low 24 bits of the pixel at the window's centre, so the benchmark page has to
// show this colour there for a run to end with a figure.
constexpr unsigned long kPageColour = 0xc0ffee;
// Must equal, byte for byte, the title that bare_webview.cpp sets. A window with any other title
// is never found, and its run yields no figure.
constexpr const char* kTitle = "Ardent英雄";
constexpr int kRuns = 5;

struct Measurement {
  double paint_ms = 0;
  double rss_mb = 0;
};

// Searches depth first from the given window and returns the first one that has the title and is
// viewable. Starting at the root reaches windows at any depth, such as one a window manager has
// put inside its frame. A titled window that is not yet mapped does not end the search, which goes
// on into its children.
std::optional<Window> find_titled(Display* display, Window window, Atom net_wm_name, Atom utf8) {
  Atom type;
  int format;
  unsigned long count, rest;
  unsigned char* data = nullptr;
  // The length 256 counts 32-bit units, so up to 1024 bytes of title are read.
  if (XGetWindowProperty(display, window, net_wm_name, 0, 256, False, utf8, &type, &format, &count, &rest, &data) ==
          Success &&
      data) {
    const bool match = std::string(reinterpret_cast<char*>(data), count) == kTitle;
    XFree(data);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
      return window;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_titled(display, children[i], net_wm_name, utf8);
  // The child list belongs to the caller once XQueryTree succeeds, so it is freed even when the
  // loop stopped early at a match.
  if (children) XFree(children);
  return found;
}

bool painted(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 4 || attributes.height < 4)
    return false;
  // One pixel is enough to tell the page's colour from a blank window, and it keeps each poll
  // cheap.
  XImage* image = XGetImage(display, window, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  // Drops what lies above the 24 colour bits, such as alpha in a 32-bit visual: 0xffc0ffee becomes
  // 0xc0ffee.
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel == kPageColour;
}

// Sums VmRSS over the process tree. Pages shared between processes count once for each of them, so
// the sum can exceed the memory really in use; both programs are counted the same way. A process
// that has gone by the time its status is opened adds nothing. A sum of 2048 kB gives 2.0.
double resident_mb(int pid) {
  long kb = 0;
  for (int p : vornw::bench::process_tree(pid)) {
    std::ifstream status(fmt::format("/proc/{}/status", p));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) kb += std::atol(line.c_str() + 6);
  }
  return kb / 1024.0;
}

// The whole tree is listed before the first kill, because children of a dead process get a new
// parent and could no longer be found through it.
void end_tree(int pid) {
  auto tree = vornw::bench::process_tree(pid);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGKILL);
}

// Runs one program from start to kill. Returns nothing if it cannot be started, exits before
// painting, or shows no page colour within 60 seconds.
std::optional<Measurement> measure(Display* display, const vornw::platform::ProcessOptions& options) {
  // Taken before the launch, so creating the process counts towards the paint time.
  const auto start = Clock::now();
  auto child = vornw::platform::start_process(options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", options.program.c_str(), child.error().c_str());
    return std::nullopt;
  }
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::optional<Measurement> result;
  while (Clock::now() - start < 60s && (*child)->running()) {
    auto window = find_titled(display, DefaultRootWindow(display), net_wm_name, utf8);
    if (window && painted(display, *window)) {
      Measurement m;
      // Read before the two-second wait, which therefore does not enter the figure. Its precision
      // is limited by the 2 ms polling step plus the time of one search.
      m.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::this_thread::sleep_for(2s);
      m.rss_mb = resident_mb((*child)->pid());
      result = m;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // Reached after a timeout too. Both programs are found by the same title, so a window left over
  // from this run could be taken for the next one's.
  end_tree((*child)->pid());
  (*child)->wait_for(10s);
  std::this_thread::sleep_for(300ms);
  return result;
}

// Needs at least one value. An even count gives the upper of the two middle ones: 1, 2, 3, 4 gives
// 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!vornw::bench::ensure_display(argc, argv, VORNW_WITH_DISPLAY)) return 1;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }

  // The shell's sandbox program folder.
  char pattern[] = "/tmp/vornw-startup-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path program = root / "program";
  fs::create_directories(program);
  fs::copy_file(VORNW_BENCH_SHELL_EXE, program / "Vorn.newnet.exe");
  fs::copy(VORNW_WEBEXT_DIR, program / "webext", fs::copy_options::recursive);
  for (const char* dir : {"run", "home", "peer-home"}) fs::create_directories(root / dir);
  // The runtime directory is meant to be accessible to its owner alone, whatever the umask left.
  fs::permissions(root / "run", fs::perms::owner_all);

  vornw::platform::ProcessOptions shell;
  shell.program = program / "Vorn.newnet.exe";
  shell.args = {"--start-by-launcher"};
  shell.working_dir = program;
  shell.capture_output = false;
  // These folders last for all the shell's runs, so what the warm-up run caches is there for the
  // measured ones. The peer has its own set, and neither program fills the other's cache.
  shell.env = {{"XDG_RUNTIME_DIR", (root / "run").string()}, {"HOME", (root / "home").string()},
               {"XDG_CACHE_HOME", (root / "home/cache").string()}, {"XDG_DATA_HOME", (root / "home/data").string()}};

  vornw::platform::ProcessOptions peer;
  peer.program = VORNW_BARE_WEBVIEW_EXE;
  peer.args = {std::string(VORNW_BENCH_PAGE_DIR) + "/index.html"};
  peer.capture_output = false;
  peer.env = {{"HOME", (root / "peer-home").string()},
              {"XDG_CACHE_HOME", (root / "peer-home/cache").string()},
              {"XDG_DATA_HOME", (root / "peer-home/data").string()}};

  // One warm-up run each, then alternating measured runs.
  measure(display, shell);
  measure(display, peer);
  std::vector<double> shell_ms, shell_mb, peer_ms, peer_mb;
  for (int i = 0; i < kRuns; ++i) {
    // A failed run is left out rather than counted as zero, so the medians may rest on fewer than
    // kRuns values.
    if (auto m = measure(display, shell)) {
      shell_ms.push_back(m->paint_ms);
      shell_mb.push_back(m->rss_mb);
    }
    if (auto m = measure(display, peer)) {
      peer_ms.push_back(m->paint_ms);
      peer_mb.push_back(m->rss_mb);
    }
  }
  std::error_code ignored;
  // With an error code a failed clean-up does not throw, and the figures are still reported.
  fs::remove_all(root, ignored);
  XCloseDisplay(display);
  // Guards median against empty input. Time and memory are pushed together, so checking the times
  // covers the memory too.
  if (shell_ms.empty() || peer_ms.empty()) {
    std::fprintf(stderr, "no first paint seen (shell runs %zu, peer runs %zu)\n", shell_ms.size(), peer_ms.size());
    return 1;
  }

  const double ms_shell = median(shell_ms), ms_peer = median(peer_ms);
  const double mb_shell = median(shell_mb), mb_peer = median(peer_mb);
  vornw::bench::report_figure("bench/startup", "start-up to first paint (bare WebKitGTK)", ms_shell, ms_peer, "ms",
                              "<= 1.30");
  vornw::bench::report_figure("bench/startup", "idle resident memory (bare WebKitGTK)", mb_shell, mb_peer, "MB",
                              "<= 1.20");
  std::printf("start-up to first paint (median of %zu runs): shell %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f (goal <= 1.30)\n",
              shell_ms.size(), ms_shell, ms_peer, ms_shell / ms_peer);
  std::printf("idle resident memory (all processes):        shell %.1f MB, bare WebKitGTK %.1f MB, ratio %.2f (goal <= 1.20)\n",
              mb_shell, mb_peer, mb_shell / mb_peer);
  return 0;
}
