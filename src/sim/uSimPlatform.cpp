#include "uSimPlatform.h"

namespace {
class TSimEvent final : public TCommEvent {
public:
  void Reset() override {}
  void Wait() override {}
};
}  // namespace

void TSimPlatform::Attach(int n, std::shared_ptr<TCorvatchSim> sim) { FSims[n] = std::move(sim); }

void TSimPlatform::Detach(int n) { FSims.erase(n); }

std::unique_ptr<TCommEvent> TSimPlatform::NewEvent(const std::string&) { return std::make_unique<TSimEvent>(); }

std::unique_ptr<TCommDevice> TSimPlatform::OpenDevice(const std::string& portName) {
  const auto found = FSims.find(SimPortNumber(portName));
  if (found == FSims.end()) return nullptr;
  return OpenSimDevice(found->second, FClock);
}

int SimPortNumber(const std::string& portName) {
  if (portName.size() < 5 || portName.compare(0, 3, "COM") != 0 || portName.back() != ':') return 0;
  const std::string digits = portName.substr(3, portName.size() - 4);
  if (digits.size() > 6 || digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}
