#include "block_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "crc32c.h"
#include "engine_log.h"
#include "region_scanner.h"

namespace caskbox {

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SyncParentDir(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Bounce buffers (every caller buffer is filled through them) kept for reuse: a lane holds up to
// twice its depth of 512 KiB pieces (those in flight and those landed, waiting for their copy).
constexpr uint64_t kBounceCacheBytes = 128ull << 20;
// Direct batch reads: a lane for every this many values, and this many requests in flight per lane.
constexpr uint32_t kValuesPerLane = 16;
constexpr unsigned kLaneDepth = 16;

bool AllZero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

BlockCache::BlockCache(const Config &config)
    : config_(config),
      buffers_(config.bufferPoolBytes),
      dispatcher_(config.eventQueue),
      readers_(config.readThreads),
      direct_(kBounceCacheBytes) {}

BlockCache::~BlockCache() { Shutdown(); }

int32_t BlockCache::Open(const Config &config, std::unique_ptr<BlockCache> *out) {
    if (!Crc32cSelfTest()) {
        CASK_LOG(kError, "CRC-32C self test failed; refusing to start");
        return CASK_ERR_IO;
    }
    std::unique_ptr<BlockCache> cache(new (std::nothrow) BlockCache(config));
    if (!cache) return CASK_ERR_NO_MEMORY;
    auto started = std::chrono::steady_clock::now();
    int32_t rc = cache->OpenFiles();
    if (rc == CASK_OK) rc = cache->Recover();
    if (rc != CASK_OK) {
        cache->shutDown_ = true;  // nothing started
        for (auto &f : cache->files_) f->Close();
        return rc;
    }
    cache->StartThreads();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    CASK_LOG(kInfo,
             "caskbox started: %zu disk file(s), %u regions of %llu bytes each, %llu live keys (%llu value bytes), "
             "recovery took %lld ms",
             config.disks.size(), config.RegionsPerFile(), static_cast<unsigned long long>(config.regionSize),
             static_cast<unsigned long long>(cache->index_.KeyCount()),
             static_cast<unsigned long long>(cache->index_.ValueBytes()), static_cast<long long>(ms));
    *out = std::move(cache);
    return CASK_OK;
}

int32_t BlockCache::OpenFiles() {
    const uint32_t regions = config_.RegionsPerFile();
    const uint64_t required = kSuperblockSize + config_.fileCapacity;
    for (size_t i = 0; i < config_.disks.size(); i++) {
        auto file = std::make_unique<DiskFile>(static_cast<uint16_t>(i), config_.disks[i]);
        uint64_t size = 0;
        std::string error;
        if (!file->Open(&size, &error)) {
            CASK_LOG(kError, "%s", error.c_str());
            return CASK_ERR_CONFIG;
        }
        bool format = false;
        EpochLeaseState lease;
        DurableMarkState mark;
        if (size == 0) {
            format = true;
        } else {
            std::vector<char> head(std::min<uint64_t>(size, kSuperblockSize));
            if (!file->ReadAt(head.data(), head.size(), 0)) return CASK_ERR_IO;
            Superblock sb {};
            std::memcpy(&sb, head.data(), std::min(head.size(), sizeof(sb)));
            if (AllZero(head.data(), head.size())) {
                format = true;  // created but never formatted (e.g. a crash during creation)
            } else if (head.size() < sizeof(sb) || !SuperblockValid(sb)) {
                CASK_LOG(kError, "%s is not a caskbox disk file (bad superblock); refusing to overwrite it",
                         file->Path().c_str());
                return CASK_ERR_CONFIG;
            } else if (sb.regionSize != config_.regionSize || sb.regionCount != regions) {
                CASK_LOG(kError,
                         "%s was formatted with %llu regions of %llu bytes, the settings ask for %u regions of %llu "
                         "bytes; set CASKBOX_FILE_CAPACITY/CASKBOX_REGION_SIZE to match or remove the file",
                         file->Path().c_str(), static_cast<unsigned long long>(sb.regionCount),
                         static_cast<unsigned long long>(sb.regionSize), regions,
                         static_cast<unsigned long long>(config_.regionSize));
                return CASK_ERR_CONFIG;
            } else if (size < required) {
                // Formatting preallocates the whole file first, so a shorter one was cut afterwards
                // and lost an unknown part of its log. A record that survived may have been
                // overwritten by one that did not: none can be served as its key's newest.
                CASK_LOG(kError,
                         "%s is %llu bytes long, shorter than its formatted size of %llu bytes: part of it was lost; "
                         "its contents are dropped",
                         file->Path().c_str(), static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(required));
                format = true;
            }
            for (uint64_t slot : kLeaseSlotOffset) {
                if (format) break;  // formatted afresh: no epoch of the old contents survives
                EpochLease l {};
                if (slot + sizeof(l) > head.size()) continue;
                std::memcpy(&l, head.data() + slot, sizeof(l));
                if (EpochLeaseValid(l) && l.limit > lease.limit) {
                    lease.limit = l.limit;
                    lease.generation = l.generation;
                }
            }
            for (uint64_t slot : kMarkSlotOffset) {
                if (format) break;
                DurableMark m {};
                if (slot + sizeof(m) > head.size()) continue;
                std::memcpy(&m, head.data() + slot, sizeof(m));
                if (DurableMarkValid(m) && m.generation >= mark.generation) {
                    mark.lsn = m.lsn;
                    mark.generation = m.generation;
                }
            }
        }
        if (format && size > 0 && !file->ZeroRange(0, size)) return CASK_ERR_IO;
        if (!file->Preallocate(required, &error)) {
            CASK_LOG(kError, "%s", error.c_str());
            return CASK_ERR_IO;
        }
        if (format) {
            Superblock sb {};
            sb.magic = kSuperMagic;
            sb.version = kFormatVersion;
            sb.regionSize = config_.regionSize;
            sb.regionCount = regions;
            sb.createdNs = static_cast<uint64_t>(WallNs());
            SealSuperblock(&sb);
            if (!file->WriteAt(&sb, sizeof(sb), 0) || !file->Sync()) return CASK_ERR_IO;
            SyncParentDir(file->Path());
            CASK_LOG(kInfo, "formatted disk file %s: %u regions of %llu bytes", file->Path().c_str(), regions,
                     static_cast<unsigned long long>(config_.regionSize));
        }
        BlockCache *self = this;
        managers_.push_back(std::make_unique<RegionManager>(
            *file, config_.regionSize, regions, config_.cleanRegions, lease, mark,
            [self] {
                {
                    std::lock_guard<std::mutex> lock(self->bgMutex_);
                    self->reclaimRequested_ = true;
                }
                self->reclaimCv_.notify_one();
            },
            [self] {
                {
                    std::lock_guard<std::mutex> lock(self->bgMutex_);
                    self->flushRequested_ = true;
                }
                self->flushCv_.notify_one();
            },
            [self](std::vector<MetaEvent> &events) { self->dispatcher_.Push(events); }));
        files_.push_back(std::move(file));
    }
    return CASK_OK;
}

int32_t BlockCache::Recover() {
    const size_t n = files_.size();
    std::vector<ScanResult> results(n);
    std::vector<char> ok(n, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            RegionScanner scanner(*files_[i], config_.regionSize, config_.RegionsPerFile(), managers_[i]->Mark());
            ok[i] = scanner.Scan(&results[i]) ? 1 : 0;
        });
    }
    for (auto &t : threads) t.join();
    uint64_t maxSeq = 0, records = 0, corrupt = 0, broken = 0, gaps = 0;
    for (size_t i = 0; i < n; i++) {
        if (!ok[i]) {
            CASK_LOG(kError, "recovery failed to read %s", files_[i]->Path().c_str());
            return CASK_ERR_IO;
        }
        maxSeq = std::max(maxSeq, results[i].maxSeq);
        corrupt += results[i].corruptRecords;
        broken += results[i].brokenContinuations;
        gaps += results[i].skippedGaps;
    }
    for (size_t i = 0; i < n; i++) {
        for (auto &rec : results[i].records) {
            ++records;
            if (index_.Insert(rec.key, rec.entry)) {
                managers_[i]->At(rec.entry.region).AddKey(rec.key);
            }
        }
        results[i].records.clear();
        results[i].records.shrink_to_fit();
        if (!managers_[i]->Restore(results[i].regions, results[i].tornHeaders)) {
            CASK_LOG(kError, "recovery failed to prepare %s for writing", files_[i]->Path().c_str());
            return CASK_ERR_IO;
        }
    }
    nextSeq_.store(maxSeq + 1);
    if (corrupt + broken + gaps > 0) {
        CASK_LOG(kWarn,
                 "recovery skipped %llu record(s) with a bad value checksum, %llu continued value(s) with a missing "
                 "second part and %llu run(s) of damaged or torn record headers",
                 static_cast<unsigned long long>(corrupt), static_cast<unsigned long long>(broken),
                 static_cast<unsigned long long>(gaps));
    }
    CASK_LOG(kInfo, "recovery read %llu valid record(s); next sequence %llu", static_cast<unsigned long long>(records),
             static_cast<unsigned long long>(maxSeq + 1));
    return CASK_OK;
}

