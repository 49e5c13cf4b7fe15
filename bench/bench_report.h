#pragma once
// One figure of a benchmark beside its peer's, for the table that
// scripts/bench prints: appended as one JSON line to the file that the
// environment variable VORNW_BENCH_REPORT names; nothing when it is unset.
// `ratio` is always the project's figure divided by the peer's; `goal` says
// which ratio is good ("<= 1.30", ">= 1.00", "-" for none).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornw::bench {

inline void report_figure(std::string_view path, std::string_view figure, double project, double peer,
                          std::string_view unit, std::string_view goal) {
  const char* file = std::getenv("VORNW_BENCH_REPORT");
  if (file == nullptr || *file == '\0') return;
  const nlohmann::json line{{"path", path},   {"figure", figure}, {"project", project},
                            {"peer", peer},   {"unit", unit},     {"goal", goal}};
  if (FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s\n", line.dump().c_str());
    std::fclose(out);
  }
}

}  // namespace vornw::bench
