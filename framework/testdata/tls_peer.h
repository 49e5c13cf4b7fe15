#pragma once
// Remote pages for the web-view tests: an HTTPS server on loopback with a
// certificate from a test CA for maker-like host names, and an HTTP CONNECT
// proxy that sends every host to it, so no name needs to resolve.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vornw::framework::testing {

class TlsPeer {
 public:
  // Makes the CA and a leaf certificate for `hosts` with the openssl tool in
  // `dir`, serves `pages` (path → HTML) and starts the proxy.
  TlsPeer(std::string dir, std::vector<std::string> hosts, std::map<std::string, std::string> pages);
  ~TlsPeer();

  std::string proxy_url() const;
  const std::string& leaf_pem_path() const { return leaf_pem_; }
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string leaf_pem_;
  std::vector<std::string> hosts_;
};

}  // namespace vornw::framework::testing
