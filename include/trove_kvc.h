/*
 * libtrove_kvc: public C interface.
 *
 * Stores and fetches KV-cache values by string key (1 to 255 bytes) in the caskbox block-cache
 * engine. Start the library with TroveKvCacheInit(deviceId) (-1: no accelerator), call the data
 * functions, stop it with TroveKvCacheExit. Return codes: 0 success, 1 failure, 3 argument rejected
 * before any work; single-key put, get, delete and length pass the engine's status through.
 * Batch functions take 1 to 16384 keys.
 */
#ifndef TROVE_KVC_H
#define TROVE_KVC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TROVE_KVC_API __attribute__((visibility("default")))

#define TROVE_KVC_OK 0
#define TROVE_KVC_FAILED 1
#define TROVE_KVC_INVALID_ARG 3
#define TROVE_KVC_MAX_KEY_LEN 255u
#define TROVE_KVC_MAX_BATCH 16384u
#define TROVE_KVC_MAX_RESOURCE_ENTRIES 16u

/* One disk of the engine as reported by TroveGetResourceInfo. */
typedef struct {
    uint16_t inUse;        /* non-zero when the disk is serving */
    char name[256];        /* disk file path, null-terminated (cut to 255 characters) */
    uint8_t reserved0[6];
    uint64_t capacity;     /* bytes usable on the disk */
    uint64_t used;         /* bytes holding regions */
    uint64_t valueBytes;   /* bytes of live values */
    uint8_t state;         /* 0 = healthy, 1 = I/O failures seen */
    uint8_t reserved1[7];
} KvcResourceEntry;

/* The engine's local cache resources. */
typedef struct {
    uint64_t used;         /* bytes in use */
    uint64_t valueBytes;   /* bytes of live values */
    uint64_t capacity;     /* total capacity in bytes */
    uint64_t free;         /* bytes not yet holding data */
    uint32_t entryCount;   /* entries filled below (at most 16) */
    uint32_t inUseCount;   /* entries whose inUse is non-zero */
    KvcResourceEntry entries[TROVE_KVC_MAX_RESOURCE_ENTRIES];
} KvcResourceInfo;

/* Metadata events of the engine (stored 1, removed 2, evicted 3), delivered from an engine thread.
 * key is valid during the call only; userValue is the value given at registration. */
typedef void (*TroveKvcMetaEventCallback)(int32_t event, const char *key, uint64_t length,
                                          uint64_t userValue);

/* Lifecycle. */
TROVE_KVC_API int32_t TroveKvCacheInit(int32_t deviceId);
TROVE_KVC_API void TroveKvCacheExit(void);

/* Single keys. */
TROVE_KVC_API int32_t TroveKvCachePut(const char *key, const void *value, uint64_t length,
                                      uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheGet(const char *key, void *buffer, uint64_t length,
                                      uint32_t reserved);
TROVE_KVC_API bool TroveKvCacheExist(const char *key, uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheDelete(const char *key, uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheGetLength(const char *key, uint64_t *length, uint32_t reserved);

/* Batches of 1 to 16384 keys. Per-key results: 0 = done, otherwise the engine's code. */
TROVE_KVC_API int32_t TroveKvCacheBatchPut(const char **keys, uint32_t count, void **values,
                                           const uint64_t *lengths, int32_t *results,
                                           uint32_t reserved);
/* A null buffers[i] receives the address of an engine-owned buffer holding the value; give such
 * addresses back with TroveKvCacheBatchFree. */
TROVE_KVC_API int32_t TroveKvCacheBatchGet(const char **keys, uint32_t count, void **buffers,
                                           const uint64_t *lengths, int32_t *results,
                                           uint32_t reserved);
/* Reserved: always returns 1. */
TROVE_KVC_API int32_t TroveKvCacheBatchGetDirect(const char **keys, uint32_t count,
                                                 void **deviceBuffers, const uint64_t *lengths,
                                                 int32_t *results, uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheBatchFree(void **addresses, uint32_t count);
TROVE_KVC_API int32_t TroveKvCacheBatchExist(const char **keys, uint32_t count, bool *exists,
                                             uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheBatchDelete(const char **keys, uint32_t count, int32_t *results,
                                              uint32_t reserved);
TROVE_KVC_API int32_t TroveKvCacheBatchGetLength(const char **keys, uint32_t count,
                                                 uint64_t *lengths, int32_t *results,
                                                 uint32_t reserved);

/* Engine resources and events; both work without TroveKvCacheInit. */
TROVE_KVC_API int32_t TroveGetResourceInfo(KvcResourceInfo *info);
TROVE_KVC_API int32_t TroveKvCacheRegisterMetaEventCallback(TroveKvcMetaEventCallback callback,
                                                            uint64_t userValue);

#ifdef __cplusplus
}  /* extern "C" */

#define TROVE_KVC_ASSERT_LAYOUT(type, member, off) \
    static_assert(offsetof(type, member) == (off), #type "." #member " offset")
static_assert(sizeof(KvcResourceEntry) == 296, "KvcResourceEntry size");
TROVE_KVC_ASSERT_LAYOUT(KvcResourceEntry, name, 2);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceEntry, reserved0, 258);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceEntry, capacity, 264);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceEntry, valueBytes, 280);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceEntry, state, 288);
static_assert(sizeof(KvcResourceInfo) == 4776, "KvcResourceInfo size");
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, valueBytes, 8);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, capacity, 16);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, free, 24);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, entryCount, 32);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, inUseCount, 36);
TROVE_KVC_ASSERT_LAYOUT(KvcResourceInfo, entries, 40);
#undef TROVE_KVC_ASSERT_LAYOUT
#endif

#endif /* TROVE_KVC_H */
