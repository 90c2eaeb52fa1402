#include "uSimPlatform.h"

#include "uComms.h"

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
  const auto found = FSims.find(ComPortNumber(portName));
  if (found == FSims.end()) return nullptr;
  return OpenSimDevice(found->second, FClock);
}

