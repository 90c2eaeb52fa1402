// corvatchctl as a shell runs it, against corvatch-sim on pseudo-terminals:
// its exit statuses, its text and JSON, programming, several ports at once,
// the trace, and Ctrl+C.

#include "ChildProcess.h"
#include "CtlChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ChildTest::TChild;

// corvatch-sim on a new pty, for the test's lifetime.
class TSimPty {
public:
  explicit TSimPty(std::vector<std::string> faults = {}) {
    std::vector<std::string> args;
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    if (FSim.Start(CORVATCH_SIM_PROGRAM, args, {}, false)) FPath = FSim.ReadLine().value_or("");
  }
  const std::string& Path() const { return FPath; }

private:
  TChild FSim;
  std::string FPath;
};

using CtlChild::Ctl;
using CtlChild::TRun;

const std::string DefaultDetails =
    " Serial = CV-40217\n"
    "Version = 3.12\n"
    "     PC = 19200\n"
    "   Mode = Hardware Flow\n"
    "   Data = 19N8\n";

const std::vector<std::string> To300And7O = {"--mode", "hardware flow", "--format", "binary",   "--pc",
                                             "19200",  "--data",        "300",      "--parity", "7O"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CtlPorts, MappingsThatLeadNowhereAreMarkedMissingRefusedOrConsole) {
  ChildTest::TEnvChanges env = {{"CORVATCH_COM1", "sim"},
                                {"CORVATCH_COM2", "/nonexistent/ttyUSB9"},
                                {"CORVATCH_COM3", "ttyUSB0"},
                                {"CORVATCH_COM4", "/dev/tty"}};
  for (int n = 5; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "";
  const TRun text = Ctl({"ports"}, env);
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Out,
            "COM1  sim  simulated Corvatch\n"
            "COM2  /nonexistent/ttyUSB9  (missing)\n"
            "COM3  ttyUSB0  (refused)\n"
            "COM4  /dev/tty  (console)\n"
            "COM5  (no device)\nCOM6  (no device)\nCOM7  (no device)\nCOM8  (no device)\n"
            "COM9  (no device)\n");
  const TRun json = Ctl({"ports", "--json"}, env);
  EXPECT_EQ(json.Status, 0) << json.Err;
  std::istringstream lines(json.Out);
  std::vector<std::string> first;
  for (std::string line; first.size() < 4 && std::getline(lines, line);) first.push_back(line);
  EXPECT_EQ(first, (std::vector<std::string>{
                       R"({"port":"COM1","device":"sim","description":"simulated Corvatch","mark":""})",
                       R"({"port":"COM2","device":"/nonexistent/ttyUSB9","description":"","mark":"missing"})",
                       R"({"port":"COM3","device":"ttyUSB0","description":"","mark":"refused"})",
                       R"({"port":"COM4","device":"/dev/tty","description":"","mark":"console"})",
                   }));
}

TEST(CtlProgram, EachOutcomeHasItsExitStatus) {
  TSimPty healthy;
  TSimPty silent({"silent"});
  TSimPty stuck({"rate-stuck"});
  ASSERT_FALSE(healthy.Path().empty() || silent.Path().empty() || stuck.Path().empty());
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    std::string ErrStart;
  } cases[] = {
      {"done", {"query", healthy.Path()}, 0, DefaultDetails, ""},
      {"no complete reply",
       {"query", silent.Path()},
       1,
       "",
       "corvatchctl: " + silent.Path() + ": no complete reply to the status query"},
      {"programming not confirmed", Join({"program", stuck.Path()}, To300And7O), 2, "",
       "corvatchctl: " + stuck.Path() + ": programming not confirmed: the data speed"},
      {"cannot be opened",
       {"query", "/dev/pts/no-such-terminal"},
       3,
       "",
       "corvatchctl: /dev/pts/no-such-terminal: no such device: nothing is at /dev/pts/no-such-terminal; plug the "
       "device in, or check the path given on the command line\n"},
      {"usage", {"query", healthy.Path(), "--parity", "7O"}, 64, "", "corvatchctl: query takes no settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Ctl(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    if (!c.Out.empty()) {
      EXPECT_EQ(run.Out, c.Out);
    }
    EXPECT_EQ(run.Err.rfind(c.ErrStart, 0), 0u) << run.Err;
  }
}

