#pragma once
// A small terminal server for the tests on a loopback socket (POSIX),
// playing the scripted peer.

#include "ScriptedPeer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A socket listening on a loopback port of the system's choosing, with
// room for `backlog` waiting connections; its port in `port`. Ends the
// program when that cannot be had: no test can go on without it.
int ListenOnLoopback(int backlog, uint16_t& port);

// A small terminal server for the tests: a thread on a loopback socket that
// plays the peer above, and sends what the test asks for.
class TScriptedServer {
public:
  using TScript = TServerScript;
  using TCommand = TScriptedPeer::TCommand;

  explicit TScriptedServer(TScript script);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Mapping() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }

  // Sent to the client once it is connected, in the order asked.
  void SendRaw(std::string bytes);
  void SendData(const std::string& data);  // 0xFF doubled
  void Notify(uint8_t serverCode, uint8_t value);
  // Ends the connection: an orderly close, or a reset.
  void Drop(bool reset);
  // Stops or starts taking what the client sends, in order with the rest.
  void PauseReading(bool paused);

  std::vector<TCommand> Commands() { return FPeer.Commands(); }
  std::string Data() { return FPeer.Data(); }
  int Violations() { return FPeer.Violations(); }
  bool WaitFor(const std::function<bool(const std::vector<TCommand>&, const std::string&)>& done) {
    return FPeer.WaitFor(done);
  }
  bool WaitForClient() { return FPeer.WaitForClient(); }

private:
  struct TAction {
    enum { Send, Close, Reset, Pause, Resume } Kind;
    std::string Bytes;
  };
  void Run();
  void Serve(int fd);
  void Post(TAction action);

  TScriptedPeer FPeer;
  uint16_t FPort = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::thread FThread;
  std::mutex FMutex;
  std::deque<TAction> FActions;
  bool FStop = false;
  bool FPaused = false;
};
