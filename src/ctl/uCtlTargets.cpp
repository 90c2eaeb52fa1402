// What a target on corvatchctl's command line is, read alike on every
// system before its own rules.

#include "uCtlSystem.h"

#include "uComms.h"
#include "uRfc2217Address.h"

bool Ctl::System::IsPathTarget(const std::string& target) {
  return !MapsToSimulated(target) && !IsRfc2217Target(target) && ComPortNumber(target) == 0;
}
