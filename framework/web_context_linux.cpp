// The engine's context shared by every web view of the application: where the
// pages' storage persists, the web-process extension, the embedded pages'
// scheme and, for tests, the network of the remote pages.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_core_linux.h"

namespace vornw::framework {

#if defined(VORNW_WEB_AUTOMATION)
namespace {

// WebDriver's new session asks for a browsing context: it gets the main window's
// view (the first window when there is no `main`), so the session drives the
// page the user sees instead of a window of its own.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<detail::AppCore*>(data);
  std::lock_guard lock(core->windows_mutex);
  auto it = core->windows.find(std::string_view("main"));
  if (it == core->windows.end()) it = core->windows.begin();
  return it == core->windows.end() ? nullptr : it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void allow_automation(detail::AppCore& core) {
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (!inspector || !*inspector) return;
  core.automation = true;
  webkit_web_context_set_automation_allowed(core.context, TRUE);
  g_signal_connect(core.context, "automation-started", G_CALLBACK(on_automation_started), &core);
}

}  // namespace
#endif

namespace {

// The pages' storage (sign-in tickets, and the key that seals them) is the
// owner's alone: the folder and every folder below it 0700, every file 0600
// at most. Links are neither followed nor changed.
void seal_data_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  auto seal = [&](const fs::path& path, fs::file_status status) {
    if (status.type() == fs::file_type::directory)
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    else if (status.type() == fs::file_type::regular && (status.permissions() & others) != fs::perms::none)
      fs::permissions(path, others, fs::perm_options::remove, ec);
  };
  seal(dir, fs::symlink_status(dir, ec));
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    seal(it->path(), it->symlink_status(ec));
}

// No page saves a file: the engine's downloads (a link's `download`, an
// answer the engine cannot show) end before they choose a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The engine's variables that open it to others or weaken its sandbox leave
// the environment before the engine reads them, in every build:
// - its own remote inspectors (WEBKIT_INSPECTOR_…: the inspector server, its
//   HTTP server) listen wherever these name, for anyone who connects, and
//   drive every page; a build with WebDriver automation keeps the one
//   WebDriver speaks to;
// - WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS runs the web processes without
//   their sandbox (they would share the shell's mount namespace),
//   WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX lets them reach more than the
//   sandbox allows, and WEBKIT_INJECTED_BUNDLE_PATH loads a library of the
//   environment's choosing into every web process.
// Other variables of the engine (WEBKIT_DISABLE_COMPOSITING_MODE) stay.
void clear_engine_variables() {
  constexpr std::string_view inspector = "WEBKIT_INSPECTOR";
  constexpr std::string_view sandbox[] = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                                          "WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX", "WEBKIT_INJECTED_BUNDLE_PATH"};
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (name.starts_with(inspector) || std::find(std::begin(sandbox), std::end(sandbox), name) != std::end(sandbox))
      names.emplace_back(name);
  }
  for (const auto& name : names) {
#if defined(VORNW_WEB_AUTOMATION)
    if (name == "WEBKIT_INSPECTOR_SERVER") continue;
#endif
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& w = *static_cast<detail::WindowCore*>(data);
#ifdef VORNW_TESTING
  // A script still running in the document just left may never be answered:
  // the engine drops it when the document goes before the script's answer.
  end_scripts_for_testing(w, "the page was replaced before the script answered");
#endif
  auto core = w.app.lock();
  if (!core || !core->umask_before_engine) return;
  ::umask(static_cast<mode_t>(*core->umask_before_engine));
  core->umask_before_engine.reset();
}

Status create_web_context(detail::AppCore& core) {
  clear_engine_variables();
  const char* data_dir = std::getenv("WEBVIEW2_USER_DATA_FOLDER");
  if (data_dir && *data_dir) {
    seal_data_folder(data_dir);
    // The engine's processes start with the first page and write the storage
    // with the mask they inherit.
    core.umask_before_engine = ::umask(077);
    std::string cache = std::string(data_dir) + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache.c_str(), nullptr);
    core.context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    core.context = webkit_web_context_new_ephemeral();
  }
#ifdef VORNW_TESTING
  if (!core.test_proxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(core.test_proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(core.context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(core.test_certificate.c_str(), &error);
    if (!certificate) {
      std::string text = error ? error->message : "certificate";
      if (error) g_error_free(error);
      return fail(text);
    }
    for (const auto& host : core.test_hosts)
      webkit_web_context_allow_tls_certificate_for_host(core.context, certificate, host.c_str());
    g_object_unref(certificate);
  }
#endif
#if defined(VORNW_WEB_AUTOMATION)
  allow_automation(core);
#endif
  // The web processes run the pages, remote ones too: each runs in the
  // engine's sandbox (bubblewrap, with its own mount namespace, and the
  // session bus through xdg-dbus-proxy), which shows it the system's
  // libraries and none of the owner's files; the extension's folder is
  // shown to it read-only. The embedded pages come through the scheme below.
  webkit_web_context_set_sandbox_enabled(core.context, TRUE);
  std::error_code ec;
  const auto webext = std::filesystem::absolute(core.webext_dir, ec);
  if (!ec && std::filesystem::is_directory(webext, ec))
    webkit_web_context_add_path_to_sandbox(core.context, webext.c_str(), TRUE);
  webkit_web_context_set_web_extensions_directory(core.context, core.webext_dir.c_str());
  g_signal_connect(core.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  webkit_web_context_register_uri_scheme(core.context, std::string(kScheme).c_str(), serve_asset, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  return {};
}

}  // namespace vornw::framework
