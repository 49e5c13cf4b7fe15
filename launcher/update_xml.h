#pragma once
// The update engine's XML documents: file lists, the download list and the
// update configuration, read through TinyXML. Every document may also come as
// its scrambled companion (the extension's first letter made "e": UpdateCfg.eml
// beside UpdateCfg.xml), XORed with the build's 20-byte key. Texts are the raw
// bytes the document holds (ANSI code page); paths are ANSI code page texts.
// Readers report nothing: they return false and leave logging to the caller.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/tstring.h"

class TiXmlDocument;

namespace vornw::launcher {

// One File element of a file list.
struct FileListEntry {
  std::string FileName;
  std::string MD5;
  std::int32_t Size = 0;
  bool install = true;  // not stored in any document
};

// Keyed by FileName in byte order; the first of duplicate names wins.
using FileListMap = std::map<std::string, FileListEntry>;
// Document order, duplicates kept.
using FileList = std::vector<FileListEntry>;

// The companion key: 20 bytes, from the build setting VORNW_LAUNCHER_XML_KEY.
inline constexpr std::size_t kCompanionKeyLength = 20;
std::string_view CompanionKey();

// The companion's name: the third-from-last character made "e"; a path of
// four characters or fewer unchanged.
_tstringA CompanionPath(const _tstringA& path);

// XORs byte i with key byte (i mod 20), in place; its own inverse.
void Unscramble(std::string& bytes);

// Loads the plain file; when it cannot be opened, or parses neither as
// declared nor byte for byte (TinyXML's legacy encoding), loads the companion.
// True when one of them gave a document without a parse error.
bool LoadXmlFile(TiXmlDocument& document, const _tstringA& path);

// Reads a scrambled document: unscrambles it, turns CR LF and lone CR into LF,
// stops at a zero byte and parses the text. A file that cannot be opened or
// read sets TinyXML's "Failed to open file" error; an empty file fails without
// setting any error.
bool LoadScrambledXmlFile(TiXmlDocument& document, const _tstringA& path);

// Adds the File entries of a file list to the map (the first of duplicates
// wins). False when the document does not load or has no Root.
bool ParseFileList(const _tstringA& path, FileListMap& map);
// Appends the File entries of a file list in document order.
bool ParseFileListInOrder(const _tstringA& path, FileList& list);
// Appends the File entries of a download list in document order.
bool ParseDownloadList(const _tstringA& path, FileList& list);

// The text of a file list: declaration 1.0, utf-8, standalone yes; entries
// in key order; the names' bytes as they are.
std::string FileListText(const FileListMap& map);
// Writes FileListText, replacing the file whole. False when it cannot be
// written.
bool SaveFileList(const _tstringA& path, const FileListMap& map);

// Reads an update configuration from the section InternetUpdate, or RDTest
// when `use_internet_update` is false. The version texts are replaced only by
// texts the document holds; URLs are appended to the lists. The domain form
// (a DoMain element) gives exactly three Telecom texts: "https://" and
// "http://" with NormalDomain, "http://" with BakHttpIPPort, each joined to
// the first Telecom UpdateInfoURL by one backslash. False when a required
// element is missing; outputs set so far stay.
bool ParseUpdateCfg(const _tstringA& path, _tstringA& client_version, _tstringA& inner_version,
                    std::vector<_tstringA>& netcom, std::vector<_tstringA>& telecom, bool& domain_form,
                    bool use_internet_update);

// The name without one leading "#".
_tstringA StripFileNameMark(const _tstringA& name);

// The leading decimal number of an attribute text, as atoi reads it
// (white space, sign, digits); 0 without digits or for a null text.
std::int32_t ReadDecimal(const char* text);

}  // namespace vornw::launcher
