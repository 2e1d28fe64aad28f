/*
 * Runs the direct-read path of NdsManager. Initialize loads the library, opens each disk named in
 * TROVE_CASK_DISKS for direct I/O, opens the read checker and starts the read pool. UnInitialize
 * undoes this unless stray writes remain. A read validates its arguments and refuses destinations
 * that an abandoned read may still write. It then holds an EngineReadPass while it asks the engine
 * for each key's disk address, and passes everything to MakeCall and the pool or io_uring path.
 * Waiting goes through TaskResults with the stall limit, and a give-up there fills strays_.
 */
#include "nds/trove_nds_manager.h"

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
#include "nds/trove_nds_dl_api.h"
#include "nds/engine_access.h"
#include "nds/read_call.h"
#include "utils/str_util.h"
#include "utils/trove_log.h"

namespace vor::trove::nds {

namespace {

// Parses TROVE_NDS_READ_THREAD: the whole text must be a base-10 number in 1..256.
bool ParseReadThreads(const char *text, int32_t &threads)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    // strtol reports overflow only through errno, so it is cleared first.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // "32" passes. "32k" stops before the terminator, "0" and "300" fall outside 1..256, and a
    // twenty-digit number sets ERANGE.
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
    // The location comes from the std::hash of the whole key; having no NUL inside, it names the
    // same key as the C string GetKeyDiskAddr receives later.
    return engine.CalcLocation(std::hash<std::string>{}(key), location);
}

}  // namespace

NdsManager *NdsManager::Instance()
{
    // Function-local static: constructed once on first use, even when first called from several
    // threads, and destroyed at exit, where the destructor calls UnInitialize.
    static NdsManager instance;
    return &instance;
}

NdsManager::~NdsManager()
{
    // At exit, UnInitialize returns 1 if stray writes remain, and the workers, files and library
    // are then left in place.
    UnInitialize();
}

int32_t NdsManager::Initialize(int32_t deviceId)
{
    // A repeated call keeps the first device id, whatever deviceId it is given.
    if (Initialized()) {
        TROVE_LOG_INFO_MSG << "Nds has been initialized, which device id is " << device_;
        return 0;
    }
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
    // Only the variable's presence is tested, so any value, even an empty one, selects io_uring.
    useIoUring_ = std::getenv("TROVE_USE_IO_URING") != nullptr;
    const int initRet = useIoUring_ ? NdsApi::NdsInitAsync(device_) : NdsApi::NdsInit(device_);
    if (initRet < 0) {
        TROVE_LOG_ERROR_MSG << "Nds initialize failed with device " << device_;
        return 1;
    }
    std::set<std::string> paths;
    // A std::set drops duplicate paths, so each disk is opened only once.
    StrUtil::Split(disks, ",", paths);
    for (const std::string &path : paths) {
        // A failure after some opens leaves initialized_ false but those descriptors in fileIds_;
        // a retry keeps them rather than opening the same files twice.
        if (fileIds_.count(path) != 0) {
            continue;  // opened by an earlier, failed attempt
        }
        const int fd = NdsApi::NdsOpen(path.c_str(), NDS_O_DIRECT);
        if (fd < 0) {
            const int error = errno;
            TROVE_LOG_ERROR_MSG << "Nds open failed with device " << device_ << ", errno: " << error << ":"
                                << std::strerror(error);
            return 1;
        }
        // FindFile later matches the engine's reported path against these exact strings, so each
        // listed path must be spelled as the engine reports it.
        fileIds_[path] = NdsFileid{fd, device_};
    }
    if (!readCheck_.Open(paths)) {
        return 1;
    }
    int32_t workers = DEFAULT_READ_THREADS;
    const char *threads = std::getenv("TROVE_NDS_READ_THREAD");
    if (threads != nullptr && !ParseReadThreads(threads, workers)) {
        TROVE_LOG_ERROR_MSG << "Nds env is invalid, TROVE_NDS_READ_THREAD range is (0, " << MAX_READ_THREADS << "]";
        return 1;
    }
    if (readPool_ == nullptr) {
        // With io_uring the reads run on the calling thread and the pool only verifies keys, so it
        // gets one thread. Otherwise the parsed count, at most 256, fits uint16_t.
        const auto poolThreads = static_cast<uint16_t>(useIoUring_ ? 1 : workers);
        // std::nothrow turns allocation failure into the null check below instead of an exception.
        readPool_ = new (std::nothrow) ExecutorService(poolThreads, READ_POOL_CAPACITY, -1, "");
        if (readPool_ == nullptr) {
            TROVE_LOG_ERROR_MSG << "Nds thread pool init failed.";
            return 1;
        }
        if (!readPool_->Start()) {
            TROVE_LOG_ERROR_MSG << "Nds thread pool start failed.";
            // Released the same way as in UnInitialize and cleared, so a retry builds a fresh
            // pool.
            readPool_->DecreaseRef();
            readPool_ = nullptr;
            return 1;
        }
    }
    // Published last with release, so a thread that sees Initialized() true also sees the files,
    // checker and pool set up above.
    initialized_.store(true, std::memory_order_release);
    TROVE_LOG_INFO_MSG << "Nds init success, use ioURing:" << (useIoUring_ ? "true" : "false")
                       << ", threadCnt:" << readPool_->ThreadCount();
    return 0;
}

