// launcher.exe: the double of the game's updater (see README.md).
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The game folder: where the platform starts the updater, its working folder
// (the program itself may run from a private copy elsewhere); the second
// double takes the folder of its own image instead, as a real updater may.
fs::path game_dir() {
  // Both branches hand errors to `ec` instead of throwing. A failed lookup gives an empty path,
  // and names joined to that resolve against the working folder.
  std::error_code ec;
#ifdef VORNW_FOLDER_FROM_IMAGE
  std::string image = fs::read_symlink("/proc/self/exe", ec).string();
  // Linux adds this suffix to the link's text once the running image has been unlinked, so it is
  // no part of the file's name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (image.ends_with(kDeleted)) image.resize(image.size() - kDeleted.size());
  return fs::path(image).parent_path();
#else
  return fs::current_path(ec);
#endif
}

// A variable that is set but empty counts as unset, so the fallback applies.
fs::path env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

void journal(json entry) {
  // The path is settled on the first call and inherited by forked children, so their entries land
  // in the same journal. The file is opened in append mode for each entry and closed again, which
  // leaves nothing buffered when a child ends with _exit; `pid` tells the writers apart.
  static const fs::path path = env_or("VORNW_LAUNCHER_JOURNAL", game_dir() / "launcher.journal.jsonl");
  entry["pid"] = static_cast<long long>(::getpid());
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << "\n";
}

