/*
 * Pins the text readers by running literal texts through them. Each INI case goes through both
 * dialects, so a change in the shared scanner shows up on either side. The decoding test chains
 * the decoder and a lookup as a caller would.
 */
#include "shell/legacy_paths/config_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/code_page.h"

namespace vornw::shell {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// An expected `nullopt` means that the key was not found, while an empty string means that it was
// found without a value; the two must stay distinct.
struct LookupCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  Opt lenient;  // ini_lookup
  Opt exact;    // ini_lookup_exact
};

// One table for both dialects, so that each difference is visible beside the
// cases where they agree.
TEST(IniLookup, DialectsAgreeAndDifferWhereExpected) {
  // The dialects part on the case of the section name, the byte-order mark and comment lines; the
  // other rows must agree. The row with a repeated section skips `K=0` in `[T]` and still finds
  // `K=2` after `[S]` comes back.
  const LookupCase cases[] = {
      {"plain", "[Source]\nAppKey = abc\n", "Source", "AppKey", "abc", "abc"},
      {"empty value", "[Source]\nAppKey=\n", "Source", "AppKey", "", ""},
      {"key case ignored", "[GameSetting]\ninstallpath=D:\\Games\n", "GameSetting", "InstallPath",
       "D:\\Games", "D:\\Games"},
      {"section case", "[gamesetting]\nInstallPath=x\n", "GameSetting", "InstallPath", "x", nullopt},
      {"section upper", "[SOURCE]\nCO=1\n", "Source", "CO", "1", nullopt},
      {"inner blanks count", "[ Source ]\nCO=1\n", "Source", "CO", nullopt, nullopt},
      {"bom before header", "\xEF\xBB\xBF[Source]\nCO=1\n", "Source", "CO", "1", nullopt},
      {"hash comment", "[S]\n#K=1\nK=2\n", "S", "#K", nullopt, "1"},
      {"semicolon comment", "[S]\n;K=1\n", "S", ";K", nullopt, "1"},
      {"first match wins", "[S]\nK=1\nK=2\n", "S", "K", "1", "1"},
      {"repeated section", "[S]\nA=1\n[T]\nK=0\n[S]\nK=2\n", "S", "K", "2", "2"},
      {"crlf and no final lf", "[S]\r\nK = v \r\nL=w", "S", "L", "w", "w"},
      {"split at first equals", "[S]\nK=a=b\n", "S", "K", "a=b", "a=b"},
      {"line without equals", "[S]\nK\nK=1\n", "S", "K", "1", "1"},
      {"key outside section", "K=1\n[S]\n", "S", "K", nullopt, nullopt},
      {"quotes kept", "[82]\ninstallpath=\"E:\\x\"\n", "82", "InstallPath", "\"E:\\x\"", "\"E:\\x\""},
      {"unicode blanks trimmed", "[S]\n\u3000K\u00A0=\u3000v\u00A0\n", "S", "K", "v", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_lookup(c.text, c.section, c.key), c.lenient) << c.name;
    EXPECT_EQ(ini_lookup_exact(c.text, c.section, c.key), c.exact) << c.name;
  }
}

TEST(DecodeConfigText, Utf8KeptAnsiDecoded) {
  EXPECT_EQ(decode_config_text(""), "");
  EXPECT_EQ(decode_config_text("\xEF\xBB\xBF[Source]"), "\xEF\xBB\xBF[Source]");
  // Code page 936 is set explicitly so that the result does not depend on the machine.
  platform::set_ansi_code_page_for_testing(936);
  // "渠道" in GBK.
  const std::string gbk = "[Source]\r\nCustomUrl=\xC7\xFE\xB5\xC0\r\n";
  // The byte 0xFE cannot follow 0xC7 in UTF-8, so the text is decoded from the code page.
  std::string text = decode_config_text(gbk);
  EXPECT_EQ(ini_lookup(text, "Source", "CustomUrl"), Opt("渠道"));
  // Bytes that are neither UTF-8 nor GBK still give text, never an error.
  std::string odd = decode_config_text("\xFF\xFF");
  EXPECT_FALSE(odd.empty());
}

TEST(SplitQueryPairs, KeysTrimmedAndMatchedIgnoringCase) {
  const std::string text = "uid=12&username= tom &token=";
  EXPECT_EQ(split_query_pairs(text, "USERNAME"), "tom");
  EXPECT_EQ(split_query_pairs(text, "token"), "");
  EXPECT_EQ(split_query_pairs(text, "time"), "");
  // The part `a` has no '=' and is skipped, then the first `b` wins.
  EXPECT_EQ(split_query_pairs("a&b=1&b=2", "b"), "1");
  EXPECT_EQ(split_query_pairs("x=%41", "x"), "%41");
}

}  // namespace
}  // namespace vornw::shell
