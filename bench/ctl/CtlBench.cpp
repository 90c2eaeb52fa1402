// corvatchctl as a shell runs it, against corvatch-sim on pseudo-terminals.
// Prints figures; judges nothing.
//
//   (a) `query PTY` wall time, process start to exit, over the protocol
//       floor: what the simulated device charges for the reply (its
//       latency, then the reply at the line's pace) and the 100 ms quiet
//       period
//   (b) eight devices programmed in one run over one device alone, and the
//       program's CPU time (user + system) as a share of its wall time
//   (c) peak memory of `query` over the window's, under a private Xvfb
//
// usage: ctl_bench [RUNS]   (RUNS of (a), default 20)

#include "uDeviceQuery.h"
#include "uSimDevice.h"

#include "Spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the floor is made of, from the rules themselves: what the simulated
// device charges for its reply (TCorvatchSim::ReplyMicros: no program can
// answer before the device, so its latency counts) and the quiet period
// that ends a reply. The command reaches the simulated device at once, so
// its bytes' time on a real line is no part of this floor.
constexpr double QuietPeriodMs = TDeviceProtocol::QuietTimeoutMs;
constexpr double DeviceLatencyMs = TCorvatchSim::ReplyLatencyMicros / 1000.0;
constexpr const char* StatusQuery = DeviceQuery::StatusQuery;

// The window is held this long before it is ended: it has long shown itself.
constexpr unsigned WindowHoldMs = 2000;

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

