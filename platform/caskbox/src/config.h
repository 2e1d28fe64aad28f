// Config: the engine's settings, read from the environment when CaskInitialize runs.
//
// Responsible for: parsing and validating every CASKBOX_* setting (documented in the README section
// "caskbox settings") into one immutable value. A Config is built once per engine start and then
// only read, so it needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace caskbox {

struct Config {
    std::vector<std::string> disks;     // disk file paths, exactly as configured
    uint64_t fileCapacity = 1ull << 30;  // bytes of each file usable for regions
    uint64_t regionSize = 16ull << 20;   // bytes per region
    uint32_t flushIntervalMs = 100;      // period of the background sync point
    uint32_t addrGraceMs = 1000;         // disk addresses stay valid this long after hand-out
    uint32_t exitWaitMs = 60000;         // CaskExit waits this long for the calls inside the engine
    uint32_t readThreads = 0;            // engine reader pool for batch gets (0: 2 x CPUs, 2..8)
    uint32_t cleanRegions = 1;           // regions per file kept reclaimed ahead of the writer
    uint32_t eventQueue = 65536;         // bounded meta-event queue; overflow is dropped and counted
    bool verifyReads = true;             // check the value checksum on every read
    bool directReads = true;             // batch gets read with O_DIRECT on io_uring where possible
    uint32_t batchGetLimitMs = 120000;   // a batch get gives up on direct reads not done by then
    uint64_t bufferPoolBytes = 256ull << 20;  // given-back engine buffers kept for reuse
    std::string logDir;                  // "" = standard error

    // Derived.
    uint32_t RegionsPerFile() const { return static_cast<uint32_t>(fileCapacity / regionSize); }
    uint64_t MaxValueSize() const;       // largest value accepted by a put
};

// Reads the environment (and the log directory given at start). On failure returns false and
// sets `error` to a one-line explanation.
bool LoadConfig(const std::string &startLogDir, Config *config, std::string *error);

// Reads only the disk list (used by the resource query before the engine runs).
bool LoadDiskList(std::vector<std::string> *disks, std::string *error);

// "64K", "16M", "1G", "4096", "2MiB": bytes; false on syntax error, zero or overflow.
bool ParseSize(const std::string &text, uint64_t *bytes);

}  // namespace caskbox
