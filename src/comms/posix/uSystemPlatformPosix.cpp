/*
 * Makes the POSIX platform object, moving the caller's simulated-device factory into its
 * constructor.
 */
#include "uSystemPlatform.h"

#include "uCommsPosix.h"

std::unique_ptr<TCommPlatform> NewSystemPlatform(std::function<std::unique_ptr<TCommDevice>()> simulated) {
  return std::make_unique<TPosixPlatform>(std::move(simulated));
}
