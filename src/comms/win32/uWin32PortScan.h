#pragma once
// What this Windows system says of its COM ports, for MergeWinPorts: the
// Ports device class through SetupAPI, the SERIALCOMM device map, and the
// DOS names of COM1 to COM9 and of every port those two name. Each answer
// is bounded (entries and lengths); one that cannot be read is empty.

#include "uWinPorts.h"

TWinPortAnswers ScanWin32Ports();
