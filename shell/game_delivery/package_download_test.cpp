/*
 * Checks the naming, clean-up, progress and speed rules of a package download. The clean-up case
 * works on real files in a temporary folder; the progress and speed cases feed in plain numbers,
 * so nothing is transferred. SpeedMeter carries state from one sample to the next, so the order of
 * the calls in its case decides each expected value.
 */
#include "shell/game_delivery/package_download.h"

#include <gtest/gtest.h>

#include "base/test_support.h"

using namespace vornw::shell;
namespace fs = std::filesystem;

namespace {

TEST(PackageDownload, PartialFileIsTheNameWithTemp) {
  EXPECT_EQ(partial_download_path("/d/82", "Ardenthero_v1.zip"), fs::path("/d/82/Ardenthero_v1.zip.temp"));
}

TEST(PackageDownload, CleanUpKeepsThePackageAndItsPartialFileOnly) {
  vornw::testing::TempDir dir("vornw-clean-");
  const std::pair<const char*, bool> names[] = {
      {"Ardenthero_v2.zip", true},               // the package itself
      {"Ardenthero_v2.zip.temp", true},          // its partial file
      {"Ardenthero_v2.zip.downloading", false},  // its old partial file
      {"Ardenthero_v1.zip", false},
      {"Ardenthero_v1.ZIP", false},
      {"Ardenthero_v1.zip.temp", false},
      {"Ardenthero_v0.zip.downloading", false},
      {"ardenthero_v1.zip", true},  // another prefix: not a package
      {"notes.txt", true},
      {".temp", true},
      {"x.temp", true},
      {"Ardenthero_v9.downloading", true},  // neither the stem nor the whole name ends in ".zip"
  };
  for (const auto& [name, kept] : names) vornw::testing::put(dir / name, "x");
  fs::create_directory(dir / "Ardenthero_v3.zip");  // folders stay
  ASSERT_TRUE(remove_stale_package_files(dir.path(), "Ardenthero_v2.zip"));
  for (const auto& [name, kept] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(dir / name), kept);
  }
  EXPECT_TRUE(fs::is_directory(dir / "Ardenthero_v3.zip"));
  // A folder that does not exist has nothing stale in it, so this is a success.
  EXPECT_TRUE(remove_stale_package_files(dir / "absent", "Ardenthero_v2.zip"));
}

TEST(PackageDownload, ProgressRule) {
  struct Case {
    double old;
    std::uint64_t bytes;
    std::optional<std::uint64_t> expected;
    double progress;
  };
  // A known size gives 84 × bytes / expected: 50 of 100 is 42. The result never falls below the
  // old value (8.4 gives way to 50) and never passes 84. Without a size each call adds 0.35, up to
  // 72.
  const Case cases[] = {
      {4, 50, 100, 42},     {50, 10, 100, 50},  {90, 10, 100, 84},   {4, 200, 100, 84},
      {4, 0, 0, 4},         {4, 5, 0, 84},      {10, 0, std::nullopt, 10.35},
      {71.9, 0, std::nullopt, 72}, {80, 0, std::nullopt, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    EXPECT_NEAR(download_progress(c.old, c.bytes, c.expected), c.progress, 1e-9);
  }
}

TEST(PackageDownload, SpeedIsSmoothedAndDecays) {
  SpeedMeter speed;
  speed.sample(0, 1);
  EXPECT_EQ(speed.reported(), 0u);  // nothing measured yet
  speed.sample(1000, 1);
  EXPECT_EQ(speed.reported(), 1000u);
  speed.sample(2000, 1);
  EXPECT_EQ(speed.reported(), 1250u);  // 1000 + (2000 - 1000) × 0.25
  speed.sample(0, 1);
  EXPECT_EQ(speed.reported(), 813u);  // 1250 × 0.65 = 812.5, halves away from zero
  for (int i = 0; i < 200; ++i) speed.sample(0, 1);
  EXPECT_EQ(speed.reported(), 1u);  // above 0 stays at least 1
  SpeedMeter fast;
  // One byte over the least span of 0.001 s gives 1000, where zero seconds would mean a division
  // by zero.
  fast.sample(1, 0);  // elapsed at least 0.001 s
  EXPECT_EQ(fast.reported(), 1000u);
}

}  // namespace
