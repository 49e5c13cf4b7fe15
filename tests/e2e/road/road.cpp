#include "tests/e2e/road/road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/test_support.h"
#include "bench/random_file.h"
#include "platform/code_page.h"
#include "shell/game_delivery/package_fixtures_for_testing.h"
#include "testkit/services/home_page_service.h"
#include "testkit/services/update_fixture.h"
#include "testkit/signing/signed_fixtures.h"

extern char** environ;

namespace vornw::road {
namespace {

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The image a pid runs, or an empty path.
fs::path image_of(pid_t pid) {
  std::error_code error;
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  return error ? fs::path() : exe;
}

// Where the services double's home page listens in the road's private network.
constexpr const char* kHomeAddress = "127.0.0.5";
// The system's CA bundle, which the web view's TLS trusts.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A mount namespace of the calling thread and the children it starts, made
// once per process; false when the machine does not allow one.
bool enter_private_mounts() {
  static const bool entered =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RoadPrograms built_programs() {
  return RoadPrograms{VORNW_ROAD_BIN, VORNW_ROAD_SCENARIO, VORNW_ROAD_CDN, VORNW_ROAD_ARDENT, VORNW_ROAD_UPDATER};
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& cwd, const fs::path& output) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int free_port() {
  const int port = vornw::testing::unused_loopback_port();
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

std::string log_tail(const Road& road, std::size_t count, std::string_view category) {
  std::vector<std::string> lines;
  for (const auto& line : road.shell_log())
    if (line.value("category", "").starts_with(category)) lines.push_back(line.dump());
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

std::vector<json> json_lines(const fs::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

Road::Road(const fs::path& root, const RoadPrograms& programs, std::optional<int> inspector_port,
           PackageOptions package)
    : root_(root), inspector_port_(inspector_port) {
  // The shell is the launcher's child: once the launcher ends it comes to us.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  fs::create_directories(root_);
  ::chmod(root_.c_str(), 0755);
  scenario_ = json::parse(slurp(programs.scenario));
  own_network_ = vornw::testing::enter_private_network();
  lay_out(programs);
  if (own_network_) serve_official_home();
  if (own_network_ && !programs.cdn.empty()) serve_game_package(programs, package);
}

Road::~Road() {
  stop();
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

void Road::serve_official_home() {
  // The official home host names the double's home listener, and the CA
  // bundle holds the double's CA beside the system's, for this process and
  // the programs it starts only.
  if (!enter_private_mounts()) return;
  // A network without a default route over a real link counts as offline to
  // the web view's network monitor, which then loads nothing from a host
  // name: a pair of virtual links of this namespace gives it one (the doubles
  // still listen on loopback).
  // An earlier road of this process made the pair already (the network
  // namespace is the process's own for its whole life).
  std::vector<std::vector<std::string>> steps;
  if (vornw::testing::run({"ip", "link", "show", "vw0"}).exit_code != 0)
    steps = {{"ip", "link", "add", "vw0", "type", "veth", "peer", "name", "vw1"},
             {"ip", "addr", "add", "10.255.0.1/24", "dev", "vw0"}};
  for (const std::vector<std::string>& step : steps) {
    if (vornw::testing::run(step).exit_code != 0) return;
  }
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"ip", "link", "set", "vw0", "up"},
        {"ip", "link", "set", "vw1", "up"},
        {"ip", "route", "replace", "default", "via", "10.255.0.2"}}) {
    if (vornw::testing::run(step).exit_code != 0) return;
  }
  // A file an earlier road of this process bound over these and then
  // removed with its folder is still mounted there unless that road took it
  // down; the kernel binds nothing over a removed file, so such a stale mount
  // goes first.
  for (const char* target : {"/etc/hosts", kSystemCaBundle}) {
    struct stat st {};
    while (::stat(target, &st) == 0 && st.st_nlink == 0 && ::umount2(target, MNT_DETACH) == 0) {
    }
  }
  const fs::path etc = root_ / "etc";
  put(etc / "hosts", slurp("/etc/hosts") + "\n" + kHomeAddress + " " + testkit::kOfficialHomeHost + "\n");
  put(etc / "ca-certificates.crt", slurp(kSystemCaBundle) + "\n" + slurp(services_->ca_file()));
  for (const auto& [file, target] : {std::pair{etc / "hosts", fs::path("/etc/hosts")},
                                     std::pair{etc / "ca-certificates.crt", fs::path(kSystemCaBundle)}}) {
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind " + file.string() + " over " + target.string() + ": " +
                               std::strerror(errno));
    mounted_.push_back(target);
  }
  serves_home_ = true;
}

bool Road::name_host(const std::string& host, const std::string& address) {
  if (!serves_home_) return false;
  // The bound file is written in place: the mount shows the same file.
  std::ofstream hosts(root_ / "etc" / "hosts", std::ios::app);
  hosts << address << " " << host << "\n";
  return static_cast<bool>(hosts.flush());
}

void Road::lay_out(const RoadPrograms& programs) {
  const fs::path p = program();
  fs::create_directories(p);
  for (const char* name : {"Vorn.net Launcher.exe", "libStatpost.so", "Vorn.newnet.exe", "vornw-signature-probe",
                           "vornw-folder-picker", "trusted-roots.pem"}) {
    if (fs::exists(programs.bin / name)) fs::copy_file(programs.bin / name, p / name);
  }
  fs::copy(programs.bin / "webext", p / "webext", fs::copy_options::recursive);
  for (const char* dir : {"ProgramData", "LocalAppData", "AppData", "Temp", "home", "log"})
    fs::create_directories(root_ / "data" / dir);
  fs::create_directories(root_ / "data" / "run");
  ::chmod((root_ / "data" / "run").c_str(), 0700);
  fs::create_directories(install_dir());
  fs::create_directories(download_dir());
  // A recording stand-in of the desktop's opener of the system browser.
  fs::create_directories(root_ / "fakebin");
  std::ofstream(root_ / "fakebin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                                 << browser_journal_path().string() << "'\n";
  fs::permissions(root_ / "fakebin" / "xdg-open", fs::perms::owner_all);

  // The update servers' tree: two platform files newer than the program folder's.
  testkit::UpdateFixture fixture;
  fixture.platform_files = {{kUpdatedFileName, kUpdatedFileBytes}, {kSecondFileName, kSecondFileBytes}};
  fixture.compress = true;
  fixture.inner_version = 9;
  testkit::publish_update_fixture(root_ / "mirror", fixture);
  json scenario = scenario_;
  scenario.erase("account");
  scenario.erase("shell_telemetry");
  scenario["update"]["mirrors"]["platform"]["root"] = (root_ / "mirror").string();
  services_scenario_ = scenario;
  services_ = std::make_unique<testkit::ServicesDouble>(root_ / "services", scenario,
                                                        own_network_ ? kHomeAddress : "");
  shell_telemetry_ = std::make_unique<testkit::ServicesDouble>(
      root_ / "shell-telemetry", json{{"telemetry", scenario_.value("shell_telemetry", json::object())}});

  const std::string urls = "<Netcom><UpdateInfoURL>" + services_->http_url("/update/platform") +
                           "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" +
                           services_->http_url("/update/platform") + "</UpdateInfoURL></Telecom>";
  put(p / "Config" / "UpdateCfg.xml", "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion>"
                                      "</Version><InternetUpdate>" + urls + "</InternetUpdate><RDTest>" + urls +
                                      "</RDTest></Root>");
  put(p / "Config" / "PlatformFileList.xml", "<Root/>");
  put(p / "Config" / "LauncherFileList.xml", "<Root/>");
  put(p / "settings.cfg", "[General]\r\n");
  put(p / "linknode.cfg", "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n");
  put(p / "source.cfg", "[Source]\r\nInnerSource=vorn\r\nCT=platform\r\nCO=893761\r\nLoginType=30\r\n");
}

void Road::hold_platform_update(const fs::path& gate, std::chrono::milliseconds limit) {
  // The launcher asks for a file by its digest name first, then by its name.
  std::string name = kSecondFileName;
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::string folder = name.substr(0, name.rfind('/') + 1);
  json faults = json::array();
  for (const std::string& path : {"platform/xclient_unpack/" + name + ".gz",
                                  "platform/xclient_unpack/" + folder + testkit::md5_hex_of(kSecondFileBytes)})
    faults.push_back({{"path", path}, {"do", "accept"}, {"delay_ms", limit.count()}, {"until", gate.string()}});
  json scenario = services_scenario_;
  scenario["update"]["faults"] = faults;
  services_->set_scenario(scenario);
}

void Road::serve_game_package(const RoadPrograms& programs, const PackageOptions& package) {
  // The client package: the updater double with its scenario (a forced update
  // before the first start) and the client double, both signed by the test
  // publisher (nothing of a package runs, and the launch takes no folder,
  // before they pass that check), the server list and some data that does not
  // compress, zipped by the zip tool.
  const fs::path tree = package_tree();
  fs::create_directories(tree / "Config");
  fs::create_directories(tree / "Data");
  const testkit::TestPki pki = testkit::make_test_pki(root_ / "package" / "pki");
  testkit::sign_elf(programs.updater, tree / "launcher.exe", pki.publisher);
  fs::permissions(tree / "launcher.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  const json updater = {
      {"checkversion", {{"steps", {{{"version", {{"game", 82}, {"local", "1.0"}, {"server", "1.1"}}}}}}}},
      {"updatebyplatform", {{"steps", {{{"progress", {{"position", 10}, {"total", 40}}}}, {{"post", 2028}}}}}}};
  put(tree / "launcher.scenario.json", updater.dump());
  testkit::sign_elf(programs.ardent, tree / "Ardent.exe", pki.publisher);
  fs::permissions(tree / "Ardent.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  // The game runs a minute, or until the road ends it.
  put(tree / "Ardent.scenario.json", json{{"stop_file", game_stop_file().string()}, {"run_ms", 60000}}.dump());
  // The game's server list is in the system code page, as the game writes it.
  put(tree / "Config" / "serverlist.ini",
      vornw::platform::utf8_to_ansi("node\n0 0 0 风暴之城,电信推荐 127.0.0.1 9001 s1\n1 0 0 星海之门,网通 127.0.0.1 9002 s2\n"));
  vornw::bench::write_random_file(tree / "Data" / "world.pak", package.data_mib);
  if (!vornw::testing::zip_folder(tree, package_zip())) throw std::runtime_error("cannot zip the game package");
  // The shell checks the client's signature against the program folder's roots.
  fs::copy_file(pki.root, program() / "trusted-roots.pem", fs::copy_options::overwrite_existing);

  // The CDN: the package index with the package's MD5, the package itself.
  // Unless the options say otherwise, every GET of the package (the first one
  // and the resumed range) is slowed down to last some seconds, so that the
  // dock can pause it; the size probes (HEAD) answer at once.
  const std::string package_path = std::string("/") + kPackageName;
  const auto package_bytes = static_cast<std::int64_t>(fs::file_size(package_zip()));
  const std::int64_t rate = std::max<std::int64_t>(package_bytes / kPackageSeconds, 16384);
  json scenario = {
      {"salt", kCdnSalt},
      {"files",
       {{{"path", kPackageIndex},
         {"body", std::string(kPackageName) + " | " + vornw::testing::md5_of(package_zip()) + "\n"}},
        {{"path", package_path}, {"file", package_zip().string()}}}}};
  scenario["faults"] = package.cdn_faults;
  if (package.slow_download) {
    scenario["faults"].push_back({{"path", package_path}, {"method", "GET"}, {"do", "throttle"}, {"bytes_per_sec", rate}});
  }
  cdn_ = std::make_unique<vornw::testing::CdnDouble>(programs.cdn, root_ / "cdn");
  if (!cdn_->start(scenario)) throw std::runtime_error("the download CDN double did not come up");
}

std::vector<json> Road::cdn_journal() const { return cdn_ ? cdn_->journal() : std::vector<json>{}; }

std::map<std::string, std::string> Road::environment() const {
  const fs::path d = root_ / "data";
  const json& sdk = scenario_["account_sdk"];
  std::map<std::string, std::string> env = {
      {"VORNW_LOG_DIR", log_dir().string()},
      {"VORNW_LEGACY_ARDENT_INSTALL_DIR", install_dir().string()},
      {"VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", download_dir().string()},
      {"VORNW_SDK_MERCHANT_ID", sdk.value("merchant_id", "")},
      {"VORNW_SDK_SIGNING_KEY", sdk.value("signing_key", "")},
      {"VORNW_SDK_ROLE_QUERY_KEY", sdk.value("role_query_key", "")},
      {"VORNW_SDK_BASE_URL", services_->http_url("/account/")},
      {"VORNW_SDK_ROLE_QUERY_BASE_URL", services_->http_url("/account/")},
      {"VORNW_SDK_PAGES_BASE_URL", services_->http_url("/account/")},
      {"VORNW_TELEMETRY_ENDPOINT", shell_telemetry_->http_url("/telemetry/")},
      {"VORNW_TELEMETRY_PRIVATE_KEY", scenario_["shell_telemetry"].value("sign_key", "")},
      {"VORNW_STATPOST_PRODUCTION_URL", services_->http_url("/telemetry/")},
      {"VORNW_STATPOST_PRODUCTION_KEY", scenario_["telemetry"].value("sign_key", "")},
      {"VORNW_STATPOST_TIMEOUT_MS", "2000"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
  };
  const char* path = std::getenv("PATH");
  env["PATH"] = (root_ / "fakebin").string() + ":" + (path && *path ? path : "/usr/bin:/bin");
  for (const auto& [key, value] : vornw::testing::sandbox_folder_env(d)) env[key] = value;
  if (cdn_) {
    env["VORNW_DELIVERY_CDN_DOMAINS"] = "127.0.0.2/,127.0.0.3/,127.0.0.4/";
    env["VORNW_DELIVERY_REDIR_DATA_SALT"] = kCdnSalt;
    env["CURL_CA_BUNDLE"] = cdn_ca_bundle().string();
  }
  if (inspector_port_) env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(*inspector_port_);
  return env;
}

std::vector<std::string> Road::browser_starts() const {
  std::vector<std::string> lines;
  std::istringstream in(slurp(browser_journal_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Road::start_launcher() {
  // A new start brings a new shell.
  shell_exit_.reset();
  last_shell_ = -1;
  started_.push_back(spawn_program({(program() / "Vorn.net Launcher.exe").string()}, environment(), program(),
                                   root_ / "programs.out"));
}

bool Road::kill_shell(std::chrono::milliseconds limit) {
  const auto shell = shell_pid();
  if (!shell) return false;
  ::kill(*shell, SIGKILL);
  return wait_shell_gone(*shell, limit);
}

bool Road::wait_shell_gone(pid_t killed, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reaped here once its launcher has ended, else by the launcher.
    ::waitpid(killed, nullptr, WNOHANG);
    for (pid_t pid : started_) ::waitpid(pid, nullptr, WNOHANG);
    if (!shell_pid()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<pid_t> Road::shell_pid() const {
  const fs::path shell = program() / "Vorn.newnet.exe";
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (image_of(pid) != shell) continue;
    // A zombie still names its image: only a live process counts.
    std::ifstream stat(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
    return pid;
  }
  return std::nullopt;
}

std::optional<int> Road::wait_shell_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!shell_exit_) {
    for (pid_t pid : started_) ::waitpid(pid, nullptr, WNOHANG);
    if (auto live = shell_pid()) last_shell_ = *live;
    if (last_shell_ > 0) {
      // The shell becomes ours once the launcher that started it has ended.
      int status = 0;
      if (::waitpid(last_shell_, &status, WNOHANG) == last_shell_) {
        shell_exit_ = status_code(status);
        break;
      }
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return shell_exit_;
}

void Road::stop() {
  if (cdn_) cdn_->stop();
  if (auto pid = shell_pid()) ::kill(*pid, SIGKILL);
  for (pid_t pid : started_) ::kill(-pid, SIGKILL);
  for (pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  if (last_shell_ > 0) ::waitpid(last_shell_, nullptr, WNOHANG);
  started_.clear();
}

std::vector<json> Road::shell_log() const {
  std::vector<json> all;
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(log_dir(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto lines = json_lines(file);
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

std::optional<json> Road::wait_for_log(const std::string& message, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& line : shell_log())
      if (line.value("message", "") == message) return line;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(log_poll_interval_);
  }
}

bool Road::wait_game_running(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& line : shell_log()) {
      if (line.value("category", "") != "runtime.process" || !line.contains("details")) continue;
      const json& details = line["details"];
      if (details.value("game_id", "") == kGameId && details.value("status", "") == "running") return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string Road::launcher_log() const {
  std::string all;
  std::error_code error;
  for (fs::directory_iterator it(program() / "Log", error), end; !error && it != end; it.increment(error)) {
    all += slurp(it->path());
  }
  return all;
}

}  // namespace vornw::road