void SleepMs(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

using SpawnSupport::ReadLine;
using SpawnSupport::Spawn;
using SpawnSupport::TEnv;
using SpawnSupport::TSimProcess;

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

struct TRun {
  int Status = -1;
  double WallMs = 0;
  double CpuMs = 0;  // user + system
  long MaxRssKb = 0;
  std::string Out;
  std::string Err;
};

// Waits for `pid` and fills in its resource use.
void Reap(pid_t pid, TRun& run, double startMs) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.WallMs = NowMs() - startMs;
  run.CpuMs = (Seconds(usage.ru_utime) + Seconds(usage.ru_stime)) * 1e3;
  run.MaxRssKb = usage.ru_maxrss;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One corvatchctl run, timed from before its fork to after its exit. Its
// standard error is a file, not a terminal, as in a script: no progress.
TRun Ctl(const std::vector<std::string>& ctlArgs, bool captureOut) {
  std::vector<std::string> args{CORVATCH_CTL_EXE};
  args.insert(args.end(), ctlArgs.begin(), ctlArgs.end());
  TRun run;
  std::FILE* err = std::tmpfile();
  int out[2] = {-1, -1};
  if (captureOut && pipe(out) != 0) return run;
  const double start = NowMs();
  const pid_t pid = Spawn(args, out[1], err != nullptr ? fileno(err) : -1);
  if (captureOut) {
    close(out[1]);
    run.Out = ReadAll(out[0]);
    close(out[0]);
  }
  Reap(pid, run, start);
  if (err != nullptr) {
    std::rewind(err);
    run.Err = ReadAll(fileno(err));
    std::fclose(err);
  }
  return run;
}

bool Expect(const TRun& run, const char* what) {
  if (run.Status == 0) return true;
  std::fprintf(stderr, "%s: corvatchctl ended with status %d\n%s", what, run.Status, run.Err.c_str());
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The device bytes of the reply in `--json` output: each line of "reply"
// as one byte a character (device text is single-byte), plus its CR LF.
std::optional<size_t> ReplyBytes(const std::string& json) {
  const size_t start = json.find("\"reply\":[");
  if (start == std::string::npos) return std::nullopt;
  size_t bytes = 0;
  bool inString = false;
  for (size_t i = start + 9; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (!inString) {
      if (c == ']') return bytes;
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      bytes += 2;  // CR LF
    } else if (c == '\\') {
      i += json[i + 1] == 'u' ? 5 : 1;
      ++bytes;
    } else if ((c & 0xC0) != 0x80) {  // a UTF-8 sequence's first byte
      ++bytes;
    }
  }
  return std::nullopt;
}

struct TRow {
  std::string What;
  std::string Measured;
  std::string Reference;
  std::string Ratio;
  std::string Goal;
};

std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// (a)
std::optional<TRow> QueryTime(int runs, std::vector<double>& rssKb) {
  TSimProcess sim(CORVATCH_SIM_EXE);
  if (sim.Path().empty()) return std::nullopt;
  // The reply's size from the reply itself; this run also warms the caches.
  const TRun json = Ctl({"query", sim.Path(), "--json"}, true);
  if (!Expect(json, "query --json")) return std::nullopt;
  const std::optional<size_t> replyBytes = ReplyBytes(json.Out);
  if (!replyBytes) {
    std::fprintf(stderr, "no reply lines in: %s\n", json.Out.c_str());
    return std::nullopt;
  }
  const double lineMs = static_cast<double>(TCorvatchSim::LineMicros(*replyBytes)) / 1e3;
  const double floorMs = static_cast<double>(TCorvatchSim::ReplyMicros(*replyBytes)) / 1e3 + QuietPeriodMs;

  std::vector<double> wall;
  for (int i = 0; i < runs; ++i) {
    const TRun run = Ctl({"query", sim.Path()}, false);
    if (!Expect(run, "query")) return std::nullopt;
    wall.push_back(run.WallMs);
    rssKb.push_back(static_cast<double>(run.MaxRssKb));
  }
  const double median = Median(wall);
  std::printf(
      "(a) query: the %zu-byte reply to \"%s\" on the line = %.1f ms, + %.0f ms device latency + %.0f ms "
      "quiet = %.1f ms floor\n"
      "    wall over %d runs: median %.1f ms, min %.1f, max %.1f; over the floor without the latency %.2fx\n",
      *replyBytes, StatusQuery, lineMs, DeviceLatencyMs, QuietPeriodMs, floorMs, runs, median, Min(wall), Max(wall),
      median / (lineMs + QuietPeriodMs));
  return TRow{"(a) query wall ms", Fixed(median, 1), Fixed(floorMs, 1), Fixed(median / floorMs, 2), "<= 1.10"};
}

const std::vector<std::string> ProgramSettings = {"--mode", "Hardware Flow", "--format", "Binary",   "--pc",
                                                  "19200",  "--data",        "300",      "--parity", "7O"};

// One `program` run over `devices` freshly started simulated devices.
std::optional<TRun> ProgramRun(int devices) {
  std::vector<std::unique_ptr<TSimProcess>> sims;
  std::vector<std::string> args{"program"};
  for (int i = 0; i < devices; ++i) {
    const TSimProcess& sim = *sims.emplace_back(std::make_unique<TSimProcess>(CORVATCH_SIM_EXE));
    if (sim.Path().empty()) return std::nullopt;
    if (args.size() > 1) args.push_back("--port");
    args.push_back(sim.Path());
  }
  args.insert(args.end(), ProgramSettings.begin(), ProgramSettings.end());
  const TRun run = Ctl(args, false);
  if (!Expect(run, "program")) return std::nullopt;
  return run;
}

// (b)
std::optional<std::vector<TRow>> ProgramTime(int runs) {
  constexpr int Devices = 8;
  std::vector<double> oneWall, manyWall, oneShare, manyShare;
  // Alternated, so that a change in the machine's load falls on both.
  for (int i = 0; i < runs; ++i) {
    const std::optional<TRun> one = ProgramRun(1);
    const std::optional<TRun> many = ProgramRun(Devices);
    if (!one || !many) return std::nullopt;
    oneWall.push_back(one->WallMs);
    oneShare.push_back(one->CpuMs / one->WallMs);
    manyWall.push_back(many->WallMs);
    manyShare.push_back(many->CpuMs / many->WallMs);
  }
  const double one = Median(oneWall);
  const double many = Median(manyWall);
  std::printf(
      "(b) program to 300 7O over %d runs: one device median %.0f ms (min %.0f, max %.0f), %d devices median %.0f ms "
      "(min %.0f, max %.0f)\n"
      "    CPU share of the wall time: one device %.2f%%, %d devices %.2f%% (max %.2f%%)\n",
      runs, one, Min(oneWall), Max(oneWall), Devices, many, Min(manyWall), Max(manyWall), Median(oneShare) * 100,
      Devices, Median(manyShare) * 100, Max(manyShare) * 100);
  return std::vector<TRow>{
      {"(b) 8 devices wall ms", Fixed(many, 0), Fixed(one, 0) + " (1 dev)", Fixed(many / one, 2), "<= 1.15"},
      {"(b) CPU / wall, 8 dev", Fixed(Median(manyShare) * 100, 2) + "%", "-", "-", "< 5%"},
  };
}

#ifdef CORVATCH_TOOL_EXE
// A private X server on a display it picks itself, so that no other run
// can take the same number.
class TXServer {
public:
  TXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    FPid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, -1,
                 -1, {}, fds[1]);
    close(fds[1]);
    const std::string number = ReadLine(fds[0]);
    close(fds[0]);
    if (!number.empty()) FDisplay = ":" + number;
  }
  ~TXServer() { SpawnSupport::Stop(FPid); }
  TXServer(const TXServer&) = delete;
  TXServer& operator=(const TXServer&) = delete;
  const std::string& Display() const { return FDisplay; }

private:
  pid_t FPid = -1;
  std::string FDisplay;
};

