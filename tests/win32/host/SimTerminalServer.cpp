#include "SimTerminalServer.h"

#include "Clock.h"
#include "uSimDevice.h"

#include <chrono>

namespace {
constexpr uint8_t NotifyModemState = 107;  // the server's code for the modem lines
constexpr uint8_t CtsAndDsr = 0x30;
}  // namespace

TSimTerminalServer::TSimTerminalServer() : FServer(TServerScript{}), FPump([this] { Pump(); }) {}

TSimTerminalServer::~TSimTerminalServer() {
  FStop = true;
  FPump.join();
}

void TSimTerminalServer::Drop() {
  FDropped = true;
  FServer.Drop(false);
}

void TSimTerminalServer::Pump() {
  TSystemClock clock;
  TCorvatchSim sim(clock);
  size_t relayed = 0;  // the client's data given to the device so far
  size_t asked = 0;    // the commands of the connections before this one
  bool reported = false;
  while (!FStop) {
    // The lines are reported on each connection once the client has asked
    // for its settings: the option is agreed by then.
    const size_t commands = FServer.Commands().size();
    if (FDropped.exchange(false)) {
      reported = false;
      asked = commands;  // the next connection's commands come after these
    }
    if (!reported && commands > asked) {
      FServer.Notify(NotifyModemState, CtsAndDsr);
      reported = true;
      asked = commands;
    }
    const std::string data = FServer.Data();
    if (data.size() > relayed) {
      sim.HostWrite(reinterpret_cast<const uint8_t*>(data.data()) + relayed, data.size() - relayed);
      relayed = data.size();
    }
    uint8_t reply[4096];
    if (const size_t n = sim.Take(reply, sizeof reply); n > 0)
      FServer.SendData(std::string(reinterpret_cast<const char*>(reply), n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
