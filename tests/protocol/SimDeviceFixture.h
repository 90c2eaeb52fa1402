// A simulated device on COM1, opened at 19200 baud, with the protocol over
// it, all on a manual clock that starts at the given tick.
#pragma once

#include "uProtocol.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

template <uint64_t StartMicros>
struct SimDeviceFixture : ::testing::Test {
  TManualClock Clock{StartMicros};
  TSimPlatform Platform{Clock};
  std::shared_ptr<TCorvatchSim> Sim = std::make_shared<TCorvatchSim>(Clock);
  TCommPort Port{Platform};
  TDeviceProtocol Protocol{Port, Clock};

  void SetUp() override {
    Platform.Attach(1, Sim);
    Port.SetPortNumber(1);
    Port.SetBaudRate(19200);
    ASSERT_TRUE(Port.Open());
  }
};