void BlockCache::StartThreads() {
    if (config_.directReads) {
        bool all = true;
        uint64_t align = 0;
        for (auto &f : files_) {
            if (f->OpenDirect()) {
                align = std::max(align, f->DirectMemAlign());
            } else {
                all = false;
            }
        }
        directMemAlign_ = align != 0 ? align : 4096;
        directReady_ = direct_.Start();
        if (directReady_) {
            CASK_LOG(kInfo, "batch gets read with O_DIRECT on io_uring (%s; memory alignment %llu)",
                     all ? "every disk file" : "disk files that take direct I/O",
                     static_cast<unsigned long long>(directMemAlign_));
        }
    }
    dispatcher_.Start();
    readers_.Start();
    flusher_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "cask-flush");
        FlusherLoop();
    });
    reclaimer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "cask-reclaim");
        ReclaimerLoop();
    });
}

void BlockCache::FlushAll() {
    for (auto &m : managers_) {
        if (!m->Flush()) {
            CASK_LOG_RATELIMITED(kError, "sync point failed on %s", m->File().Path().c_str());
        }
    }
}

void BlockCache::FlusherLoop() {
    const auto period = std::chrono::milliseconds(config_.flushIntervalMs);
    while (!stopping_.load()) {
        {
            std::unique_lock<std::mutex> lock(bgMutex_);
            flushCv_.wait_for(lock, period, [&] { return flushRequested_ || stopping_.load(); });
            flushRequested_ = false;
        }
        if (stopping_.load()) break;
        FlushAll();
    }
}