std::string lower(std::string s) {
  // The cast keeps bytes above 0x7f from reaching tolower as negative numbers, which it does not
  // accept.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- Vornnet.db: its own small INI reader, under the shared sidecar lock.

std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key) {
  // The first match wins. Section and key are compared without regard to case, and lines ahead of
  // the first header belong to a section with an empty name.
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || lower(current) != lower(section)) continue;
    // Only the spaces before the first `=` are dropped; the value is returned as it stands. `Key =
    // a=b` gives the key `Key` and the value ` a=b`, leading space included.
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (lower(k) == lower(key)) return line.substr(eq + 1);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> callback_window() {
  const char* data = std::getenv("ProgramData");
  const fs::path db = fs::path(data && *data ? data : "/var/lib") / "Vorn.net" / "Vornnet.db";
  std::string text;
  // The lock is taken on a file beside the database, shared, so that readers do not block each
  // other but wait for a holder of the exclusive lock. When the lock file cannot be opened, the
  // read goes on without it.
  const int lock = ::open((db.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_SH);
  {
    std::ifstream in(db, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Closing the descriptor releases the lock, so this has to stay after the block that reads the
  // text. A database that cannot be read leaves `text` empty, and every key below then comes out
  // as an empty string.
  if (lock >= 0) ::close(lock);
  const auto cls = ini_value(text, "VornNet", "WndClassName").value_or("");
  const auto title = ini_value(text, "VornNet", "WindowName").value_or("");
  // `game_class` and `last_call` are only recorded here; the search for the window uses just the
  // class and title that are returned.
  journal({{"event", "callback_keys"}, {"class", cls}, {"title", title},
           {"game_class", ini_value(text, "82", "WndClassName").value_or("")},
           {"last_call", ini_value(text, "VornNet", "LastCall").value_or("")}});
  return {cls, title};
}

// ---- the message-window protocol, written from its description.

// The meeting folder of the game's programs that run as our account, where
// the platform registers the windows they talk to.
fs::path windows_dir() {
  // For effective user 1000 and no ProgramData this gives
  // /var/lib/Vorn.net/game-windows/1000/windows.
  const char* data = std::getenv("ProgramData");
  return fs::path(data && *data ? data : "/var/lib") / "Vorn.net" / "game-windows" / std::to_string(::geteuid()) /
         "windows";
}

int connect_socket(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = path.string();
  // A path past the address's room is reached through its folder held open.
  int folder = -1;
  // `>=` because the terminating zero needs a byte too: with an address field of 108 bytes, a path
  // of 107 still fits and one of 108 takes the detour.
  if (p.size() >= sizeof a.sun_path) {
    folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    // The short form looks like /proc/self/fd/5/0000002a.sock and leads to the same socket. The
    // folder's descriptor must therefore stay open until connect has returned.
    p = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  }
  // Checked again because a long file name can overflow the field even in the short form.
  if (p.size() >= sizeof a.sun_path) {
    if (folder >= 0) ::close(folder);
    return -1;
  }
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (folder >= 0) ::close(folder);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the newest window that matches and still answers. An empty class or title matches any
// window, which is how the main window is found by title alone.
std::optional<std::uint32_t> find_window(const std::string& cls, const std::string& title) {
  std::optional<std::uint32_t> best;
  long long best_created = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(windows_dir(), ec)) {
    if (e.path().extension() != ".info") continue;
    std::ifstream in(e.path());
    json info = json::parse(in, nullptr, false);
    if (info.is_discarded()) continue;
    if (!cls.empty() && lower(info.value("class", "")) != lower(cls)) continue;
    if (!title.empty() && lower(info.value("title", "")) != lower(title)) continue;
    const auto hwnd = info.value("hwnd", 0u);
    char name[16];
    std::snprintf(name, sizeof name, "%08x.sock", hwnd);
    // An .info file alone does not prove a live window, so a trial connection is made and closed
    // at once; entries whose socket refuses are passed over.
    const int fd = connect_socket(windows_dir() / name);
    if (fd < 0) continue;
    ::close(fd);
    // Starting from -1 lets an entry without `created`, read as 0, still be chosen. On equal times
    // the one listed first stays.
    if (info.value("created", 0LL) > best_created) {
      best_created = info.value("created", 0LL);
      best = hwnd;
    }
  }
  return best;
}

// Appends the value with its lowest byte first, whatever the machine's own order: 10025 (0x2729)
// becomes 29 27 00 00.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Sends one frame; for a sent message the procedure's result.
json deliver(std::uint32_t hwnd, bool send, std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam,
             const std::optional<std::pair<std::uint64_t, std::string>>& copy) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x.sock", hwnd);
  const int fd = connect_socket(windows_dir() / name);
  if (fd < 0) return {{"error", "no window"}};
  // The fixed header takes 32 bytes: the leading number at 0, the kind at 4, the copy mark at 5,
  // two zero bytes, the handle at 8, the message at 12, `wparam` at 16 and `lparam` at 24. With
  // `copy`, its number follows at 32, its length at 40 and its bytes from 44, so a payload of 1312
  // bytes makes a frame of 1356.
  std::string f;
  put32(f, 0x314D5756);
  f.push_back(send ? 2 : 1);
  f.push_back(copy ? 3 : 0);
  f.push_back(0);
  f.push_back(0);
  put32(f, hwnd);
  put32(f, msg);
  put64(f, wparam);
  put64(f, static_cast<std::uint64_t>(lparam));
  if (copy) {
    put64(f, copy->first);
    put32(f, static_cast<std::uint32_t>(copy->second.size()));
    f += copy->second;
  }
  json outcome;
  // MSG_NOSIGNAL turns a peer that has gone into an error return, where SIGPIPE would end the
  // process. A partly sent frame counts as failed.
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
    outcome = {{"error", "write failed"}};
  } else if (!send) {
    // A posted message gets no answer, so nothing is read and the result is null.
    outcome = {{"result", nullptr}};
  } else {
    unsigned char r[16];
    std::size_t got = 0;
    // The 16 bytes of the reply may come in several pieces. The limit of 5000 ms applies to each
    // wait, not to the whole reply.
    while (got < sizeof r) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, r + got, sizeof r - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof r) {
      outcome = {{"error", "no reply"}};
    } else {
      std::int64_t v = 0;
      // Bytes 8 to 15 hold the result, lowest byte first, so it is built from the top byte down;
      // eight bytes of ff give -1. Bytes 4 to 7 hold the status, where 0 means that the result
      // counts.
      for (int i = 7; i >= 0; --i) v = (v << 8) | r[8 + i];
      std::uint32_t status = r[4] | (r[5] << 8) | (r[6] << 16) | (static_cast<std::uint32_t>(r[7]) << 24);
      outcome = status == 0 ? json{{"result", v}} : json{{"error", "window gone"}};
    }
  }
  ::close(fd);
  return outcome;
}

