// The block hash that KV events name an object by, derived from its key alone, so that a
// subscriber and any client compute the same value:
// - a key of decimal digits (up to 78, i.e. 256 bits) is that number;
// - "0x" followed by 1 to 64 hex digits, or 16 to 64 hex digits with at least one letter (a hex
//   digest as written by hashlib and friends), is that hexadecimal number;
// - any other key is hashed to 64 bits (FNV-1a with a final bit mix: stable across builds and
//   hosts, unlike std::hash).
// Keys that spell the same number name the same block ("255", "0xff").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hoard::events {

struct BlockHash {
    uint64_t low64 = 0;  // the lowest 64 bits: the value sent as an integer
    std::string hex;     // the whole value in lower-case hex, no prefix; sent as its bytes
};

BlockHash BlockHashOfKey(std::string_view key);

}  // namespace hoard::events
