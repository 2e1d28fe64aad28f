#ifndef TROVE_NDS_MANAGER_H
#define TROVE_NDS_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cask_sdk.h"
#include "kvc/trove_export.h"
#include "nds/trove_nds_read_check.h"
#include "nds_file.h"
#include "utils/trove_kvc_execution.h"

namespace vor::trove::nds {

// Piece counters of one direct read: `tasks` is written by the submitting thread only; the read
// workers count each piece as succeeded or failed through Finish. The submitting thread sleeps in
// Wait instead of spinning, so that on a busy machine its processor goes to the workers; a worker
// counts and wakes under `mutex`, so the counters outlive every worker's last touch once Wait
// returns.
struct TaskResults {
    uint32_t tasks = 0;
    std::atomic<uint32_t> succeeded{0};
    std::atomic<uint32_t> failed{0};

    void Finish(bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex);
        (ok ? succeeded : failed).fetch_add(1, std::memory_order_acq_rel);
        done.notify_one();
    }
    // Returns once every counted piece has finished.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] {
            return succeeded.load(std::memory_order_acquire) + failed.load(std::memory_order_acquire) >= tasks;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable done;
};

// Reads stored values straight from the engine's disk files into registered memory. A read that
// returns 0 was verified against the record on disk after it landed (ReadCheck), so neither a
// region reclaimed during a slow read nor data corrupted on disk is ever reported as read; such a
// call returns 1 and its caller reads through the engine. Initialize, UnInitialize and the
// registration calls run on one thread while no read runs; reads then use the file map and the
// flags read-only. A read holds an engine call pass, so library exit waits for it before it unloads
// the engine.
class TROVE_EXPORT NdsManager {
public:
    static constexpr uint32_t MAX_KEY_LEN = 256;
    static constexpr uint32_t MAX_LAYERS = 255;
    static constexpr uint32_t MAX_BATCH_KEYS = 512;
    static constexpr int32_t MAX_BATCH_ENTRIES = 4095;
    static constexpr uint32_t READ_POOL_CAPACITY = 10000;
    static constexpr int32_t DEFAULT_READ_THREADS = 32;
    static constexpr int32_t MAX_READ_THREADS = 256;
    static constexpr int32_t NOT_ENABLED = 7;
    // Pool pieces longer than this are cut further, so that a call's reads spread over the workers
    // and its last reads are short: a call ends when its slowest read does.
    static constexpr uint64_t POOL_PIECE_BYTES = 256 * 1024;
    // A call with more bytes than workers * POOL_PIECE_BYTES uses longer pieces, up to this: fewer,
    // larger requests and fewer wake-ups, while a call of large values still takes more than one
    // wave of reads, so that the keys of the first waves are verified during the later ones.
    static constexpr uint64_t POOL_MAX_PIECE_BYTES = 512 * 1024;

    // The piece length of a pool call reading `callBytes` in all with `workers` read workers.
    static uint64_t PoolPieceBytes(uint64_t callBytes, uint32_t workers);

    static NdsManager *Instance();

    int32_t Initialize(int32_t deviceId);
    int32_t UnInitialize();
    int32_t RegisterMemory(const void *address, uint64_t length);
    int32_t UnRegisterMemory(const void *address, uint64_t length);

    // 0 success, 1 failure, 7 when not initialised or no memory is registered.
    int32_t DirectRead(const std::string &key, const std::vector<uint64_t> &layerAddresses,
                       const std::vector<uint64_t> &layerSizes);
    int32_t BatchDirectRead(const std::vector<std::string> &keys,
                            const std::vector<std::vector<uint64_t>> &layerAddresses,
                            const std::vector<std::vector<uint64_t>> &layerSizes);

    // Queues the pieces (of at most `pieceBytes`) of one key on the read pool; the bytes queued, or -1.
    int64_t SingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                       const std::vector<uint64_t> &layerSizes, TaskResults &results,
                       uint64_t pieceBytes = POOL_PIECE_BYTES);
    // Reads one key with batched scatter reads on the calling thread; the bytes read, or -1.
    int64_t IOURingSingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                              const std::vector<uint64_t> &layerSizes);

    bool Initialized() const { return initialized_.load(std::memory_order_acquire); }
    bool UseIoUring() const { return useIoUring_; }
    int32_t Device() const { return device_; }
    ExecutorService *ReadPool() const { return readPool_; }
    size_t OpenFiles() const { return fileIds_.size(); }

    ~NdsManager();
    NdsManager(const NdsManager &) = delete;
    NdsManager &operator=(const NdsManager &) = delete;

private:
    struct PoolKey;
    struct PoolCall;

    NdsManager() = default;
    const NdsFileid *FindFile(const KeyAddrInfo &info) const;
    bool ReadPieceNow(const std::string &path, uint64_t destination, uint64_t offsetInLayer, uint64_t count,
                      uint64_t fileOffset) const;
    void ReadPiece(const std::string &path, uint64_t destination, uint64_t offsetInLayer, uint64_t count,
                   uint64_t fileOffset, TaskResults *results);
    // Queues every piece of `count` bytes or less of one key; each piece calls finish(ok) once, on a
    // worker, or here when it cannot be queued. Before queuing a piece it calls counted(). False when
    // the layers do not fit the value (pieces queued so far still finish).
    template <typename Counted, typename Finish>
    bool QueuePieces(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                     const std::vector<uint64_t> &layerSizes, uint64_t pieceBytes, Counted counted, Finish finish);
    // The pool path of DirectRead and BatchDirectRead: each key is verified by whichever worker
    // finishes its last piece, so checks overlap with the other keys' reads. 0 or 1.
    int32_t PoolRead(const std::vector<std::string> &keys, const std::vector<KeyAddrInfo> &infos,
                     const std::vector<std::vector<uint64_t>> &layerAddresses,
                     const std::vector<std::vector<uint64_t>> &layerSizes);
    void PoolPieceDone(PoolCall &call, size_t key, bool ok);
    // Verifies one key read (ReadCheck) on the read pool, or here when it cannot be queued; the
    // outcome is counted in `checks`. The arguments must live until `checks` has been waited for.
    void QueueCheck(const std::string &key, const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                    const std::vector<uint64_t> &layerSizes, TaskResults &checks);

    int32_t device_ = 0;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> memoryRegistered_{false};
    bool useIoUring_ = false;
    std::unordered_map<std::string, NdsFileid> fileIds_;
    ExecutorService *readPool_ = nullptr;
    ReadCheck readCheck_;
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_MANAGER_H
