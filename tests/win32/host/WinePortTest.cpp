// The Windows driver end to end under Wine: the cross-built probe drives a
// TCommPort on Wine's COM ports, and this harness plays the far end of the
// pseudo-terminal behind each port (or runs the simulated device's pty
// server there) and checks what arrives, what the line is set to, and what
// the port reads.
//
// tools/test-wine.sh sets it up: Wine's COMn is mapped to the link
// $CORVATCH_WINE_PORTS/comN, which a test points at the terminal it makes;
// CORVATCH_WINE_PROBE is the probe program and CORVATCH_WINE_CTL the
// cross-built corvatchctl. A link that does not exist is a missing port.
//
// Wine, as seen on these machines, differs from Windows here: a read with
// nothing queued stays pending instead of returning at once, so the probe
// only reads what InQueue reports; and a pseudo-terminal has no modem
// lines, so CTS and DSR are not looked at.

#include "SimTerminalServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <initializer_list>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: Wine starts slowly, and the machine may be busy with builds.
constexpr auto AnswerBound = 60s;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One line from fd, without its line end; empty when the bound passes.
std::string ReadLine(int fd, Clock::duration bound) {
  std::string line;
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A child process with its standard input and output on pipes. When the
// test ends, its input is closed (the probe ends there) or it is sent
// `stopSignal`; one that has not ended 10 s later is killed, by its pid.
class TChild {
public:
  explicit TChild(std::vector<std::string> args, int stopSignal = 0) : FStopSignal(stopSignal) {
    // A child that died must fail the test, not end the harness.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }

  ~TChild() {
    if (FIn >= 0) close(FIn);
    if (FPid > 0 && FStopSignal != 0) kill(FPid, FStopSignal);
    if (FPid > 0) {
      const auto until = Clock::now() + 10s;
      while (waitpid(FPid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= until) {
          kill(FPid, SIGKILL);
          waitpid(FPid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (FOut >= 0) close(FOut);
  }

  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Started() const { return FPid > 0; }
  std::string Line(Clock::duration bound = AnswerBound) { return ReadLine(FOut, bound); }

  // A probe command and its answer line.
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(FIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(not sent)";
    return Line();
  }

private:
  int FStopSignal;
  pid_t FPid = 0;
  int FIn = -1;
  int FOut = -1;
};

class TProbe : public TChild {
public:
  TProbe() : TChild({"wine", Env("CORVATCH_WINE_PROBE")}) {}
};

// A pseudo-terminal whose slave side is COMn for Wine; this side plays the
// device on the master.
class TPty {
public:
  explicit TPty(int n) : FLink(Env("CORVATCH_WINE_PORTS") + "/com" + std::to_string(n)) {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) return;
    FSlavePath = ptsname(FMaster);
    termios raw{};
    tcgetattr(FMaster, &raw);
    cfmakeraw(&raw);
    tcsetattr(FMaster, TCSANOW, &raw);
    // Held open so the master never reads a hang-up while the port is closed.
    FSlave = open(FSlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    unlink(FLink.c_str());
    if (symlink(FSlavePath.c_str(), FLink.c_str()) != 0) FSlavePath.clear();
  }
  ~TPty() { Hangup(); }

  // The device goes away: both our ends close, as when an adapter is pulled.
  void Hangup() {
    unlink(FLink.c_str());
    if (FSlave >= 0) close(FSlave);
    if (FMaster >= 0) close(FMaster);
    FSlave = FMaster = -1;
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  bool Ready() const { return FSlave >= 0 && !FSlavePath.empty(); }
  const std::string& SlavePath() const { return FSlavePath; }
  int Slave() const { return FSlave; }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(FMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything that arrives until `quiet` passes without a byte.
  std::string Receive(Clock::duration quiet) {
    std::string bytes;
    auto until = Clock::now() + quiet;
    while (Clock::now() < until) {
      pollfd p{FMaster, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(FMaster, buffer, sizeof buffer);
      if (n <= 0) continue;
      bytes.append(buffer, static_cast<size_t>(n));
      until = Clock::now() + quiet;
    }
    return bytes;
  }

private:
  std::string FLink;
  std::string FSlavePath;
  int FMaster = -1;
  int FSlave = -1;
};

class WinePort : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(Env("CORVATCH_WINE_PROBE").empty()) << "run by tools/test-wine.sh";
    ASSERT_FALSE(Env("CORVATCH_WINE_PORTS").empty()) << "run by tools/test-wine.sh";
  }

  // The probe's port n opened at 19200 baud.
  static void OpenPort(TProbe& probe, int n) {
    ASSERT_TRUE(probe.Started());
    ASSERT_EQ(probe.Ask("port " + std::to_string(n)), "ok");
    ASSERT_EQ(probe.Ask("open"), "open 1");
  }

  static uint32_t InQueue(TProbe& probe) {
    const auto words = Split(probe.Ask("inqueue"));
    return words.size() == 2 && words[0] == "inqueue" ? static_cast<uint32_t>(std::stoul(words[1])) : 0;
  }

  // Reads what the port has queued until `want` bytes came or the bound
  // passed, waiting for input between looks.
  static std::string ReadQueued(TProbe& probe, size_t want, Clock::duration bound) {
    std::string bytes;
    const auto until = Clock::now() + bound;
    while (bytes.size() < want && Clock::now() < until) {
      if (const uint32_t n = InQueue(probe)) {
        const auto words = Split(probe.Ask("read " + std::to_string(n)));
        if (words.size() == 2 && words[0] == "read") bytes += Unhex(words[1]);
      } else {
        probe.Ask("wait 500");
      }
    }
    return bytes;
  }
};

TEST_F(WinePort, OpenSetsTheLineAndCloseAndReopenWork) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);

  termios t{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u) << "no XON/XOFF flow control";
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "bytes pass unchanged and are not echoed";

  EXPECT_EQ(probe.Ask("close"), "closed 1");
  EXPECT_EQ(probe.Ask("close"), "closed 1");  // nothing open: true
  EXPECT_EQ(probe.Ask("open"), "open 1");
}

TEST_F(WinePort, SpeedChangedWhileOpenReachesTheLineAndStays) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);
  ASSERT_EQ(probe.Ask("baud 9600"), "ok");
  termios t{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the rest of the line settings kept";

  ASSERT_EQ(probe.Ask("close"), "closed 1");
  ASSERT_EQ(probe.Ask("open"), "open 1");
  ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(WinePort, QueryArrivesAsExactlyItsFourBytes) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);
  EXPECT_EQ(probe.Ask("write KVOT"), "wrote 4");
  EXPECT_EQ(pty.Receive(500ms), "KVOT");
}

TEST_F(WinePort, ReadsTheSimulatedDevicesReply) {
  const std::string link = Env("CORVATCH_WINE_PORTS") + "/com2";
  TChild sim({CORVATCH_SIM_PROGRAM, "--link", link}, SIGTERM);
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Line(10s).rfind("/dev/pts/", 0), 0u);  // printed once the link is made

  TProbe probe;
  OpenPort(probe, 2);
  ASSERT_EQ(probe.Ask("purge"), "ok");
  ASSERT_EQ(probe.Ask("write KVOT"), "wrote 4");
  const std::string expected = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\nB= B\r\n";
  EXPECT_EQ(ReadQueued(probe, expected.size(), 20s), expected);
  EXPECT_EQ(probe.Ask("close"), "closed 1");
}

// The protocol layer on the Windows driver: the reply reader's quiet
// period depends on WaitForInput waking for data.
TEST_F(WinePort, QueriesAndProgramsTheSimulatedDevice) {
  const std::string link = Env("CORVATCH_WINE_PORTS") + "/com2";
  TChild sim({CORVATCH_SIM_PROGRAM, "--link", link}, SIGTERM);
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Line(10s).rfind("/dev/pts/", 0), 0u);

  TProbe probe;
  OpenPort(probe, 2);
  EXPECT_EQ(probe.Ask("query"), "status 1 CV-40217 3.12 Hardware Flow 19200 19N8 B");
  // Mode, format and PC speed in one command, then 4800 baud by "R"
  // steps and 7 data bits, no parity, by "F" steps.
  EXPECT_EQ(probe.Ask("apply 0 0 1 2 3"), "applied 1");
  EXPECT_EQ(probe.Ask("query"), "status 1 CV-40217 3.12 Hardware Flow 19200 48N7 B");
}

TEST_F(WinePort, GoneDeviceReadsAsEmptyAndNothingHangs) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);
  pty.Hangup();

  EXPECT_EQ(probe.Ask("inqueue"), "inqueue 0");
  const auto words = Split(probe.Ask("wait 300"));
  ASSERT_EQ(words.size(), 3u);
  EXPECT_GE(std::stoul(words[1]), 280u);
  EXPECT_LT(std::stoul(words[1]), 3000u);
  EXPECT_EQ(probe.Ask("write KVOT").rfind("wrote ", 0), 0u);
  EXPECT_EQ(probe.Ask("close").rfind("closed ", 0), 0u);
}

