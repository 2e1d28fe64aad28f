// The plain-typed entry points of the client core: each catches everything, so no exception
// reaches the interface side; a failure becomes a status (per key in batches) and an ERROR line.
#include <utility>

#include "client/client_core.h"
#include "inner/client_api.h"
#include "log/call_barrier.h"
#include "support/call_limits.h"
#include "support/log.h"

namespace hoard::client {
namespace {

// Every entry point funnels its body through CallBarrier under the call's name. The status it
// yields is either returned directly or spread over the per-key outputs.
template <typename Fn>
int32_t Guard(const char* what, Fn&& fn)
{
    return CallBarrier(what, std::forward<Fn>(fn));
}

// Per-key statuses are overwritten only when the whole call failed. On HRD_OK the statuses the
// core wrote for each key stay as they are, and a count of 0 writes nothing.
void FillOnFailure(int32_t status, int32_t* statuses, size_t count)
{
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            statuses[i] = status;
        }
    }
}

// Calls fn(first, n) for consecutive runs of keys that one meta call may carry (at most
// kMaxKeysPerCall keys and about kMaxKeyBytesPerCall key bytes; a longer key goes alone), so
// that a batch of any length is served.
template <typename Fn>
void ForEachCall(const KeyView* keys, size_t count, Fn&& fn)
{
    // The first key of a run is always taken, so an oversized key still forms a run of one and the
    // loop always advances. For example, with a byte limit of 100 and keys of 60, 60 and 150
    // bytes, the runs are {60}, {60} and {150}. A count of 0 never calls fn.
    size_t first = 0;
    while (first < count) {
        size_t n = 0;
        size_t bytes = 0;
        while (first + n < count && n < kMaxKeysPerCall &&
               (n == 0 || bytes + keys[first + n].size <= kMaxKeyBytesPerCall)) {
            bytes += keys[first + n].size;
            ++n;
        }
        fn(first, n);
        first += n;
    }
}

}  // namespace

// Because of nothrow, a failed allocation yields nullptr instead of throwing, and callers must
// check the result.
ClientCore* CreateClient() { return new (std::nothrow) ClientCore(); }

void DestroyClient(ClientCore* client)
{
    Guard("DestroyClient", [&] {
        delete client;
        return HRD_OK;
    });
}

int32_t ClientSetup(ClientCore* client, const local_config* config)
{
    if (config == nullptr) {
        HLOG_ERROR("no configuration");
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // The config pointer is checked before the guard because the lambda dereferences it.
    return Guard("Setup", [&] { return client->Setup(*config); });
}

int32_t ClientInit(ClientCore* client, uint32_t device_id, bool init_bm)
{
    return Guard("Init", [&] { return client->Init(device_id, init_bm); });
}

int32_t ClientClose(ClientCore* client)
{
    return Guard("Close", [&] { return client->Close(); });
}

int32_t ClientRegisterBuffer(ClientCore* client, uint64_t address, uint64_t size)
{
    return Guard("RegisterBuffer", [&] { return client->RegisterBuffer(address, size); });
}

int32_t ClientUnregisterBuffer(ClientCore* client, uint64_t address, uint64_t size)
{
    return Guard("UnRegisterBuffer", [&] { return client->UnregisterBuffer(address, size); });
}

int32_t ClientLocalServiceId(ClientCore* client, uint32_t* id)
{
    return Guard("GetLocalServiceId", [&] { return client->LocalServiceId(*id); });
}

void ClientPut(ClientCore* client, const KeyView* keys, const PiecesView* pieces, size_t count, int32_t dir,
               bool registered, const PolicyView* policy, int32_t* statuses)
{
    FillOnFailure(Guard("Put",
                        [&] {
                            ForEachCall(keys, count, [&](size_t at, size_t n) {
                                // Each run gets the arrays offset by at, so it writes only its own
                                // slice of statuses. The same policy applies to every run.
                                client->Put(keys + at, pieces + at, n, dir, registered, *policy, statuses + at);
                            });
                            return HRD_OK;
                        }),
                  statuses, count);
}

void ClientGetInto(ClientCore* client, const KeyView* keys, const PiecesView* pieces, size_t count,
                   int32_t dir, bool exact, int32_t* statuses)
{
    FillOnFailure(Guard("GetInto",
                        [&] {
                            ForEachCall(keys, count, [&](size_t at, size_t n) {
                                client->GetInto(keys + at, pieces + at, n, dir, exact, statuses + at);
                            });
                            return HRD_OK;
                        }),
                  statuses, count);
}

void ClientGet(ClientCore* client, const KeyView* keys, size_t count, hrd_buffer* out, int32_t* statuses)
{
    // After a whole-call failure, every output buffer is freed and emptied, including those filled
    // by runs that had already succeeded. A caller therefore never receives data together with a
    // failure status, and entries the core never filled must hold NULL data on entry.
    const int32_t status = Guard("Get", [&] {
        ForEachCall(keys, count, [&](size_t at, size_t n) { client->Get(keys + at, n, out + at, statuses + at); });
        return HRD_OK;
    });
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            delete[] static_cast<uint8_t*>(out[i].data);
            out[i].data = nullptr;
            out[i].length = 0;
            statuses[i] = status;
        }
    }
}

