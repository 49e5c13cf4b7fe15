#pragma once
// What an application declares at build time and the framework enforces: the
// content-security policy of its embedded pages, and which windows and page
// origins may invoke which commands.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/asset_table.h"
#include "framework/url.h"

namespace vornw::framework {

// The origin of the embedded pages, as a capability names it.
inline constexpr std::string_view kLocalOrigin = "vornw://localhost";

// A named set of commands ("allow-file-logger").
struct Permission {
  std::string name;
  std::vector<std::string> commands;
};

// One row of the resolved access: windows whose label matches one of `windows`
// (an exact label, or a prefix followed by "*"), showing a page whose URL matches
// one of `origins` ("vornw://localhost" for the embedded pages, else origin
// patterns such as "https://*.example.com"), may invoke `commands`.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> origins;
  std::vector<std::string> commands;
};

// One directive of the content-security policy and its sources, in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::vector<CspDirective> csp;            // script-src gets the table's script hashes appended
  std::vector<Permission> permissions;      // every application command names a set here
  std::vector<Capability> capabilities;
  const AssetTable* assets = nullptr;       // the embedded front end
};

// The policy header's text: the directives in order, sources separated by a
// blank, directives by "; ", with the table's script hashes after script-src's
// own sources.
std::string csp_header(const std::vector<CspDirective>& csp, const AssetTable* assets);

// The policy the embedded pages' scheme sends: csp_header's text, and
// "frame-ancestors 'none'" after it unless the configuration names that
// directive, so that no page frames an embedded page, not even an embedded one.
std::string scheme_policy(const std::vector<CspDirective>& csp, const AssetTable* assets);

enum class AccessDecision {
  allowed,          // hand the call to the framework operation or the dispatcher
  command_refused,  // the command is known but not granted to this window and page
  origin_refused,   // no capability covers this window and page at all
};

// The permission check that runs before a command reaches the dispatcher.
class AccessControl {
 public:
  AccessControl() = default;
  // Builds the check from the permission sets (the application's known commands)
  // and the capabilities. Error: "invalid origin pattern: {}".
  static Result<AccessControl> build(const std::vector<Permission>& permissions,
                                     const std::vector<Capability>& capabilities);

  // Decides for the window `label` showing `page_url` (the frame's URL as the
  // engine knows it) invoking `command`. Deny by default: a command passes only
  // where a row covering the window and page grants it. The one exception is a
  // name that no permission or framework operation knows, called from an
  // embedded page: it passes, so that the dispatcher answers it with "Command
  // {} not found". For a remote page such a name is refused like any other.
  AccessDecision check(std::string_view label, std::string_view page_url, std::string_view command) const;

  // The refusal text: "Command {} not allowed by ACL".
  static std::string refusal_text(std::string_view command);

 private:
  struct Row {
    std::vector<std::string> windows;
    bool local = false;
    std::vector<OriginPattern> origins;
    std::vector<std::string> commands;
  };
  bool covers(const Row& row, std::string_view label, const Url* url, bool local) const;
  std::vector<Row> rows_;
  std::vector<std::string> known_;
};

}  // namespace vornw::framework
