// A lost link's path coming back, with the real programs: corvatchctl watch
// and the window (the program's own start-up, with "Open" ticked once it
// shows), each on a link that corvatch-sim --link makes. Prints figures;
// judges nothing.
//
//   (a) the path back -> the port opened. The simulator is ended (its link
//       goes with it), the program says the link was lost, 3 s pass (the
//       back-off has reached its longest gap by then), and a new simulator
//       makes the same link. Measured from the link's appearance, as this
//       program's own inotify sees it, to the program's word that it opened
//       the port: watch's "opened" line, the window's "open" line in its
//       trace (CORVATCH_TRACE on a FIFO read here). Median and max over
//       ROUNDS, beside the back-off's longest gap, which is what the wait
//       could be without the port's watch.
//   (b) CPU time (user + system, from /proc/PID/stat, all threads) of each
//       program over SECONDS with its port open and the device present and
//       idle, then over SECONDS while the device is gone and waited for.
//       A process of its own for each program, without a trace: the window
//       as a user runs it. Its phases are started by time (3 s after the
//       port opened, 1 s after the simulator ended), as nothing tells
//       from outside when it has seen the device come or go.
//
// usage: reconnect_bench [ROUNDS [SECONDS]]   (default 10 rounds, 30 s)

#include "uConnectionMonitor.h"

#include "Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using SpawnSupport::Spawn;
using SpawnSupport::TEnv;

