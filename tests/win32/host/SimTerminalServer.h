#pragma once
// A terminal server on a loopback socket with the simulated device behind
// it: the scripted peer answers the telnet com-port option, reports CTS and
// DSR up, and the data goes to and from one TCorvatchSim on the system's
// clock, so that a client reads replies as from a Corvatch on a serial
// line. One connection at a time; the device keeps its settings from one
// connection to the next, as a device behind a terminal server does.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class TSimTerminalServer {
public:
  TSimTerminalServer();
  ~TSimTerminalServer();
  TSimTerminalServer(const TSimTerminalServer&) = delete;
  TSimTerminalServer& operator=(const TSimTerminalServer&) = delete;

  // False when the socket could not be made.
  bool Listening() const { return FListen >= 0; }
  std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }
  // The connections served so far.
  int Connections() const { return FConnections.load(); }
  // Closes the connection being served, as a server restarted or a link
  // cut does; the next one is taken as before.
  void Drop() { FDrop = true; }

private:
  void Run();

  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDrop{false};
  std::atomic<int> FConnections{0};
  std::thread FThread;
};
