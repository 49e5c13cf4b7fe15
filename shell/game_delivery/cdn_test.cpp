/*
 * Checks link signing, the package name test, the reading of HEAD output, and the search for curl
 * with its error text. The signing tests run against a fixed clock, and several decode the added
 * query value again to look at the JSON inside. The curl search test replaces the PATH reader and
 * builds small folders on disk. Both replacements outlive a single call, so each fixture clears
 * its own after every test.
 */
#include "shell/game_delivery/cdn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/test_support.h"
#include "shell/game_delivery/curl_tool.h"

using namespace vornw;
using namespace vornw::shell;
namespace fs = std::filesystem;

namespace {

// EVP_DecodeBlock counts padding as zero bytes and reports a multiple of 3, so the NULs at the end
// are cut afterwards; the JSON decoded here ends in "}" and loses nothing. Malformed input gives a
// negative count and so an empty string.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Used on values that sign_download_url produced: std::stoi throws when the characters after "%"
// do not start a hex number, and "+" is left as it is.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class CdnTest : public ::testing::Test {
 protected:
  void TearDown() override { set_clock_for_testing(nullptr); }
  void at_seconds(long long s) {
    set_clock_for_testing([s] { return SystemTime(std::chrono::seconds(s)); });
  }

  // The salt is repeated in the shell command that computes the expected hash; change both
  // together.
  CdnSettings cdn_{{"cdn-a.example/", "cdn-b.example/", "cdn-c.example/"}, "0123456789abcdef0123456789abcdef"};
};

TEST_F(CdnTest, SigningNormalisesTheUrlAndKeepsTheFragmentBehindTheQuery) {
  at_seconds(1700000000);
  struct Case {
    const char* in;
    const char* before_pair;  // the signed URL up to the pair
    const char* after_pair;
  };
  // Between them the cases cover letter case in scheme and host, an empty path, default ports, dot
  // segments, an existing query with a fragment, and port 8080, which has to stay.
  const Case cases[] = {
      {"https://CDN-A.example/Ardenthero_v1.zip", "https://cdn-a.example/Ardenthero_v1.zip?redir_data=", ""},
      {"HTTPS://cdn-b.example:443", "https://cdn-b.example/?redir_data=", ""},
      {"http://cdn-c.example:80/a/./b/../p.zip?x=1#frag", "http://cdn-c.example/a/p.zip?x=1&redir_data=", "#frag"},
      {"http://cdn-a.example:8080/p.zip", "http://cdn-a.example:8080/p.zip?redir_data=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = sign_download_url(cdn_, c.in);
    ASSERT_TRUE(out.starts_with(c.before_pair)) << out;
    ASSERT_TRUE(out.ends_with(c.after_pair)) << out;
    std::string value = out.substr(std::string(c.before_pair).size());
    value.resize(value.size() - std::string(c.after_pair).size());
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
    const std::string json = decode_base64(percent_decode(value));
    // md5("1700000000" + salt), computed by md5sum
    const auto expected = vornw::testing::run({"sh", "-c", "printf %s 17000000000123456789abcdef0123456789abcdef | md5sum"});
    // md5sum prints a file name behind the digest, so only the first 32 characters are used.
    EXPECT_EQ(json, R"({"times":1700000000,"sign":")" + expected.out.substr(0, 32) + R"("})");
  }
}

// The JSON is ASCII without ">", "?" or "~", so its Base64 never holds "+" or
// "/"; the padding "=" appears for most lengths and must be encoded.
TEST_F(CdnTest, Base64PaddingIsPercentEncoded) {
  // One to three digits are enough to meet padded and unpadded lengths: 53 and 55 bytes need
  // padding, while the 54 bytes for 10 to 99 do not.
  for (long long s = 1; s < 400; ++s) {
    at_seconds(s);
    const std::string out = sign_download_url(cdn_, "https://cdn-a.example/p.zip");
    const std::string value = out.substr(out.find("redir_data=") + 11);
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos);
    // {"times":S,"sign":"<32>"} is 52 bytes plus the digits of S: padded unless a multiple of 3
    const bool padded = (52 + std::to_string(s).size()) % 3 != 0;
    EXPECT_EQ(value.find("%3D") != std::string::npos, padded) << "times " << s;
  }
}

