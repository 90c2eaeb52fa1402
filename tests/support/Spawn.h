#pragma once
// Helper programs for the tests and benchmarks that run them without a test
// framework: start one with chosen standard streams and environment, read
// the line it prints first, stop it. A child dies with the process that
// started it, so a crashed test leaves no server behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace SpawnSupport {

// Environment changes for a child: a value sets the name, nothing removes it.
using TEnv = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` made, as NAME=value entries.
inline std::vector<std::string> Environment(const TEnv& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

// Starts args[0] (looked up on PATH when it has no slash) with standard
// output to `outFd` and standard error to `errFd`, /dev/null for -1, and
// standard input from /dev/null. No other descriptor but `keep` reaches it.
inline pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd, const TEnv& env = {}, int keep = -1) {
  // Everything is made before the fork: the child of a threaded process
  // must not allocate.
  std::vector<std::string> entries = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
  ::dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
  for (int fd = 3; fd < 256; ++fd)
    if (fd != keep) ::close(fd);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// SIGTERM, then SIGKILL if it has not ended within 2 s; reaped either way.
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A line from `fd` without its end; what there is when it closes first.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (ssize_t n; (n = ::read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR);)
    if (n == 1) {
      if (c == '\n') break;
      line += c;
    }
  return line;
}

// corvatch-sim (at `program`) serving on a new pseudo-terminal, with the
// faults named; its messages go to our standard error.
class TSimProcess {
public:
  explicit TSimProcess(const std::string& program, const std::vector<std::string>& faults = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{program};
    for (const std::string& f : faults) args.push_back("--fault=" + f);
    FPid = Spawn(args, out[1], STDERR_FILENO);
    ::close(out[1]);
    FPath = ReadLine(out[0]);
    ::close(out[0]);
  }
  ~TSimProcess() { Stop(FPid); }
  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  // The terminal's path; empty when it did not start.
  const std::string& Path() const { return FPath; }

private:
  pid_t FPid = -1;
  std::string FPath;
};

}  // namespace SpawnSupport
