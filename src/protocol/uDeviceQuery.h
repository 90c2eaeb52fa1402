#pragma once
// What the connection monitor does with a device, and how a device's
// details read: the one place for both, shared by the window and by the
// command-line program.

#include "uProtocol.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace DeviceQuery {

// The line's speed; the device talks at no other.
inline constexpr uint32_t LineSpeed = 19200;
// How often the connection monitor looks at the device's lines.
inline constexpr int MonitorIntervalMs = 250;
// The status query.
inline constexpr const char* StatusQuery = "KVOT";
// Pause between seeing the device's lines come up and querying it, so
// that it has finished powering up.
inline constexpr unsigned ArrivalDelayMs = 750;

// Drops whatever the line holds, sends the status query and reads the
// reply into the protocol's device status. True when the reply was
// complete.
bool QueryStatus(TDeviceProtocol& protocol);

// The device's details, one line each, as device bytes: serial number,
// firmware version, PC-port speed, mode and data settings.
std::array<std::string, 5> DetailLines(const TDeviceStatus& status);

// What the details' codes mean, one line each, for whoever reads the
// details: "Data = 3O7: the data port at 300 baud, 7 data bits, odd
// parity", "PC = 57600: the PC port at 57600 baud". A value that is not
// one of the settings tables' is left out, never guessed at.
std::vector<std::string> DetailMeanings(const TDeviceStatus& status);

// The line that confirms a programming run.
std::string UpdatedLine(const TDeviceStatus& status);

}  // namespace DeviceQuery
