// Fuzz target of the launcher's text conversions: GBK (the ANSI code page)
// to UTF-16 and UTF-8, UTF-16 to UTF-8, and the byte-wise text operations
// the update steps run on names and replies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/launcher_log.h"
#include "launcher/tstring.h"

using vornw::launcher::_tstringA;
using vornw::launcher::_tstringW;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The launcher's log stays closed: the readers' refusals would fill it.
  vornw::launcher::GetLauncherLog().Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);  // zero-terminated copy
  _tstringA text(bytes.c_str());
  std::u16string wide;
  vornw::launcher::AnsiToWide(bytes.c_str(), wide);
  const _tstringW as_wide = text.ToWide();
  if (static_cast<const std::u16string&>(as_wide) != wide) __builtin_trap();
  (void)text.ToUtf8();
  // The same bytes taken as UTF-16LE units (zero-terminated).
  std::u16string units(size / 2 + 1, u'\0');
  std::memcpy(units.data(), data, size / 2 * 2);
  (void)vornw::launcher::Utf16ToUtf8(units.c_str());
  (void)vornw::launcher::Utf16ToUtf8(wide.c_str());
  for (std::size_t i = 0; i < size; ++i) (void)vornw::launcher::IsAnsiLeadByte(data[i]);

  _tstringA lower = text;
  lower.MakeLower();
  (void)text.CompareNoCase(lower);
  (void)text.ToInt();
  (void)text.Find('\\', size / 3);
  (void)text.ReverseFind('/');
  (void)text.Mid(size / 4, size / 2);
  (void)text.Left(size / 2);
  (void)text.Right(size / 3);
  _tstringA replaced = text;
  (void)replaced.Replace('\\', '/');
  if (size > 2) (void)replaced.Replace(_tstringA(text.Left(2)), _tstringA("%%"));
  return 0;
}
