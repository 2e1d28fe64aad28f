// ClientCore: one store client. Setup checks the configuration, connects to the meta service and
// registers; Init contributes this process's segment (a shared-memory file, served over TCP too
// when the protocol is host_tcp) and mounts it; Close undoes both.
//
// Writes of one replica take one round trip: the client holds space reserved ahead in one
// segment (PutReservations), places the objects there itself, copies, and PutPublish makes them
// visible (and renews or refills the reservation). Writes it cannot serve (more replicas, another
// preferred service, no room for a reservation) are two-phase: the meta service reserves space
// for every replica (PutStart), the bytes are copied, and PutFinish makes the object visible, or
// discards it when a copy failed. Reads
// take a lease with the lookup and trust a copy only when it finished inside the lease and no
// write overlapped it (the segment's page guards); a torn copy is retried while the lease holds.
//
// Device memory: with the accelerator runtime present, Init binds the client to one device and
// registered buffers that the runtime allocated there are device memory. The zero-copy calls move
// those bytes only with the runtime's copies, through host staging buffers, synchronised before
// the call returns its statuses.
//
// Batches: the copies of one batch read go per segment in one pipelined exchange (TCP) and, when
// the batch is large enough, in parts over the read pool's threads; batch writes likewise over the
// write pool (CopyPool).
//
// Locking: lifecycle_ is held shared by every data call and exclusively by Setup, Init and
// Close, so the connection, the segment and the directory never change under a call.
// pending_ (its own lock) keeps the unfinished writes of BatchAlloc. Heartbeats run on their own
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/buffer_registry.h"
#include "client/client_options.h"
#include "client/copy_pool.h"
#include "client/device_staging.h"
#include "client/meta_channel.h"
#include "client/pending_writes.h"
#include "client/put_reservations.h"
#include "client/segment_directory.h"
#include "dataplane/shm_segment.h"
#include "dataplane/tcp_segment_server.h"
#include "inner/client_api.h"

namespace hoard::client {

class ClientCore {
public:
    ClientCore() = default;
    ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    int32_t Setup(const local_config& config);
    int32_t Init(uint32_t device_id, bool init_bm);
    int32_t Close();
    // Memory the accelerator runtime allocated on this client's device registers as device memory.
    int32_t RegisterBuffer(uint64_t address, uint64_t size);
    int32_t UnregisterBuffer(uint64_t address, uint64_t size) { return buffers_.Unregister(address, size); }
    int32_t LocalServiceId(uint32_t& id);

    void Put(const KeyView* keys, const PiecesView* pieces, size_t count, int32_t dir, bool registered,
             const PolicyView& policy, int32_t* statuses);
    void GetInto(const KeyView* keys, const PiecesView* pieces, size_t count, int32_t dir, bool exact,
                 int32_t* statuses);
    void Get(const KeyView* keys, size_t count, hrd_buffer* out, int32_t* statuses);
    void Remove(const KeyView* keys, size_t count, int32_t* statuses);
    int32_t RemoveAll();
    void IsExist(const KeyView* keys, size_t count, int32_t* results);
    void KeyInfo(const KeyView* keys, size_t count, KeyInfoRecord* out);
    void AddLease(const KeyView* keys, size_t count, uint64_t lease_ms, int32_t* statuses);
    int32_t RemoveLease(const KeyView* keys, size_t count);
    void Alloc(const KeyView* keys, const uint64_t* sizes, size_t count, uint16_t media, uint64_t lease_ms,
               uint64_t* gvas);
    int32_t Copy(const uint64_t* gvas, void* const* locals, const uint64_t* sizes, size_t count, int32_t dir);
    void WriteFinish(const KeyView* keys, const int32_t* results, size_t count, int32_t* statuses);

private:
    enum class State { kNew, kConnected, kReady };
    // One object's read: its location from the lookup, the caller pieces to fill and where its
    // status goes.
    struct ReadPlan {
        const meta::Location* location = nullptr;
        std::vector<MutPiece> pieces;
        int32_t* status = nullptr;
    };

