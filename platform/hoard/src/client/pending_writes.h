// PendingWrites: a client's unfinished two-phase writes made by BatchAlloc, until BatchWriteFinish.
//
// Each record ties a key to one allocation (write id, global range, open time) and counts which of
// its bytes copies have filled. Records are found by key (the finish names keys only) and by
// global address (copies name addresses only). A newer allocation of a key replaces the older
// record and drops its range; a range is dropped only by the record it belongs to, so a late
// finish of an expired allocation never takes the range of the write that now owns that space.
// A finish that reports success is refused while bytes of the allocation were never copied:
// whoever calls it (a late caller of an older allocation of the key, or a caller that skipped a
// copy), publishing would hand readers whatever those bytes held before.
// Each copy's CRC32C (of its source) is kept by range: at the finish they combine into the
// checksum of the whole object, which readers check (object_check.h, whole). A range copied
// again replaces its checksum; copies that overlap otherwise leave no checksum to combine, and a
// finish as done is refused.
//
// Thread-safe: one mutex guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hoard::client {

class PendingWrites {
public:
    struct Range {
        uint64_t write_id = 0;
        uint64_t open_until_ms = 0;
    };

    void Add(const std::string& key, uint64_t write_id, uint64_t gva, uint64_t size, uint64_t open_until_ms);
    // The open allocation that holds [gva, gva + size) whole; false when none does.
    bool Find(uint64_t gva, uint64_t size, Range& range);
    // A copy into [gva, gva + size) of allocation write_id landed; crc: CRC32C of its source.
    void Copied(uint64_t write_id, uint64_t gva, uint64_t size, uint32_t crc);
    // Ends the key's record for a finish with result (0: the bytes are in place) and gives its
    // write id and, for result 0, the CRC32C of the whole object. HRD_ERR_NOT_FOUND without a
    // record; HRD_ERR_INVALID_ARGUMENT, record kept, for success while bytes were never copied or
    // copies overlapped.
    int32_t Take(const std::string& key, int32_t result, uint64_t& write_id, uint32_t& whole_crc);
    void Clear();

private:
    struct Record {
        uint64_t write_id;
        uint64_t gva;
        uint64_t size;
        std::map<uint64_t, uint64_t> copied;  // disjoint, merged [begin, end) of the allocation
        struct Checksum {
            uint64_t end;
            uint32_t crc;
        };
        std::map<uint64_t, Checksum> checksums;  // by begin: each copy's range and CRC32C
        bool overlapped = false;
        uint64_t CopiedBytes() const;
    };
    struct Span {
        uint64_t size;
        Range range;
        Record* record;  // nodes of byKey_ stay put across rehashing
    };

    void DropSpan(const Record& record);

    std::mutex mutex_;
    std::unordered_map<std::string, Record> byKey_;
    std::map<uint64_t, Span> byGva_;
};

}  // namespace hoard::client