TEST_F(WinePort, PurgeDropsWhatIsQueued) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);
  pty.Send("abc");
  const auto until = Clock::now() + 20s;
  while (InQueue(probe) < 3 && Clock::now() < until) probe.Ask("wait 500");
  ASSERT_EQ(InQueue(probe), 3u);
  EXPECT_EQ(probe.Ask("purge"), "ok");
  EXPECT_EQ(InQueue(probe), 0u);

  pty.Send("d");
  EXPECT_EQ(ReadQueued(probe, 1, 20s), "d");
}

TEST_F(WinePort, WaitForInputWakesForDataAndOtherwiseSleepsItsTime) {
  TPty pty(1);
  ASSERT_TRUE(pty.Ready());
  TProbe probe;
  OpenPort(probe, 1);

  // Nothing comes: the whole time passes (bounds generous for a busy machine).
  auto words = Split(probe.Ask("wait 300"));
  ASSERT_EQ(words.size(), 3u);
  EXPECT_GE(std::stoul(words[1]), 280u);
  EXPECT_LT(std::stoul(words[1]), 3000u);
  EXPECT_EQ(words[2], "0");

  // A byte after 200 ms ends a wait of 8 s early, more than once.
  for (int round = 0; round < 2; ++round) {
    std::thread device([&pty] {
      std::this_thread::sleep_for(200ms);
      pty.Send("x");
    });
    words = Split(probe.Ask("wait 8000"));
    device.join();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_LT(std::stoul(words[1]), 4000u) << "round " << round;
    EXPECT_EQ(words[2], "1");
    EXPECT_EQ(probe.Ask("read 1"), "read 78");
  }
}

