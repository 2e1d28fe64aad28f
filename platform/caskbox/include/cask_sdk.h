/*
 * caskbox block-cache engine: public C interface of libcask_sdk.so.
 *
 * A persistent, thread-safe cache of values by key, kept in preallocated files on local disks.
 * Every function returns a signed 32-bit status: 0 on success, one of the CASK_* codes below
 * otherwise. Keys are null-terminated strings of 1 to 255 bytes. The first argument of every
 * per-cache function is the cache id; the engine serves cache id 1.
 *
 * Configuration comes from the environment when CaskInitialize runs (see the README):
 *   CASKBOX_DISKS          comma-separated disk file paths; when unset, TROVE_CASK_DISKS is used;
 *                          when both are unset, one file under CASKBOX_DEFAULT_DIR (or the built-in
 *                          default directory)
 *   CASKBOX_FILE_CAPACITY  capacity of each disk file in bytes (suffixes K, M, G accepted)
 *   CASKBOX_REGION_SIZE    region size in bytes (power of two, multiple of 4096)
 *
 * All records are plain data with fixed layouts; their sizes and field offsets are asserted below.
 */
#ifndef CASK_SDK_H
#define CASK_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CASK_API __attribute__((visibility("default")))

/* Status codes. */
#define CASK_OK 0
#define CASK_ERR_INVALID_ARG 1      /* null pointer, bad key length, bad sizes, bad cache id */
#define CASK_ERR_NOT_FOUND 2        /* key absent (never stored, deleted, evicted or unreadable) */
#define CASK_ERR_IO 3               /* a disk read or write failed */
#define CASK_ERR_NO_SPACE 4         /* value larger than a region, or no region can be reclaimed */
#define CASK_ERR_NOT_INITIALIZED 5  /* CaskInitialize has not run, or CaskExit has */
#define CASK_ERR_CORRUPT 6          /* a record failed its checksum; it is dropped, never served */
#define CASK_ERR_BUFFER_TOO_SMALL 7 /* destination shorter than the value asked for */
#define CASK_ERR_NO_MEMORY 8
#define CASK_ERR_UNKNOWN_ADDRESS 9  /* CaskBatchGetFree got an address the engine did not hand out */
#define CASK_ERR_CONFIG 10          /* the environment configuration is invalid */
#define CASK_ERR_INTERNAL 11        /* an unexpected internal failure (logged); nothing was changed */
#define CASK_ERR_BUSY 12            /* CaskExit: calls still inside the engine after the exit wait; the
                                       engine is stopped for new calls but kept: call CaskExit again */
#define CASK_ERR_CACHE_EXISTS 15    /* CaskCreateCache: the cache already exists (also success) */

#define CASK_MAX_KEY_LEN 255u
#define CASK_CACHE_ID 1u
#define CASK_MAX_RESOURCE_ENTRIES 16u

/* Opaque placement of a key, derived from its 64-bit hash by CaskCalcLocation. */
typedef struct {
    uint64_t word[2];
} ObjLocation;

/* Start-up record handed to CaskInitialize. */
typedef struct {
    int32_t enable;        /* 1 */
    char logDir[4096];     /* log directory, created when missing; empty: standard error */
    char reserved[28676];  /* zero */
} CaskInitConfig;

/* Options of CaskCreateCache; both fields 1. */
typedef struct {
    uint32_t mode;
    uint32_t flags;
} CaskCacheOptions;

/* Result of CaskStat. */
typedef struct {
    char key[256];         /* the key, null-terminated */
    uint32_t length;       /* value length in bytes; 0 = absent */
    uint32_t extentCount;  /* 1 or 2 */
    uint64_t sequence;     /* write sequence number of the stored record */
} CaskStatInfo;

/* Where a stored value lies on disk, for direct reads. */
typedef struct {
    char path[128];        /* disk file path as configured */
    uint64_t offset[2];    /* file offsets of the extents (4096-aligned) */
    uint64_t length[2];    /* extent lengths in bytes; the value is the extents in order */
    int32_t status;        /* 0 = found, else a CASK_* code */
    uint8_t extentCount;   /* 1 or 2 */
    uint8_t reserved[3];
} KeyAddrInfo;

/* One disk of the engine in CaskShowLocalCacheResource. */
typedef struct {
    uint16_t index;        /* disk index */
    uint16_t inUse;        /* non-zero when the disk file is open and takes writes (0 after a failed sync) */
    char name[256];        /* disk file path */
    uint8_t pad0[4];
    uint64_t capacity;     /* bytes of the disk file usable for regions */
    uint64_t used;         /* bytes of sealed and active regions */
    uint64_t valueBytes;   /* bytes of live values */
    uint8_t state;         /* 0 = healthy, 1 = failed I/O seen */
    uint8_t pad1[7];
} CaskResourceEntry;

/* Engine summary and its disks. */
typedef struct {
    uint64_t regionSize;      /* bytes per region */
    uint64_t regionCount;     /* regions over all disks */
    uint64_t keyCount;        /* live keys */
    uint64_t capacity;        /* total capacity in bytes */
    uint64_t used;            /* bytes in sealed and active regions */
    uint64_t evictedRegions;  /* regions reclaimed since start */
    uint64_t evictedKeys;     /* keys dropped by reclaim since start */
    uint64_t free;            /* bytes not yet holding data */
    uint64_t valueBytes;      /* bytes of live values */
    uint16_t entryCount;      /* entries used below */
    uint8_t pad[6];
    CaskResourceEntry entries[CASK_MAX_RESOURCE_ENTRIES];
} CaskResourceInfo;

