// corvatch-sim: the simulated Corvatch on a pseudo-terminal, in real time.
//
// Prints the slave's path on one line, then serves the device model on it
// until SIGTERM, SIGINT or SIGHUP, or until the device is unplugged by a fault:
// then the terminal hangs up, as it does when this program ends. Open the
// printed path (or the --link) as the device's serial port.

#include "uBrokenPipe.h"
#include "uSimDevice.h"
#include "uSimFaultNames.h"
#include "uVisibleText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t StopRequested = 0;

void OnStopSignal(int) { StopRequested = 1; }

// Longest wait when nothing is due; the loop wakes for bytes from the tool
// and for the stop signals anyway.
constexpr uint64_t MaxSleepMicros = 1000000;

// How the program names itself on stderr, whatever path started it.
constexpr const char* Name = "corvatch-sim";

// A usage error's status: EX_USAGE of <sysexits.h>, as the other two
// programs use it.
constexpr int UsageExitCode = 64;

// The widest line of the help, so that it fits a terminal of 80 columns,
// and the column the options' and faults' words start in.
constexpr size_t HelpWidth = 79;
constexpr size_t HelpIndent = 24;

// The faults' lines (one per fault, its words from the indent, some
// continued on lines of their own) wrapped at blanks to the help's width.
std::string WrapFaultHelp(const std::string& help) {
  // Each fault's words on one line first: a continuation joins its fault.
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(start, end - start);
    const size_t blanks = std::min(line.find_first_not_of(' '), line.size());
    if (blanks >= HelpIndent && !entries.empty()) {
      entries.back() += ' ' + line.substr(blanks);
    } else {
      entries.push_back(line);
    }
    start = end + 1;
  }
  std::string wrapped;
  for (std::string entry : entries) {
    while (entry.size() > HelpWidth) {
      const size_t cut = entry.rfind(' ', HelpWidth);
      const size_t next = cut == std::string::npos ? cut : entry.find_first_not_of(' ', cut);
      if (cut == std::string::npos || cut <= HelpIndent || next == std::string::npos) break;
      wrapped += entry.substr(0, cut) + '\n';
      entry = std::string(HelpIndent, ' ') + entry.substr(next);
    }
    wrapped += entry + '\n';
  }
  return wrapped;
}

void PrintHelp() {
  std::printf(
      "Usage: %s [--fault NAME[=VALUE]]... [--link PATH]\n"
      "Serves a simulated Corvatch on a new pseudo-terminal and prints its path.\n"
      "Runs until SIGTERM, SIGINT or SIGHUP, or until an unplug fault takes the device\n"
      "away: then the terminal hangs up and the program ends.\n\n"
      "  --fault NAME[=VALUE]  add a fault (repeatable); also --fault=NAME[=VALUE]\n"
      "  --link PATH           also make PATH a symbolic link to the terminal; PATH\n"
      "                        must not exist yet, and the link is removed at the end\n"
      "                        if it still points to this program's terminal\n"
      "  -h, --help            show this help and exit\n"
      "  -V, --version         show the version and exit\n\n"
      "Faults:\n%s",
      Name, WrapFaultHelp(SimFaultHelp()).c_str());
}

int UsageError(const std::string& what) {
  // What was wrong quotes the arguments, which may hold anything.
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Name, VisibleText(what).c_str(), Name);
  return UsageExitCode;
}

struct TOptions {
  TSimFaults Faults;
  std::string Link;
};

// 0: go on; -1: done (help or version shown); otherwise the exit status.
// getopt_long's own messages are off: they name the program by its path and
// word things in their own way.
int ParseOptions(int argc, char** argv, TOptions& options) {
  static const option longOptions[] = {
      {"fault", required_argument, nullptr, 'f'},
      {"link", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":hV", longOptions, nullptr);
    if (c == -1) break;
    // The word that was given, such as "--fa" for --fault.
    const std::string given = argv[optind - 1];
    std::string error;
    switch (c) {
      case 'h': PrintHelp(); return -1;
      case 'V': std::printf("corvatch-sim (Corvatch Tool) %s\n", CORVATCH_VERSION); return -1;
      case 'f':
        if (!ApplySimFault(options.Faults, optarg, error)) return UsageError(error);
        break;
      case 'l':
        if (*optarg == '\0') return UsageError("--link needs a path");
        options.Link = optarg;
        break;
      case ':': return UsageError(given + " needs a value");
      default:
        if (optopt != 0 && given.rfind("--", 0) == 0)
          return UsageError(given.substr(0, given.find('=')) + " takes no value");
        return UsageError("unknown option '" + (optopt != 0 ? std::string("-") + char(optopt) : given) + "'");
    }
  }
  if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  return 0;
}

// Removes the link only while it still points to this program's terminal:
// another simulator may have the name by now, or somebody may have put
// something else there.
void RemoveOwnLink(const std::string& link, const std::string& slavePath) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath) unlink(link.c_str());
}

