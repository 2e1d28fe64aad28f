/*
 * Turns the command line into Options. ParseOptions walks argv once, taking an option's value from
 * the next argument, and sends numeric values through ParseUnsigned or, for byte sizes, through
 * ParseBytes. A bad option prints the reason and the usage text and leaves exitCode 2; --help
 * prints the usage and leaves 0. Both return false so the caller stops. A later occurrence of an
 * option overwrites an earlier one.
 */
#include "offload/offload_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace offload {

namespace {

const char *const USAGE = R"(usage: trove_kvc_offload [options]

Offloads the KV cache of a synthetic model to the caskbox engine through libtrove_kvc: stores every
KV block with batch put, checks them with batch exist, reads them back with batch get into caller
buffers and into engine buffers, then into (simulated) accelerator memory through the device read
path, once via engine buffers and once straight from the disk files, verifies every byte, and prints
what it did and the throughput.

  --requests N            requests to offload (default 16)
  --blocks-per-request N  token blocks per request (default 8)
  --layers N              model layers (default 32)
  --kv-heads N            key/value heads per layer (default 8)
  --head-dim N            elements per head (default 128)
  --block-tokens N        tokens per block (default 64)
  --dtype-bytes N         bytes per element (default 2)
  --batch N               keys per batch call, 1 to 16384 (default 1024)
  --device N              accelerator device, -1 for none (default 0 when ASCEND_HOME_PATH is
                          set, else -1; without a device the device reads are skipped)
  --disks PATHS           engine disk files, comma-separated (default: one file in a new
                          temporary directory, removed at the end)
  --capacity BYTES        bytes per disk file, suffix K/M/G (default: twice the data, at least 256M)
  --region-size BYTES     engine region size, suffix K/M/G (default: the engine's)
  --keep                  keep the stored keys and the disk files
  --no-progress           no progress bar
  --help                  this text
Each key holds K and V of one layer for one block: 2 x block-tokens x kv-heads x head-dim x
dtype-bytes bytes (256 KiB with the defaults).
The library's log lines below WARN are hidden unless TROVE_LOG_LEVEL says otherwise.
)";

// Accepts only plain decimal text no larger than maximum; the leading '-' test is needed because
// strtoull would otherwise accept a negative number and wrap it to a huge value.
bool ParseUnsigned(const char *text, uint64_t maximum, uint64_t &value)
{
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // errno catches out-of-range text, and the *end test rejects trailing characters such as
    // "12x".
    if (errno != 0 || *end != '\0' || parsed > maximum) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

// A single K, M or G suffix, in either case, scales by a power of 1024: "512M" becomes 512 x
// 1048576 = 536870912. A bare suffix leaves no digits and fails, and so does zero.
bool ParseBytes(const std::string &text, uint64_t &bytes)
{
    if (text.empty()) {
        return false;
    }
    std::string digits = text;
    uint64_t unit = 1;
    switch (digits.back()) {
        case 'K': case 'k': unit = 1ull << 10; break;
        case 'M': case 'm': unit = 1ull << 20; break;
        case 'G': case 'g': unit = 1ull << 30; break;
        default: break;
    }
    if (unit != 1) {
        digits.pop_back();
    }
    uint64_t value = 0;
    // Capping the digits at max / unit keeps value * unit from overflowing 64 bits.
    if (!ParseUnsigned(digits.c_str(), std::numeric_limits<uint64_t>::max() / unit, value) || value == 0) {
        return false;
    }
    bytes = value * unit;
    return true;
}

bool ParseOptions(int argc, char **argv, Options &options, int &exitCode)
{
    // Each counted option names the Options field it writes and its upper bound; every bound fits
    // in 32 bits, so the narrowing store below loses nothing.
    struct Count {
        const char *name;
        uint32_t *target;
        uint64_t maximum;
    };
    const Count counts[] = {
        {"--requests", &options.requests, 1u << 20},      {"--blocks-per-request", &options.blocksPerRequest, 1u << 16},
        {"--layers", &options.layers, 1024},              {"--kv-heads", &options.kvHeads, 1024},
        {"--head-dim", &options.headDim, 4096},           {"--block-tokens", &options.blockTokens, 4096},
        {"--dtype-bytes", &options.dtypeBytes, 8},        {"--batch", &options.batchKeys, 16384},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // This is null at the last argument, and each value check below rejects that as a missing
        // value.
        const char *next = (i + 1 < argc) ? argv[i + 1] : nullptr;
        auto fail = [&](const char *why) {
            std::fprintf(stderr, "trove_kvc_offload: %s: %s\n%s", arg.c_str(), why, USAGE);
            exitCode = 2;
            return false;
        };
        // Stops parsing at once; exitCode 0 tells main to exit successfully without running.
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            exitCode = 0;
            return false;
        }
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        if (arg == "--no-progress") {
            options.progress = false;
            continue;
        }
        bool matched = false;
        for (const Count &count : counts) {
            if (arg == count.name) {
                uint64_t value = 0;
                // Zero is rejected for every count, including --batch.
                if (!ParseUnsigned(next, count.maximum, value) || value == 0) {
                    return fail("expects a positive whole number within range");
                }
                *count.target = static_cast<uint32_t>(value);
                matched = true;
                // Skips the value just consumed.
                ++i;
                break;
            }
        }
        if (matched) {
            continue;
        }
        if (arg == "--device") {
            char *end = nullptr;
            // -2 stands for a missing value and fails the range check; end is read only when next
            // is non-null.
            const long device = next != nullptr ? std::strtol(next, &end, 10) : -2;
            // Accepts -1, meaning no device, through 1024.
            if (next == nullptr || *end != '\0' || device < -1 || device > 1024) {
                return fail("expects -1 or a device number");
            }
            options.device = static_cast<int32_t>(device);
            ++i;
        } else if (arg == "--disks") {
            if (next == nullptr || *next == '\0') {
                return fail("expects comma-separated file paths");
            }
            options.disks = next;
            ++i;
        } else if (arg == "--capacity" || arg == "--region-size") {
            uint64_t bytes = 0;
            if (next == nullptr || !ParseBytes(next, bytes)) {
                return fail("expects a byte count such as 512M");
            }
            (arg == "--capacity" ? options.capacity : options.regionSize) = bytes;
            ++i;
        } else {
            return fail("unknown option");
        }
    }
    return true;
}

}  // namespace offload
