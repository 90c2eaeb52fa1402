// corvatchctl on Windows, in this process: the ports Windows has are COM
// numbers and sim; what it cannot reach is refused before any port opens.

#include "CtlInProcess.h"
#include "uCtlOptions.h"
#include "uCtlSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ctl;

TEST(CtlTargets, WindowsTakesComPortsAndSimAndRefusesPathsAndNetworkPorts) {
  const std::string network =
      "network ports (rfc2217://) are not reached from Windows; give the COM port that the terminal server's own "
      "driver makes, or run corvatchctl on Linux";
  const struct {
    std::vector<std::string> Targets;
    std::string Error;
  } cases[] = {
      {{"sim", "COM3", "com4:"}, ""},
      {{"COM3", "com3:"}, "'COM3' and 'com3:' are the same port; give it once"},
      {{"sim", " SIM "}, "'sim' and ' SIM ' are the same port; give it once"},
      {{"\\\\.\\COM3"},
       "'\\\\.\\COM3' is not a port here: Windows names its ports COM1, COM2, ...; give one of them, or sim"},
      {{"COM03"}, "'COM03' is not a port here: Windows names its ports COM1, COM2, ...; give one of them, or sim"},
      // The value may hold a password: it is not repeated.
      {{"COM1", "RFC2217://user:s3cret@host:4000"}, network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Targets));
    EXPECT_EQ(CheckTargets(c.Targets), c.Error);
  }
  EXPECT_EQ(ParseArguments({"query"}).Error, "no port given (COM3 or sim)");
}

TEST(CtlRun, APathIsAUsageErrorOnWindows) {
  const TInProcessRun run = RunCtl({"query", "sim", "/dev/ttyUSB0"});
  EXPECT_EQ(run.Status, ExitUsage);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("'/dev/ttyUSB0' is not a port here"), std::string::npos) << run.Err;
}

}  // namespace
