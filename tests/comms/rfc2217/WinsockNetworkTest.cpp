// The network port on Windows: the same device over Winsock, against the
// scripted peer served on a loopback socket by a thread of this test.

#include "ScriptedPeer.h"
#include "uWinsockNetwork.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Winsock for the test's own sockets.
struct TWinsock {
  TWinsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~TWinsock() { ::WSACleanup(); }
};

// A loopback port that nobody listens on, or one that a server takes.
SOCKET Listener(uint16_t& port, bool listen) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  if (listen) ::listen(s, 1);
  return s;
}

// One connection served by the peer; once the client has sent "KVOT" and
// had the reply, the server closes the connection when asked to.
class TLoopbackServer {
public:
  TLoopbackServer(TServerScript script, bool closeAfterReply)
      : Peer(std::move(script)), FListen(Listener(FPort, true)), FThread([this, closeAfterReply] {
          const SOCKET client = ::accept(FListen, nullptr, nullptr);
          if (client == INVALID_SOCKET) return;
          char buffer[4096];
          for (;;) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const std::string answers = Peer.Take(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
            for (size_t sent = 0; sent < answers.size();) {
              const int m = ::send(client, answers.data() + sent, static_cast<int>(answers.size() - sent), 0);
              if (m <= 0) break;
              sent += static_cast<size_t>(m);
            }
            if (closeAfterReply && Peer.Data().find("KVOT") != std::string::npos) break;
          }
          ::closesocket(client);
        }) {}
  ~TLoopbackServer() {
    ::closesocket(FListen);  // ends an accept still waiting
    FThread.join();
  }
  std::string Mapping() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }

  TScriptedPeer Peer;

private:
  uint16_t FPort = 0;
  SOCKET FListen;
  std::thread FThread;
};

const std::string Reply = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 96E7\r\nB= 0\r\n";

TEST(WinsockNetwork, QueriesAndProgramsThroughTheSameDeviceThenReadsTheReplyBeforeTheClose) {
  TWinsock winsock;
  TServerScript script;
  script.OnData = Reply;
  TLoopbackServer server(script, true);
  const auto address = ParseRfc2217Target(server.Mapping());
  ASSERT_TRUE(address.has_value());
  std::string failure;
  const auto device = OpenRfc2217Device(SystemNetwork(), *address, &failure);
  ASSERT_NE(device, nullptr) << failure;

  TCommState state;
  state.BaudRate = 0x4B00;  // 19200
  state.ByteSize = 7;
  state.Parity = CommBits::OddParity;
  ASSERT_TRUE(device->SetState(state)) << device->LastFailure();
  EXPECT_EQ(ValuesOf(server.Peer.Commands(), 1).back(), std::string("\0\0\x4B\0", 4));
  EXPECT_EQ(ValuesOf(server.Peer.Commands(), 2).back(), "\x07");
  EXPECT_EQ(ValuesOf(server.Peer.Commands(), 3).back(), "\x02");

  TNoWaitEvent done;
  uint32_t written = 0;
  ASSERT_EQ(device->Write(reinterpret_cast<const uint8_t*>("KVOT"), 4, written, done), TIoStatus::Completed);
  EXPECT_EQ(written, 4u);
  // The server sends the reply and closes at once: the reply is read
  // whole, and only then is the device gone.
  std::string got;
  const auto deadline = Clock::now() + 10s;
  while (got.size() < Reply.size() && Clock::now() < deadline) {
    device->WaitForInput(100);
    uint8_t buffer[256];
    uint32_t read = 0;
    device->Read(buffer, sizeof buffer, read, done);
    got.append(reinterpret_cast<const char*>(buffer), read);
  }
  EXPECT_EQ(got, Reply);
  while (!device->Gone() && Clock::now() < deadline) device->WaitForInput(100);
  EXPECT_TRUE(device->Gone());
  EXPECT_EQ(device->LastFailure(), "connection lost: the server closed it");
  EXPECT_TRUE(device->Close());
}

TEST(WinsockNetwork, APortNobodyListensOnIsRefused) {
  TWinsock winsock;
  uint16_t port = 0;
  ::closesocket(Listener(port, false));
  std::string failure;
  EXPECT_EQ(OpenRfc2217Device(SystemNetwork(), {"127.0.0.1", port}, &failure), nullptr);
  EXPECT_EQ(failure,
            "cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused; is the terminal server running?");
}

}  // namespace