TEST(CtlProgram, JsonCarriesTheDetailsAndTheRawReply) {
  TSimPty sim;
  const TRun run = Ctl({"query", sim.Path(), "--json"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "{\"port\":\"" + sim.Path() +
                "\",\"status\":0,\"complete\":true,\"serial\":\"CV-40217\",\"version\":\"3.12\","
                "\"pc\":\"19200\",\"mode\":\"Hardware Flow\",\"data\":\"19N8\",\"data_speed\":19200,\"data_bits\":8,"
                "\"parity\":\"none\",\"reply\":[\"S= CV-40217\","
                "\"V= 3.12\",\"M= Hardware Flow\",\"C= 19200\",\"D= 19N8\",\"B= B\"]}\n");
}

TEST(CtlProgram, ProgramsFromTheDefaultsTo300And7O) {
  TSimPty sim;
  const TRun run = Ctl(Join({"program", sim.Path()}, To300And7O));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 3O7\n"
            "--- Updated CV-40217 ---\n");
  // The device keeps it: a later query reads it back.
  EXPECT_NE(Ctl({"query", sim.Path()}).Out.find("   Data = 3O7\n"), std::string::npos);
}

TEST(CtlProgram, SeveralPortsAtOnceEachWithItsSummaryAndTheWorstStatus) {
  TSimPty a;
  TSimPty b;
  const TRun run = Ctl(Join({"program", a.Path(), "--port", b.Path(), "-p", "/dev/pts/no-such-terminal"}, To300And7O));
  EXPECT_EQ(run.Status, 3) << run.Err;
  for (const std::string& port : {a.Path(), b.Path()}) {
    EXPECT_NE(run.Out.find(port + ":    Data = 3O7\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find(port + ": --- Updated CV-40217 ---\n"), std::string::npos) << run.Out;
  }
  // The summary closes the output, in the order the ports were given.
  const std::string summary = "summary " + a.Path() + ": done (0)\nsummary " + b.Path() +
                              ": done (0)\nsummary /dev/pts/no-such-terminal: cannot be opened (3)\n";
  ASSERT_GE(run.Out.size(), summary.size());
  EXPECT_EQ(run.Out.substr(run.Out.size() - summary.size()), summary);
}

TEST(CtlProgram, TraceShowsTheQueryTheReplyAndTheQuietPeriod) {
  TSimPty sim;
  const std::string file = std::filesystem::temp_directory_path() / ("ctl-trace-" + std::to_string(::getpid()));
  const TRun run = Ctl({"query", sim.Path(), "--trace", file});
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(file);

  // "<seconds> (+<gap>) <port> <text>"
  const std::regex form(R"(^(\d+\.\d{6}) \(\+(\d+\.\d{6})\) (\S+) (.*)$)");
  size_t query = lines.size();
  std::string received;
  size_t lastIn = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, form)) continue;
    EXPECT_EQ(m[3].str(), sim.Path());
    const std::string text = m[4];
    if (text.rfind("> 4B 56 4F 54", 0) == 0 && text.find("|KVOT|") != std::string::npos) query = i;
    if (text.rfind("< ", 0) == 0 && i > query) {
      received += text.substr(text.find('|') + 1, text.rfind('|') - text.find('|') - 1);
      lastIn = i;
    }
  }
  ASSERT_LT(query, lines.size()) << "no KVOT line";
  EXPECT_EQ(received, "S= CV-40217..V= 3.12..M= Hardware Flow..C= 19200..D= 19N8..B= B..");
  // The reader waits 100 ms of quiet after the reply's last bytes before it
  // counts the reply as ended: the next line comes no sooner. It counts in
  // whole milliseconds of the tick count, so its quiet period may start up to
  // a millisecond before the trace's microsecond stamp of the last read.
  ASSERT_LT(lastIn + 1, lines.size());
  std::smatch next;
  ASSERT_TRUE(std::regex_match(lines[lastIn + 1], next, form)) << lines[lastIn + 1];
  EXPECT_GE(std::stod(next[2]), 0.099) << lines[lastIn + 1];
}

