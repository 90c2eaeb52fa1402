/*
 * Makes the Windows platform, handing over only the simulated-device factory.
 */
#include "uSystemPlatform.h"

#include "uCommsWin32.h"

std::unique_ptr<TCommPlatform> NewSystemPlatform(std::function<std::unique_ptr<TCommDevice>()> simulated) {
  return std::make_unique<TWin32Platform>(std::move(simulated));
}
