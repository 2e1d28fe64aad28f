// Test data of the store tests: byte j of an object written with seed s, so that any reader can
// check every byte without the writer's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hoard_test {

inline uint8_t PatternByte(uint64_t seed, uint64_t j)
{
    return static_cast<uint8_t>(seed * 131 + j * 7 + (j >> 9) + (seed >> 3));
}

inline void FillPattern(uint8_t* data, uint64_t size, uint64_t seed, uint64_t start = 0)
{
    for (uint64_t j = 0; j < size; ++j) {
        data[j] = PatternByte(seed, start + j);
    }
}

// Index of the first wrong byte, or size when all match.
inline uint64_t FirstMismatch(const uint8_t* data, uint64_t size, uint64_t seed, uint64_t start = 0)
{
    for (uint64_t j = 0; j < size; ++j) {
        if (data[j] != PatternByte(seed, start + j)) {
            return j;
        }
    }
    return size;
}

}  // namespace hoard_test
