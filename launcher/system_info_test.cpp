/*
 * Checks the system queries in two ways: the formatters get made-up facts with known answers, and
 * the live queries are compared with a second source, such as sysfs, Python or a process started
 * for the purpose. Tests that need root or a private network namespace skip themselves, or check
 * less, where these are not to be had. The adapter and process tests depend on the state of the
 * machine at that moment, so they set up what they look for or read it from the system themselves.
 */
#include "launcher/system_info.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher {
namespace {

TEST(MacAddress, FormatsUpToEightBytes) {
  // Ten bytes, two more than are formatted, so that the cut after the eighth shows.
  const unsigned char bytes[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70, 0x81, 0x92};
  const unsigned char ten[] = {0x0A};
  EXPECT_EQ(FormatMacAddress(bytes, 6), "00-1a-2b-3c-4d-5e");
  EXPECT_EQ(FormatMacAddress(ten, 1), "0a");
  EXPECT_EQ(FormatMacAddress(bytes, 10), "00-1a-2b-3c-4d-5e-6f-70");
  EXPECT_EQ(FormatMacAddress(bytes, 0), "");
}

// The first adapter other than loopback by interface index, as sysfs tells it.
std::string first_adapter_from_sysfs() {
  std::vector<std::pair<int, std::string>> adapters;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    // Only adapters have a flags file (bonding_masters, for one, is a plain file here).
    if (!std::filesystem::exists(entry.path() / "flags")) continue;
    auto read = [&](const char* name) {
      std::ifstream in(entry.path() / name);
      std::string value;
      std::getline(in, value);
      return value;
    };
    // sysfs writes the flags as text such as "0x9"; parsing in base 16 accepts the prefix.
    if (std::stoul(read("flags"), nullptr, 16) & 0x8) continue;  // IFF_LOOPBACK
    // Links without a hardware address, such as tun devices, are passed over here as in the code
    // under test.
    if (read("addr_len") == "0") continue;
    std::string address = read("address");
    std::replace(address.begin(), address.end(), ':', '-');
    // The index is stored as a number and comes first in the pair, so the sort puts adapter 10
    // after adapter 9, which text order would not.
    adapters.emplace_back(std::stoi(read("ifindex")), address);
  }
  std::sort(adapters.begin(), adapters.end());
  return adapters.empty() ? "" : adapters.front().second;
}

TEST(MacAddress, IsTheFirstAdapterOfThisMachine) {
  EXPECT_EQ(GetMacAddressText(), first_adapter_from_sysfs());
}

// In a network namespace of its own, the child sees only the adapters it makes.
TEST(MacAddress, PrivateNetworkNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  testing::TempDir dir;
  const std::string out = (dir / "mac").string();
  // The namespace is changed in a child, so this process keeps its own network. The texts come
  // back through a file, and the exit code tells a setup that is not possible here (2 or 3) from a
  // finished run (0).
  int rc = testing::in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 2;
    std::ofstream result(out);
    result << "[" << GetMacAddressText() << "]";  // loopback only
    // A tap device has an Ethernet address, which a tun device lacks, so the query has something
    // to find.
    if (testing::run({"ip", "tuntap", "add", "dev", "t0", "mode", "tap"}).exit_code != 0 ||
        testing::run({"ip", "link", "set", "t0", "address", "0a:1b:2c:3d:4e:5f"}).exit_code != 0) {
      return 3;
    }
    result << "[" << GetMacAddressText() << "]";
    return 0;
  });
  if (rc == 2 || rc == 3) GTEST_SKIP() << "no private network namespace or tap device here";
  ASSERT_EQ(rc, 0);
  // The file is complete by now, because the stream was closed when the child's function returned.
  // The empty first pair of brackets shows that loopback alone yields no address.
  EXPECT_EQ(testing::slurp(out), "[][0a-1b-2c-3d-4e-5f]");
}

