#ifndef TROVE_NDS_READ_CALL_H
#define TROVE_NDS_READ_CALL_H

// What the direct-read manager's two read engines (the pool in pool_read.cpp, io_uring in
// uring_read.cpp) share: how a value's extents are cut into pieces, and the state of one call.
// Included by the manager's own sources only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nds/trove_nds_manager.h"
#include "utils/trove_log.h"

namespace vor::trove::nds {

namespace read_call {

// Walks the extents of one stored value while the layers consume it.
struct ExtentCursor {
    explicit ExtentCursor(const KeyAddrInfo &info)
        : info_(info), count_(info.extentCount > 2 ? 2 : info.extentCount)
    {
        if (count_ > 0) {
            remaining = info.length[0];
            fileOffset = info.offset[0];
        }
    }
    bool HasNext() const { return index_ + 1 < count_; }
    void Next()
    {
        ++index_;
        remaining = info_.length[index_];
        fileOffset = info_.offset[index_];
    }

    uint64_t remaining = 0;
    uint64_t fileOffset = 0;

private:
    const KeyAddrInfo &info_;
    uint8_t count_;
    uint8_t index_ = 0;
};

// Cuts the layers into pieces that cross neither a layer nor an extent boundary and hands each, in
// order, to piece(layer, destination, offsetInLayer, n, fileOffset, extentEnds); `extentEnds` is true
// when the piece uses up an extent that another one follows. Stops with false when `piece` does, or
// when the layers ask for more bytes than the extents hold.
template <typename Piece>
bool WalkPieces(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                const std::vector<uint64_t> &layerSizes, Piece piece)
{
    ExtentCursor extent(info);
    const size_t layers = std::min(layerAddresses.size(), layerSizes.size());
    for (size_t layer = 0; layer < layers; ++layer) {
        uint64_t done = 0;
        uint64_t remaining = layerSizes[layer];
        while (remaining > 0) {
            if (extent.remaining == 0) {
                TROVE_LOG_ERROR_MSG << "Layer sizes exceed the stored value, layer " << layer << ", missing "
                                    << remaining;
                return false;
            }
            const uint64_t n = std::min(remaining, extent.remaining);
            const uint64_t fileOffset = extent.fileOffset;
            extent.fileOffset += n;
            extent.remaining -= n;
            const bool extentEnds = extent.remaining == 0 && extent.HasNext();
            if (!piece(layer, layerAddresses[layer], done, n, fileOffset, extentEnds)) {
                return false;
            }
            if (extentEnds) {
                extent.Next();
            }
            done += n;
            remaining -= n;
        }
    }
    return true;
}

}  // namespace read_call

template <typename Submit>
bool NdsManager::CutPieces(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                           const std::vector<uint64_t> &layerSizes, uint64_t pieceBytes, Submit submit)
{
    uint64_t valuePos = 0;
    return read_call::WalkPieces(info, layerAddresses, layerSizes,
                      [&](size_t layer, uint64_t destination, uint64_t offsetInLayer, uint64_t n, uint64_t fileOffset,
                          bool) {
        for (uint64_t done = 0; done < n;) {
            const uint64_t count = std::min(n - done, pieceBytes);
            submit(Piece{destination, offsetInLayer + done, count, fileOffset + done, valuePos}, layer);
            valuePos += count;
            done += count;
        }
        return true;
    });
}

// One key of a call: its pieces still running plus the submitter's hold, whether one failed, the
// XOR of its pieces' checksums (each moved to the value's end) and, once finished, the verdict.
struct NdsManager::PoolKey {
    std::atomic<uint32_t> outstanding{1};
    std::atomic<bool> failed{false};
    std::atomic<uint32_t> crc{0};
    std::atomic<bool> good{false};
    uint64_t valueBytes = 0;
};

// One call, shared by the submitter and its tasks: copies of the arguments, the keys' progress and
// the task counters.
struct NdsManager::PoolCall {
    std::vector<std::string> keys;
    std::vector<KeyAddrInfo> infos;
    std::vector<std::vector<uint64_t>> layerAddresses;
    std::vector<std::vector<uint64_t>> layerSizes;
    std::unique_ptr<PoolKey[]> progress;
    std::atomic<uint32_t> pieceFailures{0};
    TaskResults results;
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_READ_CALL_H
