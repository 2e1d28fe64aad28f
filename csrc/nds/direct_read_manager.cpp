/*
 * Reads stored values from the cask disk files straight into registered memory through the
 * dynamically loaded NDS library. Initialize opens the listed disks and a worker pool, and
 * RegisterMemory enables reads. DirectRead or BatchDirectRead then ask the engine, under an
 * EngineReadPass, where each key lives and build a shared PoolCall. PoolRead cuts values into
 * pieces run on the pool, folding per-piece CRC32C values into one per key; UringRead issues
 * batched vector reads on the caller thread and queues a check per key. Ranges of reads abandoned
 * after a stall stay in strays_, and later reads, unregistration and UnInitialize refuse to touch
 * them.
 */
#include "nds/direct_read_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "cask_disk_format.h"
#include "nds/dl_nds_api.h"
#include "nds/engine_access.h"
#include "utils/str_util.h"
#include "utils/trove_log.h"

namespace vor::trove::nds {

namespace {

// Parses TROVE_NDS_READ_THREAD: the whole text must be a base-10 number in 1..256.
bool ParseReadThreads(const char *text, int32_t &threads)
{
    // Null or empty text fails; the caller passes text only when the variable is set, so an empty
    // value is rejected rather than defaulted.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    // errno is cleared so that an out-of-range ERANGE from strtol is not confused with a stale
    // value. *end must be the terminator, so "8x" or "8 " fail, "16" gives 16, and "0" falls below
    // the range.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > NdsManager::MAX_READ_THREADS) {
        return false;
    }
    threads = static_cast<int32_t>(value);
    return true;
}

int32_t CalcKeyLocation(EngineAccess &engine, const std::string &key, ObjLocation &location)
{
    if (key.find('\0') != std::string::npos) {
        // The engine takes keys as C strings: this one would reach it cut short, naming another key.
        TROVE_LOG_ERROR_MSG << "Key of " << key.size() << " bytes holds a NUL byte at index " << key.find('\0')
                            << "; refused";
        return 1;
    }
    // The engine places the key by the std::hash of its bytes, not by the key text itself.
    return engine.CalcLocation(std::hash<std::string>{}(key), location);
}

// Walks the extents of one stored value while the layers consume it.
struct ExtentCursor {
    // Only the first two extents are ever walked: an extentCount of 5 gives a count_ of 2. With a
    // count_ of 0 the cursor starts empty, so WalkPieces fails on the first layer of nonzero size.
    explicit ExtentCursor(const KeyAddrInfo &info)
        : info_(info), count_(info.extentCount > 2 ? 2 : info.extentCount)
    {
        if (count_ > 0) {
            remaining = info.length[0];
            fileOffset = info.offset[0];
        }
    }
    bool HasNext() const { return index_ + 1 < count_; }
    // Precondition: HasNext() is true. WalkPieces calls this only after checking it, so index_
    // never reaches count_.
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
    // Layers beyond the shorter of the two vectors are ignored; a layer of size 0 yields no piece.
    const size_t layers = std::min(layerAddresses.size(), layerSizes.size());
    for (size_t layer = 0; layer < layers; ++layer) {
        uint64_t done = 0;
        uint64_t remaining = layerSizes[layer];
        while (remaining > 0) {
            // Either no extent existed or the last one is used up: the layers want more bytes than
            // the value stores.
            if (extent.remaining == 0) {
                TROVE_LOG_ERROR_MSG << "Layer sizes exceed the stored value, layer " << layer << ", missing "
                                    << remaining;
                return false;
            }
            // Example: a 100-byte layer against an extent with 60 bytes left gives a 60-byte piece
            // marked extentEnds (if a second extent exists). It then gives a 40-byte piece from
            // the second extent's offset, with offsetInLayer 60.
            const uint64_t n = std::min(remaining, extent.remaining);
            const uint64_t fileOffset = extent.fileOffset;
            extent.fileOffset += n;
            extent.remaining -= n;
            // On the last extent extentEnds stays false even when it is used up, so the cursor is
            // never stepped past count_ and the next request hits the check above.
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

}  // namespace

NdsManager *NdsManager::Instance()
{
    // A function-local static is built once, thread-safe since C++11, and its destructor runs
    // UnInitialize at process exit.
    static NdsManager instance;
    return &instance;
}

NdsManager::~NdsManager()
{
    UnInitialize();
}

int32_t NdsManager::Initialize(int32_t deviceId)
{
    // A second call returns 0 and keeps the first device, even when deviceId differs.
    if (Initialized()) {
        TROVE_LOG_INFO_MSG << "Nds has been initialized, which device id is " << device_;
        return 0;
    }
    // A comma-separated list of disk file paths; its absence switches the feature off with a
    // warning.
    const char *disks = std::getenv("TROVE_CASK_DISKS");
    if (disks == nullptr || *disks == '\0') {
        TROVE_LOG_WARN_MSG << "Nds env TROVE_CASK_DISKS not set or empty, disable the NDS feature.";
        return 1;
    }
    if (deviceId < 0) {
        TROVE_LOG_ERROR_MSG << "Nds get invalid device id " << deviceId;
        return 1;
    }
    if (NdsApi::LoadLibrary() != 0) {
        TROVE_LOG_WARN_MSG << "Failed to load libnds_file.so, disable the NDS feature.";
        return 1;
    }
    device_ = deviceId;
    // Only presence matters: any value, empty included, selects async init here and the io_uring
    // read path in BatchDirectRead.
    useIoUring_ = std::getenv("TROVE_USE_IO_URING") != nullptr;
    const int initRet = useIoUring_ ? NdsApi::NdsInitAsync(device_) : NdsApi::NdsInit(device_);
    if (initRet < 0) {
        TROVE_LOG_ERROR_MSG << "Nds initialize failed with device " << device_;
        return 1;
    }
    // The set drops duplicate paths, so each disk is opened once.
    std::set<std::string> paths;
    StrUtil::Split(disks, ",", paths);
    for (const std::string &path : paths) {
        if (fileIds_.count(path) != 0) {
            continue;  // opened by an earlier, failed attempt
        }
        const int fd = NdsApi::NdsOpen(path.c_str(), NDS_O_DIRECT);
        if (fd < 0) {
            const int error = errno;
            TROVE_LOG_ERROR_MSG << "Nds open failed with device " << device_ << ", errno: " << error << ":"
                                << std::strerror(error);
            // Files opened before this failure stay in fileIds_, either for a retry or for
            // UnInitialize to close.
            return 1;
        }
        // Entries are keyed by the path text as listed, and FindFile must match the engine's
        // stored path against it byte for byte.
        fileIds_[path] = NdsFileid{fd, device_};
    }
    if (!readCheck_.Open(paths)) {
        return 1;
    }
    int32_t workers = DEFAULT_READ_THREADS;
    const char *threads = std::getenv("TROVE_NDS_READ_THREAD");
    // A value that is set but invalid fails initialization instead of falling back to
    // DEFAULT_READ_THREADS.
    if (threads != nullptr && !ParseReadThreads(threads, workers)) {
        TROVE_LOG_ERROR_MSG << "Nds env is invalid, TROVE_NDS_READ_THREAD range is (0, " << MAX_READ_THREADS << "]";
        return 1;
    }
    // The pool is made once: it outlives a failed attempt and an UnInitialize that returned early,
    // and later attempts keep its thread count.
    if (readPool_ == nullptr) {
        // With io_uring the reads run on the caller thread and the pool only runs per-key checks,
        // so one thread is used.
        const auto poolThreads = static_cast<uint16_t>(useIoUring_ ? 1 : workers);
        readPool_ = new (std::nothrow) ExecutorService(poolThreads, READ_POOL_CAPACITY, -1, "");
        if (readPool_ == nullptr) {
            TROVE_LOG_ERROR_MSG << "Nds thread pool init failed.";
            return 1;
        }
        if (!readPool_->Start()) {
            TROVE_LOG_ERROR_MSG << "Nds thread pool start failed.";
            // The pool is let go by dropping a reference, here and in UnInitialize, not by delete.
            readPool_->DecreaseRef();
            readPool_ = nullptr;
            return 1;
        }
    }
    // Published only once every step above succeeded, so reads see either false or a ready
    // manager.
    initialized_.store(true, std::memory_order_release);
    TROVE_LOG_INFO_MSG << "Nds init success, use ioURing:" << (useIoUring_ ? "true" : "false")
                       << ", threadCnt:" << readPool_->ThreadCount();
    return 0;
}

int32_t NdsManager::UnInitialize()
{
    // Both flags drop first, so new reads return NOT_ENABLED. After a later Initialize,
    // RegisterMemory must run again before reads are enabled.
    initialized_.store(false, std::memory_order_release);
    memoryRegistered_.store(false, std::memory_order_release);
    if (strays_.Count() > 0) {
        // A worker blocked in the device would return into a closed library, closed files and a
        // destroyed pool: leave them all (a later Initialize reuses them).
        TROVE_LOG_ERROR_MSG << "Nds uninitialize leaves its read workers, files and library in place: "
                            << strays_.Count() << " destination ranges of reads that gave up are still being read";
        return 1;
    }
    // Library uninit, file close, pool release and library unload happen only when no abandoned
    // read remains.
    if (NdsApi::pNdsUninit != nullptr) {
        (void)NdsApi::pNdsUninit();
    }
    for (auto &entry : fileIds_) {
        close(entry.second.fd);
    }
    fileIds_.clear();
    if (readPool_ != nullptr) {
        readPool_->DecreaseRef();
        readPool_ = nullptr;
    }
    readCheck_.Close();
    NdsApi::CleanupLibrary();
    return 0;
}

int32_t NdsManager::RegisterMemory(const void *address, uint64_t length)
{
    // The same range is registered with every open file, and with no files it succeeds at once. On
    // a failure, files earlier in the map keep their registration and memoryRegistered_ is not
    // set.
    for (const auto &entry : fileIds_) {
        if (NdsApi::NdsRegmem(entry.second, address, length) < 0) {
            TROVE_LOG_ERROR_MSG << "Nds register memory failed with device " << entry.second.device << ", length "
                                << length;
            return 1;
        }
    }
    memoryRegistered_.store(true, std::memory_order_release);
    return 0;
}

int32_t NdsManager::UnRegisterMemory(const void *address, uint64_t length)
{
    // Checked before any unregistration, so a refusal changes nothing.
    if (strays_.Overlaps(reinterpret_cast<uint64_t>(address), length)) {
        TROVE_LOG_ERROR_MSG << "Nds unregister memory refused: a read that gave up may still write into it";
        return 1;
    }
    for (const auto &entry : fileIds_) {
        if (NdsApi::NdsUnregmem(entry.second, address, length) < 0) {
            TROVE_LOG_ERROR_MSG << "Nds unregister memory failed.";
            return 1;
        }
    }
    return 0;
}

const NdsFileid *NdsManager::FindFile(const KeyAddrInfo &info) const
{
    if (info.status != 0) {
        TROVE_LOG_ERROR_MSG << "Cask get keyAddrInfo failed, ret: " << info.status;
        return nullptr;
    }
    // strnlen stops at the array's end, so a path that fills the field without a terminator is
    // still read within bounds.
    const std::string path(info.path, strnlen(info.path, sizeof(info.path)));
    auto found = fileIds_.find(path);
    if (found == fileIds_.end()) {
        TROVE_LOG_ERROR_MSG << "Cask get invalid disk path: " << path
                            << ", env TROVE_CASK_DISKS may not be set correctly.";
        return nullptr;
    }
    return &found->second;
}

uint64_t NdsManager::PoolPieceBytes(uint64_t callBytes, uint32_t workers)
{
    // Zero workers means there is no pool, and the default piece size is used.
    if (workers == 0) {
        return POOL_PIECE_BYTES;
    }
    constexpr uint64_t step = 64 * 1024;  // keeps pieces block-aligned
    // Each worker's share is rounded up to 64 KiB: 1,000,000 bytes over 4 workers is 250,000,
    // rounded to 262,144, then clamped into [POOL_PIECE_BYTES, POOL_MAX_PIECE_BYTES].
    const uint64_t perWorker = ((callBytes + workers - 1) / workers + step - 1) / step * step;
    return std::clamp(perWorker, POOL_PIECE_BYTES, POOL_MAX_PIECE_BYTES);
}

bool NdsManager::ReadPieceNow(NdsFileid file, const Piece &piece)
{
    // The destination base and the offset within it go to NdsRead separately; a short read counts
    // as failure and is not retried.
    const int64_t read = NdsApi::NdsRead(file, reinterpret_cast<void *>(piece.destination),
                                         static_cast<int64_t>(piece.offsetInLayer), piece.count,
                                         static_cast<int64_t>(piece.fileOffset));
    return read >= 0 && static_cast<uint64_t>(read) == piece.count;
}

template <typename Submit>
bool NdsManager::CutPieces(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                           const std::vector<uint64_t> &layerSizes, uint64_t pieceBytes, Submit submit)
{
    // valuePos is the piece's byte position within the whole value across layers, used to shift
    // its checksum. With pieceBytes 4096, a 10,000-byte stretch gives pieces of 4096, 4096 and
    // 1808 bytes at valuePos 0, 4096 and 8192. pieceBytes must be nonzero or the loop never
    // advances.
    uint64_t valuePos = 0;
    return WalkPieces(info, layerAddresses, layerSizes,
                      [&](size_t layer, uint64_t destination, uint64_t offsetInLayer, uint64_t n, uint64_t fileOffset,
                          bool) {
        // extentEnds is ignored here: each piece is read on its own, so extent boundaries need no
        // flush.
        for (uint64_t done = 0; done < n;) {
            const uint64_t count = std::min(n - done, pieceBytes);
            submit(Piece{destination, offsetInLayer + done, count, fileOffset + done, valuePos}, layer);
            valuePos += count;
            done += count;
        }
        return true;
    });
}

bool NdsManager::Queue(std::function<void()> task)
{
    try {
        // A null pool and an exception from Execute both report false, so callers take their
        // not-queued path.
        return readPool_ != nullptr && readPool_->Execute(std::move(task));
    } catch (...) {
        return false;
    }
}

bool NdsManager::WaitForTasks(TaskResults &results)
{
    // The limit is read on every wait, so SetReadStallLimit applies from the next wait on.
    const std::chrono::milliseconds stall = ReadStallLimit();
    // strays_ is handed to the wait so that ranges of reads it gives up on are kept there; later
    // reads, UnRegisterMemory and UnInitialize refuse to touch them.
    if (results.Wait(stall, &strays_)) {
        return true;
    }
    TROVE_LOG_ERROR_MSG << "Nds read made no progress for " << stall.count()
                        << " ms; its reads not started are cancelled, " << strays_.Count()
                        << " destination ranges may still be written by reads inside the device";
    return false;
}

int64_t NdsManager::SingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                               const std::vector<uint64_t> &layerSizes, const std::shared_ptr<TaskResults> &results,
                               uint64_t pieceBytes)
{
    // Returns the bytes the layers request, or -1 on failure, without waiting: the caller waits on
    // results. Pieces queued before a failed walk still run.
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
    // Pieces are at least 4096 bytes here, whatever pieceBytes says.
    const bool walked = CutPieces(info, layerAddresses, layerSizes, std::max<uint64_t>(pieceBytes, 4096),
                                  [&](const Piece &piece, size_t layer) {
        // The task is counted before queueing, so the waiter never sees the task total short while
        // the task runs.
        ++results->tasks;
        // The task holds results by shared_ptr, so it stays valid if the caller gives up and
        // returns.
        const bool submitted = Queue([results, file, piece]() {
            uint64_t id = 0;
            // Begin fails once the call has given up; the piece is then skipped and not read.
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

// One key of a call: its pieces still running plus the submitter's hold, whether one failed, the
// XOR of its pieces' checksums (each moved to the value's end) and, once finished, the verdict.
struct NdsManager::PoolKey {
    // Starts at 1 for the submitter, and each queued piece adds one; whoever drops it to zero runs
    // FinishKey.
    std::atomic<uint32_t> outstanding{1};
    std::atomic<bool> failed{false};
    // Pieces finish in any order, and XOR lets each one fold its shifted checksum in without a
    // lock.
    std::atomic<uint32_t> crc{0};
    std::atomic<bool> good{false};
    uint64_t valueBytes = 0;
};

// One call, shared by the submitter and its tasks: copies of the arguments, the keys' progress and
// the task counters.
struct NdsManager::PoolCall {
    // These are copies, so tasks still running after the submitter returned never read the
    // caller's vectors.
    std::vector<std::string> keys;
    std::vector<KeyAddrInfo> infos;
    std::vector<std::vector<uint64_t>> layerAddresses;
    std::vector<std::vector<uint64_t>> layerSizes;
    std::unique_ptr<PoolKey[]> progress;
    std::atomic<uint32_t> pieceFailures{0};
    TaskResults results;
};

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
    // One PoolKey per key. layerSizes must have at least keys.size() entries, which both callers
    // check first.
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
    // A failed piece short-circuits the verdict to false without calling Verify.
    const bool good = !progress.failed.load(std::memory_order_acquire) &&
                      readCheck_.Verify(call.keys[key], call.infos[key], call.layerAddresses[key],
                                        call.layerSizes[key], &crc);
    progress.good.store(good, std::memory_order_release);
}

void NdsManager::PoolPieceDone(PoolCall &call, size_t key, bool ok)
{
    PoolKey &progress = call.progress[key];
    if (!ok) {
        // Relaxed stores suffice: the acq_rel decrement below orders them before FinishKey's
        // acquire loads on whichever thread finishes the key.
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
    // Begin takes the destination range this piece will write.
    if (!call.results.Begin({start, piece.count}, id)) {
        return;  // the call gave up and may have returned
    }
    const bool ok = ReadPieceNow(file, piece);
    if (ok) {
        // Checksummed here, while other pieces are still being read, rather than all at once by the
        // key's last worker: the call's tail is then one piece's checksum, not one value's.
        PoolKey &progress = call.progress[key];
        const uint32_t crc = caskbox::Crc32c(0, reinterpret_cast<const void *>(start), piece.count);
        // The shift is the number of value bytes after this piece: in a 10,000-byte value, the
        // piece at valuePos 4096 with 4096 bytes moves by 1808.
        progress.crc.fetch_xor(caskbox::Crc32cShift(crc, progress.valueBytes - piece.valuePos - piece.count),
                               std::memory_order_acq_rel);
    }
    // The key's verdict is stored before End, so when the wait sees every task ended, all good
    // flags are final.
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
    // One piece size serves the whole call, derived from the total bytes of all keys and the
    // pool's thread count.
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
                    // Raised before queueing, so a fast piece cannot bring the key to zero while
                    // later ones are still being cut.
                    progress.outstanding.fetch_add(1, std::memory_order_relaxed);
                    ++call->results.tasks;
                    PoolCall *shared = call.get();
                    if (!Queue([this, call, i, fileId, piece]() { RunPoolPiece(*call, i, fileId, piece); })) {
                        // Counted but never run: it must end as failed or the wait would never finish.
                        TROVE_LOG_ERROR_MSG << "Nds read task could not be queued, layer " << layer;
                        // Finish(false) ends the counted task as failed, and PoolPieceDone drops
                        // the hold taken for it.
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
            // A key with no known file or a failed walk is marked failed, so FinishKey stores
            // false without verifying.
            progress.failed.store(true, std::memory_order_relaxed);
        }
        // The submitter's hold: the key is finished by whoever lets go of it last.
        if (progress.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            FinishKey(*call, i);
        }
    }
    // On a stall the call returns at once; tasks still queued keep the PoolCall alive through
    // their shared_ptr.
    if (!WaitForTasks(call->results)) {
        return 1;
    }
    // Piece failures are only logged; the result comes from each key's verdict.
    if (call->pieceFailures.load(std::memory_order_relaxed) > 0) {
        TROVE_LOG_ERROR_MSG << "Nds batch read failed.";
    }
    for (size_t i = 0; i < n; ++i) {
        // Any bad key fails the whole call; no per-key result is returned.
        if (!call->progress[i].good.load(std::memory_order_acquire)) {
            return 1;
        }
    }
    return 0;
}

int64_t NdsManager::IOURingSingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                                      const std::vector<uint64_t> &layerSizes)
{
    const NdsFileid *file = FindFile(info);
    if (file == nullptr) {
        return -1;
    }
    // One list buffer per thread, reused by every call. The list always covers consecutive file bytes
    // starting at the file offset of its first entry.
    thread_local std::vector<NdsIoVec> list;
    list.clear();
    // The list is flushed at MAX_BATCH_ENTRIES, so this reserve keeps push_back from reallocating.
    list.reserve(MAX_BATCH_ENTRIES + 1);
    uint64_t listOffset = 0;
    uint64_t pending = 0;
    int64_t total = 0;
    // An empty list succeeds without a call. Otherwise the list's entries are filled in order from
    // consecutive file bytes at listOffset, and anything short of pending fails.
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
        if (static_cast<uint64_t>(readRet) != pending) {
            TROVE_LOG_ERROR_MSG << "Nds batch read returned " << readRet << " of " << pending << " bytes";
            return false;
        }
        list.clear();
        pending = 0;
        return true;
    };
    const bool walked = WalkPieces(info, layerAddresses, layerSizes,
                                   [&](size_t, uint64_t destination, uint64_t offsetInLayer, uint64_t n,
                                       uint64_t fileOffset, bool extentEnds) {
        if (list.empty()) {
            // Later pieces continue at the next file byte, since within an extent WalkPieces
            // advances fileOffset by each piece.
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
    // A failed walk short-circuits, so a partial list is not submitted; lists submitted before the
    // failure have already been read into their destinations.
    if (!walked || !submit()) {
        return -1;
    }
    // On success, total equals the sum of the layer sizes.
    return total;
}

int32_t NdsManager::DirectRead(const std::string &key, const std::vector<uint64_t> &layerAddresses,
                               const std::vector<uint64_t> &layerSizes)
{
    // Returned before any argument check, so a disabled manager reports NOT_ENABLED rather than 1.
    if (!Initialized() || !memoryRegistered_.load(std::memory_order_acquire)) {
        return NOT_ENABLED;
    }
    if (key.empty() || key.size() > MAX_KEY_LEN) {
        TROVE_LOG_ERROR_MSG << "Invalid param, key's len (" << key.size() << ") is not between 1 and " << MAX_KEY_LEN;
        return 1;
    }
    if (layerAddresses.empty() || layerAddresses.size() > MAX_LAYERS) {
        TROVE_LOG_ERROR_MSG << "Layer number is 0 or exceeds the limit of " << MAX_LAYERS;
        return 1;
    }
    if (layerSizes.size() != layerAddresses.size()) {
        TROVE_LOG_ERROR_MSG << "Unmatched number of layers, offsets and sizes";
        return 1;
    }
    // Checked before the pass is taken, so a refused read never enters the engine.
    if (RefuseStrayDestination({layerAddresses}, {layerSizes})) {
        return 1;
    }
    // Exit waits for this read before it unloads the engine.
    EngineReadPass pass;
    if (!pass.Admitted()) {
        TROVE_LOG_ERROR_MSG << "Kv cache engine is not loaded, direct read of key@" << key << " impossible";
        return 1;
    }
    ObjLocation location {};
    const int32_t status = CalcKeyLocation(pass.Engine(), key, location);
    if (status != 0) {
        TROVE_LOG_ERROR_MSG << "CalcLocation failed with returned status " << status;
        return 1;
    }
    KeyAddrInfo info {};
    const char *keyPointer = key.c_str();
    // The engine takes arrays of key pointers and locations; a count of 1 uses the single entries.
    const int32_t ret = pass.Engine().GetKeyDiskAddr(&keyPointer, &location, 1, &info);
    // Unlike the batch path, the per-key status is checked here as well.
    if (ret != 0 || info.status != 0) {
        TROVE_LOG_ERROR_MSG << "Cask get disk addr info failed, key@" << key << ", ret: " << ret;
        return 1;
    }
    // A single key always goes through the pool, even when io_uring mode is on.
    return PoolRead(MakeCall({key}, {info}, {layerAddresses}, {layerSizes}));
}

void NdsManager::QueueCheck(const std::shared_ptr<PoolCall> &call, size_t key)
{
    // Counted before queueing, for the same reason as the pieces.
    ++call->results.tasks;
    auto check = [this, call, key](bool queued) {
        // The check reads the key's destination: it is that memory the task touches.
        std::vector<TaskResults::Range> ranges;
        for (size_t layer = 0; layer < call->layerAddresses[key].size(); ++layer) {
            ranges.emplace_back(call->layerAddresses[key][layer], call->layerSizes[key][layer]);
        }
        uint64_t id = 0;
        // A check run inline after a failed queue skips Begin and ends with Finish instead of End,
        // since nothing was registered.
        if (queued && !call->results.Begin(ranges.data(), ranges.size(), id)) {
            return;
        }
        const bool good = readCheck_.Verify(call->keys[key], call->infos[key], call->layerAddresses[key],
                                            call->layerSizes[key]);
        // The verdict is stored before End or Finish, so it is in place once the wait completes.
        call->progress[key].good.store(good, std::memory_order_release);
        if (queued) {
            call->results.End(id, good);
        } else {
            call->results.Finish(good);
        }
    };
    // The lambda is copied into the task; if queueing fails, it runs at once on this thread.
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
        // Keys are read one after another on the caller thread, and each read finishes before its
        // check is queued.
        const int64_t read = IOURingSingleRead(call->infos[i], call->layerAddresses[i], call->layerSizes[i]);
        if (read == -1) {
            // After a failure the remaining keys are still read but get no check; the call returns
            // 1 anyway.
            failed = true;
        } else if (!failed) {
            QueueCheck(call, i);
        }
    }
    // Queued checks read the destinations: wait for them whatever happened.
    if (!WaitForTasks(call->results)) {
        return 1;
    }
    // results.failed counts the checks that ended bad.
    if (failed || call->results.failed.load(std::memory_order_acquire) > 0) {
        return 1;
    }
    return 0;
}

bool NdsManager::RefuseStrayDestination(const std::vector<std::vector<uint64_t>> &layerAddresses,
                                        const std::vector<std::vector<uint64_t>> &layerSizes) const
{
    if (!strays_.Overlaps(layerAddresses, layerSizes)) {
        return false;
    }
    TROVE_LOG_ERROR_MSG << "Nds read refused: its destination may still be written by an earlier read that gave up";
    return true;
}

bool NdsManager::MayStillBeWritten(const std::vector<std::vector<uint64_t>> &layerAddresses,
                                   const std::vector<std::vector<uint64_t>> &layerSizes) const
{
    return strays_.Overlaps(layerAddresses, layerSizes);
}

void NdsManager::SetReadStallLimit(std::chrono::milliseconds limit)
{
    // Limits below 1 ms become 1 ms: 0 and -5 both store 1.
    readStallMs_.store(static_cast<uint64_t>(std::max<int64_t>(1, limit.count())), std::memory_order_relaxed);
}

std::chrono::milliseconds NdsManager::ReadStallLimit() const
{
    return std::chrono::milliseconds(readStallMs_.load(std::memory_order_relaxed));
}

int32_t NdsManager::BatchDirectRead(const std::vector<std::string> &keys,
                                    const std::vector<std::vector<uint64_t>> &layerAddresses,
                                    const std::vector<std::vector<uint64_t>> &layerSizes)
{
    if (!Initialized() || !memoryRegistered_.load(std::memory_order_acquire)) {
        return NOT_ENABLED;
    }
    const size_t n = keys.size();
    // Empty and oversized batches are refused before the engine is asked.
    if (n == 0 || n > MAX_BATCH_KEYS) {
        TROVE_LOG_ERROR_MSG << "Batch size is 0 or exceeds the limit of " << MAX_BATCH_KEYS;
        return 1;
    }
    if (layerAddresses.size() != n || layerSizes.size() != n) {
        TROVE_LOG_ERROR_MSG << "Unmatched number of keys, layer addresses and layer sizes";
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (layerAddresses[i].size() != layerSizes[i].size()) {
            TROVE_LOG_ERROR_MSG << "Unmatched number of layers, offsets and sizes, key index " << i;
            return 1;
        }
    }
    if (RefuseStrayDestination(layerAddresses, layerSizes)) {
        return 1;
    }
    EngineReadPass pass;
    if (!pass.Admitted()) {
        TROVE_LOG_ERROR_MSG << "Kv cache engine is not loaded, direct read impossible";
        return 1;
    }
    std::vector<ObjLocation> locations(n);
    std::vector<const char *> keyPointers(n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t status = CalcKeyLocation(pass.Engine(), keys[i], locations[i]);
        if (status != 0) {
            TROVE_LOG_ERROR_MSG << "CalcLocation failed with returned status " << status;
            return 1;
        }
        keyPointers[i] = keys[i].c_str();
    }
    std::vector<KeyAddrInfo> infos(n);
    // Cleared so that fields the engine leaves unset read as zero.
    std::memset(infos.data(), 0, n * sizeof(KeyAddrInfo));
    const int32_t ret = pass.Engine().GetKeyDiskAddr(keyPointers.data(), locations.data(),
                                                     static_cast<uint32_t>(n), infos.data());
    // Only the overall status is checked here. A key whose own status is nonzero is refused later
    // by FindFile and fails the call.
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Cask get key disk addr info failed, ret: " << ret;
        return 1;
    }
    const std::shared_ptr<PoolCall> call = MakeCall(keys, std::move(infos), layerAddresses, layerSizes);
    // The io_uring mode, fixed at Initialize, picks the read path for batches.
    return useIoUring_ ? UringRead(call) : PoolRead(call);
}

}  // namespace vor::trove::nds
