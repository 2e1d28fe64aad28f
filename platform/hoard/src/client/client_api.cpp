// The plain-typed entry points of the client core: each catches everything, so no exception
// reaches the interface side; a failure becomes a status (per key in batches) and an ERROR line.
#include <exception>
#include <new>

#include "client/client_core.h"
#include "inner/client_api.h"
#include "support/log.h"

namespace hoard::client {
namespace {

template <typename Fn>
int32_t Guard(const char* what, Fn&& fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        HLOG_ERROR("%s: out of memory", what);
        return HRD_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        HLOG_ERROR("%s: %s", what, e.what());
        return HRD_ERR_INTERNAL;
    } catch (...) {
        HLOG_ERROR("%s: unknown exception", what);
        return HRD_ERR_INTERNAL;
    }
}

void FillOnFailure(int32_t status, int32_t* statuses, size_t count)
{
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            statuses[i] = status;
        }
    }
}

}  // namespace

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
                            client->Put(keys, pieces, count, dir, registered, *policy, statuses);
                            return HRD_OK;
                        }),
                  statuses, count);
}

void ClientGetInto(ClientCore* client, const KeyView* keys, const PiecesView* pieces, size_t count,
                   int32_t dir, bool exact, int32_t* statuses)
{
    FillOnFailure(Guard("GetInto",
                        [&] {
                            client->GetInto(keys, pieces, count, dir, exact, statuses);
                            return HRD_OK;
                        }),
                  statuses, count);
}

void ClientGet(ClientCore* client, const KeyView* keys, size_t count, hrd_buffer* out, int32_t* statuses)
{
    const int32_t status = Guard("Get", [&] {
        client->Get(keys, count, out, statuses);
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
                            client->Remove(keys, count, statuses);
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
                            client->IsExist(keys, count, results);
                            return HRD_OK;
                        }),
                  results, count);
}

void ClientKeyInfo(ClientCore* client, const KeyView* keys, size_t count, KeyInfoRecord* out)
{
    const int32_t status = Guard("GetKeyInfo", [&] {
        client->KeyInfo(keys, count, out);
        return HRD_OK;
    });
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
                            client->AddLease(keys, count, lease_ms, statuses);
                            return HRD_OK;
                        }),
                  statuses, count);
}

int32_t ClientRemoveLease(ClientCore* client, const KeyView* keys, size_t count)
{
    return Guard("BatchRemoveLease", [&] { return client->RemoveLease(keys, count); });
}

void ClientAlloc(ClientCore* client, const KeyView* keys, const uint64_t* sizes, size_t count, uint16_t media,
                 uint64_t lease_ms, uint64_t* gvas)
{
    const int32_t status = Guard("BatchAlloc", [&] {
        client->Alloc(keys, sizes, count, media, lease_ms, gvas);
        return HRD_OK;
    });
    if (status != HRD_OK) {
        for (size_t i = 0; i < count; ++i) {
            gvas[i] = 0;
        }
    }
}

int32_t ClientCopy(ClientCore* client, const uint64_t* gvas, size_t gva_count, void* const* locals,
                   size_t local_count, const uint64_t* sizes, size_t size_count, int32_t dir)
{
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
                            client->WriteFinish(keys, results, count, statuses);
                            return HRD_OK;
                        }),
                  statuses, count);
}

}  // namespace hoard::client