void BlockCache::ReclaimerLoop() {
    while (!stopping_.load()) {
        bool worked = false;
        for (auto &m : managers_) {
            while (!stopping_.load() && m->NeedsReclaim()) {
                if (!m->EvictOldest(index_, config_.addrGraceMs, stopping_, evictedRegions_, evictedKeys_)) break;
                worked = true;
            }
        }
        if (worked) continue;
        std::unique_lock<std::mutex> lock(bgMutex_);
        reclaimCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return reclaimRequested_ || stopping_.load(); });
        reclaimRequested_ = false;
    }
}

void BlockCache::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Callers are gone (cask_sdk.cpp waits for them). Final sync point first, while the reclaimer
    // still runs, then stop the background threads.
    FlushAll();
    stopping_.store(true);
    for (auto &m : managers_) m->Stop();
    {
        std::lock_guard<std::mutex> lock(bgMutex_);
        flushRequested_ = reclaimRequested_ = true;
    }
    flushCv_.notify_all();
    reclaimCv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (reclaimer_.joinable()) reclaimer_.join();
    FlushAll();  // covers anything a last eviction wrote
    readers_.Stop();
    dispatcher_.Stop();
    size_t outstanding = buffers_.FreeAll();
    if (outstanding > 0) {
        CASK_LOG(kWarn, "freed %zu engine buffer(s) that were not given back before CaskExit", outstanding);
    }
    for (auto &f : files_) f->Close();
    CASK_LOG(kInfo, "caskbox stopped: %llu live keys, %llu meta events delivered, %llu dropped",
             static_cast<unsigned long long>(index_.KeyCount()),
             static_cast<unsigned long long>(dispatcher_.Delivered()),
             static_cast<unsigned long long>(dispatcher_.Dropped()));
}

void BlockCache::StopWriters() {
    for (auto &m : managers_) m->Stop();
}

int32_t BlockCache::CreateCache() { return created_.exchange(true) ? CASK_ERR_CACHE_EXISTS : CASK_OK; }

uint16_t BlockCache::FileFor(std::string_view key) {
    // All records of a key go to one file, so FIFO order within that file keeps a newer record
    // (or a tombstone) alive at least as long as the records it shadows.
    IndexEntry e;
    if (index_.Lookup(key, &e) && e.file < files_.size()) return e.file;
    return static_cast<uint16_t>(Index::HashKey(key) % files_.size());
}

// A record header of `type` for `key` in the reserved slot `r`; the caller fills the value fields
// and seals it.
static RecordHeader NewRecordHeader(RecordType type, std::string_view key, const Reservation &r) {
    RecordHeader h;
    std::memset(&h, 0, sizeof(h));
    h.magic = kRecordMagic;
    h.version = kFormatVersion;
    h.type = static_cast<uint8_t>(type);
    h.keyLen = static_cast<uint16_t>(key.size());
    h.epoch = r.epoch;
    h.seq = r.seq;
    std::memcpy(h.key, key.data(), key.size());
    return h;
}