TEST_F(WinePort, MissingPortDoesNotOpen) {
  TProbe probe;
  ASSERT_TRUE(probe.Started());
  // No such device at all: CreateFileA fails, an ordinary false.
  ASSERT_EQ(probe.Ask("port 99"), "ok");
  EXPECT_EQ(probe.Ask("open"), "open 0");
  EXPECT_EQ(probe.Ask("inqueue"), "inqueue 0");
  EXPECT_EQ(probe.Ask("write KVOT"), "wrote 0");

  // A port Wine knows whose terminal is missing: Wine hands out a handle
  // that no communications call accepts, so the port reports "SetupComm
  // error" (Windows fails the open instead). Either way it stays closed.
  const std::string link = Env("CORVATCH_WINE_PORTS") + "/com9";
  unlink(link.c_str());
  ASSERT_EQ(probe.Ask("port 9"), "ok");
  const std::string answer = probe.Ask("open");
  EXPECT_TRUE(answer == "open 0" || answer == "error SetupComm error") << answer;
  EXPECT_EQ(probe.Ask("inqueue"), "inqueue 0");
}

TEST_F(WinePort, EventIndexesAreOwnedAcrossPortsAndProcesses) {
  TProbe first;
  ASSERT_TRUE(first.Started());
  EXPECT_EQ(first.Ask("events"), "events TCommPort00_SendEvent TCommPort00_ReadEvent");
  EXPECT_EQ(first.Ask("newport"), "events TCommPort01_SendEvent TCommPort01_ReadEvent");
  {
    TProbe second;
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Ask("events"), "events TCommPort02_SendEvent TCommPort02_ReadEvent");
  }
  // The second process has ended, and its names with it.
  TProbe third;
  ASSERT_TRUE(third.Started());
  EXPECT_EQ(third.Ask("events"), "events TCommPort02_SendEvent TCommPort02_ReadEvent");
}

