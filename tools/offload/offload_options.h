#ifndef OFFLOAD_OPTIONS_H
#define OFFLOAD_OPTIONS_H

#include <cstdint>
#include <string>

namespace offload {

// What one run offloads and where. Sizes follow a paged KV cache: every key holds the K and V
// tensors of one layer for one block of tokens.
struct Options {
    uint32_t requests = 16;         // requests whose KV cache is offloaded
    uint32_t blocksPerRequest = 8;  // token blocks per request
    uint32_t layers = 32;           // model layers
    uint32_t kvHeads = 8;           // key/value heads per layer
    uint32_t headDim = 128;         // elements per head
    uint32_t blockTokens = 64;      // tokens per block
    uint32_t dtypeBytes = 2;        // bytes per element (fp16/bf16)
    uint32_t batchKeys = 1024;      // keys per batch call (1 to 16384)
    static constexpr int32_t DEVICE_AUTO = -2;
    int32_t device = DEVICE_AUTO;   // accelerator device, -1 for none; auto: 0 with a runtime, else -1
    std::string disks;              // engine disk files; empty: a file in a fresh temporary directory
    uint64_t capacity = 0;          // bytes per disk file; 0: sized from the data
    uint64_t regionSize = 0;        // engine region size; 0: the engine's default
    bool keep = false;              // keep the stored keys and the disk files
    bool progress = true;           // progress bar on standard error
    std::string model = "synthetic-8b";

    uint64_t ValueBytes() const
    {
        return 2ull * blockTokens * kvHeads * headDim * dtypeBytes;  // K and V
    }
    uint64_t KeyCount() const { return static_cast<uint64_t>(requests) * blocksPerRequest * layers; }
};

// Parses the command line; on --help or an error prints to standard error and returns false with
// `exitCode` set.
bool ParseOptions(int argc, char **argv, Options &options, int &exitCode);

// Parses a byte count with an optional K, M or G suffix (powers of 1024).
bool ParseBytes(const std::string &text, uint64_t &bytes);

}  // namespace offload

#endif  // OFFLOAD_OPTIONS_H
