#include "platform/profile.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "base/utf.h"
#include "platform/code_page.h"

namespace vornw::platform {
namespace {

enum class Encoding { ansi, utf8, utf16le };
enum class Kind { blank, comment, section, key };

// One line of a file. Its bytes, terminator included, are a slice of the
// document's bytes until the line is changed; then they are its own.
struct Line {
  std::size_t begin = 0;       // slice of Document::bytes
  std::size_t size = 0;
  bool owned = false;
  std::string own;             // the bytes of a changed or new line
  std::size_t terminator = 0;  // bytes of the terminator at the end of the line
  Kind kind = Kind::blank;
  std::string name;            // section name or key, trimmed (UTF-8)
  bool has_value = false;      // a key line with "="
};

struct Document {
  Encoding encoding = Encoding::ansi;
  std::string bytes;  // the file as read
  std::size_t bom = 0;
  std::vector<Line> lines;

  std::string_view raw(const Line& line) const {
    return line.owned ? std::string_view(line.own) : std::string_view(bytes).substr(line.begin, line.size);
  }
};

// Serialises the profile calls of this process: each write is a whole
// read-change-replace, and two of them at once would lose one change.
std::mutex& profile_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view trim(std::string_view text) { return trim_unicode(text); }

// UTF-8 to UTF-16LE bytes appended to `out`; invalid sequences become U+FFFD.
void append_utf16le(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() * 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded d = decode_utf8_at(text, pos);
    pos += d.length;
    if (d.code_point >= 0x10000) {
      unit(0xD800 + ((d.code_point - 0x10000) >> 10));
      unit(0xDC00 + ((d.code_point - 0x10000) & 0x3FF));
    } else {
      unit(d.code_point);
    }
  }
}

// UTF-16LE bytes (an even count) to UTF-8; unpaired surrogates become U+FFFD.
void utf16le_to_utf8(std::string_view bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() / 2);
  auto at = [&bytes](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char32_t u = at(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size() && at(i + 2) >= 0xDC00 && at(i + 2) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (at(i + 2) - 0xDC00));
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
}

// The text in the file's encoding, appended to `out`.
void encode_into(Encoding encoding, std::string_view text, std::string& out) {
  switch (encoding) {
    case Encoding::utf8:
      out += sanitize_utf8(text);
      return;
    case Encoding::utf16le:
      append_utf16le(text, out);
      return;
    case Encoding::ansi:
      out += utf8_to_ansi(text);
      return;
  }
}

std::string encode(Encoding encoding, std::string_view text) {
  std::string out;
  encode_into(encoding, text, out);
  return out;
}

void decode(Encoding encoding, std::string_view body, std::string& out) {
  switch (encoding) {
    case Encoding::ansi:
      out = ansi_to_utf8(body);
      return;
    case Encoding::utf8:
      out = sanitize_utf8(body);
      return;
    case Encoding::utf16le:
      utf16le_to_utf8(body, out);
      return;
  }
}

// The line's kind and name; for a key line with "=", where its value begins
// in `decoded` (npos otherwise).
std::size_t classify(Line& line, std::string_view decoded) {
  const std::string_view t = trim(decoded);
  if (t.empty()) {
    line.kind = Kind::blank;
    return std::string_view::npos;
  }
  if (t.front() == ';') {
    line.kind = Kind::comment;
    return std::string_view::npos;
  }
  if (t.front() == '[') {
    const std::size_t close = t.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      line.kind = Kind::section;
      line.name = std::string(trim(t.substr(1, close - 1)));
      return std::string_view::npos;
    }
  }
  line.kind = Kind::key;
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    line.name = std::string(t);
    return std::string_view::npos;
  }
  line.name = std::string(trim(t.substr(0, eq)));
  line.has_value = true;
  return static_cast<std::size_t>(t.data() - decoded.data()) + eq + 1;
}

Encoding encoding_of(std::string_view bytes, std::size_t* bom) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    *bom = 2;
    return Encoding::utf16le;
  }
  if (bytes.starts_with(kUtf8Bom)) {
    *bom = kUtf8Bom.size();
    return Encoding::utf8;
  }
  *bom = 0;
  return Encoding::ansi;
}

