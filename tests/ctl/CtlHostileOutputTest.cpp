// corvatchctl where its output goes somewhere hostile or careless: a trace
// FIFO whose reader keeps it open but never reads, and a password typed into
// a misspelled network address, which no output may show.

#include "ChildProcess.h"
#include "CtlChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using ChildTest::TChild;
using CtlChild::Ctl;
using CtlChild::TRun;

// A device on a pseudo-terminal that hears the status query and then talks
// on, a few bytes at a time, never finishing its reply: the query is kept
// waiting (up to its reply bound) until it is stopped.
class TChattyDevice {
public:
  TChattyDevice() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    FPath = ::ptsname(FMaster);
    FThread = std::thread([this] { Run(); });
  }
  ~TChattyDevice() {
    FDone = true;
    if (FThread.joinable()) FThread.join();
    if (FMaster >= 0) ::close(FMaster);
  }
  TChattyDevice(const TChattyDevice&) = delete;
  TChattyDevice& operator=(const TChattyDevice&) = delete;

  const std::string& Path() const { return FPath; }
  bool HeardQuery() const { return FHeard; }

private:
  void Run() {
    std::string heard;
    while (!FDone) {
      pollfd p{FMaster, POLLIN, 0};
      // The poll's bound paces the talk.
      if (::poll(&p, 1, 20) > 0) {
        char buffer[64];
        const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
        if (heard.find("KVOT") != std::string::npos) FHeard = true;
        // No terminal at the other end (not yet, or no more): the poll
        // says so at once, and would spin.
        if (n <= 0) ::poll(nullptr, 0, 20);
        continue;
      }
      if (FHeard) {
        [[maybe_unused]] const ssize_t written = ::write(FMaster, "S= ", 3);
      }
    }
  }

  int FMaster = -1;
  std::string FPath;
  std::atomic<bool> FDone{false};
  std::atomic<bool> FHeard{false};
  std::thread FThread;
};

// A FIFO with a reader that keeps it open and never reads, filled to the
// brim before the test's program opens it.
class TFullFifo {
public:
  TFullFifo() {
    FPath = std::filesystem::temp_directory_path() / ("ctl-full-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove(FPath);
    if (::mkfifo(FPath.c_str(), 0600) != 0) return;
    FReader = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FReader < 0) return;
    // The smallest pipe, to fill it soon; the usual one where refused.
    (void)::fcntl(FReader, F_SETPIPE_SZ, 4096);
    const int writer = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) return;
    const std::string filler(4096, '#');
    while (::write(writer, filler.data(), filler.size()) > 0 || errno == EINTR) {
    }
    ::close(writer);
  }
  ~TFullFifo() {
    LetGo();
    std::filesystem::remove(FPath);
  }
  TFullFifo(const TFullFifo&) = delete;
  TFullFifo& operator=(const TFullFifo&) = delete;

  const std::string& Path() const { return FPath; }
  // Whether it holds all the pipe takes.
  bool Full() const {
    int held = 0;
    const int size = FReader < 0 ? -1 : ::fcntl(FReader, F_GETPIPE_SZ);
    return size > 0 && ::ioctl(FReader, FIONREAD, &held) == 0 && held == size;
  }
  // The reader goes: a writer held on the full pipe is let go (its write
  // fails).
  void LetGo() {
    if (FReader >= 0) ::close(FReader);
    FReader = -1;
  }

private:
  std::string FPath;
  int FReader = -1;
};

}  // namespace

