// Arbitrary bytes, cut into chunks of varying size, as a device's reply.
// The parse must never fail and must agree with the reply rules read here
// on their own: a second reading written from the rules alone, sharing no
// code with the parser, so that a slip in the parser's line handling
// cannot hide behind the same slip in its check.

#include "FuzzChunks.h"
#include "uReplyParser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The bytes after the first, cut as successive reads would take them,
// each from 1 to the 240 bytes of one read.
std::vector<std::string> Chunks(const uint8_t* data, size_t size) {
  std::vector<std::string> chunks;
  if (size == 0) return chunks;
  for (const auto chunk : FuzzChunks(data, size, 1 + data[0] % 240u))
    chunks.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  return chunks;
}

// The rules, step by step. Per chunk: every LF is removed, then every CR
// becomes CR LF (a chunk is converted whole: nothing is lost however many
// CRs it holds). The reply text is then split: a line runs up to the
// first CR or LF, and the run of CRs and LFs after it is skipped. Each
// line is cut to 255 characters; one that has "=" as its second character
// and S, V, M, C, D or B as its first gives that field everything from its
// fourth character on (nothing, for a line of two or three), a later line
// overwriting an earlier one.
struct TReading {
  std::array<std::string, 6> Fields;  // S V M C D B
  bool Complete = false;
};

TReading ReadByTheRules(const std::vector<std::string>& chunks) {
  std::string text;
  for (const std::string& chunk : chunks) {
    std::string converted;
    for (const char c : chunk) {
      if (c == '\n') continue;
      converted.push_back(c);
      if (c == '\r') converted.push_back('\n');
    }
    text += converted;
  }

  TReading reading;
  static const char Letters[] = "SVMCDB";
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string line = text.substr(i, std::min<size_t>(end - i, 255));
    i = end;
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;

    if (line.size() < 2 || line[1] != '=') continue;
    for (int f = 0; f < 6; ++f) {
      if (line[0] == Letters[f]) reading.Fields[f] = line.size() > 3 ? line.substr(3) : std::string();
    }
  }
  reading.Complete = std::all_of(reading.Fields.begin(), reading.Fields.end(),
                                 [](const std::string& field) { return !field.empty(); });
  return reading;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> chunks = Chunks(data, size);

  TDeviceStatus status;
  const bool complete = ParseChunks(chunks, status);

  const TReading expected = ReadByTheRules(chunks);
  Check(status.FSerial == expected.Fields[0]);
  Check(status.FVersion == expected.Fields[1]);
  Check(status.FMode == expected.Fields[2]);
  Check(status.FPCSpeed == expected.Fields[3]);
  Check(status.FDataSettings == expected.Fields[4]);
  Check(status.FFieldB == expected.Fields[5]);
  Check(complete == expected.Complete);
  // Whatever the reading, a field stays within one cut line.
  for (const std::string* field :
       {&status.FSerial, &status.FVersion, &status.FMode, &status.FPCSpeed, &status.FDataSettings, &status.FFieldB}) {
    Check(field->size() <= MaxLineLength - 3);
    Check(field->find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