// Walks the lines of the file's bytes in order, each decoded once into one
// reused text (so that a file is read in one pass, whatever its lines'
// lengths): visit(line, decoded, value_at) returns false to stop.
template <class Visit>
void for_each_line(std::string_view bytes, Encoding encoding, std::size_t bom, Visit&& visit) {
  const std::size_t unit = encoding == Encoding::utf16le ? 2 : 1;
  std::size_t pos = bom;
  // Half a UTF-16 unit at the end cannot be read; kept, it would shift every
  // line appended after it by one byte.
  const std::size_t size = unit == 2 && (bytes.size() - pos) % 2 != 0 ? bytes.size() - 1 : bytes.size();
  std::string decoded;
  while (pos < size) {
    // Find the line feed that ends this line (a whole unit in UTF-16LE).
    std::size_t end = pos;
    bool found = false;
    if (unit == 1) {
      const std::size_t lf = bytes.substr(0, size).find('\n', pos);
      found = lf != std::string_view::npos;
      end = found ? lf : size;
    } else {
      for (; end + unit <= size; end += unit) {
        if (bytes[end] == '\n' && bytes[end + 1] == '\0') {
          found = true;
          break;
        }
      }
      if (!found) end = size;
    }
    Line line;
    const std::size_t next = found ? end + unit : size;
    line.begin = pos;
    line.size = next - pos;
    std::size_t content = end - pos;
    if (found) {
      line.terminator = unit;
      const bool cr = content >= unit && bytes[end - unit] == '\r' && (unit == 1 || bytes[end - unit + 1] == '\0');
      if (cr) {
        line.terminator += unit;
        content -= unit;
      }
    }
    decode(encoding, bytes.substr(pos, content), decoded);
    const std::size_t value_at = classify(line, decoded);
    if (!visit(line, decoded, value_at)) return;
    pos = next;
  }
}

Document parse(std::string bytes) {
  Document doc;
  doc.bytes = std::move(bytes);
  doc.encoding = encoding_of(doc.bytes, &doc.bom);
  for_each_line(doc.bytes, doc.encoding, doc.bom, [&doc](Line& line, std::string&, std::size_t) {
    doc.lines.push_back(std::move(line));
    return true;
  });
  return doc;
}

// Reads the file; a missing file is an empty document (`exists` false).
Result<Document> load(const std::filesystem::path& file, bool* exists) {
  auto bytes = read_file_telling(file);
  if (!bytes) {
    if (bytes.error().kind == ReadFailureKind::missing) {
      *exists = false;
      return Document{};
    }
    return fail(std::move(bytes.error().text));
  }
  *exists = true;
  return parse(std::move(*bytes));
}

// Writes the lines as they stand, each where it is, without joining them.
Status save(const std::filesystem::path& file, const Document& doc, unsigned new_file_mode) {
  std::vector<std::string_view> pieces;
  pieces.reserve(doc.lines.size() + 1);
  pieces.push_back(std::string_view(doc.bytes).substr(0, doc.bom));
  for (const Line& line : doc.lines) pieces.push_back(doc.raw(line));
  return write_file_atomic(file, std::span<const std::string_view>(pieces), new_file_mode);
}

// Index of the first header of `section`, or npos.
std::size_t find_section(const Document& doc, std::string_view section) {
  const std::string_view wanted = trim(section);
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind == Kind::section && ascii_iequals(doc.lines[i].name, wanted)) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t section_end(const Document& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.lines.size() && doc.lines[i].kind != Kind::section) ++i;
  return i;
}

std::size_t find_key(const Document& doc, std::size_t header, std::string_view key) {
  const std::string_view wanted = trim(key);
  const std::size_t end = section_end(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (doc.lines[i].kind == Kind::key && ascii_iequals(doc.lines[i].name, wanted)) return i;
  }
  return std::string::npos;
}

Line make_line(Encoding encoding, std::string_view text, std::string_view terminator) {
  Line line;
  line.owned = true;
  line.own = encode(encoding, text);
  const std::string end = encode(encoding, terminator);
  line.own += end;
  line.terminator = end.size();
  classify(line, text);
  return line;
}

void ensure_terminated(Document& doc, std::size_t index) {
  Line& line = doc.lines[index];
  if (line.terminator != 0) return;
  if (!line.owned) {
    line.own = std::string(doc.raw(line));
    line.owned = true;
  }
  const std::string end = encode(doc.encoding, "\r\n");
  line.own += end;
  line.terminator = end.size();
}

// The value without one pair of enclosing quotes, in place.
void strip_quotes(std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value.pop_back();
    value.erase(0, 1);
  }
}