// Each wait for a program's word is bounded by this; a run that misses one
// says so and stops.
constexpr double WordBoundMs = 20000;
// How long the device is left away before it comes back: past the back-off's
// first gaps (0.5, 1, 2 s), so that the next try is up to its longest gap away.
constexpr double AwayMs = 3000;

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// User + system time of a running process, all its threads, in ms; a
// negative value when it cannot be read.
double CpuMs(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  // "PID (COMM) STATE ...": the name may hold anything, so the fields are
  // counted from its last ")". utime and stime are fields 14 and 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  if (!(rest >> user >> system)) return -1;
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Lines from a descriptor that does not block; the descriptor is this
// object's.
class TLines {
public:
  explicit TLines(int fd) : FFd(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
  ~TLines() { close(FFd); }
  TLines(const TLines&) = delete;
  TLines& operator=(const TLines&) = delete;

  int Fd() const { return FFd; }
  // The next whole line read so far, reading what is there first.
  std::optional<std::string> Next() {
    char buffer[4096];
    for (ssize_t n; (n = read(FFd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) FPending.append(buffer, static_cast<size_t>(n));
    const size_t end = FPending.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = FPending.substr(0, end);
    FPending.erase(0, end + 1);
    return line;
  }

private:
  int FFd;
  std::string FPending;
};

// When a name is made in a folder (created, or renamed into it).
class TNameWatch {
public:
  TNameWatch(const std::string& folder, std::string name) : FName(std::move(name)) {
    FFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FFd >= 0) inotify_add_watch(FFd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~TNameWatch() {
    if (FFd >= 0) close(FFd);
  }
  TNameWatch(const TNameWatch&) = delete;
  TNameWatch& operator=(const TNameWatch&) = delete;

  int Fd() const { return FFd; }
  // Reads the events waiting: true when one of them made the name.
  bool Made() {
    bool made = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(FFd, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && FName == event->name) made = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return made;
  }

private:
  int FFd = -1;
  std::string FName;
};

// A program under measurement and how its words read.
struct TProgram {
  std::string Name;
  pid_t Pid = -1;
  std::unique_ptr<TLines> Words;  // watch's output, or the window's trace
  std::function<bool(const std::string&)> Opened;
  std::function<bool(const std::string&)> Lost;
  // The device's arrival has been handled: watch's details; for the
  // window, the reply's bytes in the trace and then quiet.
  std::function<bool(const std::string&)> Answered;
  bool AnsweredThenQuiet = false;
  int KeepFd = -1;  // the trace FIFO's own writing end, so that it never reads as ended

  TProgram() = default;
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;
  // The process and the FIFO's end go with the move: only one object
  // ends them.
  TProgram(TProgram&& other) noexcept
      : Name(std::move(other.Name)),
        Pid(std::exchange(other.Pid, -1)),
        Words(std::move(other.Words)),
        Opened(std::move(other.Opened)),
        Lost(std::move(other.Lost)),
        Answered(std::move(other.Answered)),
        AnsweredThenQuiet(other.AnsweredThenQuiet),
        KeepFd(std::exchange(other.KeepFd, -1)) {}
  TProgram& operator=(TProgram&&) = delete;
  ~TProgram() {
    SpawnSupport::Stop(Pid);
    if (KeepFd >= 0) close(KeepFd);
  }
};

// Reads the program's words until `wanted` accepts one (true, its time in
// *atMs) or the bound passes. The name watch, when given, is read in the
// same loop: the time the link was made goes in *madeMs.
bool AwaitWord(TProgram& p, const std::function<bool(const std::string&)>& wanted, double* atMs = nullptr,
               TNameWatch* names = nullptr, double* madeMs = nullptr) {
  const double deadline = NowMs() + WordBoundMs;
  for (;;) {
    // The link first: when both are ready, it came first.
    if (names != nullptr && names->Made() && madeMs != nullptr && *madeMs == 0) *madeMs = NowMs();
    while (const std::optional<std::string> line = p.Words->Next()) {
      if (!wanted(*line)) continue;
      if (atMs != nullptr) *atMs = NowMs();
      return true;
    }
    const double left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd fds[2] = {{p.Words->Fd(), POLLIN, 0}, {names != nullptr ? names->Fd() : -1, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(left) + 1);
  }
}

// Lets `ms` pass, reading (and dropping) the program's words meanwhile;
// with quiet set, until no word came for `ms` (within the bound).
bool PassTime(TProgram& p, double ms, bool quiet = false) {
  const double bound = NowMs() + WordBoundMs;
  double until = NowMs() + ms;
  for (;;) {
    while (p.Words->Next())
      if (quiet) until = NowMs() + ms;
    const double now = NowMs();
    if (now >= until) return true;
    if (now >= bound) return false;
    pollfd fd{p.Words->Fd(), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min(until, bound) - now) + 1);
  }
}

bool AwaitAnswer(TProgram& p) {
  if (!AwaitWord(p, p.Answered)) return false;
  return !p.AnsweredThenQuiet || PassTime(p, 500, true);
}

// corvatch-sim making `link`; its output is not needed: the link says it
// is up.
pid_t StartSimulator(const std::string& link) { return Spawn({CORVATCH_SIM_EXE, "--link", link}, -1, STDERR_FILENO); }

bool AwaitPath(const std::string& path, bool there) {
  const double deadline = NowMs() + WordBoundMs;
  struct stat st {};
  while ((lstat(path.c_str(), &st) == 0) != there) {
    if (NowMs() > deadline) return false;
    usleep(2000);
  }
  return true;
}

// corvatchctl watch on the link.
TProgram StartWatch(const std::string& link) {
  TProgram p;
  p.Name = "corvatchctl watch";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return p;
  p.Pid = Spawn({CORVATCH_CTL_EXE, "watch", link}, out[1], -1);
  close(out[1]);
  p.Words = std::make_unique<TLines>(out[0]);
  p.Opened = [](const std::string& line) { return EndsWith(line, " opened"); };
  p.Lost = [](const std::string& line) { return line.find(" link lost: ") != std::string::npos; };
  p.Answered = [](const std::string& line) { return EndsWith(line, " details"); };
  return p;
}

#ifdef CORVATCH_WINDOW_EXE
// The window on COM1 = the link, "Open" ticked; with a trace (a FIFO in
// `dir`) its words, else only whether the port opened.
TProgram StartWindow(const std::string& link, const std::string& dir, bool trace) {
  TProgram p;
  p.Name = "the window";
  TEnv env{{"CORVATCH_COM1", link},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"XDG_CONFIG_HOME", dir + "/config"},
           {"XDG_RUNTIME_DIR", dir + "/runtime"},
           {"CORVATCH_TRACE", std::nullopt}};
  for (int n = 2; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "/nonexistent/corvatch";
  mkdir((dir + "/config").c_str(), 0700);
  mkdir((dir + "/runtime").c_str(), 0700);
  if (trace) {
    const std::string fifo = dir + "/trace";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) return p;
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    p.KeepFd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    p.Words = std::make_unique<TLines>(reader);
    env["CORVATCH_TRACE"] = fifo;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return p;
  p.Pid = Spawn({CORVATCH_WINDOW_EXE, "COM1"}, out[1], -1, env);
  close(out[1]);
  TLines said(out[0]);
  // "port open" once the window has shown and "Open" was ticked.
  const double deadline = NowMs() + WordBoundMs;
  std::optional<std::string> line;
  while (!(line = said.Next()) && NowMs() < deadline) {
    pollfd fd{said.Fd(), POLLIN, 0};
    poll(&fd, 1, 100);
  }
  if (line != "port open") {
    std::fprintf(stderr, "the window: \"Open\" did not open the port (%s)\n", line ? line->c_str() : "no word");
    SpawnSupport::Stop(p.Pid);
    p.Pid = -1;
    return p;
  }
  if (!trace) p.Words = std::make_unique<TLines>(open("/dev/null", O_RDONLY | O_CLOEXEC));
  p.Opened = [](const std::string& line) { return line.find(" open COM") != std::string::npos; };
  p.Lost = [](const std::string& line) { return EndsWith(line, " close"); };
  p.Answered = [](const std::string& line) { return line.find(" < ") != std::string::npos; };
  p.AnsweredThenQuiet = true;
  return p;
}
#endif

// (a): ROUNDS of the device gone and back; the times from the link made to
// the port opened, in ms. Empty when a round failed.
std::vector<double> ReopenTimes(TProgram& p, pid_t& sim, const std::string& folder, const std::string& link,
                                int rounds) {
  std::vector<double> times;
  const std::string name = link.substr(link.rfind('/') + 1);
  for (int round = 0; round < rounds; ++round) {
    SpawnSupport::Stop(sim);
    sim = -1;
    if (!AwaitWord(p, p.Lost)) {
      std::fprintf(stderr, "%s: round %d: the link's loss was not said\n", p.Name.c_str(), round + 1);
      return {};
    }
    PassTime(p, AwayMs);
    TNameWatch names(folder, name);
    sim = StartSimulator(link);
    double madeMs = 0, openedMs = 0;
    if (!AwaitWord(p, p.Opened, &openedMs, &names, &madeMs) || madeMs == 0) {
      std::fprintf(stderr, "%s: round %d: the port was not opened again\n", p.Name.c_str(), round + 1);
      return {};
    }
    times.push_back(openedMs - madeMs);
    if (!AwaitAnswer(p)) {
      std::fprintf(stderr, "%s: round %d: the device came back but was not answered\n", p.Name.c_str(), round + 1);
      return {};
    }
  }
  return times;
}

void PrintReopen(const std::string& name, const std::vector<double>& times) {
  std::printf("    %-18s median %6.1f ms, max %6.1f ms (min %.1f) over %zu rounds\n", name.c_str(), Median(times),
              Max(times), times.empty() ? 0 : *std::min_element(times.begin(), times.end()), times.size());
  std::fflush(stdout);
}

struct TCpu {
  double PresentMs = -1;
  double GoneMs = -1;
};

// (b): the program's CPU over `seconds` with the device present and idle,
// then with it gone. `settleMs`: how long after the start the device counts
// as handled (0: the program says so); the same after the simulator ended.
TCpu CpuWhileWaiting(TProgram& p, pid_t& sim, double seconds, double settleMs) {
  TCpu cpu;
  if (settleMs > 0 ? !PassTime(p, settleMs) : !AwaitAnswer(p)) return cpu;
  const double spanMs = seconds * 1000;
  double before = CpuMs(p.Pid);
  PassTime(p, spanMs);
  cpu.PresentMs = CpuMs(p.Pid) - before;
  SpawnSupport::Stop(sim);
  sim = -1;
  if (settleMs > 0 ? !PassTime(p, 1000) : !AwaitWord(p, p.Lost)) return cpu;
  before = CpuMs(p.Pid);
  PassTime(p, spanMs);
  cpu.GoneMs = CpuMs(p.Pid) - before;
  return cpu;
}

void PrintCpu(const std::string& name, const TCpu& cpu, double seconds) {
  const auto share = [seconds](double ms) { return ms / (seconds * 10); };
  std::printf("    %-18s present and idle %6.0f ms (%.2f%%), gone and waited for %6.0f ms (%.2f%%)\n", name.c_str(),
              cpu.PresentMs, share(cpu.PresentMs), cpu.GoneMs, share(cpu.GoneMs));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 30.0;

  char folderTemplate[] = "/tmp/corvatch-reconnect-XXXXXX";
  if (mkdtemp(folderTemplate) == nullptr) {
    std::fprintf(stderr, "cannot make a folder in /tmp: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string folder = folderTemplate;
  const std::string link = folder + "/corvatch";
  int status = 0;

  std::printf(
      "(a) the link made again -> the port opened (the device away %.0f s first; the back-off's longest gap is "
      "%u ms)\n",
      AwayMs / 1000, TConnectionMonitor::ReopenMaxLocalMs);
  std::fflush(stdout);
  const auto reopen = [&](TProgram p, pid_t& sim) {
    if (p.Pid < 0 || !AwaitWord(p, p.Opened) || !AwaitAnswer(p)) {
      std::fprintf(stderr, "%s: the device was not answered at the start\n", p.Name.c_str());
      status = 1;
      return;
    }
    const std::vector<double> times = ReopenTimes(p, sim, folder, link, rounds);
    if (times.empty()) status = 1;
    PrintReopen(p.Name, times);
  };
  {
    pid_t sim = StartSimulator(link);
    if (AwaitPath(link, true)) reopen(StartWatch(link), sim);
    SpawnSupport::Stop(sim);
  }
#ifdef CORVATCH_WINDOW_EXE
  {
    AwaitPath(link, false);
    pid_t sim = StartSimulator(link);
    // The window's trace says the first open as well.
    if (AwaitPath(link, true)) reopen(StartWindow(link, folder, true), sim);
    SpawnSupport::Stop(sim);
  }
#else
  std::printf("    (the window was not built: CORVATCH_BUILD_UI is off)\n");
#endif

  std::printf("(b) CPU time (user + system) over %.0f s\n", seconds);
  std::fflush(stdout);
  {
    AwaitPath(link, false);
    pid_t sim = StartSimulator(link);
    if (AwaitPath(link, true)) {
      TProgram watch = StartWatch(link);
      PrintCpu(watch.Name, CpuWhileWaiting(watch, sim, seconds, 0), seconds);
    }
    SpawnSupport::Stop(sim);
  }
#ifdef CORVATCH_WINDOW_EXE
  {
    AwaitPath(link, false);
    pid_t sim = StartSimulator(link);
    if (AwaitPath(link, true)) {
      TProgram window = StartWindow(link, folder, false);
      if (window.Pid >= 0) PrintCpu(window.Name, CpuWhileWaiting(window, sim, seconds, 3000), seconds);
    }
    SpawnSupport::Stop(sim);
  }
#endif

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