// The window with COM1 simulated, held until shown, ended by SIGTERM.
std::optional<long> WindowPeakKb(const std::string& display, const std::string& runtimeDir) {
  TEnv env{{"DISPLAY", display}, {"QT_QPA_PLATFORM", std::nullopt}, {"XDG_RUNTIME_DIR", runtimeDir}};
  // Every other number away from the machine's own UARTs.
  for (int n = 2; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "/nonexistent/corvatch";
  env["CORVATCH_COM1"] = "sim";
  TRun run;
  const double start = NowMs();
  const pid_t pid = Spawn({CORVATCH_TOOL_EXE}, -1, -1, env);
  SleepMs(WindowHoldMs);
  if (waitpid(pid, nullptr, WNOHANG) != 0) {
    std::fprintf(stderr, "the window ended before it was held for %u ms\n", WindowHoldMs);
    return std::nullopt;
  }
  kill(pid, SIGTERM);
  Reap(pid, run, start);
  return run.MaxRssKb;
}

#endif

// (c)
std::optional<TRow> PeakMemory(const std::vector<double>& queryRssKb, int runs) {
#ifdef CORVATCH_TOOL_EXE
  TXServer x;
  if (x.Display().empty()) {
    std::fprintf(stderr, "(c) Xvfb did not start (Debian package xvfb)\n");
    return std::nullopt;
  }
  char dir[] = "/tmp/ctl-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return std::nullopt;
  std::vector<double> window;
  // One run more than counted, first, so that both start from the same page cache.
  for (int i = 0; i <= runs; ++i) {
    const std::optional<long> kb = WindowPeakKb(x.Display(), dir);
    if (!kb) break;
    if (i > 0) window.push_back(static_cast<double>(*kb));
  }
  rmdir(dir);
  if (window.empty()) return std::nullopt;
  const double ctl = Median(queryRssKb);
  const double win = Median(window);
  std::printf(
      "(c) peak RSS: query median %.0f kB (min %.0f, max %.0f) over %zu runs; window median %.0f kB (min %.0f, "
      "max %.0f) over %zu runs\n",
      ctl, Min(queryRssKb), Max(queryRssKb), queryRssKb.size(), win, Min(window), Max(window), window.size());
  return TRow{"(c) query peak RSS kB", Fixed(ctl, 0), Fixed(win, 0) + " (window)", Fixed(ctl / win, 2), "<= 0.20"};
#else
  (void)queryRssKb;
  (void)runs;
  std::printf("(c) left out: this build has no window\n");
  return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // A trace would be written by every run and cost time.
  unsetenv("CORVATCH_TRACE");
  std::signal(SIGPIPE, SIG_IGN);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::vector<TRow> rows;
  std::vector<double> queryRssKb;
  if (const auto row = QueryTime(runs, queryRssKb)) rows.push_back(*row);
  if (const auto more = ProgramTime(std::max(3, runs / 4))) rows.insert(rows.end(), more->begin(), more->end());
  if (!queryRssKb.empty())
    if (const auto row = PeakMemory(queryRssKb, 3)) rows.push_back(*row);

  std::printf("\n%-24s %10s %18s %7s %8s\n", "", "measured", "floor/reference", "ratio", "goal");
  for (const TRow& r : rows)
    std::printf("%-24s %10s %18s %7s %8s\n", r.What.c_str(), r.Measured.c_str(), r.Reference.c_str(), r.Ratio.c_str(),
                r.Goal.c_str());
  return 0;
}