TEST(CtlProgram, CtrlCEndsTheWatchWithThePortClosed) {
  TSimPty sim;
  TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", sim.Path()}, {}, true));
  std::vector<std::string> lines;
  while (const auto line = watch.ReadLine()) {
    lines.push_back(*line);
    if (line->find("   Data = ") != std::string::npos) break;
  }
  ASSERT_GE(lines.size(), 9u);
  // The port's opening first, then where the device stands, in the
  // window's words.
  EXPECT_NE(lines[0].find(" opened"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" waiting for the Corvatch"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" arrived: asking the Corvatch..."), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" details"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "   Serial = CV-40217");
  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const auto status = watch.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Closed: the terminal can be opened exclusively again at once.
  EXPECT_EQ(Ctl({"query", sim.Path()}).Status, 0);
}

// Ctrl+C while the device is being asked: the port closes, the status says
// so, and the JSON still has the port's object, with what state it is in.
TEST(CtlProgram, CtrlCDuringAQueryEndsWithStatus130AndSaysTheDeviceWasNotChanged) {
  TSimPty sim({"silent"});
  const std::string trace = std::filesystem::temp_directory_path() / ("ctl-stop-" + std::to_string(::getpid()));
  TChild query;
  ASSERT_TRUE(query.Start(CORVATCH_CTL_PROGRAM, {"query", sim.Path(), "--json", "--trace", trace}, {}, true));
  // Stopped once the query is out (the trace writes each line at once).
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("|KVOT|") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(query.Pid, SIGINT), 0);
  const std::string out = query.ReadLine().value_or("");
  const std::string err = query.ReadAllErr();
  const auto status = query.Wait();
  std::filesystem::remove(trace);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << *status;
  EXPECT_EQ(out, "{\"port\":\"" + sim.Path() +
                     "\",\"status\":130,\"complete\":false,\"problem\":\"stopped during the status query: the "
                     "device's settings were not changed\"}");
  EXPECT_EQ(err, "");
}

// A device whose text holds control bytes (here a terminal's "clear the
// screen" and a bell): the text output shows them as the window does, and
// nothing reaches the terminal raw; JSON carries them escaped.
TEST(CtlProgram, ControlBytesFromTheDeviceNeverReachTheTerminalRaw) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);
  std::atomic<bool> done{false};
  // The device: answers every "KVOT" with its status.
  std::thread device([&] {
    std::string heard;
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      heard.append(buffer, static_cast<size_t>(n));
      if (heard.find("KVOT") == std::string::npos) continue;
      heard.clear();
      const std::string reply =
          "S= A\x1b[2J\x07"
          "B\r\nV= 1\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\nB= B\r\n";
      ASSERT_EQ(::write(master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    }
  });
  const TRun text = Ctl({"query", path});
  const TRun json = Ctl({"query", path, "--json"});
  done = true;
  device.join();
  ::close(master);

  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Out.substr(0, text.Out.find('\n') + 1), " Serial = A^[[2J^GB\n");
  EXPECT_EQ(text.Out.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.Status, 0) << json.Err;
  EXPECT_NE(json.Out.find("\"serial\":\"A\\u001b[2J\\u0007B\""), std::string::npos) << json.Out;
}

}  // namespace