// Before the terminal hangs up, give the tool the chance to read what had
// arrived, as it could from a real port's queue after the device went.
// Bytes written to the master reach the slave's queue a little later, so
// first wait (briefly) for them to show, then for the tool to take them; a
// tool that does not read holds the hang-up back for a second at most.
void AwaitDrained(int slave) {
  const auto queued = [slave] {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
  };
  const timespec step{0, 2'000'000};
  for (int i = 0; i < 50 && queued() == 0; ++i) nanosleep(&step, nullptr);
  for (int i = 0; i < 500 && queued() > 0; ++i) nanosleep(&step, nullptr);
}

// The master side of a new pty, non-blocking and raw, so that nothing the
// line discipline does (echo, CR translation) stands between the device
// and the tool before the tool has set the line up itself.
int OpenMaster(std::string& slavePath) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  const char* name = ptsname(master);
  if (!name) {
    close(master);
    return -1;
  }
  slavePath = name;
  termios raw{};
  if (tcgetattr(master, &raw) == 0) {
    cfmakeraw(&raw);
    cfsetspeed(&raw, B19200);
    tcsetattr(master, TCSANOW, &raw);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

// The stop signals are blocked except while waiting here, so one that
// comes between the loop's check and the wait still ends the wait.
void WaitMicros(int fd, uint64_t micros, const sigset_t& waitMask) {
  pollfd p{fd, POLLIN, 0};
  const timespec t{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  ppoll(&p, 1, &t, &waitMask);
}
}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (const int status = ParseOptions(argc, argv, options)) return status < 0 ? 0 : status;

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The terminal it was started from closing is a stop too, not a reason
  // to leave the link behind.
  sigaction(SIGHUP, &action, nullptr);
  IgnoreBrokenPipes();
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);

  std::string slavePath;
  const int master = OpenMaster(slavePath);
  if (master < 0) {
    std::fprintf(stderr, "%s: cannot make a pseudo-terminal: %s\n", Name, std::strerror(errno));
    return 1;
  }
  // Holding the slave open ourselves keeps the master from reporting a
  // hang-up (and the loop from spinning on it) while no tool has it open.
  const int keeper = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

  // Only where nothing is: symlink() never replaces, so another
  // simulator's link, a stale one or a file stays as it was.
  if (!options.Link.empty() && symlink(slavePath.c_str(), options.Link.c_str()) != 0) {
    const int error = errno;
    const std::string link = VisibleText(options.Link);
    if (error == EEXIST)
      std::fprintf(stderr, "%s: cannot link %s: something is already there (remove it if it is stale)\n", Name,
                   link.c_str());
    else
      std::fprintf(stderr, "%s: cannot link %s: %s\n", Name, link.c_str(), std::strerror(error));
    if (keeper >= 0) close(keeper);
    close(master);
    return 1;
  }

  std::printf("%s\n", slavePath.c_str());
  std::fflush(stdout);

  TSystemClock clock;
  TCorvatchSim sim(clock);
  sim.Faults = options.Faults;

  std::vector<uint8_t> out;  // arrived bytes the pty would not take yet
  uint8_t buffer[512];
  while (!StopRequested) {
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      sim.HostWrite(buffer, static_cast<size_t>(n));
    }

    // Arrived bytes go to the pty as they arrive.
    const auto pass = [&] {
      if (const size_t n = sim.Available()) {
        const size_t old = out.size();
        out.resize(old + n);
        out.resize(old + sim.Take(out.data() + old, n));
      }
      if (!out.empty()) {
        const ssize_t n = write(master, out.data(), out.size());
        // A tool that never reads lets the pty fill up; the device, which
        // has no flow control, would lose those bytes too.
        if (n > 0)
          out.erase(out.begin(), out.begin() + n);
        else if (n < 0 && errno == EAGAIN && out.size() > TCorvatchSim::ReceiveQueueSize)
          out.clear();
      }
    };
    pass();

    // Unplugged (only a fault does that here). A pty has no lines to drop:
    // the terminal hangs up instead, which the tool reads as every line
    // down. One more pass first: the unplug may have come after the bytes
    // were taken, and its last bytes are settled when it is next pumped.
    if (!sim.Present()) {
      pass();
      if (keeper >= 0) AwaitDrained(keeper);
      break;
    }

    uint64_t sleep = MaxSleepMicros;
    if (const auto next = sim.NextArrivalMicros()) {
      const uint64_t now = clock.NowMicros();
      sleep = *next > now ? std::min(sleep, *next - now) : 0;
    }
    if (!out.empty()) sleep = std::min<uint64_t>(sleep, 1000);
    if (sleep > 0) WaitMicros(master, sleep, waitMask);
  }

  if (!options.Link.empty()) RemoveOwnLink(options.Link, slavePath);
  if (keeper >= 0) close(keeper);
  close(master);
  return 0;
}
