#pragma once
// The operating system's serial driver as the port's platform: the Linux
// driver on Linux, the Windows one on Windows. A COM port mapped to "sim"
// (CORVATCH_COM<n>=sim) opens the device that `simulated` makes.

#include "CommDevice.h"

#include <functional>
#include <memory>

std::unique_ptr<TCommPlatform> NewSystemPlatform(std::function<std::unique_ptr<TCommDevice>()> simulated);
