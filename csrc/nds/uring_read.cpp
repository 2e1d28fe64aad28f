/*
 * Reads each key's pieces from its file straight into the key's layer buffers, then verifies the
 * keys on the pool. IOURingSingleRead walks one key's pieces and gathers them into a per-thread
 * NdsIoVec list. Each list goes to NdsReadvBatch as one vectored read at the file offset of its
 * first entry. UringRead does this for every key of a PoolCall in order and, while no read has
 * failed, queues a QueueCheck task per key. The checks share the call's results and progress
 * through the shared_ptr, and UringRead waits for all of them before it reports.
 */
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

int64_t NdsManager::IOURingSingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                                      const std::vector<uint64_t> &layerSizes)
{
    // -1 is the only failure value, and UringRead tests for exactly it.
    const NdsFileid *file = FindFile(info);
    if (file == nullptr) {
        return -1;
    }
    // One list buffer per thread, reused by every call. The list always covers consecutive file bytes
    // starting at the file offset of its first entry.
    thread_local std::vector<NdsIoVec> list;
    // A failed submit returns without clearing, so entries left by an earlier call on this thread
    // are dropped here.
    list.clear();
    // The list is submitted on reaching MAX_BATCH_ENTRIES entries, so it never outgrows this
    // reserve.
    list.reserve(MAX_BATCH_ENTRIES + 1);
    uint64_t listOffset = 0;
    uint64_t pending = 0;
    int64_t total = 0;
    auto submit = [&]() -> bool {
        if (list.empty()) {
            return true;
        }
        const int64_t readRet = NdsApi::NdsReadvBatch(*file, list.data(), static_cast<int32_t>(list.size()),
                                                      static_cast<int64_t>(listOffset), 0);
        if (readRet < 0) {
            TROVE_LOG_ERROR_MSG << "Assert readRet >= 0";
            return false;
        }
        // A short read fails the key: pending counts only the bytes of this list's entries, e.g.
        // three pieces of 4096 bytes must return exactly 12288.
        if (static_cast<uint64_t>(readRet) != pending) {
            TROVE_LOG_ERROR_MSG << "Nds batch read returned " << readRet << " of " << pending << " bytes";
            return false;
        }
        list.clear();
        pending = 0;
        return true;
    };
    const bool walked = read_call::WalkPieces(info, layerAddresses, layerSizes,
                                   [&](size_t, uint64_t destination, uint64_t offsetInLayer, uint64_t n,
                                       uint64_t fileOffset, bool extentEnds) {
        if (list.empty()) {
            listOffset = fileOffset;
        }
        list.push_back(NdsIoVec{destination + offsetInLayer, n});
        pending += n;
        total += static_cast<int64_t>(n);
        // A list never crosses into another extent, and holds at most one call's worth of entries.
        if (extentEnds || list.size() == static_cast<size_t>(MAX_BATCH_ENTRIES)) {
            return submit();
        }
        return true;
    });
    // The final submit sends the entries left after the last full or extent-ending batch.
    if (!walked || !submit()) {
        return -1;
    }
    return total;
}

void NdsManager::QueueCheck(const std::shared_ptr<PoolCall> &call, size_t key)
{
    // The task is counted before it is handed to Queue, since it may run and report before Queue
    // returns.
    ++call->results.tasks;
    auto check = [this, call, key](bool queued) {
        // The check reads the key's destination: it is that memory the task touches.
        std::vector<TaskResults::Range> ranges;
        for (size_t layer = 0; layer < call->layerAddresses[key].size(); ++layer) {
            ranges.emplace_back(call->layerAddresses[key][layer], call->layerSizes[key][layer]);
        }
        uint64_t id = 0;
        if (queued && !call->results.Begin(ranges.data(), ranges.size(), id)) {
            return;
        }
        const bool good = readCheck_.Verify(call->keys[key], call->infos[key], call->layerAddresses[key],
                                            call->layerSizes[key]);
        call->progress[key].good.store(good, std::memory_order_release);
        if (queued) {
            call->results.End(id, good);
        } else {
            call->results.Finish(good);
        }
    };
    // When the pool refuses the task, the check runs on this thread and reports through Finish
    // instead of Begin and End.
    if (!Queue([check]() { check(true); })) {
        check(false);
    }
}

int32_t NdsManager::UringRead(const std::shared_ptr<PoolCall> &call)
{
    bool failed = false;
    const size_t n = call->keys.size();
    for (size_t i = 0; i < n; ++i) {
        readCheck_.Prefetch(call->infos[i]);
        const int64_t read = IOURingSingleRead(call->infos[i], call->layerAddresses[i], call->layerSizes[i]);
        if (read == -1) {
            failed = true;
        } else if (!failed) {
            QueueCheck(call, i);
        }
    }
    // Queued checks read the destinations: wait for them whatever happened.
    if (!WaitForTasks(call->results)) {
        return 1;
    }
    if (failed || call->results.failed.load(std::memory_order_acquire) > 0) {
        return 1;
    }
    return 0;
}

}  // namespace vor::trove::nds
