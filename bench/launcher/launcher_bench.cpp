// The launcher's MD5 of a large file beside md5sum, its unpacking of a set of
// compressed update files beside Python's zlib, and its unpacking with the MD5
// check beside zlib and OpenSSL doing the same in this process, measured in
// the same run on the same files (warm in the page cache).
//
//   bench_launcher [--md5-mib N] [--rounds N] [--dir FOLDER]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/test_support.h"
#include "bench/launcher/bench_files.h"
#include "launcher/md5.h"
#include "launcher/update_file.h"
#include "bench/bench_report.h"

namespace {

using vornw::bench::write_random_file;
using Clock = std::chrono::steady_clock;
using vornw::launcher::_tstringA;

// Measures three jobs of the launcher against a peer: the MD5 of a large file, the unpacking of
// update files, and unpacking with an MD5 check. main picks a working folder and runs bench_md5,
// then bench_unpack, which has Python create the files and passes them on to bench_unpack_and_md5
// before deleting them. Each part compares medians over the same number of rounds and returns
// false at the first failed tool or wrong digest, which ends the whole run with status 1.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `seconds` covers the whole life of the program, its start and exit included, not just its work.
struct Run {
  int exit_code = -1;
  std::string out;
  double seconds = 0;
};

// Runs a program (no shell), collecting its standard output and wall time.
Run run(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  vornw::testing::RunResult result = vornw::testing::run(argv);
  // Braced initialisers are evaluated from left to right, so the clock is read last, after the
  // output has been moved.
  return {result.exit_code, std::move(result.out), seconds_since(start)};
}

// Takes a copy to sort and returns the element at size / 2: the third of five, or the upper middle
// one of an even count. It needs at least one figure.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bench_md5(const std::filesystem::path& dir, std::size_t mib, int rounds) {
  const auto file = dir / "md5-input.bin";
  std::printf("MD5 of a %zu MiB file, %d rounds each, alternating (page cache warm)\n", mib, rounds);
  write_random_file(file, mib);
  Run warm = run({"md5sum", "-b", file.string()});  // warms the page cache for both sides
  if (warm.exit_code != 0) {
    std::printf("  md5sum failed\n");
    return false;
  }
  // md5sum prints the digest first and the file name after it; the first 32 characters are the 16
  // bytes of the MD5 in hex.
  const std::string expected = warm.out.substr(0, 32);
  std::vector<double> ours, peer;
  for (int i = 0; i < rounds; ++i) {
    Run tool = run({"md5sum", "-b", file.string()});
    peer.push_back(tool.seconds);
    // Only the launcher's hashing is timed here, inside this process, while the md5sum figure also
    // includes starting a program. On a large file that share is small.
    auto start = Clock::now();
    _tstringA hex = vornw::launcher::Md5ToHex(vornw::launcher::Md5OfFile(file.string()));
    ours.push_back(seconds_since(start));
    // Both digests are checked in each round, so a figure counts only if the whole file was hashed
    // correctly.
    if (hex != expected || tool.out.substr(0, 32) != expected) {
      std::printf("  digests differ: %s vs %s\n", hex.c_str(), expected.c_str());
      return false;
    }
  }
  // MiB turned into decimal megabytes: 1024 MiB gives 1073.7 MB, the unit of the speeds below.
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  std::printf("  Md5OfFile  median %.3f s (%.0f MB/s), best %.3f s\n", median(ours), mb / median(ours),
              *std::min_element(ours.begin(), ours.end()));
  std::printf("  md5sum     median %.3f s (%.0f MB/s), best %.3f s\n", median(peer), mb / median(peer),
              *std::min_element(peer.begin(), peer.end()));
  // The peer's time over ours, so 2.00 means that Md5OfFile took half the time of md5sum.
  std::printf("  speed-up   %.2fx md5sum (median)\n", median(peer) / median(ours));
  vornw::bench::report_figure("bench/launcher", "MD5 of a file (md5sum)", median(ours), median(peer), "s", "-");
  std::filesystem::remove(file);
  return true;
}

