#include "launcher/update_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tinyxml.h>

#include "base/hex.h"
#include "platform/atomic_file.h"
#include "launcher/paths.h"

#ifndef VORNW_LAUNCHER_XML_KEY
#error "VORNW_LAUNCHER_XML_KEY (40 hexadecimal digits) is set by the build"
#endif

namespace vornw::launcher {
namespace {

constexpr std::string_view kKeyHex = VORNW_LAUNCHER_XML_KEY;
static_assert(kKeyHex.size() == 2 * kCompanionKeyLength, "VORNW_LAUNCHER_XML_KEY must hold 40 hexadecimal digits");
static_assert([] {
  for (char c : kKeyHex)
    if (hex_value(c) < 0) return false;
  return true;
}(), "VORNW_LAUNCHER_XML_KEY must hold only hexadecimal digits");

struct Key {
  char bytes[kCompanionKeyLength];
  constexpr Key() : bytes() {
    for (std::size_t i = 0; i < kCompanionKeyLength; ++i) {
      bytes[i] = static_cast<char>(hex_byte(kKeyHex[2 * i], kKeyHex[2 * i + 1]));
    }
  }
};
constexpr Key kKey;

// Reads the whole regular file; false when it cannot be opened or read.
// `opened` tells the two apart.
bool read_whole(const _tstringA& path, std::string& bytes, bool& opened) {
  opened = false;
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  opened = true;
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[16384];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// CR LF and lone CR become LF; the text ends at the first zero byte.
std::string normalise_line_ends(const std::string& data) {
  std::string text;
  text.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\0') break;
    if (c == '\r') {
      text += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      continue;
    }
    text += c;
  }
  return text;
}

std::string attribute(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value == nullptr ? std::string() : std::string(value);
}

FileListEntry read_entry(const TiXmlElement* file) {
  FileListEntry entry;
  entry.FileName = attribute(file, "FileName");
  entry.MD5 = attribute(file, "MD5");
  entry.Size = ReadDecimal(file->Attribute("Size"));
  entry.install = true;
  return entry;
}

// Loads the document and calls `take` for each File child of its first Root.
template <class Take>
bool read_file_entries(const _tstringA& path, Take take) {
  TiXmlDocument document;
  if (!LoadXmlFile(document, path)) return false;
  const TiXmlElement* root = document.FirstChildElement("Root");
  if (root == nullptr) return false;
  for (const TiXmlElement* file = root->FirstChildElement("File"); file != nullptr;
       file = file->NextSiblingElement("File")) {
    take(read_entry(file));
  }
  return true;
}

// The element's text: its first child when that is a text node.
const char* element_text(const TiXmlElement* element) {
  const TiXmlNode* child = element->FirstChild();
  if (child == nullptr || child->ToText() == nullptr) return nullptr;
  return child->Value();
}

// Replaces `out` by the element's text when there is one.
void take_text(const TiXmlElement* element, _tstringA& out) {
  const char* text = element_text(element);
  if (text != nullptr && *text != '\0') out = text;
}

_tstringA text_or_empty(const TiXmlElement* element) {
  const char* text = element_text(element);
  return text == nullptr ? _tstringA() : _tstringA(text);
}

// Appends the text of `first` and of every following UpdateInfoURL sibling.
void append_urls(const TiXmlElement* first, std::vector<_tstringA>& list) {
  for (const TiXmlElement* url = first; url != nullptr; url = url->NextSiblingElement("UpdateInfoURL")) {
    list.push_back(text_or_empty(url));
  }
}

}  // namespace

std::string_view CompanionKey() { return {kKey.bytes, kCompanionKeyLength}; }

_tstringA CompanionPath(const _tstringA& path) {
  _tstringA companion = path;
  if (companion.size() > 4) companion[companion.size() - 3] = 'e';
  return companion;
}

void Unscramble(std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ kKey.bytes[i % kCompanionKeyLength]);
}

namespace {

// Parses the text of a document's bytes (line ends normalised, cut at a zero
// byte) as TinyXML's LoadFile would, but from a copy with zeros behind the
// text: TinyXML steps over a character by the length its lead byte announces
// (at most 4), also over the terminating zero of a text that ends in a lead
// byte, and read on past its own buffer.
bool parse_document(TiXmlDocument& document, const std::string& bytes, TiXmlEncoding encoding) {
  document.Clear();
  document.ClearError();
  std::string text = normalise_line_ends(bytes);
  text.append(4, '\0');
  document.Parse(text.c_str(), nullptr, encoding);
  return !document.Error();
}

}  // namespace

bool LoadXmlFile(TiXmlDocument& document, const _tstringA& path) {
  std::string data;
  bool opened = false;
  if (read_whole(path, data, opened)) {
    document.SetValue(NativePath(path).string().c_str());
    if (parse_document(document, data, TIXML_DEFAULT_ENCODING)) return true;
    // SaveFileList declares UTF-8 over bytes of the code page; a name whose
    // last bytes look like a UTF-8 lead byte swallows its closing quote. Byte
    // for byte, such a list reads back as written.
    if (parse_document(document, data, TIXML_ENCODING_LEGACY)) return true;
  }
  return LoadScrambledXmlFile(document, CompanionPath(path));
}

