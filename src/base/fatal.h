#pragma once
// Ending the process from wherever a failure is found, and the write to
// standard error that every such path shares.
//
// The process ends with std::_Exit: tasks that are never stopped may still be
// running, so no static destructor may run under them.

#include <string>
#include <string_view>

namespace orlim {

// Writes all of `text` to standard error, resuming after a short write or an
// interrupted one. Returns 0, or the errno value of the write that failed (EIO
// for a write that moved nothing without saying why). Once a write has found
// standard error gone for good (its reader gone: EPIPE, ECONNRESET, ENOTCONN;
// or EBADF), nothing more is written there and every call returns 0.
int writeStderr(std::string_view text);

// False once standard error has been found gone for good.
bool stderrUsable();

// Flushes the C streams (standard output, and standard error should it ever be
// buffered), then ends the process at once without running static destructors.
[[noreturn]] void exitProcess(int status);

// Writes `text` to standard error as it is, then ends the process with `status`.
[[noreturn]] void exitWithText(int status, std::string_view text);

// The line of a task that the system would not make ("Cannot make a task for
// WHAT: resource temporarily unavailable; ..."), naming the likely limit.
std::string noTaskText(std::string_view what, int err);

// A failure that the relay cannot survive: `text` and a line feed on standard
// error, outside the leveled log, then exit status 2.
[[noreturn]] void failProcess(std::string_view text);

// The same, with the line stamped with the local date and time:
// "2021/03/15 09:42:17 TEXT".
[[noreturn]] void failProcessDated(std::string_view text);

}  // namespace orlim