// How long a writer waits for the reclaimer to free space: a region may be held by a disk address
// for the grace period, so wait a few of those (at least 30 s).
uint32_t BlockCache::ReserveWaitMs() const {
    return std::max<uint32_t>(30000, config_.addrGraceMs * 4);
}

int32_t BlockCache::Put(std::string_view key, const void *value, uint64_t length) {
    const uint32_t valueCrc = Crc32c(0, value, length);
    const uint16_t fileIndex = FileFor(key);
    RegionManager &rm = *managers_[fileIndex];
    Reservation r;
    int32_t rc = rm.Reserve(length, nextSeq_, ReserveWaitMs(), &r);
    if (rc != CASK_OK) {
        CASK_LOG_RATELIMITED(kError, "put: no space could be reserved on %s (status %d)", rm.File().Path().c_str(), rc);
        return rc;
    }
    RecordHeader h = NewRecordHeader(RecordType::kPut, key, r);
    h.valueCrc = valueCrc;
    h.valueLen = length;
    h.part1Len = r.part1Len;
    h.contRegion = r.contRegion;
    h.contEpoch = r.contEpoch;
    SealRecordHeader(&h);

    Region &first = rm.At(r.region);
    struct iovec iov[2] = {{&h, kHeaderSlot}, {const_cast<void *>(value), r.part1Len}};
    bool ok = rm.File().WriteVecAt(iov, 2, first.FileOffset() + r.headerPos);
    if (ok && r.contRegion != kNoRegion) {
        ok = rm.File().WriteAt(static_cast<const char *>(value) + r.part1Len, r.contLen,
                               rm.At(r.contRegion).FileOffset() + kBlockSize);
    }
    if (ok) {
        IndexEntry e;
        e.seq = r.seq;
        e.epoch = r.epoch;
        e.headerPos = r.headerPos;
        e.valueLen = length;
        e.part1Len = r.part1Len;
        e.contEpoch = r.contEpoch;
        e.region = r.region;
        e.contRegion = r.contRegion;
        e.valueCrc = valueCrc;
        e.file = fileIndex;
        std::string k(key);
        if (index_.Insert(k, e)) first.AddKey(k);
        MetaEvent ev{CASK_META_EVENT_STORED, std::move(k), length};
        rm.Complete(r, true, &ev);
        return CASK_OK;
    }
    // Part of the record may be on disk, its header included. Sync points will pass it (nothing
    // waits for a failed record), and a header in the durable part whose value does not match
    // reads as damage that shadows the key's older value: clear it. If even that fails, the
    // file's disk is failing.
    static const RecordHeader kZeroHeader {};
    if (!rm.File().WriteAt(&kZeroHeader, sizeof(kZeroHeader), first.FileOffset() + r.headerPos)) {
        CASK_LOG_RATELIMITED(kError, "put: could not clear the header of a failed record in %s; after a restart its key "
                                     "may read as absent",
                             rm.File().Path().c_str());
    }
    rm.Complete(r, false, nullptr);
    return CASK_ERR_IO;
}

int32_t BlockCache::Delete(std::string_view key) {
    IndexEntry old;
    if (!LookupLive(key, &old)) return CASK_ERR_NOT_FOUND;
    RegionManager &rm = *managers_[old.file];
    Reservation r;
    int32_t rc = rm.Reserve(0, nextSeq_, ReserveWaitMs(), &r);
    if (rc != CASK_OK) {
        CASK_LOG_RATELIMITED(kError, "delete: no space could be reserved on %s (status %d)", rm.File().Path().c_str(),
                             rc);
        return rc;
    }
    RecordHeader h = NewRecordHeader(RecordType::kDelete, key, r);
    h.contRegion = kNoRegion;
    SealRecordHeader(&h);
    Region &region = rm.At(r.region);
    if (!rm.File().WriteAt(&h, kHeaderSlot, region.FileOffset() + r.headerPos)) {
        rm.Complete(r, false, nullptr);
        return CASK_ERR_IO;
    }
    IndexEntry t;
    t.seq = r.seq;
    t.epoch = r.epoch;
    t.headerPos = r.headerPos;
    t.region = r.region;
    t.file = old.file;
    t.tombstone = true;
    std::string k(key);
    if (index_.Insert(k, t)) region.AddKey(k);
    MetaEvent ev{CASK_META_EVENT_REMOVED, std::move(k), old.valueLen};
    rm.Complete(r, true, &ev);
    return CASK_OK;
}

