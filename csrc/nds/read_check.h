#ifndef TROVE_NDS_READ_CHECK_H
#define TROVE_NDS_READ_CHECK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cask_sdk.h"

namespace vor::trove::nds {

// Verifies a direct read after the fact. An address the engine handed out stays valid only for a
// grace period; a read that ends later may find the region reclaimed and rewritten. So, once a
// key's bytes have landed, the record and region headers on disk are read and compared:
//  - the record header before the value (it sits in the 512 bytes before the first extent) must
//    be a valid put of this key, with the extents' lengths, whose region epoch matches the header
//    of its region (and, for a second extent, of the continuation region, which must name this
//    record);
//  - the region headers are read after the value: the engine zeroes a region's header, durably,
//    before its space is written again, and epochs never repeat, so an unchanged epoch proves that
//    the region still held this record while its bytes were read;
//  - the value's CRC-32C, computed over the destination, must match the record's, which also
//    catches data corrupted on disk.
// A key that fails is not served; the caller reads it through the engine instead.
// Headers are read through plain descriptors of the disk files (buffered, so they see the engine's
// writes at once); a read-ahead issued before the value reads lets them overlap with those (a
// region header read ahead is still read again after the value, from the page cache, which the
// engine's writes keep current).
// Locking: the descriptors and the file map are set by Open and cleared by Close while no read
// runs; each file's region size is learnt once from its superblock (an atomic, since the engine
// may format the file after Open).
class ReadCheck {
public:
    ReadCheck() = default;
    ~ReadCheck() { Close(); }
    ReadCheck(const ReadCheck &) = delete;
    ReadCheck &operator=(const ReadCheck &) = delete;

    // Opens every disk file for header reads; false (logged) when one cannot be opened.
    bool Open(const std::set<std::string> &paths);
    void Close();

    // Starts reading the record and region headers of the key at `info` into the page cache.
    void Prefetch(const KeyAddrInfo &info) const;
    // True when the layers hold the whole stored value of `key` described by `info`, as verified
    // above; false (logged) otherwise. `valueCrc`, when given, is the checksum of the layers'
    // bytes, taken as they landed; otherwise it is computed here.
    bool Verify(const std::string &key, const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                const std::vector<uint64_t> &layerSizes, const uint32_t *valueCrc = nullptr) const;

private:
    struct DiskFile {
        int fd = -1;
        mutable std::atomic<uint64_t> regionSize{0};  // 0 until the superblock was read
        mutable std::atomic<uint64_t> regionCount{0};
    };
    const DiskFile *Find(const KeyAddrInfo &info) const;
    bool Geometry(const DiskFile &file, uint64_t *regionSize, uint64_t *regionCount) const;

    std::unordered_map<std::string, std::unique_ptr<DiskFile>> files_;
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_READ_CHECK_H
