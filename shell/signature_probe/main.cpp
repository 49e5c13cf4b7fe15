// vornw-signature-probe --file F --expected-publisher NAME --trusted-roots PEM
// Prints the verdict as one JSON line and exits with 0; wrong arguments exit 2.
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/signature_probe/signature_probe.h"

// Reads flag and value pairs, probes the named file once and writes the report as a single line.
int main(int argc, char** argv) {
  std::string file, publisher, roots;
  bool have_file = false, have_roots = false;
  // A last word without a value is left unread here. With complete pairs argc is odd, so the
  // parity test below catches it.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--file") == 0) {
      file = argv[i + 1];
      have_file = true;
    } else if (std::strcmp(argv[i], "--expected-publisher") == 0) {
      publisher = argv[i + 1];
    } else if (std::strcmp(argv[i], "--trusted-roots") == 0) {
      roots = argv[i + 1];
      have_roots = true;
    } else {
      // An unknown flag leads to the usage text even after a good --file.
      have_file = false;
      break;
    }
  }
  if (!have_file || !have_roots || argc % 2 == 0) {
    std::fputs("usage: vornw-signature-probe --file F --expected-publisher NAME --trusted-roots PEM\n", stderr);
    return 2;
  }
  std::string line = vornw::probe::report_json(vornw::probe::probe_signature(file, publisher, roots)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // A verdict that could not be written out exits 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
