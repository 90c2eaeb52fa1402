#pragma once
// Running a program as a child, the way a user's system would: its own
// environment, default signal actions, standard output (and optionally
// standard error) read through pipes. The waits only guard against a hung
// child; nothing here measures time.

#include <gtest/gtest.h>

#include "Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ChildTest {

// A folder of the test program's own under /tmp, made on first use and
// removed with what is left in it when the program ends; "/tmp" itself
// when it cannot be made. One per prefix.
inline std::string ProgramTempFolder(const char* prefix) {
  struct TFolder {
    std::string Path;
    explicit TFolder(const char* prefix) {
      std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) Path = pattern;
    }
    ~TFolder() {
      std::error_code ignored;
      if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
  };
  static std::map<std::string, TFolder> folders;
  const auto it = folders.try_emplace(prefix, prefix).first;
  return it->second.Path.empty() ? std::string("/tmp") : it->second.Path;
}

// Long enough for a start-up on a loaded machine under the sanitizers.
constexpr int HangGuardMs = 60'000;

// Environment changes: a value sets the variable, nullopt removes it.
using TEnvChanges = SpawnSupport::TEnv;

class TChild {
public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    for (const int fd : {Out, Err})
      if (fd >= 0) ::close(fd);
  }

  // Starts `program` with `args`; false (and a test failure) when it cannot.
  bool Start(const std::string& program, const std::vector<std::string>& args, const TEnvChanges& changes,
             bool captureErr) {
    std::vector<std::string> env = SpawnSupport::Environment(changes);

    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (captureErr && ::pipe2(err, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (captureErr) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The test runner may ignore or block signals; the child starts as a
    // program started from a desktop does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int failed = ::posix_spawn(&Pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    Out = out[0];
    if (captureErr) {
      ::close(err[1]);
      Err = err[0];
    }
    if (failed != 0) {
      Pid = -1;
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(failed);
      return false;
    }
    return true;
  }

  // The next line of standard output, without its end; nullopt when the
  // child closed it or the guard ran out.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c = 0;
    while (Read(Out, &c)) {
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // Everything the child writes to standard error until it closes it.
  std::string ReadAllErr() {
    std::string text;
    char c = 0;
    while (Read(Err, &c)) text += c;
    return text;
  }

  // The child's wait status; kills it and fails the test when it does not
  // end within the guard.
  std::optional<int> Wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangGuardMs);
    int status = 0;
    while (true) {
      const pid_t done = ::waitpid(Pid, &status, WNOHANG);
      if (done == Pid) {
        Pid = -1;
        return status;
      }
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the child did not end";
    return std::nullopt;
  }

  pid_t Pid = -1;

private:
  static bool Read(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    while (true) {
      const int ready = ::poll(&p, 1, HangGuardMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = ::read(fd, c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }

  int Out = -1;
  int Err = -1;
};

// A virtual X server of the test's own, on a free display it picks; empty
// Display() when there is no Xvfb here or it did not start.
class TXServer {
public:
  static constexpr const char* Program = "/usr/bin/Xvfb";
  static bool Available() { return ::access(Program, X_OK) == 0; }

  TXServer() {
    if (!Available()) return;
    if (!FServer.Start(Program, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}, true))
      return;
    FDisplay = FServer.ReadLine().value_or("");
  }
  const std::string& Display() const { return FDisplay; }
  // Ends the server, as a machine's X server ends.
  void End() {
    ::kill(FServer.Pid, SIGTERM);
    FServer.Wait();
  }
  // A child's environment on this display and nothing else: Qt's X support,
  // no Wayland, no other X authority. The keyboard library behind Qt's X
  // support hands strndup a name that is not NUL-terminated within its
  // bound, which is allowed but which the sanitizers' strict string checks
  // report.
  TEnvChanges Env() const {
    TEnvChanges env{{"QT_QPA_PLATFORM", "xcb"},
                    {"DISPLAY", ":" + FDisplay},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"XAUTHORITY", std::nullopt}};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env["ASAN_OPTIONS"] = std::string(asan) + ":strict_string_checks=0";
    return env;
  }

private:
  TChild FServer;
  std::string FDisplay;
};

}  // namespace ChildTest