bool BlockCache::Live(const IndexEntry &e) {
    RegionManager &rm = *managers_[e.file];
    RegionReadGuard guard;
    return guard.Open(&rm.At(e.region), e.epoch, e.Spans() ? &rm.At(e.contRegion) : nullptr, e.contEpoch);
}

bool BlockCache::LookupLive(std::string_view key, IndexEntry *e) {
    return index_.Lookup(key, e) && !e->tombstone && Live(*e);
}

int32_t BlockCache::ReadRaw(const IndexEntry &e, uint64_t offset, uint64_t length, void *dest, RecordHeader *header) {
    RegionManager &rm = *managers_[e.file];
    const DiskFile &file = rm.File();
    const uint64_t base1 = rm.At(e.region).FileOffset();
    char *out = static_cast<char *>(dest);
    // Part of the request inside the first extent.
    uint64_t firstLen = offset < e.part1Len ? std::min(length, e.part1Len - offset) : 0;
    if (header != nullptr && offset == 0) {
        // The header sits directly before the value: one positional read for both.
        struct iovec iov[2] = {{header, kHeaderSlot}, {out, firstLen}};
        if (!file.ReadVecAt(iov, firstLen > 0 ? 2 : 1, base1 + e.headerPos)) return CASK_ERR_IO;
    } else {
        if (header != nullptr && !file.ReadAt(header, kHeaderSlot, base1 + e.headerPos)) return CASK_ERR_IO;
        if (firstLen > 0 && !file.ReadAt(out, firstLen, base1 + e.ValuePos() + offset)) return CASK_ERR_IO;
    }
    uint64_t rest = length - firstLen;
    if (rest > 0) {
        if (!e.Spans()) return CASK_ERR_INVALID_ARG;
        uint64_t contOffset = offset + firstLen - e.part1Len;
        if (!file.ReadAt(out + firstLen, rest, rm.At(e.contRegion).FileOffset() + kBlockSize + contOffset))
            return CASK_ERR_IO;
    }
    return CASK_OK;
}

int32_t BlockCache::ReadValue(std::string_view key, const IndexEntry &e, uint64_t offset, uint64_t length, void *dest) {
    RegionManager &rm = *managers_[e.file];
    RegionReadGuard guard;
    if (!guard.Open(&rm.At(e.region), e.epoch, e.Spans() ? &rm.At(e.contRegion) : nullptr, e.contEpoch)) {
        return CASK_ERR_NOT_FOUND;  // reclaimed (or being reclaimed) since the index was read
    }
    const bool whole = offset == 0 && length == e.valueLen;
    std::unique_ptr<char, FreeDeleter> temp;
    char *target = static_cast<char *>(dest);
    if (config_.verifyReads && !whole) {
        // A partial read is served from a verified copy of the whole value.
        void *raw = nullptr;
        if (posix_memalign(&raw, kBlockSize, AlignUp(e.valueLen, kBlockSize)) != 0) return CASK_ERR_NO_MEMORY;
        temp.reset(static_cast<char *>(raw));
        target = temp.get();
    }
    alignas(64) RecordHeader h;
    int32_t rc;
    uint32_t crc = 0;
    if (config_.verifyReads) {
        // Read in chunks and checksum each chunk while it is still in the CPU cache.
        constexpr uint64_t kChunk = 256 * 1024;
        rc = CASK_OK;
        for (uint64_t done = 0; done < e.valueLen && rc == CASK_OK; done += kChunk) {
            const uint64_t n = std::min(kChunk, e.valueLen - done);
            rc = ReadRaw(e, done, n, target + done, done == 0 ? &h : nullptr);
            if (rc == CASK_OK) crc = Crc32c(crc, target + done, n);
        }
    } else {
        rc = ReadRaw(e, offset, length, target, &h);
    }
    guard.Release();
    if (rc != CASK_OK) return rc;
    if (!RecordHeaderValid(h, e.epoch, e.headerPos, config_.regionSize) || h.seq != e.seq || h.Key() != key ||
        h.valueLen != e.valueLen) {
        CASK_LOG_RATELIMITED(kError, "read: record header of a key does not match the index; not served");
        return CASK_ERR_NOT_FOUND;
    }
    if (config_.verifyReads && crc != e.valueCrc) {
        index_.RemoveIfSeq(key, e.seq);
        CASK_LOG_RATELIMITED(kError, "read: value checksum mismatch on %s (region %u); record dropped",
                             rm.File().Path().c_str(), e.region);
        return CASK_ERR_CORRUPT;
    }
    if (temp) std::memcpy(dest, temp.get() + offset, length);
    return CASK_OK;
}

