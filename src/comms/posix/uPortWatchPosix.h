#pragma once
// The watch of a device path on Linux (uPortWatch.h): inotify on the
// folders where the path appears, the device's number for "moved", and
// the two terminals that are never opened: one that is a session's
// controlling terminal (a terminal tab, a login), and a pseudo-terminal
// that hung up, whose number the system may since have given to somebody
// else's terminal. A pseudo-terminal's path is followed again only through
// a link made again (as corvatch-sim --link makes one).

#include "uPortWatch.h"

#include <cstdint>
#include <memory>
#include <string>

// A process whose controlling terminal is the character device `device`
// (st_rdev), as /proc tells: "process PID, NAME"; empty when there is
// none. `proc` is the folder to read ("/proc"; tests give their own).
std::string ControllingTerminalOwner(uint64_t device, const std::string& proc = "/proc");

// A watch of `path`; `proc` as above.
std::unique_ptr<TPortWatch> WatchDevicePath(const std::string& path, const std::string& proc = "/proc");
