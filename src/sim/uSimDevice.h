#pragma once
// The simulated Corvatch: a device model with real timing, and the faults
// the tool has to survive.
//
// Nothing runs by itself. The model keeps a schedule of the bytes it sends,
// each stamped with the time its last bit leaves the line, and works out
// from the clock which of them have arrived whenever it is asked. On a
// TManualClock that makes every timing rule testable in microseconds of
// real time; on TSystemClock it behaves like the device, with no threads.
//
// Single-threaded: one caller at a time (the tool's UI thread, a test, or
// the pty server loop).

#include "Clock.h"
#include "CommDevice.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TSimFaults {
  bool Silent = false;            // never answers anything (commands are still taken and obeyed)
  bool NoBLine = false;           // every reply lacks its B line
  int IncompleteFromCommand = 0;  // 0 off; n>0: the n-th command received (1-based, counting KVOT, settings, R, F;
                                  // counted from the last ClearLog) and every later one is answered without the B line
  enum class TLineEnd { CrLf, CrOnly, LfOnly } LineEnd = TLineEnd::CrLf;
  bool ExtraLines = false;  // reply also carries a lower-case "s= x" line and an unknown-letter "Q= x" line
  size_t LongLine = 0;      // 0 off; else the S value is padded to this many characters
  uint32_t PauseMs = 0;     // 0 off; else the reply pauses this long after its third line
  bool Endless = false;     // after the reply, keeps sending filler lines forever with gaps under 100 ms
  bool NoiseAtPowerUp =
      false;               // a framing error (CE_FRAME) is gathered when power comes up (reported once by ClearError)
  bool RateStuck = false;  // "R" answers but never changes the data rate
  int IgnoredSteps = 0;    // the first n "R" commands (counted from the last ClearLog) answer without changing the rate
  size_t UnplugAfterBytes = 0;  // 0 off; else the device is unplugged after sending this many bytes of a reply
                                // (the rest is never sent); a reply no longer than this is sent whole
};

class TSimDevice;

class TCorvatchSim {
public:
  // The line the device talks at: 10 bits a byte (start, 8 data, stop).
  static constexpr uint32_t LineBaud = 19200;
  static constexpr uint64_t BitsPerByte = 10;
  // From the last byte of a command to the first bit of the reply.
  static constexpr uint64_t ReplyLatencyMicros = 5000;
  // What bytes take on the line, sent back to back.
  static constexpr uint64_t LineMicros(uint64_t bytes) { return bytes * BitsPerByte * 1000000 / LineBaud; }
  // What the device charges for a reply of `bytes`, from the command's last
  // byte to the reply's last: the latency, then the line's pace. The
  // command itself costs nothing here: it comes over a pseudo-terminal at
  // once, where a real line would take its bytes' time too.
  static constexpr uint64_t ReplyMicros(uint64_t bytes) { return ReplyLatencyMicros + LineMicros(bytes); }
  // Quiet time between two filler lines of the endless fault; well under
  // the 100 ms that ends a reply.
  static constexpr uint64_t FillerGapMicros = 50000;
  // Received bytes the driver holds; more than this is an overflow
  // (CE_RXOVER) and the oldest are lost.
  static constexpr size_t ReceiveQueueSize = 16384;

  explicit TCorvatchSim(TClock& clock);
  TCorvatchSim(const TCorvatchSim&) = delete;
  TCorvatchSim& operator=(const TCorvatchSim&) = delete;

  TSimFaults Faults;

  // Presence: CTS and DSR are on exactly when plugged and powered. Default:
  // plugged and powered. Losing presence drops every byte not yet sent and
  // any half-received command; commands get no answer while absent.
  void SetPlugged(bool plugged);
  void SetPowered(bool powered);
  bool Present() const;
  // Which of the two lines the device raises while present (both by
  // default); one line alone lets tests show "one line up means absent".
  void SetLines(bool cts, bool dsr);
  // MsCtsOn | MsDsrOn as the lines stand now; 0 while absent.
  uint32_t ModemStatus();