int32_t BlockCache::Get(std::string_view key, uint64_t offset, uint64_t length, void *buffer, uint64_t *readLength) {
    IndexEntry e;
    if (!index_.Lookup(key, &e) || e.tombstone) return CASK_ERR_NOT_FOUND;
    if (offset >= e.valueLen) {
        CASK_LOG_RATELIMITED(kError, "get: offset %llu is not inside the value (%llu bytes)",
                             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(e.valueLen));
        return CASK_ERR_INVALID_ARG;
    }
    // A request past the end of the value is refused, as in a batch get: copying only what exists
    // would leave the rest of the caller's buffer as it was and still report success.
    if (length > e.valueLen - offset) {
        CASK_LOG_RATELIMITED(kError, "get: offset %llu + length %llu is past the value (%llu bytes)",
                             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(e.valueLen));
        return CASK_ERR_INVALID_ARG;
    }
    int32_t rc = ReadValue(key, e, offset, length, buffer);
    if (rc == CASK_OK && readLength != nullptr) *readLength = length;
    return rc;
}

int32_t BlockCache::BatchGetOne(std::string_view key, uint64_t offset, uint64_t length, void **buffer,
                                uint64_t *readLength) {
    IndexEntry e;
    if (!index_.Lookup(key, &e) || e.tombstone) return CASK_ERR_NOT_FOUND;
    if (length == 0) {
        if (offset >= e.valueLen) return CASK_ERR_INVALID_ARG;
        length = e.valueLen - offset;
    }
    if (offset > e.valueLen || length > e.valueLen - offset) {
        CASK_LOG_RATELIMITED(kError, "batch get: offset %llu + length %llu is past the value (%llu bytes)",
                             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(e.valueLen));
        return CASK_ERR_INVALID_ARG;
    }
    void *dest = *buffer;
    bool engineOwned = false;
    if (dest == nullptr) {
        dest = buffers_.Allocate(length);
        if (dest == nullptr) return CASK_ERR_NO_MEMORY;
        engineOwned = true;
    }
    int32_t rc = ReadValue(key, e, offset, length, dest);
    if (rc != CASK_OK) {
        if (engineOwned) buffers_.Free(dest);
        return rc;
    }
    if (engineOwned) *buffer = dest;
    if (readLength != nullptr) *readLength = length;
    return CASK_OK;
}

void BlockCache::BatchGet(uint32_t count, const std::string_view *keys, const uint64_t *offsets,
                          const uint64_t *lengths, void **buffers, uint64_t *readLengths, int32_t *results) {
    std::vector<uint8_t> settled(count, 0);
    if (directReady_ && !BatchGetDirect(count, keys, offsets, lengths, buffers, readLengths, results, &settled)) {
        // The direct reads stalled past the call's limit: the disk is not answering, and reading
        // the rest through the page cache would wait on it again, without a bound.
        uint32_t failed = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (settled[i] || keys[i].empty()) continue;
            results[i] = CASK_ERR_IO;
            if (readLengths != nullptr) readLengths[i] = 0;
            ++failed;
        }
        CASK_LOG(kError, "batch get: gave up after %u ms; %u of %u keys not read", config_.batchGetLimitMs, failed,
                 count);
        return;
    }
    // The rest (partial reads, files without direct I/O, reads to repeat through the page cache)
    // on the reader pool.
    std::vector<uint32_t> rest;
    rest.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        if (!settled[i] && !keys[i].empty()) rest.push_back(i);
    }
    readers_.Run(static_cast<uint32_t>(rest.size()), [&](uint32_t k) {
        const uint32_t i = rest[k];
        uint64_t got = 0;
        try {
            results[i] = BatchGetOne(keys[i], offsets ? offsets[i] : 0, lengths ? lengths[i] : 0, &buffers[i], &got);
        } catch (const std::bad_alloc &) {
            results[i] = CASK_ERR_NO_MEMORY;
        } catch (...) {
            CASK_LOG_RATELIMITED(kError, "batch get: internal error");
            results[i] = CASK_ERR_INTERNAL;
        }
        if (readLengths != nullptr) readLengths[i] = results[i] == CASK_OK ? got : 0;
    });
}

