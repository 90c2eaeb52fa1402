/*
 * Maps port numbers to simulated devices: ComPortNumber reduces the name given to OpenDevice to
 * the key under which Attach stored the sim.
 */
#include "uSimPlatform.h"

#include "uComms.h"

void TSimPlatform::Attach(int n, std::shared_ptr<TCorvatchSim> sim) { FSims[n] = std::move(sim); }

std::unique_ptr<TCommEvent> TSimPlatform::NewEvent(const std::string&) { return std::make_unique<TNoWaitEvent>(); }

std::unique_ptr<TCommDevice> TSimPlatform::OpenDevice(const std::string& portName) {
  const auto found = FSims.find(ComPortNumber(portName));
  // No sim under that number: the null pointer reports the failed open.
  if (found == FSims.end()) return nullptr;
  return OpenSimDevice(found->second, FClock);
}

TPortInfo TSimPlatform::DescribePort(int number) {
  if (!FSims.contains(number)) return {};
  return {"sim", "simulated Corvatch"};
}
