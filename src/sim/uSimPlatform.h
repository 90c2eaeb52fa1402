#pragma once
// A platform made of simulated devices: "COMn:" opens the sim attached as
// port n; every other name cannot be opened. Its events never wait, since every
// simulated read and write completes when it is issued.

#include "uSimDevice.h"

#include <map>
#include <memory>
#include <string>

class TSimPlatform final : public TCommPlatform {
public:
  // The clock that the opened devices sleep on in WaitForInput; normally
  // the one the sims run on.
  explicit TSimPlatform(TClock& clock) : FClock(clock) {}

  // Makes the sim reachable as "COMn:" (replacing any sim attached there).
  void Attach(int n, std::shared_ptr<TCorvatchSim> sim);

  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;
  // An attached port is the simulated device; the others have none.
  TPortInfo DescribePort(int number) override;

private:
  TClock& FClock;
  std::map<int, std::shared_ptr<TCorvatchSim>> FSims;
};