// Python makes the files; its own unpacking of them is the peer's figure.
const char* kMakeUpdateFiles = R"(
import os, random, struct, sys, zlib
folder, count, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
corpus = b' '.join(rnd.choices(words, k=300000))
for i in range(count):
    parts, size = [], 0
    while size < mib << 20:
        if rnd.random() < 0.25:
            chunk = rnd.randbytes(4096)
        else:
            start = rnd.randrange(len(corpus) - 65536)
            chunk = corpus[start:start + rnd.randint(4096, 65536)]
        parts.append(chunk)
        size += len(chunk)
    data = b''.join(parts)[:mib << 20]
    with open(os.path.join(folder, 'file%02d.dll.gz' % i), 'wb') as f:
        f.write(struct.pack('<I', len(data)) + zlib.compress(data, 9))
)";

// The clock starts after the imports and the listing, so the interpreter's start-up is not
// counted, but reading the files is. Passing the size from the header as bufsize gives zlib an
// output buffer of the final size from the beginning. The script prints the seconds first and the
// total bytes second; the caller reads only the first number.
const char* kPythonUnpack = R"(
import os, struct, sys, time, zlib
names = sorted(n for n in os.listdir(sys.argv[1]) if n.endswith('.gz'))
start = time.perf_counter()
total = 0
for n in names:
    with open(os.path.join(sys.argv[1], n), 'rb') as f:
        raw = f.read()
    size = struct.unpack('<I', raw[:4])[0]
    data = zlib.decompress(raw[4:], bufsize=size)
    assert len(data) == size
    total += size
print('%.6f %d' % (time.perf_counter() - start, total))
)";

