#pragma once
// The launcher's command line: the hand-off, mode and pass-through passes,
// the client's executable and its command line, and the system splitter's
// rules for a command line given as one text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/tstring.h"

namespace vornw::launcher {

// The hand-off pass over the arguments after the program path: the process
// id given with "--wait-for-client-exit" (none without the switch), or
// false through `ok` (error 87) for a switch that is repeated after a valid
// id, last, followed by an empty text, anything but digits 0-9, a number
// above 4294967295, 0 or `own_pid`.
std::optional<std::uint32_t> ParseHandoff(const std::vector<std::string>& args_after_program, std::uint32_t own_pid,
                                          bool& ok);

// The mode pass from index 0 (the program path included): 1 for
// "--install-patch", 0 for "--check-update" (any case, whole argument; the
// last one wins), 0 without either.
int ParseInstallPatchMode(const std::vector<std::string>& args_from_zero);

// The pass-through pass from index 1: the argument after the last one that
// contains "--kestrel"; empty when that is the last argument.
_tstringA PassThroughValue(const std::vector<std::string>& args_from_zero);

// "--start-by-launcher " and, with a pass-through value, "--kestrel " and the
// value; at most 259 bytes (a longer value is cut).
_tstringA ClientArgumentText(const _tstringA& pass_through);
// "--install-patch" and, with a pass-through value, " --kestrel " and the value.
_tstringA SelfUpdateArgumentText(const _tstringA& pass_through);

// A double quote, the path, a double quote and, when `args` is not empty, a
// blank and the arguments.
_tstringA BuildClientCommandLine(const _tstringA& path, const char* args);

// The client's executable in the program folder: the bare ".exe" file name of
// [WebUrl] "Mainexe" in linknode.cfg when that file exists, else
// "Vorn.net.exe" (whether it exists or not).
_tstringA GetMainExePath(_tstringA folder);

// Splits a command line as the system's splitter does: the first token ends at
// a blank (or its closing quote when quoted) with backslashes taken as they
// are; later tokens follow the quote and backslash rules (2n backslashes and a
// quote: n backslashes and the quote toggles quoting; 2n+1: n and a literal
// quote; "" inside quotes: a literal quote).
std::vector<std::string> SplitCommandLine(std::string_view command_line);

}  // namespace vornw::launcher
