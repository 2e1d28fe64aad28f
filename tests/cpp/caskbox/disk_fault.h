// Disk faults for the engine tests: this test program defines fdatasync and pwritev, which the
// engine (libcask_sdk.so) then calls instead of the C library's. Each call consults a fault
// schedule (see platform_common::FaultSchedule) and otherwise forwards to the real function, found
// with RTLD_NEXT (under the sanitizers that is their interceptor, which forwards in turn).
#pragma once

#include <cstdint>

namespace casktest {

enum class DiskFault : uint32_t {
    kSync = 0,         // fdatasync fails with EIO
    kRegionClear = 1,  // a write of one 64-byte all-zero block fails with EIO: the engine clearing a
                       // region header at reclaim
    kRecordTorn = 2,   // a record write (header and value in one call) writes the header only and
                       // fails with EIO
};

// Hits calls nth.. of that kind (1-based), `times` of them (0 = all from then on).
void InjectDiskFault(DiskFault fault, uint32_t nth, uint32_t times);
void ClearDiskFaults();
// Calls of that kind failed so far.
uint64_t DiskFaultHits(DiskFault fault);

// Holds every engine write of at least `minBytes` bytes at its start until OpenWriteGate (or 60 s,
// so that a broken test cannot hang). WaitWriteHeld waits until a write is being held.
void HoldWritesFrom(uint64_t minBytes);
bool WaitWriteHeld(int ms);
void OpenWriteGate();

}  // namespace casktest
