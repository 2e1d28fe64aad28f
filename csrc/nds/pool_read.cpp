#include "nds/trove_nds_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cask_disk_format.h"
#include "nds/trove_nds_dl_api.h"
#include "nds/read_call.h"
#include "utils/trove_log.h"

namespace vor::trove::nds {

int64_t NdsManager::SingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                               const std::vector<uint64_t> &layerSizes, const std::shared_ptr<TaskResults> &results,
                               uint64_t pieceBytes)
{
    const NdsFileid *found = FindFile(info);
    if (found == nullptr || results == nullptr) {
        return -1;
    }
    const NdsFileid file = *found;
    int64_t queued = 0;
    const size_t layers = std::min(layerAddresses.size(), layerSizes.size());
    for (size_t layer = 0; layer < layers; ++layer) {
        queued += static_cast<int64_t>(layerSizes[layer]);
    }
    const bool walked = CutPieces(info, layerAddresses, layerSizes, std::max<uint64_t>(pieceBytes, 4096),
                                  [&](const Piece &piece, size_t layer) {
        ++results->tasks;
        const bool submitted = Queue([results, file, piece]() {
            uint64_t id = 0;
            if (results->Begin({piece.destination + piece.offsetInLayer, piece.count}, id)) {
                results->End(id, ReadPieceNow(file, piece));
            }
        });
        if (!submitted) {
            // Counted but never run: it must end as failed or the wait would never finish.
            TROVE_LOG_ERROR_MSG << "Nds read task could not be queued, layer " << layer;
            results->Finish(false);
        }
    });
    return walked ? queued : -1;
}

std::shared_ptr<NdsManager::PoolCall> NdsManager::MakeCall(const std::vector<std::string> &keys,
                                                           std::vector<KeyAddrInfo> infos,
                                                           const std::vector<std::vector<uint64_t>> &layerAddresses,
                                                           const std::vector<std::vector<uint64_t>> &layerSizes)
{
    auto call = std::make_shared<PoolCall>();
    call->keys = keys;
    call->infos = std::move(infos);
    call->layerAddresses = layerAddresses;
    call->layerSizes = layerSizes;
    call->progress.reset(new PoolKey[keys.size()]);
    for (size_t i = 0; i < keys.size(); ++i) {
        for (uint64_t size : layerSizes[i]) {
            call->progress[i].valueBytes += size;
        }
    }
    return call;
}

void NdsManager::FinishKey(PoolCall &call, size_t key)
{
    PoolKey &progress = call.progress[key];
    const uint32_t crc = progress.crc.load(std::memory_order_acquire);
    const bool good = !progress.failed.load(std::memory_order_acquire) &&
                      readCheck_.Verify(call.keys[key], call.infos[key], call.layerAddresses[key],
                                        call.layerSizes[key], &crc);
    progress.good.store(good, std::memory_order_release);
}

void NdsManager::PoolPieceDone(PoolCall &call, size_t key, bool ok)
{
    PoolKey &progress = call.progress[key];
    if (!ok) {
        progress.failed.store(true, std::memory_order_relaxed);
        call.pieceFailures.fetch_add(1, std::memory_order_relaxed);
    }
    // The key's last piece: its bytes are all in place (or one failed), so it is verified now, beside
    // the reads of the keys still running.
    if (progress.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FinishKey(call, key);
    }
}

void NdsManager::RunPoolPiece(PoolCall &call, size_t key, NdsFileid file, const Piece &piece)
{
    uint64_t id = 0;
    const uint64_t start = piece.destination + piece.offsetInLayer;
    if (!call.results.Begin({start, piece.count}, id)) {
        return;  // the call gave up and may have returned
    }
    const bool ok = ReadPieceNow(file, piece);
    if (ok) {
        // Checksummed here, while other pieces are still being read, rather than all at once by the
        // key's last worker: the call's tail is then one piece's checksum, not one value's.
        PoolKey &progress = call.progress[key];
        const uint32_t crc = caskbox::Crc32c(0, reinterpret_cast<const void *>(start), piece.count);
        progress.crc.fetch_xor(caskbox::Crc32cShift(crc, progress.valueBytes - piece.valuePos - piece.count),
                               std::memory_order_acq_rel);
    }
    PoolPieceDone(call, key, ok);
    call.results.End(id, ok);
}

int32_t NdsManager::PoolRead(const std::shared_ptr<PoolCall> &call)
{
    const size_t n = call->keys.size();
    uint64_t callBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        callBytes += call->progress[i].valueBytes;
    }
    const uint64_t pieceBytes = PoolPieceBytes(callBytes, readPool_ != nullptr ? readPool_->ThreadCount() : 0);
    for (size_t i = 0; i < n; ++i) {
        PoolKey &progress = call->progress[i];
        const NdsFileid *file = FindFile(call->infos[i]);
        bool walked = false;
        if (file != nullptr) {
            // The headers the check reads once the key's bytes are in are read ahead of them: at
            // the disk before those bytes, they are there in time and keep no worker waiting;
            // started key by key, they delay the first read by one small request only.
            readCheck_.Prefetch(call->infos[i]);
            const NdsFileid fileId = *file;
            try {
                walked = CutPieces(call->infos[i], call->layerAddresses[i], call->layerSizes[i], pieceBytes,
                                   [&](const Piece &piece, size_t layer) {
                    progress.outstanding.fetch_add(1, std::memory_order_relaxed);
                    ++call->results.tasks;
                    PoolCall *shared = call.get();
                    if (!Queue([this, call, i, fileId, piece]() { RunPoolPiece(*call, i, fileId, piece); })) {
                        // Counted but never run: it must end as failed or the wait would never finish.
                        TROVE_LOG_ERROR_MSG << "Nds read task could not be queued, layer " << layer;
                        shared->results.Finish(false);
                        PoolPieceDone(*shared, i, false);
                    }
                });
            } catch (...) {
                walked = false;  // pieces queued so far still finish and are waited for below
            }
        }
        if (!walked) {
            TROVE_LOG_ERROR_MSG << "Nds read key@" << call->keys[i] << " failed, device: " << device_;
            progress.failed.store(true, std::memory_order_relaxed);
        }
        // The submitter's hold: the key is finished by whoever lets go of it last.
        if (progress.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            FinishKey(*call, i);
        }
    }
    if (!WaitForTasks(call->results)) {
        return 1;
    }
    if (call->pieceFailures.load(std::memory_order_relaxed) > 0) {
        TROVE_LOG_ERROR_MSG << "Nds batch read failed.";
    }
    for (size_t i = 0; i < n; ++i) {
        if (!call->progress[i].good.load(std::memory_order_acquire)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace vor::trove::nds