// corvatchctl.exe under Wine, run to its end: its status, and its output
// and messages without the line ends' carriage returns (the Windows C
// library writes text with them).
struct TCtlRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string WithoutReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Runs a program to its end with its input empty, its output and errors
// kept.
TCtlRun RunProgram(std::vector<std::string> all) {
  TCtlRun run;
  std::signal(SIGPIPE, SIG_IGN);
  int out[2], err[2];
  if (pipe(out) != 0) return run;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  // Both streams read together, so that neither fills while the other is
  // waited on; the bound is a hang guard for a wedged Wine.
  std::string* texts[2] = {&run.Out, &run.Err};
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto until = Clock::now() + AnswerBound;
  int open = started ? 2 : 0;
  while (open > 0 && Clock::now() < until) {
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(p[i].fd);
      p[i].fd = -1;
      --open;
    }
  }
  for (const pollfd& f : p)
    if (f.fd >= 0) close(f.fd);
  if (started) {
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && open == 0) run.Status = WEXITSTATUS(status);
  }
  run.Out = WithoutReturns(run.Out);
  run.Err = WithoutReturns(run.Err);
  return run;
}

TCtlRun RunCtl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"wine", Env("CORVATCH_WINE_CTL")};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(std::move(all));
}

// A value of Windows' SERIALCOMM device map (the device object's name, the
// port's), as a serial driver registers its port; removed at the end.
class TSerialCommValue {
public:
  TSerialCommValue(std::string device, const std::string& port) : FDevice(std::move(device)) {
    FMade = RunProgram({"wine", "reg", "add", Key, "/v", FDevice, "/t", "REG_SZ", "/d", port, "/f"}).Status == 0;
  }
  ~TSerialCommValue() { RunProgram({"wine", "reg", "delete", Key, "/v", FDevice, "/f"}); }
  TSerialCommValue(const TSerialCommValue&) = delete;
  TSerialCommValue& operator=(const TSerialCommValue&) = delete;
  bool Made() const { return FMade; }

private:
  static constexpr const char* Key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  std::string FDevice;
  bool FMade = false;
};

// The simulated device's pty server behind COMn, with its faults.
class TSimOnPort : public TChild {
public:
  TSimOnPort(int n, std::initializer_list<std::string> faults)
      : TSimOnPort(Env("CORVATCH_WINE_PORTS") + "/com" + std::to_string(n), faults) {}
  // Behind the link `link`.
  TSimOnPort(const std::string& link, std::initializer_list<std::string> faults) : TChild(Args(link, faults), SIGTERM) {
    FReady = Started() && Line(10s).rfind("/dev/pts/", 0) == 0;  // printed once the link is made
  }
  bool Ready() const { return FReady; }

private:
  static std::vector<std::string> Args(const std::string& link, std::initializer_list<std::string> faults) {
    std::vector<std::string> args = {CORVATCH_SIM_PROGRAM, "--link", link};
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    return args;
  }
  bool FReady = false;
};

// Wine reads a pseudo-terminal's CTS and DSR as down (it has no modem
// lines), so every query and programming here is asked with
// --ignore-lines, as over a three-wire cable.
class WineCtl : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(Env("CORVATCH_WINE_CTL").empty()) << "run by tools/test-wine.sh";
    ASSERT_FALSE(Env("CORVATCH_WINE_PORTS").empty()) << "run by tools/test-wine.sh";
  }
};

const std::string DefaultJson =
    R"({"port":"COM2","status":0,"complete":true,"serial":"CV-40217","version":"3.12","pc":"19200",)"
    R"("mode":"Hardware Flow","data":"19N8","data_speed":19200,"data_bits":8,"parity":"none",)"
    R"("reply":["S= CV-40217","V= 3.12","M= Hardware Flow","C= 19200",)"
    R"("D= 19N8","B= B"]})"
    "\n";