TEST_F(CdnTest, ClockBefore1970SignsWithTimesZero) {
  at_seconds(-100);
  const std::string out = sign_download_url(cdn_, "https://cdn-a.example/p.zip");
  const std::string json = decode_base64(percent_decode(out.substr(out.find("redir_data=") + 11)));
  EXPECT_TRUE(json.starts_with(R"({"times":0,"sign":")")) << json;
}

TEST_F(CdnTest, UnsignedWhenNotACdnUrlOrAlreadySigned) {
  // The link with three slashes still parses, with p.zip as its host, and stays unchanged because
  // that host is not listed. The name with %5F is recognised only after decoding.
  const char* unchanged[] = {
      "https://other.example/Ardenthero_v1.zip",
      "https://cdn-a.example/p.zip?a=1&redir%5Fdata=x",
      "https://cdn-a.example/p.zip?redir_data=abc",
      "not a url",
      "https:///p.zip",
      "ftp://cdn-a.example/p.zip",
  };
  for (const char* url : unchanged) {
    SCOPED_TRACE(url);
    EXPECT_EQ(sign_download_url(cdn_, url), url);
  }
  cdn_.redir_data_salt.reset();
  EXPECT_EQ(sign_download_url(cdn_, "https://cdn-a.example/p.zip"), "https://cdn-a.example/p.zip");
}

TEST_F(CdnTest, TwoSigningsReadTheClockAgain) {
  at_seconds(100);
  const auto first = sign_download_url(cdn_, "https://cdn-a.example/p.zip");
  at_seconds(101);
  EXPECT_NE(sign_download_url(cdn_, "https://cdn-a.example/p.zip"), first);
  EXPECT_TRUE(find_redir_data(first));
  EXPECT_FALSE(find_redir_data("https://cdn-a.example/p.zip?redir_data"));
}

TEST(CdnNames, PackageFileNames) {
  // The prefix must match exactly while the ending ignores case, and nothing is required between
  // them, so "Ardenthero_.zip" passes.
  const std::pair<const char*, bool> cases[] = {
      {"Ardenthero_v1.ZIP", true},  {"Ardenthero_v202609091.zip", true}, {"ardenthero_v1.zip", false},
      {"Ardenthero_v1.zip.temp", false}, {"Ardenthero_", false}, {"", false}, {"Ardenthero_.zip", true},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_package_file_name(name), expected);
  }
}

TEST(CdnHead, ParsesTheFinalReply) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint16_t> status;
  };
  // The second case guards against taking the redirect's length of 7 for that of the file.
  // Unusable numbers give no value, whereas a length of 0 is a real one.
  const Case cases[] = {
      {"302 then 200", "HTTP/1.1 302 Found\r\nContent-Length: 7\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n",
       1234, 200},
      {"302 with a length, 200 without", "HTTP/1.1 302 Found\r\nContent-Length: 7\r\n\r\nHTTP/2 200\r\n\r\n",
       std::nullopt, 200},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", std::nullopt, 200},
      {"plus sign", "HTTP/1.1 +200 OK\nContent-Length: +5\n", 5, 200},
      {"405", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n", 0, 405},
      {"no status word", "HTTP/1.1\r\n", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh probe for each case matters, as parse_head_output leaves an earlier status in place
    // when it finds none.
    CurlHeadProbe probe;
    parse_head_output(c.output, probe);
    EXPECT_EQ(probe.total_bytes, c.bytes);
    EXPECT_EQ(probe.http_status, c.status);
  }
}

class CurlLookupTest : public ::testing::Test {
 protected:
  void TearDown() override { set_path_reader_for_testing(nullptr); }
  void path_is(std::optional<std::string> value) {
    set_path_reader_for_testing([value] { return value; });
  }
  vornw::testing::TempDir dir_{"vornw-curl-"};
};

TEST_F(CurlLookupTest, FindsTheFirstRegularFileInPathOrder) {
  fs::create_directories(dir_ / "a/curl");  // a folder named curl does not count
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c");
  vornw::testing::put(dir_ / "b/curl", "#!/bin/sh\n");
  vornw::testing::put(dir_ / "c/curl", "#!/bin/sh\n");
  // Folder a comes first and holds only a directory named curl, so the search has to go on to b,
  // and must stop there before c.
  path_is((dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" + (dir_ / "c").string());
  auto found = find_curl_exe();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, dir_ / "b/curl");  // the absolute path, never the bare name
  EXPECT_TRUE(found->args.empty());
  EXPECT_TRUE(found->die_with_parent);

  // Three ways to find nothing: no PATH at all, an empty one, and one whose only match is a
  // folder.
  for (std::optional<std::string> path : {std::optional<std::string>{}, std::optional<std::string>{""},
                                          std::optional<std::string>{(dir_ / "a").string()}}) {
    path_is(path);
    EXPECT_EQ(find_curl_exe().error(), "未找到 curl 下载器，请确认系统 PATH 可访问 curl。");
  }
}

TEST(CurlErrorText, TrimsAndCutsAtCharacters) {
  EXPECT_EQ(curl_error_text(" \r\n\t \n"), std::nullopt);
  EXPECT_EQ(curl_error_text("  curl: (22) The requested URL returned error: 404\r\n"),
            "curl: (22) The requested URL returned error: 404");
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "错";
  const auto cut = curl_error_text(chinese);
  ASSERT_TRUE(cut);
  // The cut counts characters and not bytes: 800 of the 1000 characters remain, at 3 bytes each in
  // UTF-8, which makes 2400.
  EXPECT_EQ(cut->size(), 800u * 3);
  // A byte that is not valid UTF-8 becomes U+FFFD, written here as its three bytes.
  EXPECT_EQ(curl_error_text("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