// The peer's unpacking and MD5 of one compressed update file, in this process:
// the whole file read, the 4-byte size header, zlib's uncompress into a buffer
// of that size, and OpenSSL's MD5 of the buffer, as hex. Empty on a fault.
std::string peer_unpack_md5(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return {};
  // Anything shorter than the size header is refused here, which keeps the four byte reads and the
  // `raw.size() - 4` below in range.
  if (raw.size() < 4) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // The header is little-endian: the bytes 00 00 80 00 give 0x800000, or 8388608, which is 8 MiB.
  // The top byte is widened to an unsigned type first, because a value of 128 or more shifted by
  // 24 would not fit in an int.
  const std::uint32_t size = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
  std::vector<unsigned char> data(size);
  // `got` goes in as the room in the buffer and comes back as the bytes written. A stream longer
  // than the header says makes uncompress fail, while a shorter one succeeds with a smaller `got`,
  // so both results are tested.
  uLongf got = size;
  if (::uncompress(data.data(), &got, bytes + 4, raw.size() - 4) != Z_OK || got != size) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xA7 becomes "a7". The 16 bytes of an MD5 give 32
    // characters.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Unpacking and checking the MD5 of each compressed file (VerifyFileMd5)
// beside the same work done in this process with zlib and OpenSSL, the two
// taking turns going first.
bool bench_unpack_and_md5(const std::vector<std::filesystem::path>& files, int rounds) {
  std::printf("Unpacking and MD5 of %zu compressed update files, %d rounds each\n", files.size(), rounds);
  std::vector<double> ours, peer;
  std::vector<std::string> digests(files.size());
  // One pass of the peer over all the files. It refreshes `digests`, which the launcher's side
  // checks against, and adds its time only when every file was unpacked.
  const auto run_peer = [&] {
    const auto start = Clock::now();
    for (std::size_t f = 0; f < files.size(); ++f) {
      digests[f] = peer_unpack_md5(files[f]);
      if (digests[f].empty()) {
        std::printf("  %s: zlib and OpenSSL could not unpack it\n", files[f].c_str());
        return false;
      }
    }
    peer.push_back(seconds_since(start));
    return true;
  };
  if (!run_peer()) return false;  // the digests that both sides check, and a warm page cache
  // The first pass was only for the digests and the cache; dropping its time leaves one peer
  // figure for each round.
  peer.clear();
  for (int i = 0; i < rounds; ++i) {
    // Odd rounds run the peer first and even rounds run it last, so each round has exactly one
    // peer pass. Three rounds go ours, peer, peer, ours, ours, peer, and neither side gains from
    // its place in the order.
    if (i % 2 == 1 && !run_peer()) return false;
    const auto start = Clock::now();
    for (std::size_t f = 0; f < files.size(); ++f) {
      // The expected digest comes from zlib and OpenSSL, so this both times the launcher's check
      // and tests its result against an independent one.
      if (!vornw::launcher::VerifyFileMd5(files[f].string(), digests[f])) {
        std::printf("  %s: digest differs from zlib and OpenSSL's\n", files[f].c_str());
        return false;
      }
    }
    ours.push_back(seconds_since(start));
    if (i % 2 == 0 && !run_peer()) return false;
  }
  // Our time over the peer's, so lower is better here, unlike the speed-up figures of the other
  // two parts.
  const double ratio = median(ours) / median(peer);
  std::printf("  VerifyFileMd5                    median %.3f s\n", median(ours));
  std::printf("  zlib uncompress + OpenSSL MD5    median %.3f s\n", median(peer));
  std::printf("  ratio      %.2f (goal <= 1.10) %s\n", ratio, ratio <= 1.10 ? "met" : "MISSED");
  vornw::bench::report_figure("bench/launcher", "unpacking and MD5 of update files (zlib uncompress + OpenSSL MD5)",
                              median(ours), median(peer), "s", "<= 1.10");
  return true;
}

bool bench_unpack(const std::filesystem::path& dir, int rounds) {
  const auto folder = dir / "updates";
  std::filesystem::create_directories(folder);
  // 24 files of 8 MiB make 192 MiB, or 201.3 MB, to unpack in each round.
  const int count = 24;
  const int mib = 8;
  std::printf("Unpacking %d compressed update files of %d MiB each, %d rounds each\n", count, mib, rounds);
  if (run({VORNW_BENCH_PYTHON3, "-c", kMakeUpdateFiles, folder.string(), std::to_string(count), std::to_string(mib)})
          .exit_code != 0) {
    std::printf("  python3 could not make the files\n");
    return false;
  }
  std::vector<std::filesystem::path> files;
  std::uintmax_t packed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
    packed += entry.file_size();
  }
  // A directory iterator gives no fixed order. Sorting makes it repeatable and matches the Python
  // script, which sorts its names too.
  std::sort(files.begin(), files.end());
  std::vector<double> ours, peer;
  std::uint64_t total = 0;
  for (int i = 0; i < rounds; ++i) {
    Run python = run({VORNW_BENCH_PYTHON3, "-c", kPythonUnpack, folder.string()});
    if (python.exit_code != 0) {
      std::printf("  python3 could not unpack the files\n");
      return false;
    }
    // The script prints the seconds, a space and the total; stod stops at the space, so the total
    // is left out.
    peer.push_back(std::stod(python.out));
    auto start = Clock::now();
    // Reset in each round, so that the total ends up as the bytes of one round, which is what the
    // speed is worked out from.
    total = 0;
    for (const auto& file : files) {
      // The unpacked data is freed at the end of each pass of the loop, so one file at a time is
      // held in memory, and freeing it is part of the measured time.
      auto unpacked = vornw::launcher::ReadUpdateFile(file.string());
      if (!unpacked) {
        std::printf("  %s: %s\n", file.c_str(), unpacked.error().c_str());
        return false;
      }
      total += unpacked->size();
    }
    ours.push_back(seconds_since(start));
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("  %.0f MB packed into %.0f MB unpacked\n", static_cast<double>(packed) / 1e6, mb);
  std::printf("  ReadUpdateFile        median %.3f s (%.0f MB/s unpacked)\n", median(ours), mb / median(ours));
  std::printf("  Python zlib.decompress median %.3f s (%.0f MB/s unpacked, timed inside Python)\n", median(peer),
              mb / median(peer));
  std::printf("  speed-up   %.2fx Python\n", median(peer) / median(ours));
  vornw::bench::report_figure("bench/launcher", "unpacking update files (Python zlib)", median(ours), median(peer), "s",
                              "-");
  // Has to come before the folder is removed, because it reads the same files again.
  const bool checked = bench_unpack_and_md5(files, rounds);
  std::filesystem::remove_all(folder);
  return checked;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t md5_mib = 1024;
  int rounds = 5;
  std::filesystem::path dir;
  // Names and values are taken in pairs, and a last name without a value is skipped. Rounds are
  // kept at 1 or more because the medians need a figure.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--md5-mib") md5_mib = std::stoul(argv[i + 1]);
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--dir") dir = argv[i + 1];
  }
  // Noted before `dir` is filled in, because only a folder made here may be deleted at the end;
  // one given with --dir belongs to the caller.
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-launcher-XXXXXX").string();
    // mkdtemp creates the folder and writes its real name over the XXXXXX in place, so `pattern`
    // holds the path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  // A failed MD5 part skips the unpacking, but the clean-up below still runs.
  bool ok = bench_md5(dir, md5_mib, rounds) && bench_unpack(dir, rounds);
  if (own_dir) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
