// BlockCache: the engine (after CacheLib's navy BlockCache), everything behind the C functions.
//
// Responsible for: opening/formatting the disk files and recovering the index from them at start;
// the put/get/delete/stat/exist/disk-address operations on top of the Index and the per-file
// RegionManagers; batch reads with O_DIRECT on io_uring (DirectBatchReader), else in parallel
// through the ReaderPool; engine buffers (BufferRegistry);
// meta events (EventDispatcher); and its three background threads:
//   - the flusher: the periodic sync point (every flushIntervalMs, and soon after a region is
//     sealed): RegionManager::Flush for every file, then the events of the records made durable;
//   - the reclaimer: keeps `cleanRegions` regions per file reclaimed ahead of the writer by evicting
//     the oldest sealed region (FIFO);
//   - the event dispatcher thread (inside EventDispatcher).
// Which records a read may return: the Index names the newest record of a key; a reader opens the
// region(s) holding it for that epoch (failing if the region is being or has been reclaimed), reads
// header and value (positional reads, or direct reads for the whole values of a batch get; the
// descriptors stay open until the bytes are in), and verifies header (epoch, sequence, key) and,
// for whole values when verifyReads is on, the value checksum. Nothing else is ever served. A
// direct read that fails or does not verify is read again through the page cache, which is the
// authority (a direct read may miss a write that is still being written back).
// Locking: no lock of its own on the data path; see Index, RegionManager, Region, BufferRegistry.
// `bgMutex_` guards the two request flags; `flushCv_` and `reclaimCv_` wake the flusher and the
// reclaimer. bgMutex_ is never held while calling into other parts.
// Lifetime: created by CaskInitialize, destroyed by CaskExit once no call is inside (cask_sdk.cpp).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer_registry.h"
#include "direct_batch_reader.h"
#include "cask_sdk.h"
#include "config.h"
#include "disk_file.h"
#include "event_dispatcher.h"
#include "index.h"
#include "reader_pool.h"
#include "region_manager.h"

namespace caskbox {

class BlockCache {
public:
    // Opens the files, recovers, starts the threads. CASK_OK, CASK_ERR_CONFIG or CASK_ERR_IO.
    static int32_t Open(const Config &config, std::unique_ptr<BlockCache> *out);
    ~BlockCache();

    // Syncs everything, delivers pending events, stops the threads, frees engine buffers and
    // closes the files. Idempotent.
    void Shutdown();
    // Makes puts and deletes waiting for space, and any reserving from now on, fail with
    // CASK_ERR_NOT_INITIALIZED (the first step of stopping).
    void StopWriters();

    // CASK_OK the first time, CASK_ERR_CACHE_EXISTS afterwards.
    int32_t CreateCache();

    int32_t Put(std::string_view key, const void *value, uint64_t length);
    int32_t Get(std::string_view key, uint64_t offset, uint64_t length, void *buffer, uint64_t *readLength);
    int32_t Delete(std::string_view key);
    int32_t Stat(std::string_view key, CaskStatInfo *info);
    bool Exists(std::string_view key);
    void DiskAddr(std::string_view key, KeyAddrInfo *info);

    // One key of a batch get: `length` 0 means "to the end of the value"; offset + length beyond
    // the value is CASK_ERR_INVALID_ARG. A null *buffer receives an engine buffer.
    int32_t BatchGetOne(std::string_view key, uint64_t offset, uint64_t length, void **buffer,
                        uint64_t *readLength);
    // A whole batch get. keys[i] empty: results[i] is already set (a bad key) and left alone.
    // Fills results, buffers (engine buffers for null entries) and readLengths (may be null).
    void BatchGet(uint32_t count, const std::string_view *keys, const uint64_t *offsets, const uint64_t *lengths,
                  void **buffers, uint64_t *readLengths, int32_t *results);
    bool FreeBuffer(void *address) { return buffers_.Free(address); }
    uint64_t CachedBufferBytes() const { return buffers_.CachedBytes(); }

    void FillResource(CaskResourceInfo *info);
    uint64_t MaxValueSize() const { return config_.MaxValueSize(); }

private:
    explicit BlockCache(const Config &config);
    int32_t OpenFiles();
    int32_t Recover();
    void StartThreads();
    void FlusherLoop();
    void ReclaimerLoop();
    void FlushAll();

    // Reads bytes [offset, offset + length) of the value `e` of `key` into `dest`, verifying as
    // described above. CASK_OK, CASK_ERR_NOT_FOUND, CASK_ERR_CORRUPT, CASK_ERR_IO, CASK_ERR_NO_MEMORY.
    int32_t ReadValue(std::string_view key, const IndexEntry &e, uint64_t offset, uint64_t length, void *dest);
    // Positional reads of value bytes [offset, offset + length) into dest, and of the record header
    // when `header` is not null. No verification.
    int32_t ReadRaw(const IndexEntry &e, uint64_t offset, uint64_t length, void *dest, RecordHeader *header);
    // True while the regions holding `e` still serve it.
    bool Live(const IndexEntry &e);
    bool LookupLive(std::string_view key, IndexEntry *e);
    // The direct-read part of BatchGet; sets settled[i] for every key it answered. False when it
    // gave up at the call's limit (the keys not settled are then not to be read another way).
    bool BatchGetDirect(uint32_t count, const std::string_view *keys, const uint64_t *offsets,
                        const uint64_t *lengths, void **buffers, uint64_t *readLengths, int32_t *results,
                        std::vector<uint8_t> *settled);
    uint16_t FileFor(std::string_view key);
    uint32_t ReserveWaitMs() const;

    const Config config_;
    std::vector<std::unique_ptr<DiskFile>> files_;
    std::vector<std::unique_ptr<RegionManager>> managers_;
    Index index_;
    BufferRegistry buffers_;
    EventDispatcher dispatcher_;
    ReaderPool readers_;
    DirectBatchReader direct_;
    bool directReady_ = false;       // set before the threads start, then only read
    uint64_t directMemAlign_ = 4096;  // the strictest memory alignment of the direct descriptors
    std::atomic<uint64_t> nextSeq_{1};
    std::atomic<bool> created_{false};
    std::atomic<uint64_t> evictedRegions_{0};
    std::atomic<uint64_t> evictedKeys_{0};

    std::mutex bgMutex_;
    std::condition_variable flushCv_;
    std::condition_variable reclaimCv_;
    bool flushRequested_ = false;   // guarded by bgMutex_
    bool reclaimRequested_ = false; // guarded by bgMutex_
    std::atomic<bool> stopping_{false};
    std::thread flusher_;
    std::thread reclaimer_;
    bool shutDown_ = false;
};

}  // namespace caskbox
