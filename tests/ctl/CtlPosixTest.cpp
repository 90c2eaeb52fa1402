// corvatchctl on Linux, in this process: ports named by their paths and
// network ports on the command line, and output and trace files that
// cannot be written.

#include "CtlInProcess.h"
#include "uCtlOptions.h"
#include "uCtlRun.h"
#include "uCtlSession.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace Ctl;

TEST(CtlOptions, NoPortGivenNamesTheKindsOfPort) {
  EXPECT_EQ(ParseArguments({"query"}).Error, "no port given (COM3, a device path such as /dev/ttyUSB0, or sim)");
}

TEST(CtlTargets, APortGivenTwiceOrABadNetworkPortIsAUsageError) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ctl-targets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string device = "/dev/null";  // a character device that is always there
  const std::string link = (folder / "link").string();
  std::filesystem::create_symlink(device, link);
  const struct {
    std::vector<std::string> Targets;
    std::string Error;
  } cases[] = {
      {{"sim", "/dev/null"}, ""},
      {{"sim", "SIM"}, "'SIM' is given twice; give each port once"},
      {{"COM3", "com3:"}, "'COM3' and 'com3:' are the same port; give it once"},
      {{device, link}, "'/dev/null' and '" + link + "' are the same port; give it once"},
      {{"rfc2217://10.0.0.1:4000", "rfc2217://10.0.0.1:4000"},
       "'rfc2217://10.0.0.1:4000' is given twice; give each port once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Targets));
    EXPECT_EQ(CheckTargets(c.Targets), c.Error);
  }
  // The parser's reason follows; a password given in the value is never
  // repeated.
  EXPECT_EQ(CheckTargets({"rfc2217://host"}).rfind("the network port 'rfc2217://host' is refused: no port", 0), 0u);
  const std::string refused = CheckTargets({"rfc2217://user:s3cret@host:4000"});
  EXPECT_EQ(refused.rfind("the network port 'rfc2217://***@host:4000' is refused: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("s3cret"), std::string::npos) << refused;
  std::filesystem::remove_all(folder);
}

// Output that cannot be written (a full disk) is said once, with status 1.
TEST(CtlRun, AnOutputThatCannotBeWrittenIsSaidOnceWithStatus1) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const TInProcessRun run = RunCtl({"query", "sim"}, full);
  std::fclose(full);
  EXPECT_EQ(run.Status, ExitIncomplete);
  EXPECT_EQ(run.Err, "corvatchctl: cannot write the output: No space left on device\n");
}

// A trace file that takes not even its first line is refused at once.
TEST(CtlRun, ATraceThatCannotBeWrittenAtAllIsAUsageError) {
  const TInProcessRun run = RunCtl({"query", "sim", "--trace", "/dev/full"});
  EXPECT_EQ(run.Status, ExitUsage);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "corvatchctl: --trace: cannot write the trace to /dev/full: No space left on device\n");
}

// The system cannot start the second port's thread: the first port is
// stopped and closed, its summary line says what it saw, and the run ends
// with status 1 and the reason, instead of aborting with the ports left
// open.
TEST(CtlRun, AThreadThatCannotStartStopsTheOthersAndEndsWithTheReason) {
  int started = 0;
  const TThreadStarter startOne = [&started](std::function<void()> work) {
    if (++started > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  const TInProcessRun run = RunCtl({"watch", "sim", "/dev/null"}, nullptr, startOne);
  EXPECT_EQ(run.Status, ExitIncomplete);
  const std::string said = "corvatchctl: cannot start a thread for /dev/null (";
  EXPECT_NE(run.Err.find(said), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("); every port was stopped\n"), std::string::npos) << run.Err;
  // The port that was never started has none.
  EXPECT_NE(run.Out.find("summary sim: "), std::string::npos) << run.Out;
  EXPECT_EQ(run.Out.find("summary /dev/null"), std::string::npos) << run.Out;
}

}  // namespace