bool BlockCache::BatchGetDirect(uint32_t count, const std::string_view *keys, const uint64_t *offsets,
                                const uint64_t *lengths, void **buffers, uint64_t *readLengths, int32_t *results,
                                std::vector<uint8_t> *settled) {
    DirectBatchBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.batchGetLimitMs);
    // What a value being read holds on to: its index entry, its regions (so they cannot be
    // reclaimed and rewritten under the read) and, for a null buffer entry, its engine buffer.
    struct Pending {
        IndexEntry e;
        RegionReadGuard guard;
        void *engineBuffer = nullptr;
    };
    std::unique_ptr<Pending[]> pending(new Pending[count]);
    auto answer = [&](uint32_t i, int32_t status, uint64_t got) {
        results[i] = status;
        if (readLengths != nullptr) readLengths[i] = status == CASK_OK ? got : 0;
        (*settled)[i] = 1;
    };
    auto prepare = [&](uint32_t i, DirectReadItem *item) -> bool {
        if (keys[i].empty()) return false;
        Pending &p = pending[i];
        IndexEntry &e = p.e;
        if (!index_.Lookup(keys[i], &e) || e.tombstone) {
            answer(i, CASK_ERR_NOT_FOUND, 0);
            return false;
        }
        const uint64_t offset = offsets ? offsets[i] : 0;
        const uint64_t length = lengths ? lengths[i] : 0;
        // Whole values only; partial reads (and their argument errors) take the positional path.
        if (offset != 0 || (length != 0 && length != e.valueLen) || e.valueLen == 0) return false;
        DiskFile &file = *files_[e.file];
        RegionManager &rm = *managers_[e.file];
        if (file.DirectFd() < 0) return false;
        Region *first = &rm.At(e.region);
        Region *second = e.Spans() ? &rm.At(e.contRegion) : nullptr;
        if (!p.guard.Open(first, e.epoch, second, e.contEpoch)) {
            answer(i, CASK_ERR_NOT_FOUND, 0);  // reclaimed since the index was read
            return false;
        }
        uint64_t capacity = e.valueLen;
        char *dest = static_cast<char *>(buffers[i]);
        if (dest == nullptr) {
            dest = static_cast<char *>(buffers_.Allocate(e.valueLen, &capacity));
            if (dest == nullptr) {
                p.guard.Release();
                answer(i, CASK_ERR_NO_MEMORY, 0);
                return false;
            }
            p.engineBuffer = dest;
        }
        item->fd = file.DirectFd();
        // With checksums on, the value's checksum from the index proves the bytes are this
        // record's (the held regions cannot have been rewritten); the header is read only
        // when there is no checksum to check.
        item->withHeader = !config_.verifyReads;
        item->dest = dest;
        item->destCapacity = capacity;
        item->engineMemory = p.engineBuffer != nullptr;
        item->extentOffset[0] = first->FileOffset() + e.ValuePos();
        item->extentLength[0] = e.part1Len;
        item->extentCount = 1;
        if (second != nullptr) {
            item->extentOffset[1] = second->FileOffset() + kBlockSize;
            item->extentLength[1] = e.valueLen - e.part1Len;
            item->extentCount = 2;
        }
        return true;
    };
    auto done = [&](uint32_t i, DirectBatchReader::Outcome outcome, const RecordHeader &h, uint32_t crc) {
        Pending &p = pending[i];
        p.guard.Release();
        const IndexEntry &e = p.e;
        if (outcome == DirectBatchReader::Outcome::kAbandoned) {
            // The kernel may still write into an engine buffer: it is kept out of use for good,
            // and the key is reported unreadable.
            if (p.engineBuffer != nullptr) buffers_.Abandon(p.engineBuffer);
            p.engineBuffer = nullptr;
            answer(i, CASK_ERR_IO, 0);
            return;
        }
        bool good = outcome == DirectBatchReader::Outcome::kRead;
        if (good && config_.verifyReads) {
            good = crc == e.valueCrc;  // of the bytes as they landed in the destination
        } else if (good) {
            good = RecordHeaderValid(h, e.epoch, e.headerPos, config_.regionSize) && h.seq == e.seq &&
                   h.Key() == keys[i] && h.valueLen == e.valueLen;
        }
        if (!good) {
            // Read it again through the page cache, which decides (and reports a real fault).
            if (p.engineBuffer != nullptr) buffers_.Free(p.engineBuffer);
            p.engineBuffer = nullptr;
            return;
        }
        if (p.engineBuffer != nullptr) buffers[i] = p.engineBuffer;
        answer(i, CASK_OK, e.valueLen);
    };
    // Lanes share the batch: the calling thread and reader-pool workers that are idle each claim
    // values as their ring has room and verify (and copy out of bounce buffers) what they read,
    // so checksums run on several processors while the disk stays busy. A lane keeps at most
    // kLaneDepth requests in flight; the calling thread alone (when every worker is busy, or
    // slow to wake on a loaded machine) still reads the whole batch at that depth. The helpers
    // are woken together: a lane lasts the whole batch, and one woken after another would each
    // start a wake-up later.
    const uint32_t lanes = std::min<uint32_t>(readers_.Workers() + 1, std::max<uint32_t>(1, count / kValuesPerLane));
    std::atomic<uint32_t> next{0};
    readers_.Run(lanes, [&](uint32_t) {
        const bool ran =
            direct_.Read(count, &next, &budget, directMemAlign_, kLaneDepth, config_.verifyReads, prepare, done);
        if (!ran) {
            CASK_LOG_RATELIMITED(kWarn, "batch get: no io_uring ring available; reading through the page cache");
        }
    }, /*wakeAll=*/true);
    return !budget.gaveUp.load();
}

