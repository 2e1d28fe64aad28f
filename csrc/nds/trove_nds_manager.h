#ifndef TROVE_NDS_TROVE_NDS_MANAGER_H
#define TROVE_NDS_TROVE_NDS_MANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cask_sdk.h"
#include "utils/trove_export.h"
#include "nds/read_check.h"
#include "nds/stray_writes.h"
#include "nds/task_results.h"
#include "nds_file.h"
#include "utils/trove_kvc_execution.h"

namespace vor::trove::nds {

// Reads stored values straight from the engine's disk files into registered memory. A read that
// returns 0 was verified against the record on disk after it landed (ReadCheck), so neither a
// region reclaimed during a slow read nor data corrupted on disk is ever reported as read; such a
// call returns 1 and its caller reads through the engine. Initialize, UnInitialize and the
// registration calls run on one thread while no read runs; reads then use the file map and the
// flags read-only. A read holds an engine call pass, so library exit waits for it before it unloads
// the engine.
// A read gives up (ERROR, 1) when none of its pieces finished for the read stall limit; pieces
// not started then never start, and the destinations of those still inside the device are kept
// as stray writes until they end: no read, fallback or unregistration touches them meanwhile, and
// UnInitialize keeps the workers, files and library they use (leaks them) instead of tearing them
// down under a blocked read.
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
    // How long a read waits without any piece finishing before it gives up.
    static constexpr std::chrono::milliseconds DEFAULT_READ_STALL{60000};

    // The piece length of a pool call reading `callBytes` in all with `workers` read workers.
    static uint64_t PoolPieceBytes(uint64_t callBytes, uint32_t workers);

    static NdsManager *Instance();

    int32_t Initialize(int32_t deviceId);
    // 0, or 1 when reads that gave up are still inside the device (their resources stay).
    int32_t UnInitialize();
    int32_t RegisterMemory(const void *address, uint64_t length);
    // 1 when a read that gave up may still write into the range.
    int32_t UnRegisterMemory(const void *address, uint64_t length);

    void SetReadStallLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds ReadStallLimit() const;
    // True when a read that gave up may still write into one of the layers: such memory must not
    // be filled another way (the late write would land on top) nor be given back yet.
    bool MayStillBeWritten(const std::vector<std::vector<uint64_t>> &layerAddresses,
                           const std::vector<std::vector<uint64_t>> &layerSizes) const;

    // 0 success, 1 failure, 7 when not initialised or no memory is registered.
    int32_t DirectRead(const std::string &key, const std::vector<uint64_t> &layerAddresses,
                       const std::vector<uint64_t> &layerSizes);
    int32_t BatchDirectRead(const std::vector<std::string> &keys,
                            const std::vector<std::vector<uint64_t>> &layerAddresses,
                            const std::vector<std::vector<uint64_t>> &layerSizes);

    // Queues the pieces (of at most `pieceBytes`) of one key on the read pool; the bytes queued, or -1.
    // The tasks share `results`, which the caller waits on.
    int64_t SingleRead(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                       const std::vector<uint64_t> &layerSizes, const std::shared_ptr<TaskResults> &results,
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
    // One read of the pool: `count` bytes at `offsetInLayer` of the layer at `destination`, from
    // `fileOffset`; `valuePos` is where they sit in the whole value.
    struct Piece {
        uint64_t destination;
        uint64_t offsetInLayer;
        uint64_t count;
        uint64_t fileOffset;
        uint64_t valuePos;
    };

    NdsManager() = default;
    const NdsFileid *FindFile(const KeyAddrInfo &info) const;
    static bool ReadPieceNow(NdsFileid file, const Piece &piece);
    // Hands the pieces (of at most `pieceBytes`, crossing no layer or extent boundary) of one key,
    // in value order, to submit(piece, layer). False when the layers do not fit the value.
    template <typename Submit>
    static bool CutPieces(const KeyAddrInfo &info, const std::vector<uint64_t> &layerAddresses,
                          const std::vector<uint64_t> &layerSizes, uint64_t pieceBytes, Submit submit);
    bool Queue(std::function<void()> task);
    // Takes copies of the arguments: tasks may outlive a call that gave up on them.
    static std::shared_ptr<PoolCall> MakeCall(const std::vector<std::string> &keys, std::vector<KeyAddrInfo> infos,
                                              const std::vector<std::vector<uint64_t>> &layerAddresses,
                                              const std::vector<std::vector<uint64_t>> &layerSizes);
    // The pool path of DirectRead and BatchDirectRead: each piece is checksummed by its worker as
    // it lands and each key verified by whichever worker finishes its last piece, so checks overlap
    // with the other reads. 0 or 1.
    int32_t PoolRead(const std::shared_ptr<PoolCall> &call);
    void RunPoolPiece(PoolCall &call, size_t key, NdsFileid file, const Piece &piece);
    void PoolPieceDone(PoolCall &call, size_t key, bool ok);
    void FinishKey(PoolCall &call, size_t key);
    // The io_uring path of BatchDirectRead: keys read one after another on this thread, each
    // verified on the read pool beside the reads of the keys after it. 0 or 1.
    int32_t UringRead(const std::shared_ptr<PoolCall> &call);
    void QueueCheck(const std::shared_ptr<PoolCall> &call, size_t key);
    // True (logged) when a read that gave up may still write into one of the layers.
    bool RefuseStrayDestination(const std::vector<std::vector<uint64_t>> &layerAddresses,
                                const std::vector<std::vector<uint64_t>> &layerSizes) const;
    // Waits for the call's tasks; false (logged) when it gave up.
    bool WaitForTasks(TaskResults &results);

    int32_t device_ = 0;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> memoryRegistered_{false};
    bool useIoUring_ = false;
    std::unordered_map<std::string, NdsFileid> fileIds_;
    ExecutorService *readPool_ = nullptr;
    ReadCheck readCheck_;
    StrayWrites strays_;
    std::atomic<uint64_t> readStallMs_{static_cast<uint64_t>(DEFAULT_READ_STALL.count())};
};

}  // namespace vor::trove::nds

#endif  // TROVE_NDS_TROVE_NDS_MANAGER_H
