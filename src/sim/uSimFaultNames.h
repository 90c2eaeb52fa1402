#pragma once
// Faults of the simulated device by name, as the command line of the pty
// server takes them: "name" or "name=value".

#include "uSimDevice.h"

#include <string>

// Applies one named fault to faults. False, with a message in error, for
// an unknown name or a bad value.
bool ApplySimFault(TSimFaults& faults, const std::string& option, std::string& error);

// One line per fault name with what it does, for --help.
std::string SimFaultHelp();