int32_t BlockCache::Stat(std::string_view key, CaskStatInfo *info) {
    std::memset(info, 0, sizeof(*info));
    IndexEntry e;
    if (!LookupLive(key, &e)) return CASK_OK;  // length 0: absent
    std::memcpy(info->key, key.data(), key.size());
    info->length = static_cast<uint32_t>(e.valueLen);
    info->extentCount = e.Spans() ? 2 : 1;
    info->sequence = e.seq;
    return CASK_OK;
}

bool BlockCache::Exists(std::string_view key) {
    IndexEntry e;
    return LookupLive(key, &e);
}

void BlockCache::DiskAddr(std::string_view key, KeyAddrInfo *info) {
    std::memset(info, 0, sizeof(*info));
    IndexEntry e;
    if (!index_.Lookup(key, &e) || e.tombstone) {
        info->status = CASK_ERR_NOT_FOUND;
        return;
    }
    RegionManager &rm = *managers_[e.file];
    Region *first = &rm.At(e.region);
    Region *second = e.Spans() ? &rm.At(e.contRegion) : nullptr;
    RegionReadGuard guard;
    if (!guard.Open(first, e.epoch, second, e.contEpoch)) {
        info->status = CASK_ERR_NOT_FOUND;
        return;
    }
    // Recorded while the regions are held, so an eviction that follows sees it and waits out the
    // grace period before the space can be rewritten.
    const int64_t now = SteadyNs();
    first->NoteAddressHandout(now);
    if (second != nullptr) second->NoteAddressHandout(now);
    guard.Release();
    const std::string &path = rm.File().Path();
    std::memcpy(info->path, path.data(), std::min(path.size(), sizeof(info->path) - 1));
    info->offset[0] = first->FileOffset() + e.ValuePos();
    info->length[0] = e.part1Len;
    info->extentCount = 1;
    if (second != nullptr) {
        info->offset[1] = second->FileOffset() + kBlockSize;
        info->length[1] = e.valueLen - e.part1Len;
        info->extentCount = 2;
    }
    info->status = CASK_OK;
}

void BlockCache::FillResource(CaskResourceInfo *info) {
    std::memset(info, 0, sizeof(*info));
    info->regionSize = config_.regionSize;
    uint64_t capacity = 0, used = 0;
    const size_t shown = std::min<size_t>(files_.size(), CASK_MAX_RESOURCE_ENTRIES);
    for (size_t i = 0; i < files_.size(); i++) {
        RegionManager &m = *managers_[i];
        capacity += m.Capacity();
        uint64_t u = m.UsedBytes();
        used += u;
        info->regionCount += m.RegionCount();
        if (i < shown) {
            CaskResourceEntry &entry = info->entries[i];
            entry.index = static_cast<uint16_t>(i);
            // A file whose sync failed serves reads but takes no writes: no longer in use.
            entry.inUse = files_[i]->IsOpen() && !files_[i]->SyncFailed() ? 1 : 0;
            const std::string &path = files_[i]->Path();
            std::memcpy(entry.name, path.data(), std::min(path.size(), sizeof(entry.name) - 1));
            entry.capacity = m.Capacity();
            entry.used = u;
            entry.valueBytes = index_.FileValueBytes(static_cast<uint16_t>(i));
            entry.state = files_[i]->Failed() ? 1 : 0;
        }
    }
    info->capacity = capacity;
    info->used = used;
    info->free = capacity > used ? capacity - used : 0;
    info->keyCount = index_.KeyCount();
    info->valueBytes = index_.ValueBytes();
    info->evictedRegions = evictedRegions_.load(std::memory_order_relaxed);
    info->evictedKeys = evictedKeys_.load(std::memory_order_relaxed);
    info->entryCount = static_cast<uint16_t>(shown);
}

}  // namespace caskbox
