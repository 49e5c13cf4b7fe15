// Ardent.exe: the double of the game client (see README.md).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "testkit/pebble/game_client.h"

namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// The game folder: where the platform starts the client, its working folder
// (the program itself may run from a private copy elsewhere).
fs::path game_dir() {
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

void journal(json entry) {
  static const fs::path path = env_or("VORNW_ARDENT_JOURNAL", game_dir() / "Ardent.journal.jsonl");
  entry["pid"] = static_cast<long long>(::getpid());
  static std::mutex mutex;  // the partner socket's threads journal too
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << "\n";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return vornw::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The descriptors open at start, in order (the listing's own one, closed
// once the listing is read, left out).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    fds.push_back(std::atoi(it->path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

// The partner SDK's socket, as the game uses it: the port is the value of the
// launch argument that starts with `port_arg` ("SERVER=" by default, the
// third value of the partner portal's argument form). The double connects to
// 127.0.0.1 there, writes each message of `send` (an object is written as its
// JSON text, a string as it is) after its `delay_ms`, and journals every
// message the shell sends it until the run ends.
class PartnerSocket {
 public:
  PartnerSocket(const json& plan, const std::vector<std::string>& args) {
    const std::string prefix = plan.value("port_arg", std::string("SERVER="));
    int port = 0;
    for (const auto& arg : args)
      if (arg.starts_with(prefix)) port = std::atoi(arg.c_str() + prefix.size());
    if (port <= 0 || port > 65535) {
      journal({{"event", "partner_no_port"}});
      return;
    }
    try {
      client_ = std::make_unique<vornw::testkit::GameClient>(static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
      journal({{"event", "partner_connect_failed"}, {"port", port}});
      return;
    }
    journal({{"event", "partner_connected"}, {"port", port}});
    reader_ = std::thread([this] { read_messages(); });
    writer_ = std::thread([this, send = plan.value("send", json::array())] {
      for (const auto& step : send) {
        const bool wrapped = step.is_object() && step.contains("message");
        if (wrapped) std::this_thread::sleep_for(std::chrono::milliseconds(step.value("delay_ms", 0)));
        const json& message = wrapped ? step["message"] : step;
        const std::string text = message.is_string() ? message.get<std::string>() : message.dump();
        bool sent = true;
        try {
          client_->write(std::vector<std::string>{text}, std::chrono::milliseconds(0));
        } catch (const std::exception&) {
          sent = false;
        }
        journal({{"event", "partner_sent"}, {"message", text}, {"ok", sent}});
      }
    });
  }
  ~PartnerSocket() {
    if (writer_.joinable()) writer_.join();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Each message the shell sends, journaled as it comes, until the run ends.
  void read_messages() {
    std::size_t seen = 0;
    while (!stop_) {
      const auto began = std::chrono::steady_clock::now();
      const auto got = client_->read(seen + 1, std::chrono::milliseconds(100));
      for (; seen < got.size(); ++seen) journal({{"event", "partner_received"}, {"message", got[seen]}});
      // A connection the shell closed answers at once, with nothing.
      if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client_->close();
    journal({{"event", "partner_closed"}});
  }

  std::unique_ptr<vornw::testkit::GameClient> client_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::thread writer_;
};

struct Tick {
  const std::function<bool()>* running;
  std::chrono::steady_clock::time_point end;
  bool endless;
  GtkWidget* label;
};

gboolean update_window(gpointer data) {
  auto* t = static_cast<Tick*>(data);
  if (!(*t->running)()) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string text = "测试替身：游戏运行中\n";
  if (t->endless) {
    text += "直到被结束";
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(t->end - std::chrono::steady_clock::now()).count() + 1;
    text += "剩余 " + std::to_string(std::max<long long>(left, 0)) + " 秒";
  }
  gtk_label_set_text(GTK_LABEL(t->label), text.c_str());
  return G_SOURCE_CONTINUE;
}

// With a display, a small window of its own while it runs, so that whoever
// started the double sees that the game runs and for how long yet. False
// without a display: the run goes on without a window.
bool show_window(const std::function<bool()>& running, std::chrono::steady_clock::time_point end, bool endless) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "测试替身：游戏运行中");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 120);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);
  Tick tick{&running, end, endless, label};
  if (running()) {
    update_window(&tick);
    g_timeout_add(100, update_window, &tick);
    gtk_widget_show_all(window);
    gtk_main();
  }
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_descriptors();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  json start{{"event", "start"}, {"exe", self_path().string()}, {"argv", std::vector<std::string>(argv, argv + argc)},
             {"cwd", cwd.string()}, {"login_ini", false}, {"login_ini_sha256", nullptr}, {"login_ini_mode", nullptr}};
  struct stat st {};
  if (::stat("VornLogin.ini", &st) == 0 && S_ISREG(st.st_mode)) {
    std::ifstream in("VornLogin.ini", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    start["login_ini"] = true;
    start["login_ini_sha256"] = sha256_hex(bytes);
    start["login_ini_mode"] = static_cast<int>(st.st_mode & 07777);
  }
  // The names of the platform's settings the client was given (never their values).
  std::vector<std::string> settings;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("VORNW_")) settings.emplace_back(entry.substr(0, entry.find('=')));
  }
  start["env_settings"] = settings;
  start["fds"] = fds;
  journal(start);

  json scenario = json::object();
  {
    std::ifstream in(env_or("VORNW_ARDENT_SCENARIO", game_dir() / "Ardent.scenario.json"));
    if (in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();
  }
  std::optional<PartnerSocket> partner;
  if (scenario.contains("partner") && scenario["partner"].is_object())
    partner.emplace(scenario["partner"], std::vector<std::string>(argv + 1, argv + argc));
  const long long run_ms = scenario.value("run_ms", 0LL);
  const std::string stop_file = scenario.value("stop_file", std::string());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms < 0 ? 0 : run_ms);
  const std::function<bool()> running = [&] {
    std::error_code stop_ec;
    if (!stop_file.empty() && fs::exists(stop_file, stop_ec)) return false;
    return run_ms < 0 || std::chrono::steady_clock::now() < end;
  };
  if (run_ms == 0 || !show_window(running, end, run_ms < 0)) {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (scenario.contains("signal")) {
    const int sig = scenario["signal"].get<int>();
    journal({{"event", "signal"}, {"signal", sig}});
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  partner.reset();
  const int code = scenario.value("exit", 0);
  journal({{"event", "exit"}, {"code", code}});
  return code;
}
