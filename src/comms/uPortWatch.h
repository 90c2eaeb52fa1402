#pragma once
// Watching where a port's device appears: a device path that went (an
// adapter pulled, a simulated device ended) may come back at any moment,
// and a port whose path now leads to another device must not be taken
// for the one that was opened.
//
// A platform that knows its devices by path hands one out for a COM
// number (TCommPlatform::WatchPort); the connection monitor asks it on
// every pass whether the device opened has moved, before every open
// whether the path may be opened at all, and while the device is away
// whether something changed where it appears, so that it is tried at once
// instead of at the next step of its back-off.

#include <cstdint>
#include <string>

class TPortWatch {
public:
  virtual ~TPortWatch() = default;

  // Before an open: empty when the path may be opened, else why not, in
  // plain words (a terminal that belongs to another session; a
  // pseudo-terminal that hung up, whose number the system may have given
  // to somebody else's terminal since). `again`: the port is being opened
  // again after its device went.
  virtual std::string Refusal(bool again) = 0;
  // The port has just been opened: what the path leads to now is the
  // device opened.
  virtual void Opened() = 0;
  // Empty while the path still leads to the device opened; else how it
  // changed ("nothing is at /dev/ttyUSB0 any more").
  virtual std::string Moved() = 0;

  // Whether anything changed where the device appears since the last
  // call: it may be back. Never blocks.
  virtual bool Changed() = 0;
  // What an event loop can wait on to learn of a change at once (a file
  // descriptor, readable then); -1 when there is none and only Changed
  // tells.
  virtual intptr_t Handle() const { return -1; }
};