// ---- payloads

std::string to_gbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  // Without a converter the text goes out as UTF-8 rather than failing the step.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  // A GBK character takes at most two bytes and a UTF-8 one at least one, so twice the input is
  // always enough.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size(), out_left = out.size();
  char* o = out.data();
  ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  // Cuts off the unused room. A three-byte character starts with 10 bytes of output, uses 2 and
  // leaves 8, so 2 remain. Input that cannot be converted stops iconv, and what came before it is
  // kept.
  out.resize(out.size() - out_left);
  return out;
}

// Fills one text area of 260 bytes starting at `at`; the caller must have sized the payload to
// hold it.
void put_text(std::string& payload, std::size_t at, const json& spec, const char* key, bool first_area) {
  if (first_area && spec.value("fill", false)) {
    // `fill` takes up the whole area and leaves no terminating zero, which gives the receiver a
    // text without an end. It touches only the area the caller marks with `first_area`.
    std::memset(payload.data() + at, 'x', 260);
    return;
  }
  if (!spec.contains(key) || spec[key].is_null()) return;
  std::string text = spec[key].get<std::string>();
  if (spec.value("gbk", false)) text = to_gbk(text);
  // At most 259 bytes are copied, so the last byte of the zeroed area still ends the text. The cut
  // counts bytes and can split a character.
  std::memcpy(payload.data() + at, text.data(), std::min<std::size_t>(text.size(), 259));
}

// Overwrites bytes in place, where put32 appends, so the string must already reach `at + 4`.
void set32(std::string& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (8 * i));
}
void set64(std::string& p, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = static_cast<char>(v >> (8 * i));
}

// Builds the number and the bytes of one message. Each kind first sizes its buffer with zeros, so
// whatever the scenario does not name stays zero. `kind` must be one of the five below, since the
// game number needs the first four bytes.
std::pair<std::uint64_t, std::string> build_payload(const std::string& kind, const json& s) {
  std::string p;
  std::uint64_t dw = 0;
  const auto game = static_cast<std::uint32_t>(s.value("game", 82));
  if (kind == "version") {
    dw = 10025;
    p.assign(1312, '\0');
    // The four text areas lie end to end, 260 bytes apart, from 12 up to 1052; the rest up to 1312
    // stays zero.
    put_text(p, 12, s, "local", true);
    put_text(p, 272, s, "server", false);
    put_text(p, 532, s, "third", false);
    put_text(p, 792, s, "fourth", false);
  } else if (kind == "progress") {
    dw = s.value("dw", 10026);
    const bool wide = s.value("form", "wide") == "wide";
    // The wide form holds 64-bit counts and its text starts at 32; the other holds 32-bit counts
    // with the text at 20. That shift of 12 bytes is also the difference between the two sizes.
    p.assign(wide ? 1072 : 1060, '\0');
    if (wide) {
      set64(p, 8, s.value("position", 0ull));
      set64(p, 16, s.value("total", 0ull));
      put_text(p, 32, s, "message", true);
    } else {
      // Only the low 32 bits survive here: a position of 4294967301 is sent as 5.
      set32(p, 4, static_cast<std::uint32_t>(s.value("position", 0ull)));
      set32(p, 8, static_cast<std::uint32_t>(s.value("total", 0ull)));
      put_text(p, 20, s, "message", true);
    }
  } else if (kind == "result") {
    dw = s.value("dw", 10027);
    p.assign(1316, '\0');
    set32(p, 4, static_cast<std::uint32_t>(s.value("result", 1)));
    put_text(p, 16, s, "message", true);
  } else if (kind == "tandem_result") {
    dw = 10031;
    p.assign(792, '\0');
    set32(p, 4, static_cast<std::uint32_t>(s.value("state", 2)));
    put_text(p, 12, s, "first", false);
    put_text(p, 272, s, "message", true);
  } else if (kind == "tandem_progress") {
    dw = 10032;
    // Without a message the payload is just the game number and the two counts, 12 bytes, and has
    // no text area to write to.
    p.assign(s.contains("message") ? 1060 : 12, '\0');
    set32(p, 4, static_cast<std::uint32_t>(s.value("position", 0ull)));
    set32(p, 8, static_cast<std::uint32_t>(s.value("total", 0ull)));
    if (p.size() >= 1060) put_text(p, 20, s, "message", true);
  }
  set32(p, 0, game);
  // Comes last so that a scenario can cut or lengthen a finished payload and send a length that
  // does not fit its kind. Added bytes are zero.
  if (s.contains("size")) p.resize(s["size"].get<std::size_t>(), '\0');
  return {dw, p};
}

