// corvatchctl as a shell runs it against a terminal server that misbehaves:
// each behaviour ends within its bound, with its exit status and a reason
// in plain words, and Ctrl+C is obeyed at once whatever the server does.

#include "ChildProcess.h"
#include "CtlChild.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ChildTest::TChild;
using Clock = std::chrono::steady_clock;

// How corvatchctl ended, and how long it took.
struct TRun : CtlChild::TRun {
  double Seconds = 0;
};

// corvatchctl ARGS; `during` runs once it has started (with its pid).
TRun Ctl(const std::vector<std::string>& args, const std::function<void(pid_t)>& during = {}) {
  TChild ctl;
  TRun run;
  const auto start = Clock::now();
  if (!ctl.Start(CORVATCH_CTL_PROGRAM, args, {}, true)) return run;
  if (during) during(ctl.Pid);
  static_cast<CtlChild::TRun&>(run) = CtlChild::Finish(ctl);
  run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

const std::string Iac = "\xFF";

// The whole of a file; empty when there is none yet.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CtlHostileServer, EachBehaviourEndsInItsBoundWithItsStatusAndReason) {
  struct Case {
    const char* name;
    TScriptedServer::TScript script;
    std::function<void(TScriptedServer&)> act;  // once the server is up
    std::vector<std::string> extra;
    int status;
    const char* reason;  // in the message on stderr
    double bound;        // seconds, with room for a loaded machine
  };
  TScriptedServer::TScript silent;
  silent.Negotiate = false;
  TScriptedServer::TScript binaryRefused;
  binaryRefused.RefuseBinary = true;
  TScriptedServer::TScript failing;
  failing.FailureText = "Device open failure: Value or file not found\r\n";
  TScriptedServer::TScript busy;
  busy.FailureText = "Port already in use\r\n";
  busy.FailureCloses = true;
  TScriptedServer::TScript keepsSpeed;
  keepsSpeed.AnswerBaud = 9600;
  TScriptedServer::TScript cutMidReply;
  cutMidReply.OnData = "S= CV-1\r\nV= 3.1\r\nM= Hard";
  const std::string trace = std::filesystem::temp_directory_path() / ("ctl-hostile-" + std::to_string(::getpid()));
  const Case cases[] = {
      {"never answers the negotiation", silent, {}, {}, 3, "no answer", 8},
      {"refuses binary transmission", binaryRefused, {}, {}, 3, "binary", 8},
      {"cannot open its device", failing, {}, {}, 3, "Device open failure: Value or file not found", 8},
      // ser2net while another connection holds its port: not the device.
      {"holds its port for another connection",
       busy,
       {},
       {},
       3,
       "the terminal server holds the port for another connection (another user or program is connected to it)",
       8},
      {"keeps another speed", keepsSpeed, {}, {}, 3, "9600", 8},
      // A server that stops reading and asks for options without end: the
      // answers owed pile up until the server is dropped as hostile. More
      // requests than the sockets' buffers on both sides hold answers for,
      // or the answers would all fit there and the open end at its time.
      {"floods requests without reading",
       {},
       [](TScriptedServer& s) {
         s.PauseReading(true);
         s.SendRaw(Repeat(Iac + "\xFD\x63", 10 << 20));
       },
       {},
       3,
       "the server stopped taking what it was sent, with more than 64 KiB owed to it",
       10},
      {"resets the connection in the middle of a reply",
       cutMidReply,
       [&](TScriptedServer& s) {
         // Once the program has read the reply's start (its trace writes
         // each line at once), the reset, while it waits for the rest.
         EXPECT_TRUE(CtlChild::WaitUntil([&] { return FileText(trace).find("|S= CV-1") != std::string::npos; }));
         s.Drop(true);
       },
       {"--ignore-lines", "--trace", trace},
       1,
       "connection lost",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script);
    std::thread actor;
    std::vector<std::string> args = {"query", server.Mapping()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TRun run = Ctl(args, [&](pid_t) {
      if (c.act) actor = std::thread([&] { c.act(server); });
    });
    if (actor.joinable()) actor.join();
    EXPECT_EQ(run.Status, c.status) << run.Err << " (signal " << run.Signal << ")";
    EXPECT_NE(run.Err.find(c.reason), std::string::npos) << run.Err;
    EXPECT_LT(run.Seconds, c.bound);
  }
  std::filesystem::remove(trace);
}

// Ctrl+C while the server holds the client in its negotiation, silent or
// flooding it with work: the stop is obeyed at once, with the stop's status.
TEST(CtlHostileServer, CtrlCEndsTheOpenAtOnceWithStatus130) {
  struct Case {
    const char* name;
    TScriptedServer::TScript script;
    std::string flood;
  };
  TScriptedServer::TScript silent;
  silent.Negotiate = false;
  const Case cases[] = {
      {"silent", silent, ""},
      {"no-operation flood", silent, Repeat(Iac + "\xF1", 2'000'000)},
      {"endless subnegotiation", silent, Iac + "\xFA\x2C" + std::string(4'000'000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedServer server(c.script);
    if (!c.flood.empty()) server.SendRaw(c.flood);
    Clock::time_point stopped;
    // Interrupted once it has made its offer and waits for the answer.
    const TRun run = Ctl({"query", server.Mapping()}, [&](pid_t pid) {
      EXPECT_TRUE(server.WaitForClient());
      stopped = Clock::now();
      ::kill(pid, SIGINT);
    });
    const double afterStop = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_EQ(run.Status, 130) << run.Err << " (signal " << run.Signal << ")";
    // The open's own bound is 3 s; a stop ends it long before.
    EXPECT_LT(afterStop, 1.5);
  }
}

}  // namespace