std::string_view strip_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value as the reading function sees it, before the buffer cut. One pass
// over the file; only the value found is kept.
std::string lookup(std::string_view section, std::string_view key, std::string_view default_value,
                   const std::filesystem::path& file) {
  std::string result(strip_trailing_blanks(default_value));
  std::lock_guard lock(profile_mutex());
  auto bytes = read_file(file);
  if (!bytes) return result;
  std::size_t bom = 0;
  const Encoding encoding = encoding_of(*bytes, &bom);
  const std::string_view wanted_section = trim(section);
  const std::string_view wanted_key = trim(key);
  // Only the first section of the name is searched (first match wins).
  enum class State { before, inside } state = State::before;
  for_each_line(*bytes, encoding, bom, [&](Line& line, std::string& decoded, std::size_t value_at) {
    if (line.kind == Kind::section) {
      if (state == State::inside) return false;
      if (ascii_iequals(line.name, wanted_section)) state = State::inside;
      return true;
    }
    if (state != State::inside || line.kind != Kind::key || !ascii_iequals(line.name, wanted_key)) return true;
    if (line.has_value) {
      // The value is the rest of the line, trimmed: cut in place.
      const std::string_view value = trim(std::string_view(decoded).substr(value_at));
      const std::size_t from = static_cast<std::size_t>(value.data() - decoded.data());
      decoded.resize(from + value.size());
      decoded.erase(0, from);
      strip_quotes(decoded);
      result = std::move(decoded);
    }
    return false;
  });
  return result;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string get_private_profile_string(std::string_view section, std::string_view key,
                                       std::string_view default_value,
                                       const std::filesystem::path& file,
                                       std::size_t buffer_chars) {
  if (buffer_chars == 0) return {};
  std::u16string units = utf8_to_utf16(lookup(section, key, default_value, file));
  if (units.size() > buffer_chars - 1) units.resize(buffer_chars - 1);
  return utf16_to_utf8(units);
}

std::string get_private_profile_value(std::string_view section, std::string_view key,
                                      const std::filesystem::path& file) {
  return lookup(section, key, "", file);
}

std::string get_private_profile_string_ansi(std::string_view section, std::string_view key,
                                            std::string_view default_value,
                                            const std::filesystem::path& file,
                                            std::size_t buffer_bytes) {
  if (buffer_bytes == 0) return {};
  std::string bytes = utf8_to_ansi(
      lookup(ansi_to_utf8(section), ansi_to_utf8(key), ansi_to_utf8(default_value), file));
  if (bytes.size() > buffer_bytes - 1) bytes.resize(buffer_bytes - 1);
  return bytes;
}

int get_private_profile_int(std::string_view section, std::string_view key, int default_value,
                            const std::filesystem::path& file) {
  const std::string text = lookup(section, key, "", file);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return default_value;
  std::uint32_t n = 0;  // wraps like the Windows function
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

std::vector<std::string> get_private_profile_section_names(const std::filesystem::path& file) {
  std::lock_guard lock(profile_mutex());
  bool exists = false;
  auto doc = load(file, &exists);
  std::vector<std::string> names;
  if (!doc) return names;
  for (const Line& line : doc->lines) {
    if (line.kind != Kind::section) continue;
    bool seen = false;
    for (const auto& name : names) seen = seen || ascii_iequals(name, line.name);
    if (!seen) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string> get_private_profile_keys(std::string_view section,
                                                  const std::filesystem::path& file) {
  std::lock_guard lock(profile_mutex());
  bool exists = false;
  auto doc = load(file, &exists);
  std::vector<std::string> keys;
  if (!doc) return keys;
  const std::size_t header = find_section(*doc, section);
  if (header == std::string::npos) return keys;
  const std::size_t end = section_end(*doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (doc->lines[i].kind == Kind::key) keys.push_back(doc->lines[i].name);
  }
  return keys;
}

Status write_private_profile_string(std::string_view section, std::optional<std::string_view> key,
                                    std::optional<std::string_view> value,
                                    const std::filesystem::path& file, unsigned new_file_mode) {
  // A line break would write lines of its own (another key or section) and the
  // value could not be read back; "=" in a key would move it into the value.
  if (has_line_break(section) || (key && (has_line_break(*key) ||
                                          key->find('=') != std::string_view::npos)) ||
      (key && value && has_line_break(*value))) {
    return fail(sys_error_text(EINVAL));
  }
  std::lock_guard lock(profile_mutex());
  bool exists = false;
  auto loaded = load(file, &exists);
  if (!loaded) return fail(loaded.error());
  Document& doc = *loaded;
  const std::size_t header = find_section(doc, section);

  if (!key || !value) {
    if (header == std::string::npos) return {};
    if (!key) {
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(section_end(doc, header)));
    } else {
      const std::size_t at = find_key(doc, header, *key);
      if (at == std::string::npos) return {};
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return save(file, doc, new_file_mode);
  }

  if (header == std::string::npos) {
    if (!doc.lines.empty()) ensure_terminated(doc, doc.lines.size() - 1);
    doc.lines.push_back(make_line(doc.encoding, "[" + std::string(section) + "]", "\r\n"));
    doc.lines.push_back(make_line(doc.encoding, std::string(*key) + "=" + std::string(*value), "\r\n"));
    return save(file, doc, new_file_mode);
  }

  const std::size_t at = find_key(doc, header, *key);
  if (at != std::string::npos) {
    Line& old = doc.lines[at];
    const std::string_view raw = doc.raw(old);
    const std::string terminator(raw.substr(raw.size() - old.terminator));
    // The value is encoded on its own: a long one is not copied first.
    Line line = make_line(doc.encoding, old.name + "=", "");
    line.own.reserve(line.own.size() + value->size() * 2 + terminator.size());
    encode_into(doc.encoding, *value, line.own);
    line.has_value = true;
    line.own += terminator;
    line.terminator = terminator.size();
    old = std::move(line);
    return save(file, doc, new_file_mode);
  }

  // A new key goes after the section's last line that is not blank.
  std::size_t insert = header + 1;
  const std::size_t end = section_end(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (doc.lines[i].kind != Kind::blank) insert = i + 1;
  }
  ensure_terminated(doc, insert - 1);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insert),
                   make_line(doc.encoding, std::string(*key) + "=" + std::string(*value), "\r\n"));
  return save(file, doc, new_file_mode);
}

}  // namespace vornw::platform
