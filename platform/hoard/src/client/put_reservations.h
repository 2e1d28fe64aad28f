// PutReservations: the space this client holds reserved ahead for one-round-trip writes.
//
// The meta service grants a block of one segment; objects are placed in it here (bump order, at
// the allocator's alignment; objects of a guard page or more on a page boundary), copied, and
// published in one call. A block is used only while its
// open time, counted from the send time of the request that granted or last renewed it, has a
// margin left: after that the service may have taken it back and handed its space to others.
// A block that gets replaced or is no longer renewed is retired; once no write in flight uses it,
// its id is handed back (with a later request) so that its unused space returns to the pool.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "support/meta_proto.h"

namespace hoard::client {

class PutReservations {
public:
    struct Slot {
        uint64_t reservation_id = 0;
        uint32_t segment_id = 0;
        uint64_t offset = 0;
        uint64_t open_until_ms = 0;
    };

    // Places objects of the given sizes in the current block, all or none, when the block lies
    // in want_segment (0: any) and stays open long enough. Placed objects count as in flight
    // until Done.
    bool Place(const std::vector<uint64_t>& sizes, uint32_t want_segment, uint64_t now_ms,
               std::vector<Slot>& out);
    void Done(uint64_t reservation_id, size_t count);
    // A block granted by a request sent at sent_ms becomes the current one.
    void Adopt(const meta::Reservation& granted, uint64_t sent_ms);
    // The service's answer to a renewal sent at sent_ms; open_ms 0 retires the block.
    void Renewed(uint64_t reservation_id, uint64_t sent_ms, uint64_t open_ms);
    // The current block's id (0: none) and whether it has less than next_bytes unused.
    uint64_t CurrentId();
    bool RunningLow(uint64_t next_bytes);
    // Retired blocks no write uses any more: their ids, to give back.
    std::vector<uint64_t> TakeReleasable();
    // The service dropped this client (or it closes): every block is gone.
    void Clear();

    static uint64_t Rounded(uint64_t size);
    // Space that objects of these sizes take in a block at most (alignment gaps included).
    static uint64_t Footprint(const std::vector<uint64_t>& sizes);

private:
    struct Block {
        uint32_t segment_id = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t used = 0;
        uint64_t open_ms = 0;
        uint64_t open_until_ms = 0;
        uint64_t in_flight = 0;
        bool retired = false;
    };

    std::mutex mutex_;
    std::map<uint64_t, Block> blocks_;
    uint64_t current_ = 0;
};

}  // namespace hoard::client
