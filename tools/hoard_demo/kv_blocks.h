// The demo's KV cache: `blocks` blocks of `layers` layers, each layer's K and V of one block a
// piece of `layer_bytes`. Every byte is a function of (block, layer, offset), so the reader checks
// what it got without the writer's memory.
#pragma once

#include <cstdint>
#include <string>

namespace hoard_demo {

struct KvShape {
    uint32_t blocks = 256;
    uint32_t layers = 8;
    uint64_t layer_bytes = 128 << 10;
    uint32_t batch = 64;
    uint64_t block_bytes() const { return layers * layer_bytes; }
};

inline uint8_t KvByte(uint32_t block, uint32_t layer, uint64_t offset)
{
    return static_cast<uint8_t>(block * 29 + layer * 131 + offset * 7 + (offset >> 10));
}

inline void FillLayer(uint8_t* data, uint64_t size, uint32_t block, uint32_t layer)
{
    for (uint64_t j = 0; j < size; ++j) {
        data[j] = KvByte(block, layer, j);
    }
}

inline bool LayerMatches(const uint8_t* data, uint64_t size, uint32_t block, uint32_t layer)
{
    for (uint64_t j = 0; j < size; ++j) {
        if (data[j] != KvByte(block, layer, j)) {
            return false;
        }
    }
    return true;
}

inline std::string BlockKey(const char* kind, uint32_t block)
{
    return std::string("demo-model/req-7f3a/") + kind + "/b" + std::to_string(block);
}

}  // namespace hoard_demo
