#pragma once
// Turning a status reply's bytes into the device status. Works on bytes
// alone, with no port and no clock, so it can be tested from tables and
// fuzzed.

#include <string>
#include <string_view>

struct TDeviceStatus {
  std::string FSerial;        // "S"
  std::string FVersion;       // "V"
  std::string FMode;          // "M"
  std::string FPCSpeed;       // "C"
  std::string FDataSettings;  // "D": data-rate code, then parity-and-bits code
  std::string FFieldB;        // "B": required for a complete reply, never shown

  void Clear() { *this = TDeviceStatus{}; }
  // All six fields reported with a value.
  bool Complete() const;
  bool operator==(const TDeviceStatus&) const = default;
};

// A line is cut to this many characters before it is read, so a value
// holds at most MaxLineLength - 3 of them.
inline constexpr size_t MaxLineLength = 255;

// Appends a received chunk to the reply text: every LF is dropped and
// every CR becomes CR LF. Nothing is lost, however many CRs it holds.
void AppendChunk(std::string& replyText, std::string_view chunk);

// Removes the first line and the CR and LF characters that follow it from
// the front of the text, and returns the line.
std::string ExtractLine(std::string& text);

// Splits a reply text into lines and fills the status from those of the
// form letter, "=", one ignored character, value. A later line with the
// same letter overwrites an earlier one. Fields not reported are left as
// they are.
void ParseReply(std::string text, TDeviceStatus& status);

// The whole parse of one reply from its chunks: clears the status, then
// converts, splits and fills. True when the reply was complete.
template <typename Chunks>
bool ParseChunks(const Chunks& chunks, TDeviceStatus& status) {
  std::string text;
  for (const auto& chunk : chunks) AppendChunk(text, chunk);
  status.Clear();
  ParseReply(std::move(text), status);
  return status.Complete();
}