struct Windows {
  std::optional<std::uint32_t> core, main;
};

Windows find_windows(int find_ms) {
  const auto [cls, title] = callback_window();
  Windows w;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(find_ms);
  // The body runs before the deadline is tested, so even a `find_ms` of 0 looks once. Only the
  // core window ends the wait; `main` is whatever the same pass found and may be empty.
  do {
    w.core = find_window(cls, title);
    w.main = find_window("", "VornNetPlatform");
    if (w.core) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  journal({{"event", "windows"}, {"core", w.core ? json(*w.core) : json(nullptr)}, {"main", w.main ? json(*w.main) : json(nullptr)}});
  return w;
}

// Declared ahead because a `child` step runs a list of steps of its own, so the two functions call
// each other.
void run_steps(const json& steps, const Windows& w);

// Carries out one action per step: the first key found in the order below decides, so a step with
// both `sleep_ms` and `post` only sleeps. A step with none of the keys does nothing and leaves no
// journal entry.
void run_step(const json& step, const Windows& w) {
  if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    return;
  }
  if (step.contains("post")) {
    // Any value of `to` other than "main" means the core window.
    const auto target = step.value("to", "core") == "main" ? w.main : w.core;
    const auto msg = step["post"].get<std::uint32_t>();
    json outcome = target ? deliver(*target, false, msg, step.value("wparam", 0ull), step.value("lparam", 0ll), std::nullopt)
                          : json{{"error", "no window"}};
    outcome["event"] = "post";
    outcome["msg"] = msg;
    journal(outcome);
    return;
  }
  if (step.contains("write")) {
    // A patch of the game's files: one file of the game folder rewritten or
    // made, in place (through whatever stands under its name).
    const json write = step["write"];
    const fs::path target = game_dir() / write.value("file", "");
    const std::string text = write.value("text", "");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string error;
    if (fd < 0) {
      error = std::strerror(errno);
    } else {
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = std::strerror(errno);
      ::close(fd);
    }
    journal({{"event", "write"}, {"file", target.string()}, {"error", error.empty() ? json(nullptr) : json(error)}});
    return;
  }
  if (step.contains("spawn_old")) {
    const fs::path old = game_dir() / "launcher.old.exe";
    std::error_code ec;
    // The copy is made through /proc/self/exe, which leads to the running image even when the file
    // under its name has since been replaced.
    fs::copy_file("/proc/self/exe", old, fs::copy_options::overwrite_existing, ec);
    ::chmod(old.c_str(), 0755);
    const std::string linger = std::to_string(step["spawn_old"].value("linger_ms", 1000));
    // The step ends once the old copy runs under its own name: the write end
    // of this pipe closes when its exec succeeds (or it gives up), so a
    // process list read after the step sees launcher.old.exe, never the fork
    // still under this program's name.
    int started[2] = {-1, -1};
    // Close-on-exec is what makes the pipe a signal: a successful exec closes the last write end
    // without a byte being written.
    const bool piped = ::pipe2(started, O_CLOEXEC) == 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // The second fork lets the process in between exit at once, so the old copy is not a child
      // of the updater and can outlive it.
      if (::fork() == 0) {
        ::execl(old.c_str(), "launcher.old.exe", "-linger", linger.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::_exit(0);
    }
    if (piped) {
      ::close(started[1]);
      char byte;
      // Returns 0 once no write end is open, which requires the parent's own copy to be closed
      // first. Only an interrupted read is repeated.
      while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(started[0]);
    }
    ::waitpid(pid, nullptr, 0);
    // Records that the step was carried out; it does not tell whether the exec succeeded.
    journal({{"event", "spawn_old"}});
    return;
  }
  if (step.contains("child")) {
    const json child = step["child"];
    // Forks twice, so the waitpid below returns at once and the next steps run alongside the
    // child's. The grandchild works with its own copy of `w` and so talks to the same windows
    // without a new search.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The grandchild answers on its own once the updater has gone.
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(child.value("delay_ms", 0)));
        run_steps(child["steps"], w);
        journal({{"event", "child_done"}});
      }
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return;
  }
  for (const char* kind : {"version", "progress", "result", "tandem_result", "tandem_progress"}) {
    if (!step.contains(kind)) continue;
    const auto payload = build_payload(kind, step[kind]);
    // Sent rather than posted, so the step waits for the window's reply and the next one starts
    // only after it.
    json outcome = w.core ? deliver(*w.core, true, 0x4A, 0, 0, payload) : json{{"error", "no window"}};
    outcome["event"] = "send";
    outcome["dw_data"] = payload.first;
    outcome["cb_data"] = payload.second.size();
    journal(outcome);
    return;
  }
}