TEST(OsRelease, ValuesLikeTheShellReadsThem) {
  // Each line tries one parsing rule: a comment, a CRLF ending, a backslash inside single quotes,
  // escapes inside double quotes, leading blanks, a trailing comment and an empty value. The last
  // line begins with "ID" but must not answer for it.
  const std::string text =
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n"
      "NAME='Single quoted \\ kept'\n"
      "VERSION_ID=12\n"
      "ESCAPED=\"say \\\"hi\\\" \\$HOME\"\n"
      "  INDENTED=yes\n"
      "VERSION_CODENAME=bookworm # trailing comment\n"
      "EMPTY=\n"
      "ID_LIKE_NOT_ID=x\n";
  struct Case {
    const char* key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME", "Single quoted \\ kept"},
      {"VERSION_ID", "12"},
      {"ESCAPED", "say \"hi\" $HOME"},
      {"INDENTED", "yes"},
      {"VERSION_CODENAME", "bookworm"},
      {"EMPTY", ""},
      {"ID", ""},
      {"MISSING", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OsReleaseValue(text, c.key), c.value) << c.key;
}

TEST(OsNames, FromTheSystemsFacts) {
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\n";
  struct Case {
    OsFacts facts;
    std::string short_name, code, full_name;
  };
  // The second case has VERSION but no VERSION_ID, so only the full name carries a version. In the
  // fourth the release has no numbers: the version code is empty, yet the full name still quotes
  // the release. With no facts at all, every text is empty.
  const std::vector<Case> cases = {
      {{"Linux", "6.1.0-18-amd64", "x86_64", debian},
       "Debian GNU/Linux 12",
       "6.1",
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit"},
      {{"Linux", "5.10.0", "i686", "NAME=Thing\nVERSION=\"3 (x)\"\n"}, "Thing", "5.10", "Thing 3 (x) (kernel 5.10.0), 32-bit"},
      {{"Linux", "6.18.44-fc-v2633", "aarch64", ""}, "Linux", "6.18", "Linux (kernel 6.18.44-fc-v2633)"},
      {{"Linux", "weird", "x86_64", debian}, "Debian GNU/Linux 12", "", "Debian GNU/Linux 12 (bookworm) (kernel weird), 64-bit"},
      {{"", "", "", ""}, "", "", ""},
      // os-release is UTF-8; the launcher's texts are GBK.
      {{"Linux", "6.1", "x86_64", "NAME=\"\xE4\xB8\xAD\xE6\x96\x87\"\n"}, "中文", "6.1", "中文 (kernel 6.1), 64-bit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsShortName(c.facts), c.short_name) << c.facts.os_release;
    EXPECT_EQ(OsVersionCode(c.facts), c.code) << c.facts.release;
    EXPECT_EQ(OsFullName(c.facts), c.full_name) << c.facts.os_release;
  }

  // Both values exceed their limits, 150 bytes against 99 and 1200 against 999. The full name is
  // cut after the kernel part is appended, so that part is lost completely.
  OsFacts long_names{"Linux", "6.1", "x86_64", "PRETTY_NAME=" + std::string(1200, 'p') + "\nNAME=" + std::string(150, 'n')};
  EXPECT_EQ(OsShortName(long_names), std::string(99, 'n'));
  EXPECT_EQ(OsFullName(long_names), std::string(999, 'p'));
}

TEST(OsNames, AgreeWithPythonOnThisMachine) {
  auto python = testing::run_python(
      "import platform\n"
      "r = platform.freedesktop_os_release()\n"
      "print(r.get('PRETTY_NAME', ''))\n"
      "print(platform.release())\n"
      "print(r.get('NAME', '') + ' ' + r.get('VERSION_ID', ''))\n");
  ASSERT_EQ(python.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream in(python.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // print ends every value with a newline, so an empty value still counts as a line.
  ASSERT_EQ(lines.size(), 3u);
  const std::string& release = lines[1];
  // Only the beginning is compared, since a bit width may follow the closing bracket.
  EXPECT_TRUE(_tstringA(GetOsFullName()).ToUtf8().starts_with(lines[0] + " (kernel " + release + ")"));
  EXPECT_EQ(_tstringA(GetOsShortName()).ToUtf8(), lines[2]);
  // The added dot keeps a code of "6.1" from passing for release "6.18.44"; the second comparison
  // covers a release made of just two numbers.
  EXPECT_TRUE(release.starts_with(std::string(GetOsVersionCode()) + ".") || release == std::string(GetOsVersionCode()));
}

TEST(Admin, RootIsAdministratorAndNobodyIsNot) {
  if (::geteuid() == 0) {
    EXPECT_TRUE(IsRunAsAdmin());
    // Only root can change to another user, so both answers are checked in a root run and one in
    // any other.
    EXPECT_EQ(testing::as_nobody([] { return IsRunAsAdmin() ? 1 : 0; }), 0);
  } else {
    EXPECT_FALSE(IsRunAsAdmin());
  }
}

TEST(ProcessRunning, MatchesTheExactFileName) {
  testing::TempDir dir;
  // A name of this test's own, with the launcher's blank and dots: other tests of the same run start
  // programs named like the launcher, and the scan sees every process of the machine.
  const std::string name = "Vorn.net Launcher " + std::to_string(::getpid()) + ".exe";
  const auto program = dir / name;
  // A copy under the new name gives the process an executable file of that name; a different
  // argv[0] alone would not change its exe link.
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The child runs the copy once its exe link names it.
  std::error_code ec;
  // Between fork and exec the link still names this test program, so the scan has to wait, for at
  // most 200 times 10 ms, or about 2 seconds. A link that cannot be read gives an empty path,
  // which also keeps the loop waiting.
  for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(IsProcessRunning(utf8_to_utf16(name)));
  std::string lower = name;
  // tolower is defined only for unsigned char values and EOF, hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(IsProcessRunning(utf8_to_utf16(lower)));
  // Taking off the four characters of ".exe" shows that a mere beginning of the name does not
  // match; the next check does the same for the full path.
  EXPECT_FALSE(IsProcessRunning(utf8_to_utf16(name.substr(0, name.size() - 4))));
  EXPECT_FALSE(IsProcessRunning(utf8_to_utf16(program.string())));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has collected the child, so not even a zombie entry is left to be found.
  EXPECT_FALSE(IsProcessRunning(utf8_to_utf16(name)));

  // The calling process counts too.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(IsProcessRunning(utf8_to_utf16(self)));
}

}  // namespace
}  // namespace vornw::launcher
