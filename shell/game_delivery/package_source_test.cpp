/*
 * Checks the text helpers of package resolution, which need neither network nor curl: reading an
 * index line, listing dated names and taking the file name from a URL.
 */
#include "shell/game_delivery/package_source.h"

#include <gtest/gtest.h>

using namespace vornw;
using namespace vornw::shell;

namespace {

TEST(PackageSource, IndexFirstLine) {
  const std::string md5(32, 'a');
  struct Case {
    std::string body;
    std::optional<std::string> name;
    std::optional<std::string> md5;
  };
  const Case cases[] = {
      {"\n  Ardenthero_v202601011.zip | " + md5 + " | extra \r\nnext|x", "Ardenthero_v202601011.zip", md5},
      {"Ardenthero_v1.zip|" + std::string(31, 'b'), "Ardenthero_v1.zip", std::nullopt},
      {"Ardenthero_v1.zip|" + std::string(33, 'b'), "Ardenthero_v1.zip", std::nullopt},
      {"Ardenthero_v1.zip", "Ardenthero_v1.zip", std::nullopt},
      {"|" + md5, std::nullopt, md5},
      {"", std::nullopt, std::nullopt},
      {"junk\nArdenthero_v1.zip", "junk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto line = parse_index_body(c.body);
    EXPECT_EQ(line.file_name, c.name);
    EXPECT_EQ(line.md5, c.md5);
  }
}

// The late hour must not shift the date. Index 6 is the first name of the day before, 29 February
// in a leap year, and 30 days back from 1 March is 31 January. A time before the epoch counts as
// 1970-01-01.
TEST(PackageSource, DatedCandidatesNewestFirst) {
  using namespace std::chrono;
  const auto names = dated_package_candidates(sys_days(year{2024} / 3 / 1) + hours(23));
  ASSERT_EQ(names.size(), 186u);
  EXPECT_EQ(names.front(), "Ardenthero_v202403015.zip");
  EXPECT_EQ(names[5], "Ardenthero_v202403010.zip");
  EXPECT_EQ(names[6], "Ardenthero_v202402295.zip");
  EXPECT_EQ(names.back(), "Ardenthero_v202401310.zip");
  const auto early = dated_package_candidates(SystemTime(seconds(-86400 * 3)));
  EXPECT_EQ(early.front(), "Ardenthero_v197001015.zip");
}

TEST(PackageSource, CustomUrlFileName) {
  // The slash in the query must not be taken for the last one of the path.
  EXPECT_EQ(url_file_name("https://h/a/b/Ardenthero_v202601011.zip?x=/y"), "Ardenthero_v202601011.zip");
  EXPECT_EQ(url_file_name("https://h/dir/"), "");
}

}  // namespace
