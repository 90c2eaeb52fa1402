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
  // `name` names the file in the failure's text. A file opened without
  // blocking (O_NONBLOCK) is written without blocking, as below.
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

  // A trace that is not a regular file (a FIFO, a terminal) is written
  // without ever blocking: a reader that keeps it open but does not keep up
  // must not hold the program, deaf to Ctrl+C. Lines that find it full are
  // dropped, whole, and the trace goes on; when it takes lines again, a "#"
  // line says how many went missing there. The first drop is told once to
  // `onNotice`, on the thread that wrote, in plain words ("nobody reads
  // the trace at FILE fast enough: lines are dropped until its reader
  // catches up"). Set before the trace is shared between threads.
  void SetOnNotice(std::function<void(const std::string& notice)> onNotice) { FOnNotice = std::move(onNotice); }
  // How many lines were dropped so far.
  uint64_t Dropped() const;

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
  // Writes one whole line, or drops it when a trace that is written
  // without blocking is full; false (and the trace stopped) when it
  // failed. Called with FMutex held.
  bool Write(const std::string& line);
  bool WriteWithoutBlocking(const std::string& line);
  // The trace stopped by a write that failed with `error`.
  bool Fail(int error);
  void Drop();

  std::FILE* FFile;
  bool FOwned = false;
  // The descriptor written directly, without blocking; -1: through FFile.
  int FDescriptor = -1;
  TClock& FClock;
  std::string FName;
  std::function<void(const std::string&)> FOnFailure;
  std::function<void(const std::string&)> FOnNotice;
  std::atomic<bool> FFailed{false};
  std::string FFailure;  // under FMutex
  mutable std::mutex FMutex;
  uint64_t FStart;
  // Under FMutex: the rest of a line that the reader took only part of,
  // written before anything else; the lines dropped, in all and since the
  // last line written; whether the drops were told, and the notice that
  // is still to be told.
  std::string FPending;
  uint64_t FDropped = 0;
  uint64_t FDroppedHere = 0;
  bool FDropsTold = false;
  std::string FNotice;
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
