// The pty server end to end: start it, open the terminal it prints, ask
// for the status and read the reply in real time, then stop it by its pid.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
}  // namespace