  // Device settings; they survive port close and open and power cycles.
  char Mode = 'H';      // H, X, T, Y
  char Format = 'B';    // B, A
  char PCSpeed = '1';   // 5, 1, 9
  int RateIndex = 0;    // index into DataSpeedChoices (uSettingsCodes.h)
  int ParityIndex = 0;  // index into ParityChoices
  std::string Serial = "CV-40217";
  std::string Version = "3.12";
  // The data-rate code followed by the parity-and-bits code, e.g. "19N8".
  std::string DataSettings() const;
  // The status reply as the device would send it now, without faults
  // that act on timing or presence. The B line carries the data format.
  std::string StatusReply(bool withBLine = true) const;

  // What the tool sent: every command recognised, with the time its last
  // byte arrived (micros on the clock).
  struct TCommand {
    uint64_t Micros;
    std::string Text;
  };
  const std::vector<TCommand>& Commands() const { return FCommands; }
  // Every byte the tool wrote, in order, also while the device was absent.
  std::string ReceivedBytes() const { return FReceived; }
  // Empties both logs and restarts the command counts of the faults.
  void ClearLog();

  // Link side, used by the adapters (and usable by tests).
  // Bytes from the tool, all at the clock's now.
  void HostWrite(const uint8_t* data, size_t n);
  // Bytes that have arrived by now and not been taken.
  size_t Available();
  // Takes up to max arrived bytes, oldest first.
  size_t Take(uint8_t* buffer, size_t max);
  // When the oldest byte not yet taken arrives: a time at or before now
  // while arrived bytes wait to be taken (so a caller never sleeps past
  // them, even if they arrived since it last asked), else when the next
  // byte on its way arrives; nothing when none waits and none is on its way.
  std::optional<uint64_t> NextArrivalMicros();
  // CommBits::Ce* gathered since the last call, then cleared.
  uint32_t TakeErrors();
  // Drops the bytes that have arrived; bytes still on the line keep coming
  // (a purge cannot drop what the device has not sent yet).
  void PurgeInput();

  // The line as the tool last set it, and its RTS and DTR.
  const TCommState& LineState() const { return FLineState; }
  bool HostRts() const { return FRts; }
  bool HostDtr() const { return FDtr; }
  // Whether a port holds the device open.
  bool InUse() const { return FHeld; }

private:
  friend class TSimDevice;
  friend std::unique_ptr<TCommDevice> OpenSimDevice(std::shared_ptr<TCorvatchSim> sim, TClock& clock);

  struct TOutByte {
    uint64_t At;  // when its last bit has left the line
    uint8_t Byte;
  };

  // Brings the schedule up to the clock: arrivals, a due unplug, filler.
  void Pump();
  // Sets plugged or powered; presence lost or gained takes effect here.
  void SetPresenceFlag(bool& flag, bool value);
  void LosePresence();
  void GainPresence();
  // Feeds one byte to the command reader.
  void Receive(uint8_t byte, uint64_t now);
  void Execute(const std::string& command, uint64_t now);
  void Answer(uint64_t now);
  // Queues text on the line from start (or when the line is free, if
  // later); returns when its last byte arrives.
  uint64_t Send(uint64_t start, const std::string& text);
  std::string LineEnd() const;

  TClock& FClock;
  bool FPlugged = true;
  bool FPowered = true;
  bool FCts = true;
  bool FDsr = true;
  std::string FPending;  // the start of a command not yet complete
  std::vector<TCommand> FCommands;
  std::string FReceived;
  int FCommandCount = 0;
  int FRateSteps = 0;
  std::deque<TOutByte> FOut;  // arrived bytes first, then those on their way
  size_t FArrived = 0;        // how many at the front of FOut have arrived
  uint64_t FLineFreeAt = 0;   // when the last queued byte has left the line
  bool FEndlessOn = false;
  std::optional<uint64_t> FUnplugAt;
  uint32_t FErrors = 0;
  bool FHeld = false;
  TCommState FLineState;
  bool FRts = false;
  bool FDtr = false;
};

// The in-process port: a TCommDevice over a TCorvatchSim. Exclusive: while
// one is open on a sim, a second open fails (nullptr). Opening starts with
// an empty receive queue and no gathered errors, as a fresh driver would.
std::unique_ptr<TCommDevice> OpenSimDevice(std::shared_ptr<TCorvatchSim> sim, TClock& clock);