int32_t NdsManager::UnInitialize()
{
    // Both flags drop first, so new reads return NOT_ENABLED even when the teardown below is
    // refused.
    initialized_.store(false, std::memory_order_release);
    memoryRegistered_.store(false, std::memory_order_release);
    if (strays_.Count() > 0) {
        // A worker blocked in the device would return into a closed library, closed files and a
        // destroyed pool: leave them all (a later Initialize reuses them).
        TROVE_LOG_ERROR_MSG << "Nds uninitialize leaves its read workers, files and library in place: "
                            << strays_.Count() << " destination ranges of reads that gave up are still being read";
        return 1;
    }
    if (NdsApi::pNdsUninit != nullptr) {
        (void)NdsApi::pNdsUninit();
    }
    for (auto &entry : fileIds_) {
        // The descriptors come from NdsOpen and are closed here. The library stays loaded until
        // the last step.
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
    // The same buffer is registered with every opened disk file. On the first failure it returns 1
    // with earlier files still registered and memoryRegistered_ unchanged.
    for (const auto &entry : fileIds_) {
        if (NdsApi::NdsRegmem(entry.second, address, length) < 0) {
            TROVE_LOG_ERROR_MSG << "Nds register memory failed with device " << entry.second.device << ", length "
                                << length;
            return 1;
        }
    }
    // Reads are enabled after any successful registration; UnRegisterMemory does not clear this
    // flag.
    memoryRegistered_.store(true, std::memory_order_release);
    return 0;
}

int32_t NdsManager::UnRegisterMemory(const void *address, uint64_t length)
{
    // Checked before any file is touched, so a refused call changes no registration.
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
    // strnlen bounds the scan by the array size, so a path that fills the whole field without a
    // terminator is still read within it.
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
    // With no workers there is no share to compute, so the base piece size is used.
    if (workers == 0) {
        return POOL_PIECE_BYTES;
    }
    constexpr uint64_t step = 64 * 1024;  // keeps pieces block-aligned
    // Rounds the per-worker share up to a 64 KiB multiple, then clamps it. For 32 workers: 10 MiB
    // gives 320 KiB; 1 MiB gives 32 KiB, rounded to 64 KiB and raised to 256 KiB; 64 MiB gives 2
    // MiB, cut to 512 KiB.
    const uint64_t perWorker = ((callBytes + workers - 1) / workers + step - 1) / step * step;
    return std::clamp(perWorker, POOL_PIECE_BYTES, POOL_MAX_PIECE_BYTES);
}

bool NdsManager::ReadPieceNow(NdsFileid file, const Piece &piece)
{
    const int64_t read = NdsApi::NdsRead(file, reinterpret_cast<void *>(piece.destination),
                                         static_cast<int64_t>(piece.offsetInLayer), piece.count,
                                         static_cast<int64_t>(piece.fileOffset));
    // A short read counts as a failure like an error does: a piece is good only when every
    // requested byte arrived.
    return read >= 0 && static_cast<uint64_t>(read) == piece.count;
}

bool NdsManager::Queue(std::function<void()> task)
{
    // Any exception from Execute becomes false, so the caller counts the task as not queued
    // instead of unwinding.
    try {
        return readPool_ != nullptr && readPool_->Execute(std::move(task));
    } catch (...) {
        return false;
    }
}

bool NdsManager::WaitForTasks(TaskResults &results)
{
    const std::chrono::milliseconds stall = ReadStallLimit();
    // Passing strays_ means a give-up records the still-running ranges there. Later reads,
    // UnRegisterMemory and UnInitialize consult that list.
    if (results.Wait(stall, &strays_)) {
        return true;
    }
    TROVE_LOG_ERROR_MSG << "Nds read made no progress for " << stall.count()
                        << " ms; its reads not started are cancelled, " << strays_.Count()
                        << " destination ranges may still be written by reads inside the device";
    return false;
}

int32_t NdsManager::DirectRead(const std::string &key, const std::vector<uint64_t> &layerAddresses,
                               const std::vector<uint64_t> &layerSizes)
{
    // NOT_ENABLED (7) rather than 1 tells the caller the feature is off, not that this read
    // failed.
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
    // The braces wrap the single key's layers as a one-key batch for the shared check.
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
    // GetKeyDiskAddr takes arrays, so the single key passes the address of its C string pointer
    // with count 1.
    const int32_t ret = pass.Engine().GetKeyDiskAddr(&keyPointer, &location, 1, &info);
    if (ret != 0 || info.status != 0) {
        TROVE_LOG_ERROR_MSG << "Cask get disk addr info failed, key@" << key << ", ret: " << ret;
        return 1;
    }
    return PoolRead(MakeCall({key}, {info}, {layerAddresses}, {layerSizes}));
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
    // Values below 1 ms, including zero and negatives, become 1 ms, so each Wait period is
    // positive.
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
    // An empty batch and more than 512 keys are both rejected before any engine call.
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
    // Every info starts zeroed before the engine fills it.
    std::memset(infos.data(), 0, n * sizeof(KeyAddrInfo));
    const int32_t ret = pass.Engine().GetKeyDiskAddr(keyPointers.data(), locations.data(),
                                                     static_cast<uint32_t>(n), infos.data());
    // Only the call's overall result is checked here; each key's own status is what FindFile
    // checks.
    if (ret != 0) {
        TROVE_LOG_ERROR_MSG << "Cask get key disk addr info failed, ret: " << ret;
        return 1;
    }
    const std::shared_ptr<PoolCall> call = MakeCall(keys, std::move(infos), layerAddresses, layerSizes);
    // Only this batch path can use io_uring; DirectRead always reads through the pool.
    return useIoUring_ ? UringRead(call) : PoolRead(call);
}

}  // namespace vor::trove::nds
