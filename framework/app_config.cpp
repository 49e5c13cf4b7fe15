/*
 * Turns the declared policy into header text, and the declared permissions and capabilities into a
 * lookup that answers each call. Build makes one row per capability plus a sorted list of known
 * commands; check parses the page URL, asks covers about the rows in turn, and consults the known
 * list only when a row covers the page but none grants the command.
 */
#include "framework/app_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "framework/framework_ops.h"

namespace vornw::framework {

std::string csp_header(const std::vector<CspDirective>& csp, const AssetTable* assets) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
    // The hashes go out only with a script-src directive; a policy without one drops them.
    if (d.name == "script-src" && assets)
      for (auto h : assets->script_hashes) out += " " + std::string(h);
  }
  return out;
}

std::string scheme_policy(const std::vector<CspDirective>& csp, const AssetTable* assets) {
  std::string out = csp_header(csp, assets);
  bool named = std::ranges::any_of(csp, [](const CspDirective& d) { return d.name == "frame-ancestors"; });
  if (!named) out += out.empty() ? "frame-ancestors 'none'" : "; frame-ancestors 'none'";
  return out;
}

Result<AccessControl> AccessControl::build(const std::vector<Permission>& permissions,
                                           const std::vector<Capability>& capabilities) {
  AccessControl acl;
  for (const auto& p : permissions)
    for (const auto& c : p.commands) acl.known_.push_back(c);
  for (const auto& cap : capabilities) {
    Row row;
    row.windows = cap.windows;
    row.commands = cap.commands;
    for (const auto& o : cap.origins) {
      if (o == kLocalOrigin) {
        // The embedded origin becomes a flag, so origin patterns are never tried for an embedded
        // page.
        row.local = true;
        continue;
      }
      auto pattern = parse_origin_pattern(o);
      if (!pattern) return fail(pattern.error());
      row.origins.push_back(std::move(*pattern));
    }
    for (const auto& c : cap.commands) acl.known_.push_back(c);
    acl.rows_.push_back(std::move(row));
  }
  // check uses a binary search, which needs this order, and unique removes only neighbours.
  std::ranges::sort(acl.known_);
  acl.known_.erase(std::unique(acl.known_.begin(), acl.known_.end()), acl.known_.end());
  return acl;
}

bool AccessControl::covers(const Row& row, std::string_view label, const Url* url, bool local) const {
  bool window_ok = std::ranges::any_of(row.windows, [&](const std::string& w) {
    // child-* covers child-1 and child- but not child; a lone * covers every label.
    if (w.ends_with('*')) return label.starts_with(std::string_view(w).substr(0, w.size() - 1));
    return label == w;
  });
  if (!window_ok) return false;
  if (local) return row.local;
  if (!url) return false;
  return std::ranges::any_of(row.origins, [&](const OriginPattern& p) { return p.matches(*url); });
}

AccessDecision AccessControl::check(std::string_view label, std::string_view page_url,
                                    std::string_view command) const {
  auto url = parse_url(page_url);
  const Url* u = url ? &*url : nullptr;
  // A port disqualifies the page: with :1 after localhost it is not local and would have to match
  // a pattern.
  bool local = u && u->scheme == "vornw" && u->host == "localhost" && !u->port;
  bool covered = false;
  for (const auto& row : rows_) {
    if (!covers(row, label, u, local)) continue;
    // Rows add up: a covering row without the command does not end the search, as a later one may
    // grant it.
    covered = true;
    if (std::ranges::find(row.commands, command) != row.commands.end()) return AccessDecision::allowed;
  }
  if (!covered) return AccessDecision::origin_refused;
  bool known = is_framework_operation(command) || std::ranges::binary_search(known_, command);
  // Groups as (known || !local), so only an unknown name from an embedded page passes.
  return known || !local ? AccessDecision::command_refused : AccessDecision::allowed;
}

std::string AccessControl::refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace vornw::framework
