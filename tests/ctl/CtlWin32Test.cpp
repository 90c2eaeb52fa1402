// corvatchctl on Windows, in this process: the ports Windows has are COM
// numbers, network ports and sim; what it cannot reach is refused before
// any port opens.

#include "CtlInProcess.h"
#include "uCtlOptions.h"
#include "uCtlSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Ctl;

TEST(CtlTargets, WindowsTakesComPortsNetworkPortsAndSimAndRefusesPaths) {
  const struct {
    std::vector<std::string> Targets;
    std::string Error;
  } cases[] = {
      {{"sim", "COM3", "com4:", "rfc2217://term-1:4001"}, ""},
      {{"COM3", "com3:"}, "'COM3' and 'com3:' are the same port; give it once"},
      {{"sim", " SIM "}, "'sim' and 'SIM' are the same port; give it once"},
      {{"rfc2217://term-1:4001", " RFC2217://term-1:4001"},
       "'rfc2217://term-1:4001' and 'RFC2217://term-1:4001' are the same port; give it once"},
      {{"\\\\.\\COM3"},
       "'\\\\.\\COM3' is not a port here: Windows names its ports COM1, COM2, ...; give one of them, or sim"},
      {{"COM03"}, "'COM03' is not a port here: Windows names its ports COM1, COM2, ...; give one of them, or sim"},
      // The password is not repeated.
      {{"COM1", "RFC2217://user:s3cret@host:4000"},
       "the network port 'RFC2217://***@host:4000' is refused: no user name or password is taken; give the terminal "
       "server as rfc2217://HOST:PORT"},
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
