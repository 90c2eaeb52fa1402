#pragma once
// The protocol trace: a recording layer on the serial-driver seam.
//
// TTracePlatform wraps any platform; every device it opens writes what goes
// over the line (bytes both ways, line changes, receive errors, settings)
// to a TTraceLog. Since it sits on the seam, every driver is traced alike;
// when tracing is off the layer is simply not inserted, so it costs nothing.

#include "Clock.h"
#include "CommDevice.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// A trace file: timestamped lines, shared by any number of ports and threads.
class TTraceLog {
public:
  // Writes to `file` (not owned, not closed); times come from `clock`,
  // counted from this object's creation. Writes the header line at once.
  // `name` names the file in the failure's text.
  TTraceLog(std::FILE* file, TClock& clock, std::string name = {});
  ~TTraceLog();
  TTraceLog(const TTraceLog&) = delete;
  TTraceLog& operator=(const TTraceLog&) = delete;

  // Opens (creates or truncates) `path` and writes the header; nullptr
  // with `error` set (plain words, the path and strerror) when it cannot.
  static std::unique_ptr<TTraceLog> Open(const std::string& path, TClock& clock, std::string& error);

  // A write that fails (a full disk, a pipe whose reader has gone) stops
  // the trace: nothing more is written, and `onFailure` is called once,
  // on the thread that wrote, with the reason in plain words ("cannot
  // write the trace to FILE: No space left on device"). Set before the
  // trace is shared between threads.
  void SetOnFailure(std::function<void(const std::string& reason)> onFailure) { FOnFailure = std::move(onFailure); }
  // Whether a write has failed, and why; the trace is stopped then.
  bool Failed() const { return FFailed.load(); }
  std::string Failure() const;

  // One line: "<seconds since start, 6 decimals> (+<seconds since the
  // port's previous line>) <port> <text>". Thread-safe; flushed at once (a
  // trace must survive a crash or Ctrl+C). Line ends within the text become
  // blanks, so that an entry is always one line.
  void Line(const std::string& port, const std::string& text);
  // The same for something that happened at `atMicros` (the clock's time,
  // not later than now) and is written only now.
  void LineAt(const std::string& port, const std::string& text, uint64_t atMicros);

  uint64_t NowMicros() { return FClock.NowMicros(); }

private:
  // Writes one whole line; false (and the trace stopped) when it failed.
  // Called with FMutex held.
  bool Write(const std::string& line);

  std::FILE* FFile;
  bool FOwned = false;
  TClock& FClock;
  std::string FName;
  std::function<void(const std::string&)> FOnFailure;
  std::atomic<bool> FFailed{false};
  std::string FFailure;  // under FMutex
  mutable std::mutex FMutex;
  uint64_t FStart;
  std::map<std::string, uint64_t> FLast;  // each port's previous line
};

// A platform that records everything its devices do. `label` names the port
// in the trace; empty: the port name given to OpenDevice ("COM1").
class TTracePlatform final : public TPlatformFilter {
public:
  TTracePlatform(TCommPlatform& inner, TTraceLog& log, std::string label = {});

  // Opens through the inner platform and wraps the device; records the open
  // (with the device it leads to, when the platform can tell) or its failure.
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;

private:
  TTraceLog& FLog;
  std::string FLabel;
};