// What a hostile or careless user types: a password in a mistyped address,
// control characters in a mapping or argument, an empty port name, a trace
// FIFO that nobody reads.
TEST(CtlHostileInput, APasswordInAnyAddressSpellingNeverShows) {
  const std::string trace = std::filesystem::temp_directory_path() / ("ctl-secret-" + std::to_string(::getpid()));
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    ChildTest::TEnvChanges Env;
  } cases[] = {
      {"mapping, one slash", {"query", "COM1", "--trace", trace}, {{"CORVATCH_COM1", "rfc2217:/user:s3cret@host:1"}}},
      {"mapping, telnet", {"query", "COM1", "--json"}, {{"CORVATCH_COM1", "telnet://user:s3cret@host:1"}}},
      {"ports", {"ports"}, {{"CORVATCH_COM1", "rfc2217:/user:s3cret@host:1"}}},
      {"ports as JSON", {"ports", "--json"}, {{"CORVATCH_COM2", "telnet://user:s3cret@host:1"}}},
      {"argument, one slash", {"query", "rfc2217:/user:s3cret@host:1", "--trace", trace}, {}},
      {"argument, telnet", Join({"program", "telnet://user:s3cret@host:1", "--json"}, To300And7O), {}},
      {"twice", {"query", "telnet://user:s3cret@host:1", "telnet://user:s3cret@host:1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string all = CtlChild::EverythingWritten(c.Args, c.Env, trace);
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("***@host:1"), std::string::npos) << all;
  }
  std::filesystem::remove(trace);
}

TEST(CtlHostileInput, ControlCharactersInAMappingOrArgumentNeverReachTheTerminalRaw) {
  const std::string title = "/dev/x\x1b]0;title\a";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    ChildTest::TEnvChanges Env;
  } cases[] = {
      {"mapping", {"query", "COM1"}, {{"CORVATCH_COM1", title}}},
      {"relative mapping", {"query", "COM1"}, {{"CORVATCH_COM1", "x\x1b[2J"}}},
      {"ports", {"ports"}, {{"CORVATCH_COM1", title}}},
      {"argument", {"query", title}, {}},
      {"option", {"query", "sim", "--wait", "\x1b[2J"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Ctl(c.Args, c.Env);
    const std::string all = run.Out + run.Err;
    EXPECT_EQ(all.find_first_of("\x1b\a"), std::string::npos) << all;
    EXPECT_NE(all.find("^["), std::string::npos) << all;
  }
}

TEST(CtlHostileInput, AnEmptyPortAndATraceFifoThatNothingReadsAreUsageErrors) {
  const TRun empty = Ctl({"query", ""});
  EXPECT_EQ(empty.Status, 64);
  EXPECT_EQ(empty.Err.rfind("corvatchctl: an empty port name was given: give COM3, a device path", 0), 0u) << empty.Err;

  const std::string fifo = std::filesystem::temp_directory_path() / ("ctl-fifo-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const TRun run = Ctl({"query", "sim", "--trace", fifo});
  std::filesystem::remove(fifo);
  EXPECT_EQ(run.Status, 64);
  EXPECT_EQ(run.Err, "corvatchctl: --trace: cannot write the trace to " + fifo +
                         ": it is a FIFO that nothing reads; start its reader first\n");
}

// Under nohup, the hang-up of the terminal it was started from does not end
// a watch: the signal stays ignored, and the watch ends only when told to.
TEST(CtlHostileInput, AWatchUnderNohupGoesOnAfterAHangUp) {
  TSimPty sim;
  ASSERT_FALSE(sim.Path().empty());
  TChild watch;
  ASSERT_TRUE(watch.Start("/usr/bin/nohup", {CORVATCH_CTL_PROGRAM, "watch", sim.Path()}, {}, true));
  std::vector<std::string> lines;
  while (const auto line = watch.ReadLine()) {
    lines.push_back(*line);
    if (line->find("   Data = ") != std::string::npos) break;
  }
  ASSERT_GE(lines.size(), 7u);
  // The watch has set up its signals: SIGINT is caught, SIGHUP still ignored.
  std::ifstream status("/proc/" + std::to_string(watch.Pid) + "/status");
  unsigned long long ignored = 0;
  unsigned long long caught = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(caught & (1ull << (SIGINT - 1)), 0u);
  EXPECT_NE(ignored & (1ull << (SIGHUP - 1)), 0u);
  ASSERT_EQ(::kill(watch.Pid, SIGHUP), 0);
  ASSERT_EQ(::kill(watch.Pid, SIGHUP), 0);
  // Then it ends as told, with the summary of a watch that went on.
  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const TRun run = CtlChild::Finish(watch);
  EXPECT_EQ(run.Signal, 0);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("summary " + sim.Path() + ": 1 arrival, 1 answered, 0 no answer; done (0)"), std::string::npos)
      << run.Out;
}
