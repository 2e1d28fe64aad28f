// The store client as the interface side of the library sees it.
//
// This header is the crossing between HoardStore (built with the older std::string layout) and
// the client core (gRPC, protobuf and the data planes, built with the default layout): plain
// types only, no standard-library types in any signature. The facade turns its strings and
// vectors into the views below and copies results back.
//
// Every member is safe to call from several threads at once and never throws. Statuses are the
// HRD_* codes; batch members fill one status per key into a caller array of `count` entries.
#ifndef HOARD_INNER_CLIENT_API_H
#define HOARD_INNER_CLIENT_API_H

#include <stddef.h>
#include <stdint.h>

#include "hoard/hrd_records.h"

namespace hoard::client {

// A key: any bytes.
struct KeyView {
    const char* data;
    size_t size;
};

// The caller's pieces of one object, laid end to end in order. address_count and size_count
// are the lengths of the caller's two lists; they must match.
struct PiecesView {
    void* const* addresses;
    size_t address_count;
    const uint64_t* sizes;
    size_t size_count;
};

// Replica policy: replica_num replicas, on exactly the preferred services when any are named.
struct PolicyView {
    uint16_t replica_num;
    const int32_t* preferred;
    size_t preferred_count;
};

inline constexpr uint32_t kMaxBlobs = 8;

// Where one key lies. status is HRD_OK or the key's error; blob i is replica i.
struct KeyInfoRecord {
    int32_t status;
    uint64_t size;
    uint32_t blob_num;
    int32_t loc[kMaxBlobs];   // service id of the segment
    int32_t type[kMaxBlobs];  // medium (HRD_MEM_*)
    uint64_t gva[kMaxBlobs];  // global address
};

class ClientCore;

// Creates an unconfigured client (null only when memory runs out).
ClientCore* CreateClient();
// Closes the client if needed and frees it.
void DestroyClient(ClientCore* client);

int32_t ClientSetup(ClientCore* client, const local_config* config);
int32_t ClientInit(ClientCore* client, uint32_t device_id, bool init_bm);
int32_t ClientClose(ClientCore* client);
int32_t ClientRegisterBuffer(ClientCore* client, uint64_t address, uint64_t size);
int32_t ClientUnregisterBuffer(ClientCore* client, uint64_t address, uint64_t size);
// Writes the id of this client's segment; HRD_ERR_NOT_CONNECTED (id untouched) without one.
int32_t ClientLocalServiceId(ClientCore* client, uint32_t* id);

// Writes objects from caller memory. registered: the pieces must lie in registered buffers
// (the zero-copy calls); otherwise any readable memory (Put, PutBatch).
void ClientPut(ClientCore* client, const KeyView* keys, const PiecesView* pieces, size_t count,
               int32_t dir, bool registered, const PolicyView* policy, int32_t* statuses);
// Reads objects into registered caller memory. exact: the object's size must equal the pieces'
// total (layered reads); otherwise it must not exceed it.
void ClientGetInto(ClientCore* client, const KeyView* keys, const PiecesView* pieces, size_t count,
                   int32_t dir, bool exact, int32_t* statuses);
// Reads objects into new byte arrays (delete[] by the caller); data NULL where a key failed.
void ClientGet(ClientCore* client, const KeyView* keys, size_t count, hrd_buffer* out,
               int32_t* statuses);
void ClientRemove(ClientCore* client, const KeyView* keys, size_t count, int32_t* statuses);
int32_t ClientRemoveAll(ClientCore* client);
// 1 present, 0 absent, negative on error, per key.
void ClientIsExist(ClientCore* client, const KeyView* keys, size_t count, int32_t* results);
void ClientKeyInfo(ClientCore* client, const KeyView* keys, size_t count, KeyInfoRecord* out);
void ClientAddLease(ClientCore* client, const KeyView* keys, size_t count, uint64_t lease_ms,
                    int32_t* statuses);
int32_t ClientRemoveLease(ClientCore* client, const KeyView* keys, size_t count);
// Reserves space for unfinished writes; 0 in gvas for a key that got none.
void ClientAlloc(ClientCore* client, const KeyView* keys, const uint64_t* sizes, size_t count,
                 uint16_t media, uint64_t lease_ms, uint64_t* gvas);
// Copies between caller memory (registered) and global addresses; the three counts must match.
int32_t ClientCopy(ClientCore* client, const uint64_t* gvas, size_t gva_count, void* const* locals,
                   size_t local_count, const uint64_t* sizes, size_t size_count, int32_t dir);
void ClientWriteFinish(ClientCore* client, const KeyView* keys, const int32_t* results, size_t count,
                       int32_t* statuses);

}  // namespace hoard::client

#endif  // HOARD_INNER_CLIENT_API_H
