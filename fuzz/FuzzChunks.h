#pragma once
// How the fuzz programs cut their input into the reads a port would make:
// the first byte seeds a run of chunk sizes, each from 1 to `largest`
// bytes, over the bytes after it. The same input always gives the same
// cuts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline std::vector<std::span<const uint8_t>> FuzzChunks(const uint8_t* data, size_t size, uint32_t largest) {
  std::vector<std::span<const uint8_t>> chunks;
  if (size == 0) return chunks;
  uint32_t state = 0x9E3779B9u ^ (uint32_t{data[0]} * 0x01000193u);
  size_t at = 1;
  while (at < size) {
    // xorshift32: cheap, and the same sizes for the same input.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t take = std::min<size_t>(1 + state % largest, size - at);
    chunks.emplace_back(data + at, take);
    at += take;
  }
  return chunks;
}
