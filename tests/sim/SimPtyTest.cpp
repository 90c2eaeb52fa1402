// The pty server end to end: start it, open the terminal it prints, ask
// for the status and read the reply in real time, then stop it by its pid.
// Also its command line, its link to the terminal, and how it leaves.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Generous: the machine may be busy with other builds.
constexpr auto ReplyBound = std::chrono::seconds(5);

std::string ReadLine(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + bound;
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Stops the server by its pid when a check fails half-way.
struct TChild {
  pid_t Pid = 0;
  ~TChild() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
};

TEST(SimPty, ServesTheStatusReplyOnThePrintedTerminal) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char program[] = CORVATCH_SIM_PROGRAM;
  char fault[] = "--fault";
  char name[] = "extra-lines";
  char* argv[] = {program, fault, name, nullptr};
  TChild child;
  ASSERT_EQ(posix_spawn(&child.Pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  const std::string path = ReadLine(out[0], std::chrono::seconds(10));
  close(out[0]);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B19200);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

  // Taken before the write: the server may answer before this thread runs again.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, "KVOT", 4), 4);
  const std::string expected =
      "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\ns= x\r\nQ= x\r\nB= B\r\n";
  std::string reply;
  while (reply.size() < expected.size() && std::chrono::steady_clock::now() - started < ReplyBound) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  // Paced at the line speed, the reply cannot come faster than its bytes.
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply, expected);
  EXPECT_GE(took, std::chrono::microseconds(expected.size() * 520));
  close(fd);

  ASSERT_EQ(kill(child.Pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.Pid, &status, 0), child.Pid);
  child.Pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The server as a child with its stdout and stderr on pipes.
class TSim {
public:
  explicit TSim(std::vector<std::string> args) {
    args.insert(args.begin(), CORVATCH_SIM_PROGRAM);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FChild.Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FChild.Pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
  }
  ~TSim() {
    if (FOut >= 0) close(FOut);
    if (FErr >= 0) close(FErr);
  }
  TSim(const TSim&) = delete;
  TSim& operator=(const TSim&) = delete;

  // The terminal's path, as printed; empty when it ends without one.
  std::string Path() { return ReadLine(FOut, std::chrono::seconds(10)); }

  // Its exit status once it has ended by itself; nothing if it is still
  // running after the bound (then it is killed).
  std::optional<int> Exit(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (FChild.Pid > 0) {
      int status = 0;
      if (waitpid(FChild.Pid, &status, WNOHANG) == FChild.Pid) {
        FChild.Pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  std::optional<int> Stop(int signal = SIGTERM) {
    if (FChild.Pid > 0) kill(FChild.Pid, signal);
    return Exit();
  }

  // What it wrote until it ended (or until it has been quiet for a second).
  std::string Stdout() { return ReadAll(FOut); }
  std::string Stderr() { return ReadAll(FErr); }

private:
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  TChild FChild;
  int FOut = -1;
  int FErr = -1;
};

// A fresh directory for links, removed with what is left in it.
struct TTempDir {
  std::string Path;
  TTempDir() {
    std::string pattern = "/tmp/corvatch-sim-test-XXXXXX";
    if (mkdtemp(pattern.data())) Path = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
};

// Where a link points; empty when there is no link.
std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int OpenRaw(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  if (fd >= 0 && tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

TEST(SimPty, CommandLineNamesWhatIsWrong) {
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Stdout;  // found in what it printed
    std::string Stderr;
    bool WholeStdout = false;  // Stdout is all it printed
  };
  const TCase cases[] = {
      {{"--fault"}, 64, "", "corvatch-sim: --fault needs a value\n"},
      {{"--link"}, 64, "", "corvatch-sim: --link needs a value\n"},
      {{"--fault", "silent", "--link"}, 64, "", "corvatch-sim: --link needs a value\n"},
      {{"--fault=bogus"}, 64, "", "corvatch-sim: unknown fault \"bogus\"\n"},
      {{"--fault", "pause=x"}, 64, "", "corvatch-sim: bad value in fault \"pause=x\"\n"},
      {{"--link="}, 64, "", "corvatch-sim: --link needs a path\n"},
      {{"--help=x"}, 64, "", "corvatch-sim: --help takes no value\n"},
      {{"stray"}, 64, "", "corvatch-sim: unexpected argument 'stray'\n"},
      {{"--help"}, 0, "  --fault NAME[=VALUE]", ""},
      {{"--help"}, 0, "  unplug-after[=N]", ""},
      {{"--version"}, 0, "corvatch-sim (Corvatch Tool) " CORVATCH_VERSION "\n", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    TSim sim(c.Args);
    EXPECT_EQ(sim.Exit(), c.Status);
    const std::string out = sim.Stdout(), err = sim.Stderr();
    if (c.WholeStdout)
      EXPECT_EQ(out, c.Stdout);
    else
      EXPECT_NE(out.find(c.Stdout), std::string::npos) << out;
    EXPECT_NE(err.find(c.Stderr), std::string::npos) << err;
    if (c.Status != 0) {
      EXPECT_EQ(out, "") << "no terminal is served";
    }
  }
}

// Both spellings of an option with a value, and the faults take effect.
TEST(SimPty, FaultsGivenEitherWayAreServed) {
  TSim sim({"--fault=cr-only", "--fault", "no-b"});
  const std::string path = sim.Path();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path << sim.Stderr();
  const int fd = OpenRaw(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "KVOT", 4), 4);
  const std::string expected = "S= CV-40217\rV= 3.12\rM= Hardware Flow\rC= 19200\rD= 19N8\r";
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + ReplyBound;
  while (reply.size() < expected.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply, expected);
  close(fd);
  EXPECT_EQ(sim.Stop(), 0);
}

// Whatever is at the link's path stays as it was, and the server does not
// run without the link it was asked for.
TEST(SimPty, LinkIsMadeOnlyWhereNothingIs) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  struct TCase {
    const char* What;
    std::string Target;  // of the link there; empty: a plain file
  };
  const TCase cases[] = {
      {"a link to a device", "/dev/null"},
      {"a stale link", "/dev/pts/nonexistent"},
      {"a file", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string link = dir.Path + "/com";
    unlink(link.c_str());
    if (c.Target.empty()) {
      const int fd = open(link.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    } else {
      ASSERT_EQ(symlink(c.Target.c_str(), link.c_str()), 0);
    }
    TSim sim({"--link", link});
    EXPECT_EQ(sim.Exit(), 1);
    EXPECT_NE(sim.Stderr().find("cannot link " + link + ": something is already there"), std::string::npos);
    EXPECT_EQ(LinkTarget(link), c.Target);
    struct stat st {};
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
  }
}

// Two servers asked for one name: the second refuses, and the first takes
// the link away at its end only while the link is still its own.
TEST(SimPty, LinkIsRemovedAtTheEndOnlyWhileItIsItsOwn) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const std::string link = dir.Path + "/com";

  TSim first({"--link", link});
  const std::string path = first.Path();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << first.Stderr();
  EXPECT_EQ(LinkTarget(link), path);

  TSim second({"--link", link});
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_EQ(LinkTarget(link), path) << "the first server's link was taken over";

  // Somebody else has the name by now.
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(LinkTarget(link), "/dev/null") << "a link that is no longer its own was removed";

  ASSERT_EQ(unlink(link.c_str()), 0);
  TSim third({"--link", link});
  ASSERT_EQ(third.Path().rfind("/dev/pts/", 0), 0u) << third.Stderr();
  // The terminal it was started from closing stops it as cleanly.
  EXPECT_EQ(third.Stop(SIGHUP), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "its own link stays after its end";
}

// On a pty a device that goes away looks as it does when the server ends:
// the terminal hangs up, after the bytes sent before it went could be read.
TEST(SimPty, UnpluggedDeviceHangsUpTheTerminal) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const std::string link = dir.Path + "/com";
  TSim sim({"--fault", "unplug-after=10", "--link", link});
  ASSERT_EQ(sim.Path().rfind("/dev/pts/", 0), 0u) << sim.Stderr();
  const int fd = OpenRaw(link);
  ASSERT_GE(fd, 0);
  int lines = 0;
  EXPECT_NE(ioctl(fd, TIOCMGET, &lines), 0);
  EXPECT_NE(errno, EIO) << "hung up before the device went";

  ASSERT_EQ(write(fd, "KVOT", 4), 4);
  std::string got;
  bool hungUp = false;
  const auto until = std::chrono::steady_clock::now() + ReplyBound;
  while (!hungUp && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    hungUp = (p.revents & POLLHUP) != 0;
  }
  EXPECT_TRUE(hungUp);
  EXPECT_EQ(got, "S= CV-4021");
  // What the Linux driver reads as every modem line down.
  EXPECT_NE(ioctl(fd, TIOCMGET, &lines), 0);
  EXPECT_EQ(errno, EIO);
  close(fd);

  EXPECT_EQ(sim.Exit(), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the terminal";
}
}  // namespace