/* Metadata events, delivered from an engine thread, never under an engine lock. */
#define CASK_META_EVENT_STORED 1
#define CASK_META_EVENT_REMOVED 2
#define CASK_META_EVENT_EVICTED 3

/* event: one of CASK_META_EVENT_*; key: the key (valid during the call); length: the value
 * length; userValue: the value given at registration. */
typedef void (*CaskMetaEventCallback)(int32_t event, const char *key, uint64_t length,
                                      uint64_t userValue);

CASK_API int32_t CaskInitialize(int32_t mode, const CaskInitConfig *config);
CASK_API int32_t CaskCreateCache(uint32_t cacheId, CaskCacheOptions options);
CASK_API int32_t CaskCalcLocation(uint64_t cacheId, uint64_t keyHash, ObjLocation *location);
CASK_API int32_t CaskPut(uint64_t cacheId, const char *key, const void *value, uint64_t length,
                         ObjLocation location);
/* Copies `length` bytes of the value starting at `offset` into `buffer`; `*readLength` receives
 * the bytes copied. offset + length past the end of the value is CASK_ERR_INVALID_ARG (nothing is
 * copied). */
CASK_API int32_t CaskGet(uint64_t cacheId, const char *key, uint64_t offset, uint64_t length,
                         ObjLocation location, void *buffer, uint64_t *readLength);
CASK_API int32_t CaskDelete(uint64_t cacheId, const char *key, ObjLocation location);
CASK_API int32_t CaskStat(uint64_t cacheId, const char *key, ObjLocation location,
                          CaskStatInfo *info);
/* Reads many values in parallel. results[i] is 0 when key i was read. A null buffers[i] receives
 * an engine-owned buffer holding the value, valid until CaskBatchGetFree. */
CASK_API int32_t CaskBatchGet(uint64_t cacheId, const char **keys, uint32_t count,
                              const uint64_t *offsets, const uint64_t *lengths,
                              const ObjLocation *locations, void **buffers, uint64_t *readLengths,
                              int32_t *results);
CASK_API int32_t CaskBatchExist(uint64_t cacheId, const char **keys, const ObjLocation *locations,
                                uint32_t count, bool *exists);
/* Gives back engine buffers handed out by CaskBatchGet. Null entries are skipped; an unknown
 * address makes the status CASK_ERR_UNKNOWN_ADDRESS (the known ones are still freed). */
CASK_API int32_t CaskBatchGetFree(uint64_t cacheId, void **addresses, uint32_t count);
CASK_API int32_t CaskBatchGetKeyDiskAddr(uint64_t cacheId, const char **keys,
                                         const ObjLocation *locations, uint32_t count,
                                         KeyAddrInfo *infos);
CASK_API int32_t CaskShowLocalCacheResource(CaskResourceInfo *info);
CASK_API int32_t CaskRegisterMetaEventCallback(CaskMetaEventCallback callback, uint64_t userValue);
/* Flushes everything written and stops the engine; a later CaskInitialize reopens the files. */
CASK_API int32_t CaskExit(void);

#ifdef __cplusplus
}  /* extern "C" */

#define CASK_ASSERT_LAYOUT(type, member, off) \
    static_assert(offsetof(type, member) == (off), #type "." #member " offset")
static_assert(sizeof(ObjLocation) == 16, "ObjLocation size");
static_assert(sizeof(CaskInitConfig) == 32776, "CaskInitConfig size");
CASK_ASSERT_LAYOUT(CaskInitConfig, logDir, 4);
static_assert(sizeof(CaskCacheOptions) == 8, "CaskCacheOptions size");
static_assert(sizeof(CaskStatInfo) == 272, "CaskStatInfo size");
CASK_ASSERT_LAYOUT(CaskStatInfo, length, 256);
static_assert(sizeof(KeyAddrInfo) == 168, "KeyAddrInfo size");
CASK_ASSERT_LAYOUT(KeyAddrInfo, offset, 128);
CASK_ASSERT_LAYOUT(KeyAddrInfo, length, 144);
CASK_ASSERT_LAYOUT(KeyAddrInfo, status, 160);
CASK_ASSERT_LAYOUT(KeyAddrInfo, extentCount, 164);
static_assert(sizeof(CaskResourceEntry) == 296, "CaskResourceEntry size");
CASK_ASSERT_LAYOUT(CaskResourceEntry, inUse, 2);
CASK_ASSERT_LAYOUT(CaskResourceEntry, name, 4);
CASK_ASSERT_LAYOUT(CaskResourceEntry, capacity, 264);
CASK_ASSERT_LAYOUT(CaskResourceEntry, valueBytes, 280);
CASK_ASSERT_LAYOUT(CaskResourceEntry, state, 288);
static_assert(sizeof(CaskResourceInfo) == 4816, "CaskResourceInfo size");
CASK_ASSERT_LAYOUT(CaskResourceInfo, capacity, 24);
CASK_ASSERT_LAYOUT(CaskResourceInfo, used, 32);
CASK_ASSERT_LAYOUT(CaskResourceInfo, free, 56);
CASK_ASSERT_LAYOUT(CaskResourceInfo, valueBytes, 64);
CASK_ASSERT_LAYOUT(CaskResourceInfo, entryCount, 72);
CASK_ASSERT_LAYOUT(CaskResourceInfo, entries, 80);
#undef CASK_ASSERT_LAYOUT
#endif

#endif /* CASK_SDK_H */
