#pragma once
// The library's settings, read from the environment once, when first needed
// (the process-wide object asks for them while the library is loaded).
#include <string>

#include "statpost/statpost.h"

namespace vornw::statpost {

struct Settings {
  Endpoint test;
  Endpoint production;
  Endpoint secondary;
  std::string ca_file;     // empty: libcurl's default certificate store
  long timeout_ms = 1000;  // connect and total time-out of one request
};

const Settings& settings();

// Placeholder hosts used when no setting names the service.
inline constexpr const char* kDefaultTestUrl = "http://statpost-test.invalid:16669/";
inline constexpr const char* kDefaultProductionUrl = "https://statpost.invalid/";
inline constexpr const char* kDefaultSecondaryUrl = "https://statpost-secondary.invalid/";

}  // namespace vornw::statpost
