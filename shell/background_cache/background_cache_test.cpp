/*
 * Checks the background cache against real files in a temporary folder: type names, a write
 * followed by a read, and a table of damaged entries. The fixture's helpers write straight to disk
 * and bypass the cache code, which lets a test set up states that the writer itself would not
 * produce. Each test has its own fixture object and so its own folder.
 */
#include "shell/background_cache/background_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/test_support.h"
#include "platform/atomic_file.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;

class BackgroundCacheTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  // The name may contain a folder part, but that folder must already exist, since opening a stream
  // does not create it.
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void put_metadata(const std::string& text) const { put(kBackgroundMetadataName, text); }
  vornw::testing::TempDir tmp_{"vornw-bg-"};
};

TEST_F(BackgroundCacheTest, ContentTypesNormalise) {
  // The second row covers a parameter, outer spaces and upper case at once. The name image/jpg is
  // refused even though jpg is the extension, because the accepted type is image/jpeg.
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused
  } cases[] = {{"image/png", "image/png"},
               {" IMAGE/PNG ; charset=binary", "image/png"},
               {"image/jpeg", "image/jpeg"},
               {"image/jpg", nullptr},
               {"image/webp", "image/webp"},
               {"image/gif", "image/gif"},
               {"image/bmp", "image/bmp"},
               {"image/avif", "image/avif"},
               {"image/svg+xml", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = normalize_background_content_type(c.text);
    if (c.normalised) {
      // Stops here on a refusal, so the next line does not read an empty optional.
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.normalised);
    } else {
      EXPECT_FALSE(n);
    }
  }
  EXPECT_EQ(background_extension("image/jpeg"), "jpg");
  EXPECT_EQ(background_extension("image/avif"), "avif");
}

TEST_F(BackgroundCacheTest, WriteThenReadRoundTripsAndCleansUp) {
  // Three neighbours with different fates: an older image that the write must delete, and two
  // files that it must leave alone.
  put("login-background-1-1.png", "old");
  put("login-background.json.bak", "other");
  put("notes.txt", "keep");
  auto entry = write_background_cache(dir(), "https://cdn.example/a.gif", "image/gif", "GIF89a", 1700000000);
  ASSERT_TRUE(entry) << entry.error();
  // The process id is part of the file name, so the expected name can only be put together at run
  // time.
  const std::string name = "login-background-1700000000-" + std::to_string(::getpid()) + ".gif";
  EXPECT_EQ(entry->metadata.file_name, name);
  EXPECT_EQ(*platform::read_file(dir() / name), "GIF89a");
  // Compares the metadata byte for byte, which fixes the member order, the two-space indent and
  // the absence of a final line break.
  EXPECT_EQ(*platform::read_file(dir() / kBackgroundMetadataName),
            "{\n  \"source_url\": \"https://cdn.example/a.gif\",\n  \"content_type\": \"image/gif\",\n  \"file_name\": \"" +
                name + "\",\n  \"cached_at_unix_secs\": 1700000000\n}");
  EXPECT_FALSE(fs::exists(dir() / "login-background-1-1.png"));
  EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir() / "login-background.json.bak"));  // not an image name: "." after "background"
  auto read = read_background_cache(dir());
  // Two layers are checked: the read succeeded, and it found an entry. An empty folder would pass
  // the first and fail the second.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->metadata.source_url, "https://cdn.example/a.gif");
  EXPECT_EQ((*read)->metadata.cached_at_unix_secs, 1700000000u);
  EXPECT_EQ((*read)->bytes, "GIF89a");
}

TEST_F(BackgroundCacheTest, DamagedEntriesCountAsEmpty) {
  EXPECT_FALSE(*read_background_cache(dir()));  // nothing there is no failure
  // Values are pasted in without escaping, so they must not contain quotes or backslashes. Passing
  // false leaves out the time, which makes a required member missing.
  const auto meta = [](const std::string& name, const std::string& type, bool with_time = true) {
    std::string text = "{\"source_url\":\"s\",\"content_type\":\"" + type + "\",\"file_name\":\"" + name + "\"";
    if (with_time) text += ",\"cached_at_unix_secs\":5";
    return text + "}";
  };
  // The time and process id differ from anything this run would write: the reader goes by the form
  // of the name, not by who wrote it.
  const std::string good = "login-background-5-1.png";
  struct Case {
    const char* name;
    std::string metadata;
    std::size_t image_size;
    bool ok;
  } cases[] = {
      {"sound", meta(good, "image/png"), 10, true},
      {"extra member", meta(good, "image/png").insert(1, "\"x\":1,"), 10, true},
      {"exactly the limit", meta(good, "image/png"), kBackgroundImageMaxBytes, true},
      {"one byte over", meta(good, "image/png"), kBackgroundImageMaxBytes + 1, false},
      {"empty image", meta(good, "image/png"), 0, false},
      {"parent step", meta("../x", "image/png"), 10, false},
      {"folder part", meta("a/b", "image/png"), 10, false},
      {"dot dot", meta("..", "image/png"), 10, false},
      {"foreign type", meta(good, "text/html"), 10, false},
      {"missing member", meta(good, "image/png", false), 10, false},
      {"short name", meta("login-background", "image/png"), 10, false},
      {"not JSON", "{", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every row from an empty folder, so an image left by the row before cannot make a
    // damaged entry look sound.
    fs::remove_all(dir());
    fs::create_directories(dir() / "a");
    put_metadata(c.metadata);
    // The image is stored under the good name even when the metadata names another file or type,
    // so those rows fail because of the metadata.
    put(good, std::string(c.image_size, 'x'));
    // Gives the "a/b" row a real, non-empty file to point at, so that its refusal is due to the
    // folder part and not to a missing image.
    put("a/b", "0123456789");
    auto read = read_background_cache(dir());
    // An error and an empty result both count as not ok here; the error text is read only when
    // there is one.
    EXPECT_EQ(read.has_value() && read->has_value(), c.ok) << (read ? "" : read.error());
  }
}

}  // namespace
}  // namespace vornw::shell