void ClientRemove(ClientCore* client, const KeyView* keys, size_t count, int32_t* statuses)
{
    FillOnFailure(Guard("Remove",
                        [&] {
                            ForEachCall(keys, count, [&](size_t at, size_t n) { client->Remove(keys + at, n, statuses + at); });
                            return HRD_OK;
                        }),
                  statuses, count);
}

int32_t ClientRemoveAll(ClientCore* client)
{
    return Guard("RemoveAll", [&] { return client->RemoveAll(); });
}

void ClientIsExist(ClientCore* client, const KeyView* keys, size_t count, int32_t* results)
{
    FillOnFailure(Guard("IsExist",
                        [&] {
                            ForEachCall(keys, count, [&](size_t at, size_t n) { client->IsExist(keys + at, n, results + at); });
                            return HRD_OK;
                        }),
                  results, count);
}

void ClientKeyInfo(ClientCore* client, const KeyView* keys, size_t count, KeyInfoRecord* out)
{
    const int32_t status = Guard("GetKeyInfo", [&] {
        ForEachCall(keys, count, [&](size_t at, size_t n) { client->KeyInfo(keys + at, n, out + at); });
        return HRD_OK;
    });
    // On a whole-call failure, every record goes back to its default state and carries only the
    // failure status.
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            out[i] = KeyInfoRecord{};
            out[i].status = status;
        }
    }
}

void ClientAddLease(ClientCore* client, const KeyView* keys, size_t count, uint64_t lease_ms, int32_t* statuses)
{
    FillOnFailure(Guard("BatchAddLease",
                        [&] {
                            ForEachCall(keys, count,
                                        [&](size_t at, size_t n) { client->AddLease(keys + at, n, lease_ms, statuses + at); });
                            return HRD_OK;
                        }),
                  statuses, count);
}

int32_t ClientRemoveLease(ClientCore* client, const KeyView* keys, size_t count)
{
    return Guard("BatchRemoveLease", [&] {
        // Keeps the first non-OK status among the runs, yet still calls RemoveLease for every
        // later run instead of stopping at the failure.
        int32_t first_failure = HRD_OK;
        ForEachCall(keys, count, [&](size_t at, size_t n) {
            const int32_t status = client->RemoveLease(keys + at, n);
            first_failure = first_failure == HRD_OK ? status : first_failure;
        });
        return first_failure;
    });
}

void ClientAlloc(ClientCore* client, const KeyView* keys, const uint64_t* sizes, size_t count, uint16_t media,
                 uint64_t lease_ms, uint64_t* gvas)
{
    const int32_t status = Guard("BatchAlloc", [&] {
        ForEachCall(keys, count, [&](size_t at, size_t n) {
            client->Alloc(keys + at, sizes + at, n, media, lease_ms, gvas + at);
        });
        return HRD_OK;
    });
    // Zero is written as the address of every key when the whole call failed, including keys whose
    // runs had already been given addresses.
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            gvas[i] = 0;
        }
    }
}

int32_t ClientCopy(ClientCore* client, const uint64_t* gvas, size_t gva_count, void* const* locals,
                   size_t local_count, const uint64_t* sizes, size_t size_count, int32_t dir)
{
    // The three arrays are paired by index, so their counts must agree before anything is copied.
    // Copy takes no keys, so it is passed the whole batch at once rather than being split by
    // ForEachCall.
    if (gva_count != local_count || gva_count != size_count) {
        HLOG_ERROR("%zu global addresses, %zu local addresses, %zu sizes", gva_count, local_count, size_count);
        return HRD_ERR_INVALID_ARGUMENT;
    }
    return Guard("BatchCopy", [&] { return client->Copy(gvas, locals, sizes, gva_count, dir); });
}

void ClientWriteFinish(ClientCore* client, const KeyView* keys, const int32_t* results, size_t count,
                       int32_t* statuses)
{
    FillOnFailure(Guard("BatchWriteFinish",
                        [&] {
                            ForEachCall(keys, count, [&](size_t at, size_t n) {
                                // Results are offset together with the keys, so each key's write
                                // outcome reaches the core alongside it.
                                client->WriteFinish(keys + at, results + at, n, statuses + at);
                            });
                            return HRD_OK;
                        }),
                  statuses, count);
}

}  // namespace hoard::client