TEST_F(WineCtl, QueriesTheDeviceOnAComPortAsTextAndAsJson) {
  TSimOnPort sim(2, {});
  ASSERT_TRUE(sim.Ready());
  TCtlRun run = RunCtl({"query", "COM2", "--ignore-lines"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 19N8\n");
  EXPECT_EQ(run.Err, "");

  run = RunCtl({"query", "com2:", "--json", "--ignore-lines"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string(DefaultJson).replace(DefaultJson.find("COM2"), 4, "com2:"));
}

TEST_F(WineCtl, ProgramsTo300And7OAndTheDeviceKeepsIt) {
  TSimOnPort sim(2, {});
  ASSERT_TRUE(sim.Ready());
  TCtlRun run = RunCtl({"program", "COM2", "--ignore-lines", "--mode", "hardware flow", "--format", "binary", "--pc",
                        "19200", "--data", "300", "--parity", "7O"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 3O7\n"
            "--- Updated CV-40217 ---\n");

  run = RunCtl({"query", "COM2", "--json", "--ignore-lines"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find(R"("data":"3O7")"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find(R"("D= 3O7")"), std::string::npos) << run.Out;
}

// A port numbered above 9 as Windows has one (a USB adapter's, say): a DOS
// device link in the prefix that the simulated device's terminal is behind,
// and its value in the SERIALCOMM device map. It is listed, and reached by
// its number as COM2 is.
TEST_F(WineCtl, AComPortAboveNineIsListedQueriedAndProgrammed) {
  const std::string link = Env("WINEPREFIX") + "/dosdevices/com12";
  ASSERT_FALSE(Env("WINEPREFIX").empty()) << "run by tools/test-wine.sh";
  unlink(link.c_str());
  TSimOnPort sim(link, {});
  ASSERT_TRUE(sim.Ready());
  TSerialCommValue value("\\Device\\VCP0", "COM12");
  ASSERT_TRUE(value.Made());

  TCtlRun run = RunCtl({"ports"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind("COM1  ", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("\nCOM12  \\Device\\VCP0\n"), std::string::npos) << run.Out;
  run = RunCtl({"ports", "--json"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find(R"({"port":"COM12","device":"\\Device\\VCP0","description":"","mark":""})"), std::string::npos)
      << run.Out;

  run = RunCtl({"query", "COM12", "--ignore-lines"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 19N8\n");
  run = RunCtl({"program", "COM12", "--ignore-lines", "--mode", "hardware flow", "--format", "binary", "--pc", "19200",
                "--data", "300", "--parity", "7O"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("--- Updated CV-40217 ---\n"), std::string::npos) << run.Out;
  run = RunCtl({"query", "COM12", "--json", "--ignore-lines"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind(R"({"port":"COM12",)", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find(R"("data":"3O7")"), std::string::npos) << run.Out;
}

// A terminal server on loopback with the simulated device behind it: the
// network port goes over Winsock, given as the port or through
// CORVATCH_COM3, and needs no --ignore-lines, since the server reports CTS
// and DSR up. The device keeps what it was programmed to across
// connections.
TEST_F(WineCtl, QueriesAndProgramsThroughATerminalServer) {
  TSimTerminalServer server;
  const std::string address = server.Address();

  TCtlRun run = RunCtl({"query", address});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 19N8\n");
  EXPECT_EQ(run.Err, "");
  run = RunCtl({"program", address, "--mode", "hardware flow", "--format", "binary", "--pc", "19200", "--data", "300",
                "--parity", "7O"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("--- Updated CV-40217 ---\n"), std::string::npos) << run.Out;

  // The same server as COM3 of the environment, as the window takes it.
  const auto withCom3 = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"env", "CORVATCH_COM3=" + address, "wine", Env("CORVATCH_WINE_CTL")};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(std::move(all));
  };
  run = withCom3({"query", "COM3", "--json"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind(R"({"port":"COM3","status":0,"complete":true,)", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find(R"("data":"3O7")"), std::string::npos) << run.Out;
  run = withCom3({"program", "COM3", "--mode", "hardware flow", "--format", "binary", "--pc", "19200", "--data",
                  "19200", "--parity", "8N"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("   Data = 19N8\n--- Updated CV-40217 ---\n"), std::string::npos) << run.Out;
  run = withCom3({"ports"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("\nCOM3  " + address + "  network serial port\n"), std::string::npos) << run.Out;
}

// The next event of a watch's text output, without its time of day; the
// details' own lines are passed over.
std::string NextEvent(TChild& watch) {
  for (;;) {
    const std::string line = watch.Line();
    if (line.empty()) return "(the watch ended)";
    if (line.front() == ' ') continue;
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
  }
}

// The next event that starts with `start`, the ones before it passed over;
// empty when the watch ends first.
std::string EventStarting(TChild& watch, const std::string& start) {
  for (;;) {
    std::string event = NextEvent(watch);
    if (event == "(the watch ended)") return {};
    if (event.starts_with(start)) return event;
  }
}

// A terminal server that drops the connection is reached again by the
// watch, which sees the device leave with the link and arrive again: a
// network port that went away reads as gone on Windows too, and opens
// again. The lines between these (where the device stands, its details)
// are the watch's own to word.
TEST_F(WineCtl, AWatchReconnectsToATerminalServerThatDroppedIt) {
  TSimTerminalServer server;
  TChild watch({"wine", Env("CORVATCH_WINE_CTL"), "watch", server.Address()}, SIGKILL);
  ASSERT_TRUE(watch.Started());
  EXPECT_TRUE(EventStarting(watch, "arrived").starts_with("arrived"));

  server.Drop();
  const std::string lost = EventStarting(watch, "link lost: ");
  EXPECT_TRUE(lost.ends_with("; reconnecting")) << lost;
  EXPECT_EQ(EventStarting(watch, "opened"), "opened");
  EXPECT_TRUE(EventStarting(watch, "arrived").starts_with("arrived"));
}

// A COM port whose device goes (its terminal hangs up, as an adapter pulled
// out) reads as gone, and the watch opens it again once it is back. Wine's
// terminal has no modem lines, so the device itself is never seen arrive.
TEST_F(WineCtl, AWatchSeesAComPortsDeviceGoAndOpensThePortAgainWhenItIsBack) {
  auto sim = std::make_unique<TSimOnPort>(4, std::initializer_list<std::string>{});
  ASSERT_TRUE(sim->Ready());
  TChild watch({"wine", Env("CORVATCH_WINE_CTL"), "watch", "COM4"}, SIGKILL);
  ASSERT_TRUE(watch.Started());
  EXPECT_EQ(EventStarting(watch, "opened"), "opened");

  sim.reset();
  EXPECT_EQ(EventStarting(watch, "link lost: "),
            "link lost: the adapter was unplugged: COM4 has gone from this computer; reconnecting");

  TSimOnPort back(4, {});
  ASSERT_TRUE(back.Ready());
  EXPECT_EQ(EventStarting(watch, "opened"), "opened");
}

// Each outcome that the ports of this machine can give, with its status
// and the start of what is said.
TEST_F(WineCtl, EachOutcomeHasItsExitStatus) {
  TSimOnPort silent(3, {"silent"});
  ASSERT_TRUE(silent.Ready());
  const std::string missing = Env("CORVATCH_WINE_PORTS") + "/com9";
  unlink(missing.c_str());
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string ErrStart;
  } cases[] = {
      {"no complete reply",
       {"query", "COM3", "--ignore-lines"},
       1,
       "corvatchctl: COM3: no complete reply to the status query"},
      // Windows refuses to open it; Wine opens it and refuses its settings.
      {"nothing behind the port", {"query", "COM9", "--ignore-lines"}, 3, "corvatchctl: COM9: "},
      {"usage", {"query", "COM2", "--parity", "7O"}, 64, "corvatchctl: query takes no settings\n"},
      {"a device path", {"query", "/dev/ttyUSB0"}, 64, "corvatchctl: '/dev/ttyUSB0' is not a port here"},
      // The address is refused as on Linux, its password not repeated.
      {"a network port with a password",
       {"query", "rfc2217://user:s3cret@host:4000"},
       64,
       "corvatchctl: the network port 'rfc2217://***@host:4000' is refused: no user name or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCtlRun run = RunCtl(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.rfind(c.ErrStart, 0), 0u) << run.Err;
    if (c.Status == 3) {
      EXPECT_TRUE(run.Err.find(": no such device: ") != std::string::npos ||
                  run.Err.find(": cannot be used as a serial port: ") != std::string::npos)
          << run.Err;
    }
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), c.Status == 64 ? 2 : 1) << run.Err;
  }
}

TEST_F(WineCtl, TellsItsVersion) {
  const TCtlRun run = RunCtl({"--version"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "corvatchctl (Corvatch Tool) " CORVATCH_VERSION_TEXT "\n");
}

}  // namespace
