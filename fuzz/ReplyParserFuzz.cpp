// Arbitrary bytes, cut into chunks, as a device's reply: the parse must
// never fail, must keep every field within a line's bounds, and must agree
// with a plain parse that takes the lines off the front one at a time.

#include "uReplyParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The reply rules written the slow, obvious way.
TDeviceStatus PlainParse(std::string text) {
  TDeviceStatus status;
  while (!text.empty()) {
    std::string line = ExtractLine(text);
    if (line.size() > MaxLineLength) line.resize(MaxLineLength);
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string value = line.size() > 3 ? line.substr(3) : std::string();
    switch (line[0]) {
      case 'S': status.FSerial = value; break;
      case 'V': status.FVersion = value; break;
      case 'M': status.FMode = value; break;
      case 'C': status.FPCSpeed = value; break;
      case 'D': status.FDataSettings = value; break;
      case 'B': status.FFieldB = value; break;
      default: break;
    }
  }
  return status;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size, as reads of any size would.
  const size_t chunk = 1 + data[0] % 240;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> chunks;
  for (size_t at = 0; at < bytes.size(); at += chunk) chunks.push_back(bytes.substr(at, chunk));

  TDeviceStatus status;
  const bool complete = ParseChunks(chunks, status);

  std::string text;
  AppendChunk(text, bytes);
  Check(status == PlainParse(text));
  Check(complete == status.Complete());
  for (const std::string* field : {&status.FSerial, &status.FVersion, &status.FMode, &status.FPCSpeed,
                                   &status.FDataSettings, &status.FFieldB}) {
    Check(field->size() <= MaxLineLength - 3);
    Check(field->find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