    bool Ready() const { return state_ == State::kReady; }
    // Ready(), or an ERROR line naming the call and what the caller still has to do.
    bool ReadyOrReport(const char* call) const;
    int32_t CheckPieces(const PiecesView& view, bool registered, uint64_t& total) const;
    // Checks dir against the registered memory of every key's pieces and stages the device pieces
    // through host buffers. False when no key has device memory (nothing staged, views unused).
    bool StageDevicePieces(const PiecesView* pieces, size_t count, int32_t dir, bool write,
                           DeviceStaging& staging, int32_t* statuses) const;
    // from_device: the bytes came from device memory (staged), so the meta service places them
    // in device-memory segments first.
    void PutLocked(const KeyView* keys, const PiecesView* pieces, size_t count, bool registered,
                   const PolicyView& policy, int32_t* statuses, bool from_device = false);
    // read_sizes null: pieces in registered caller memory. Else the pieces are staging buffers
    // and read_sizes receives each read key's object size.
    void GetIntoLocked(const KeyView* keys, const PiecesView* pieces, size_t count, bool exact, int32_t* statuses,
                       uint64_t* read_sizes);
    // Writes through reserved space: one round trip. False when the reservation cannot take
    // these objects (the caller writes them in two phases then).
    bool PutReserved(const KeyView* keys, const PiecesView* pieces, const std::vector<size_t>& which,
                     const std::vector<uint64_t>& totals, const PolicyView& policy, int32_t* statuses);
    // A fresh reservation that holds at least min_bytes; false when the service has no room.
    bool Refill(uint64_t min_bytes);
    // Copies to every replica of slot, adding each one's check to finish.
    int32_t WriteReplicas(const meta::PutSlot& slot, const std::vector<ConstPiece>& pieces, uint64_t total,
                          uint64_t open_until_ms, meta::FinishItem& finish);
    int32_t ReadObject(const meta::Location& location, std::vector<MutPiece>& pieces, uint64_t deadline_ms);
    // Reads the objects of a batch: per segment in one pipelined exchange, spread over the read
    // pool; a copy that failed on its first replica goes through ReadObject (its retries and the
    // other replicas).
    void ReadPlans(std::vector<ReadPlan>& plans, uint64_t deadline_ms);
    // Runs the write jobs of one segment, spread over the write pool.
    void WriteJobs(SegmentAccess& access, std::vector<WriteJob>& jobs);
    int32_t LookupForRead(const std::vector<size_t>& which, const KeyView* keys, meta::LookupReply& reply,
                          uint64_t& deadline_ms);
    // Reads of a lookup that are over: the next lookup or heartbeat reports them, and the service
    // lets go of the objects then instead of at the end of the lease.
    void NoteReadsOver(const meta::LookupReply& reply);
    void TakeReadsOver(google::protobuf::RepeatedPtrField<meta::ReadEnd>& out);
    void StartHeartbeats(uint64_t interval_ms);
    void StopHeartbeats();
    void HeartbeatLoop(uint64_t interval_ms);
    // Heartbeat thread: the lifecycle lock, unless Close wants it (then false).
    bool LockForHeartbeat();
    // After the service dropped this client (a restart, or heartbeats that did not arrive): a new
    // registration now, and the segment mounted again once every read lease on its old contents
    // has run out, so that no reader can be handed reused bytes.
    // Both give HRD_OK, or the failure and its reason for the heartbeat's outage report.
    int32_t Rejoin(uint64_t& remount_at_ms, std::string& failure);
    int32_t Remount(std::string& failure);
    std::string DataHost() const;

    mutable std::shared_mutex lifecycle_;
    State state_ = State::kNew;
    ClientOptions options_;
    std::unique_ptr<MetaChannel> channel_;
    uint32_t clientId_ = 0;
    // Drawn at Setup and sent with every registration: after a change of leader, registering
    // again under it declares that this client's calls under the old leader have ended.
    uint64_t token_ = 0;
    std::atomic<uint32_t> segmentId_{0};  // read by the heartbeat thread too
    // Until when the service surely still counts this client alive (and keeps its open writes):
    // the last confirmed request's send time plus most of the client time-out.
    std::atomic<uint64_t> aliveUntilMs_{0};
    uint64_t clientTtlMs_ = 0;
    std::shared_ptr<SharedSegment> segment_;
    meta::SegmentDescriptor ownDescriptor_;  // as mounted: file, size, uuid, data endpoint
    std::unique_ptr<TcpSegmentServer> server_;
    std::unique_ptr<SegmentDirectory> directory_;
    BufferRegistry buffers_;
    // The accelerator device Init bound this client to; -1 before Init or without a runtime.
    std::atomic<int32_t> device_{-1};
    StagingPool staging_;  // host stand-ins of device memory, kept warm between calls
    PutReservations reservations_;
    // After the service found no room for a reservation, writes go two-phase for a while.
    std::atomic<uint64_t> noReservationUntilMs_{0};

    PendingWrites pending_;
    // Threads that share a batch's copies (read_thread_pool_size, write_thread_pool_size).
    std::unique_ptr<CopyPool> readPool_;
    std::unique_ptr<CopyPool> writePool_;

    std::mutex readsOverMutex_;
    std::vector<meta::ReadEnd> readsOver_;

    std::mutex heartbeatMutex_;
    std::condition_variable heartbeatWake_;
    bool heartbeatStop_ = false;
    bool heartbeatSoon_ = false;  // a call found the registration stale: beat (and rejoin) now
    std::thread heartbeat_;
};

}  // namespace hoard::client
