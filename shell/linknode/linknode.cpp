/*
 * Reads and writes linknode.cfg through the platform's profile functions and caches one value from
 * it, the debug switch. The switch lives in an atomic that starts as unknown and is filled under a
 * mutex on first use, so later edits of the file don't change it. Restoring the older client reads
 * its own write back before reporting success.
 */
#include "shell/linknode/linknode.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/utf.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif
#include "platform/profile.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSection = "WebUrl";
constexpr std::string_view kLegacyClient = "Vorn.net.exe";

enum SwitchState : int { kUnknown = 0, kOff = 1, kOn = 2 };

// The switch once computed, and the one computation's lock.
std::atomic<int> g_debug_switch{kUnknown};
std::mutex g_debug_switch_mutex;

#ifdef VORNW_TESTING
TestSeam<bool> debug_switch_seam;
#endif

bool compute_debug_switch() {
  auto dir = program_dir();
  if (!dir) return false;
  auto value = read_linknode_value(*dir / "linknode.cfg", "debuggerlog");
  // Compared as text after trimming: " 1 " is on, while "01" and "1x" are off.
  return value && trim_unicode(*value) == "1";
}

}  // namespace

std::optional<std::string> read_linknode_value(const fs::path& linknode_path, std::string_view key) {
  std::string value = platform::get_private_profile_string(kSection, key, "", linknode_path, 1024);
  if (value.empty()) return std::nullopt;
  return value;
}

Result<bool> restore_legacy_mainexe(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it counts as an absent client,
  // before anything is written.
  if (!fs::is_regular_file(dir / kLegacyClient, ec)) return false;
  fs::path linknode = dir / "linknode.cfg";
  auto written = platform::write_private_profile_string(kSection, "Mainexe", kLegacyClient, linknode);
  if (!written) return fail(fmt::format("写入 {} 的 Mainexe 失败：{}", linknode.string(), written.error()));
  auto back = read_linknode_value(linknode, "Mainexe");
  if (!back || *back != kLegacyClient) {
    return fail(fmt::format("校验 {} 的 Mainexe 失败，未启动旧版。", linknode.string()));
  }
  return true;
}

bool read_debug_switch() {
#ifdef VORNW_TESTING
  // A forced value goes ahead of the cache and leaves it untouched.
  if (const auto forced = debug_switch_seam.get()) return *forced;
#endif
  int state = g_debug_switch.load(std::memory_order_acquire);
  if (state != kUnknown) return state == kOn;
  std::lock_guard guard(g_debug_switch_mutex);
  // Looks again under the lock: another thread may have stored the result while this one waited,
  // and the file would be read twice.
  state = g_debug_switch.load(std::memory_order_acquire);
  if (state == kUnknown) {
    state = compute_debug_switch() ? kOn : kOff;
    g_debug_switch.store(state, std::memory_order_release);
  }
  return state == kOn;
}

#ifdef VORNW_TESTING
void set_debug_switch_for_testing(std::optional<bool> value) {
  debug_switch_seam.set_for_testing(value);
  // Without this, a switch computed earlier would survive into the next test.
  g_debug_switch.store(kUnknown, std::memory_order_release);
}
#endif

}  // namespace vornw::shell
