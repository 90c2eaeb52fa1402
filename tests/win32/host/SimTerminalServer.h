#pragma once
// A terminal server on a loopback socket with the simulated device behind
// it: the network tests' scripted server answers the telnet com-port
// option and reports CTS and DSR up once the client has asked for its
// settings, and a pump carries the data to and from one TCorvatchSim on
// the system's clock, so that a client reads replies as from a Corvatch on
// a serial line. The device keeps its settings from one connection to the
// next, as a device behind a terminal server does.

#include "ScriptedServer.h"

#include <atomic>
#include <string>
#include <thread>

class TSimTerminalServer {
public:
  TSimTerminalServer();
  ~TSimTerminalServer();
  TSimTerminalServer(const TSimTerminalServer&) = delete;
  TSimTerminalServer& operator=(const TSimTerminalServer&) = delete;

  std::string Address() const { return FServer.Mapping(); }
  // Closes the connection being served, as a server restarted or a link
  // cut does; the next one is taken as before.
  void Drop();

private:
  void Pump();

  TScriptedServer FServer;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDropped{false};
  std::thread FPump;
};