void run_steps(const json& steps, const Windows& w) {
  // Anything but a list is taken as no steps.
  if (!steps.is_array()) return;
  for (const auto& step : steps) run_step(step, w);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The form in which `spawn_old` starts the old copy. It returns before the first journal entry,
  // so the copy only shows up as a running process.
  if (args.size() >= 3 && args[1] == "-linger") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return 0;
  }
  std::error_code ec;
  // Written before the scenario is read, so a start is on record whatever the scenario holds. The
  // effective user is the one that picks the windows folder.
  journal({{"event", "start"},
           {"argv", args},
           {"cwd", fs::current_path(ec).string()},
           {"folder", game_dir().string()},
           {"uid", static_cast<long long>(::getuid())},
           {"euid", static_cast<long long>(::geteuid())}});
  json scenario = json::object();
  {
    std::ifstream in(env_or("VORNW_LAUNCHER_SCENARIO", game_dir() / "launcher.scenario.json"));
    // Parsing without exceptions gives a discarded value for broken text; like a missing file,
    // that becomes an empty scenario, which runs no steps and exits with 0.
    if (in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded()) scenario = json::object();
  }
  // The first argument without its dash names the part of the scenario to run: `-update` picks
  // `update`. Without a dash the mode is empty.
  const std::string mode = args.size() > 1 && !args[1].empty() && args[1][0] == '-' ? args[1].substr(1) : "";
  const json run = scenario.value(mode, json::object());
  // The search can wait up to `find_ms`, so a run without steps skips it and ends without that
  // delay.
  const Windows w = run.contains("steps") ? find_windows(run.value("find_ms", 3000)) : Windows{};
  run_steps(run.value("steps", json::array()), w);
  const json end = run.value("end", json::object());
  if (end.value("hang", false)) {
    journal({{"event", "hang"}});
    // pause returns after a handled signal, hence the loop; the process stays until it is killed.
    for (;;) ::pause();
  }
  if (end.contains("linger_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(end["linger_ms"].get<int>()));
  const int code = end.value("exit", 0);
  journal({{"event", "exit"}, {"code", code}});
  return code;
}
