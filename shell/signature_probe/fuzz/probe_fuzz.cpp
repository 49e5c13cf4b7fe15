// Fuzz target of the signature probe's reading of a downloaded program: the
// bytes as the file it checks, a PE image (Authenticode in its certificate
// table) or an ELF file (the appended signature), against the test PKI's
// root that signed the seeds, so that parsing reaches the chain checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/signature_probe/signature_probe.h"
#include "testkit/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = vornw::fuzz::scratch_dir() / "ArdentHero.exe";
  vornw::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const vornw::probe::ProbeReport report =
      vornw::probe::probe_signature(path, "上海沃恩网络科技有限公司", VORNW_FUZZ_TRUSTED_ROOTS);
  (void)vornw::probe::report_json(report);
  if (report.valid != (report.status == "Valid")) __builtin_trap();
  return 0;
}
