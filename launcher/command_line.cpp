/*
 * Turns the launcher's arguments into decisions and builds the command lines it passes on.
 * ParseHandoff, ParseInstallPatchMode and PassThroughValue each walk the same argument list on
 * their own and ignore what they don't know, so switches may come in any order. The pass-through
 * value then goes into ClientArgumentText or SelfUpdateArgumentText, and BuildClientCommandLine
 * puts a quoted path such as GetMainExePath's in front. SplitCommandLine goes the other way, from
 * one text to a list. No state is kept between calls.
 */
#include "launcher/command_line.h"

#include <algorithm>
#include <filesystem>

#include "launcher/paths.h"
#include "platform/code_page.h"
#include "platform/profile.h"

namespace vornw::launcher {

namespace {

constexpr std::size_t kArgumentBuffer = 260;

// Accepts digits alone, so a sign, a blank or a hex prefix fails; `out` is written only on
// success.
bool ParsePid(const std::string& text, std::uint32_t& out) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint32_t d = static_cast<std::uint32_t>(c - '0');
    // Tests before multiplying, so `value` can't wrap. With value 429496729 the digit 5 passes
    // (4294967290 / 10 is 429496729) and gives 4294967295, while the digit 6 lowers the limit to
    // 429496728 and is refused.
    if (value > (4294967295u - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"'; }

}  // namespace

std::optional<std::uint32_t> ParseHandoff(const std::vector<std::string>& args, std::uint32_t own_pid, bool& ok) {
  ok = true;
  std::optional<std::uint32_t> pid;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--wait-for-client-exit") continue;
    std::uint32_t value = 0;
    if (pid || i + 1 >= args.size() || !ParsePid(args[i + 1], value) || value == 0 || value == own_pid) {
      ok = false;
      return std::nullopt;
    }
    pid = value;
    // Steps over the id just taken, so the loop goes on with the argument after it.
    ++i;
  }
  return pid;
}

int ParseInstallPatchMode(const std::vector<std::string>& args) {
  int mode = 0;
  for (const auto& arg : args) {
    _tstringA lowered(arg);
    lowered.MakeLower();
    if (lowered == "--install-patch") mode = 1;
    if (lowered == "--check-update") mode = 0;
  }
  return mode;
}

_tstringA PassThroughValue(const std::vector<std::string>& args) {
  _tstringA value;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A substring match, so "--kestrel=x" counts as the switch too. The following argument isn't
    // skipped: if it also contains the text, it becomes the switch and the value is taken from the
    // argument after it.
    if (args[i].find("--kestrel") == std::string::npos) continue;
    value = i + 1 < args.size() ? _tstringA(args[i + 1]) : _tstringA();
  }
  return value;
}

namespace {

// The byte count of the code page's character that starts with `lead`: two
// for a lead byte of the double-byte code pages, else one.
std::size_t CharacterBytes(unsigned char lead) {
  switch (platform::ansi_code_page()) {
    case 932:
      return (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC) ? 2 : 1;
    case 936:
    case 949:
    case 950:
      return lead >= 0x81 && lead <= 0xFE ? 2 : 1;
    default:
      return 1;
  }
}

}  // namespace

_tstringA ClientArgumentText(const _tstringA& pass_through) {
  std::string text = "--start-by-launcher ";
  if (!pass_through.empty()) text += "--kestrel " + pass_through;
  // Cut to the buffer on a character boundary, never inside a character.
  std::size_t kept = 0;
  // The two switches take 30 bytes, which leaves 229 of the 259 for the value. A two-byte
  // character starting at offset 258 would end at 260, so the text stops at 258.
  while (kept < text.size()) {
    const std::size_t next = kept + CharacterBytes(static_cast<unsigned char>(text[kept]));
    if (next > kArgumentBuffer - 1) break;
    kept = next;
  }
  // A lead byte that ends the text counts as two bytes and puts `kept` one past the end; without
  // the minimum, resize would add a NUL byte.
  text.resize(std::min(kept, text.size()));
  return text;
}

_tstringA SelfUpdateArgumentText(const _tstringA& pass_through) {
  std::string text = "--install-patch";
  if (!pass_through.empty()) text += " --kestrel " + pass_through;
  return text;
}

_tstringA BuildClientCommandLine(const _tstringA& path, const char* args) {
  _tstringA line = "\"" + path + "\"";
  if (args != nullptr && *args != '\0') {
    line += ' ';
    line += args;
  }
  return line;
}

_tstringA GetMainExePath(_tstringA folder) {
  // An empty folder stays empty, which keeps the result relative instead of turning it into a path
  // from the root.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const _tstringA fallback = folder + "Vorn.net.exe";
  std::string value =
      platform::get_private_profile_string_ansi("WebUrl", "Mainexe", "", NativePath(folder + "linknode.cfg"), 260);
  while (!value.empty() && IsTrimmed(value.back())) value.pop_back();
  std::size_t start = 0;
  while (start < value.size() && IsTrimmed(value[start])) ++start;
  value.erase(0, start);
  // The configured value may only name a file directly in the folder: separators, a drive colon
  // and ".." all lead to the fallback.
  if (value.empty() || value.find("..") != std::string::npos || value.find_first_of("/\\:") != std::string::npos) {
    return fallback;
  }
  // Five characters are the shortest usable name, one before the four of ".exe".
  if (value.size() >= 5) {
    _tstringA extension(value.substr(value.size() - 4));
    if (extension.CompareNoCase(".exe") == 0) {
      const _tstringA candidate = folder + value;
      std::error_code error;
      // The error_code overload reports a failed look-up without throwing, and the fallback is
      // returned then.
      const auto status = std::filesystem::status(NativePath(candidate), error);
      if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return candidate;
    }
  }
  return fallback;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: no escapes.
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) first += line[i++];
  }
  // An empty line gives no arguments at all, whereas a line that starts with a blank gives an
  // empty program name first.
  if (line.empty()) return args;
  args.push_back(first);
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (blank(c) && !quoted) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Backslashes are special only in front of a quote. An even run leaves the quote unread,
        // so the next turn of the loop handles it as a toggle; an odd run consumes it as text.
        // Thus \\" gives one backslash and a toggle, and \\\" gives one backslash and a quote.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Reached for "" as well, so an empty quoted argument is kept. A quote that is never closed
    // runs to the end of the line.
    args.push_back(arg);
  }
  return args;
}

}  // namespace vornw::launcher