// The trace is a FIFO that is full and never read: the query goes on, and
// Ctrl+C ends it at once with the usual status of a stopped query, as if
// there were no trace. A program whose trace writes blocked would not even
// send the query, and would not end at all until the reader went.
TEST(CtlHostileOutput, ATraceFifoThatIsNeverReadDoesNotHoldTheProgram) {
  TChattyDevice device;
  ASSERT_FALSE(device.Path().empty());
  TFullFifo fifo;
  ASSERT_TRUE(fifo.Full());
  TChild query;
  ASSERT_TRUE(query.Start(CORVATCH_CTL_PROGRAM, {"query", device.Path(), "--json", "--trace", fifo.Path()}, {}, true));
  EXPECT_TRUE(CtlChild::WaitUntil([&] { return device.HeardQuery(); })) << "the status query never went out";
  EXPECT_TRUE(fifo.Full());

  ASSERT_EQ(::kill(query.Pid, SIGINT), 0);
  // Far above what ending takes; far below a write that waits for a reader.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(query.Pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == query.Pid) {
    query.Pid = -1;
  } else {
    ADD_FAILURE() << "Ctrl+C did not end the program within 5 s";
    fifo.LetGo();
    status = query.Wait().value_or(0);
  }
  const std::string out = query.ReadLine().value_or("");
  const std::string err = query.ReadAllErr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "wait status " << status << "\n" << err;
  EXPECT_EQ(out, "{\"port\":\"" + device.Path() +
                     "\",\"status\":130,\"complete\":false,\"problem\":\"stopped during the status query: the "
                     "device's settings were not changed\"}");
  // Lines were dropped; the trace itself never failed.
  EXPECT_EQ(err.find("tracing stopped"), std::string::npos) << err;
}

// However the address is misspelled, typed as an argument or set as a
// mapping, taken for a path relative to where the program runs or given
// under a folder: the password shows nowhere, not on stderr, not in the
// text or JSON output, not in the port list, not in the trace.
TEST(CtlHostileOutput, APasswordInAMisspelledAddressNeverShows) {
  const std::string trace = std::filesystem::temp_directory_path() / ("ctl-misspelled-" + std::to_string(::getpid()));
  struct {
    std::vector<std::string> Args;
    ChildTest::TEnvChanges Env;
  } cases[] = {
      {{"query", "rfc2217//user:s3cret@host:1", "--trace", trace}, {}},
      {{"query", "rfc2217//[::1]:s3cret@host:1", "--json", "--trace", trace}, {}},
      {{"query", "rfc2217:user:s3cret@host:1", "--trace", trace}, {}},
      {{"query", "rfc2217:user:s3cret@host:1", "--json"}, {}},
      {{"query", "/home/me/rfc2217:user:s3cret@host:1", "--json", "--trace", trace}, {}},
      {{"query", "/home/me/rfc2217//user:s3cret@host:1", "--trace", trace}, {}},
      {{"query", "RFC2217:\\\\user:s3cret@host:1", "--json"}, {}},
      {{"query", "COM1", "--trace", trace}, {{"CORVATCH_COM1", "rfc2217//user:s3cret@host:1"}}},
      {{"query", "COM1", "--json"}, {{"CORVATCH_COM1", "/home/me/rfc2217:user:s3cret@host:1"}}},
      {{"ports"},
       {{"CORVATCH_COM1", "rfc2217//user:s3cret@host:1"},
        {"CORVATCH_COM2", "rfc2217//[::1]:s3cret@host:1"},
        {"CORVATCH_COM3", "rfc2217:user:s3cret@host:1"},
        {"CORVATCH_COM4", "/home/me/rfc2217//user:s3cret@host:1"}}},
      {{"ports", "--json"},
       {{"CORVATCH_COM1", "rfc2217//[::1]:s3cret@host:1"}, {"CORVATCH_COM2", "/home/me/rfc2217:user:s3cret@host:1"}}},
  };
  for (auto& c : cases) {
    // The port list shows only what the case maps.
    for (int n = 1; n <= 9; ++n) c.Env.try_emplace("CORVATCH_COM" + std::to_string(n), "");
    std::string given;
    for (const std::string& a : c.Args) given += a + " ";
    SCOPED_TRACE(given);
    const std::string all = CtlChild::EverythingWritten(c.Args, c.Env, trace);
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("***@host:1"), std::string::npos) << all;
  }
  std::filesystem::remove(trace);
}
