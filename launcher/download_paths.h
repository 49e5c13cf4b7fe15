#pragma once
// Routines both downloaders share: the folder of a local path, creating a
// folder tree, preparing a local file for writing, and the clean-up a URL
// needs before it goes to the transfer library.
#include <string>

#include "launcher/tstring.h"

namespace vornw::launcher {

// The text before the last "\" (every "/" counted as one, the result written
// with "\"); the empty text when there is none.
_tstringA FolderOfPath(const _tstringA& path);

// Creates every level of the folder, left to right; levels that exist or
// cannot be made are passed over. False for an empty path, or when the folder
// is not there afterwards (a level that is a file, a level not allowed).
bool CreateFolderTree(const _tstringA& folder);

// Clears the file's read-only state (adds the owner's write bit). A missing
// file is no error.
void ClearReadOnly(const _tstringA& path);

// Opens the local file for writing without following a link, close-on-exec,
// mode 0644 when created; -1 when it cannot be opened or is not a regular file.
// `truncate` empties a file that is there.
int OpenLocalFileForWriting(const _tstringA& path, bool truncate);

// The URL with every "\" turned into "/", walking the ANSI code page's
// characters: a "\" that is the trail byte of a two-byte character stays.
_tstringA SlashUrl(const _tstringA& url);

// The URL as the transfer library takes it: blanks, and the bytes of
// characters from 0x80 up (both bytes of a two-byte character), percent-encoded;
// every other byte as it is.
std::string EncodeUrlForTransfer(const _tstringA& url);

}  // namespace vornw::launcher