bool LoadScrambledXmlFile(TiXmlDocument& document, const _tstringA& path) {
  document.Clear();
  document.ClearError();
  document.SetValue(path.c_str());
  std::string data;
  bool opened = false;
  if (!read_whole(path, data, opened)) {
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return false;
  }
  if (data.empty()) return false;
  Unscramble(data);
  return parse_document(document, data, TIXML_DEFAULT_ENCODING);
}

bool ParseFileList(const _tstringA& path, FileListMap& map) {
  return read_file_entries(path, [&](FileListEntry entry) {
    std::string key = entry.FileName;
    map.emplace(std::move(key), std::move(entry));
  });
}

bool ParseFileListInOrder(const _tstringA& path, FileList& list) {
  return read_file_entries(path, [&](FileListEntry entry) { list.push_back(std::move(entry)); });
}

bool ParseDownloadList(const _tstringA& path, FileList& list) { return ParseFileListInOrder(path, list); }

std::string FileListText(const FileListMap& map) {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", "yes"));
  auto* root = new TiXmlElement("Root");
  document.LinkEndChild(root);
  for (const auto& [name, entry] : map) {
    auto* file = new TiXmlElement("File");
    file->SetAttribute("FileName", name.c_str());
    file->SetAttribute("MD5", entry.MD5.c_str());
    file->SetAttribute("Size", entry.Size);
    root->LinkEndChild(file);
  }
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

bool SaveFileList(const _tstringA& path, const FileListMap& map) {
  return vornw::platform::write_file_atomic(NativePath(path), FileListText(map)).has_value();
}

bool ParseUpdateCfg(const _tstringA& path, _tstringA& client_version, _tstringA& inner_version,
                    std::vector<_tstringA>& netcom, std::vector<_tstringA>& telecom, bool& domain_form,
                    bool use_internet_update) {
  TiXmlDocument document;
  if (!LoadXmlFile(document, path)) return false;
  const TiXmlElement* root = document.FirstChildElement("Root");
  if (root == nullptr) return false;
  const TiXmlElement* version = root->FirstChildElement("Version");
  if (version == nullptr) return false;
  const char* section_name = use_internet_update ? "InternetUpdate" : "RDTest";

  // ClientVersion is required, InnerVersion optional; either keeps the old
  // value when the document gives no text.
  auto read_versions = [&] {
    const TiXmlElement* client = version->FirstChildElement("ClientVersion");
    if (client == nullptr) return false;
    take_text(client, client_version);
    if (const TiXmlElement* inner = version->FirstChildElement("InnerVersion")) take_text(inner, inner_version);
    return true;
  };

  const TiXmlElement* domain = root->FirstChildElement("DoMain");
  domain_form = domain != nullptr;
  if (domain != nullptr) {
    const TiXmlElement* normal = domain->FirstChildElement("NormalDomain");
    const TiXmlElement* backup_cdn = domain->FirstChildElement("BakCDNDoMain");
    const TiXmlElement* backup_http = domain->FirstChildElement("BakHttpIPPort");
    if (normal == nullptr || backup_cdn == nullptr || backup_http == nullptr) return false;
    if (root->FirstChildElement("InternetUpdate") == nullptr) return false;
    if (!read_versions()) return false;
    const TiXmlElement* section = root->FirstChildElement(section_name);
    if (section == nullptr) return false;
    const TiXmlElement* provider = section->FirstChildElement("Telecom");
    if (provider == nullptr) return false;
    const TiXmlElement* first = provider->FirstChildElement("UpdateInfoURL");
    if (first == nullptr) return false;
    const _tstringA url = text_or_empty(first);
    const _tstringA host = text_or_empty(normal);
    const _tstringA backup = text_or_empty(backup_http);
    telecom.push_back(_tstringA("https://") + host + "\\" + url);
    telecom.push_back(_tstringA("http://") + host + "\\" + url);
    telecom.push_back(_tstringA("http://") + backup + "\\" + url);
    return true;
  }

  if (root->FirstChildElement("InternetUpdate") == nullptr) return false;
  if (!read_versions()) return false;
  const TiXmlElement* section = root->FirstChildElement(section_name);
  if (section == nullptr) return false;
  for (auto [provider_name, list] : {std::pair{"Netcom", &netcom}, std::pair{"Telecom", &telecom}}) {
    const TiXmlElement* provider = section->FirstChildElement(provider_name);
    if (provider == nullptr) return false;
    const TiXmlElement* first = provider->FirstChildElement("UpdateInfoURL");
    if (first == nullptr) return false;
    append_urls(first, *list);
  }
  return true;
}

_tstringA StripFileNameMark(const _tstringA& name) {
  if (!name.empty() && name[0] == '#') return name.substr(1);
  return name;
}

std::int32_t ReadDecimal(const char* text) { return _tstringA(text).ToInt(); }

}  // namespace vornw::launcher
