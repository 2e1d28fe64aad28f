/*
 * Accelerator runtime simulator: public C interface of libascendcl.so.
 *
 * There is no accelerator on our machines; this library plays one. "Device memory" is host memory
 * handed out by aclrtMalloc and tracked: a copy whose device-side range does not lie inside one
 * allocation, or whose destination capacity is smaller than the count, fails with
 * ACL_ERROR_INVALID_PARAM. Each stream is an in-order queue run by a thread of its own;
 * aclrtSynchronizeStream waits for everything queued and reports the first failure since the last
 * synchronisation. The current device is per thread (none until aclrtSetDevice).
 *
 * Environment: ACLSIM_DEVICE_COUNT (default 8) sets how many devices exist,
 * ACLSIM_DEVICE_MEMORY_MB (default 65536) the memory of each, ACLSIM_SYNC_TIMEOUT_MS (default
 * 300000) how long a synchronisation waits before it gives up with ACL_ERROR_STREAM_SYNC_TIMEOUT.
 * Tests make chosen operations fail with aclsimInjectFault (see below).
 */
#ifndef ACL_RUNTIME_H
#define ACL_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ACL_API __attribute__((visibility("default")))

typedef int32_t aclError;
typedef int32_t rtError_t;
typedef void *aclrtStream;

#define ACL_SUCCESS 0
#define ACL_ERROR_INVALID_PARAM 100000
#define ACL_ERROR_INVALID_DEVICE 107001
#define ACL_ERROR_CONTEXT_NULL 107002   /* no current device on the calling thread */
#define ACL_ERROR_STREAM_INVALID 107003
#define ACL_ERROR_STREAM_SYNC_TIMEOUT 107004 /* synchronisation gave up (ACLSIM_SYNC_TIMEOUT_MS) */
#define ACL_ERROR_BAD_ALLOC 200000
#define ACL_ERROR_INJECTED 500001       /* a failure injected by aclsimInjectFault */

typedef enum {
    ACL_MEMCPY_HOST_TO_HOST = 0,
    ACL_MEMCPY_HOST_TO_DEVICE = 1,
    ACL_MEMCPY_DEVICE_TO_HOST = 2,
    ACL_MEMCPY_DEVICE_TO_DEVICE = 3,
} aclrtMemcpyKind;

typedef enum {
    ACL_MEM_MALLOC_HUGE_FIRST = 0,
    ACL_MEM_MALLOC_HUGE_ONLY = 1,
    ACL_MEM_MALLOC_NORMAL_ONLY = 2,
} aclrtMemMallocPolicy;

/* Current device of the calling thread; ACL_ERROR_CONTEXT_NULL, without an error line, when the
 * thread has none yet. */
ACL_API aclError aclrtGetDevice(int32_t *deviceId);
ACL_API aclError aclrtSetDevice(int32_t deviceId);
/* Streams belong to the calling thread's current device. priority and flag are accepted and
 * recorded; they do not change behaviour. */
ACL_API aclError aclrtCreateStream(aclrtStream *stream);
ACL_API aclError aclrtCreateStreamWithConfig(aclrtStream *stream, uint32_t priority, uint32_t flag);
/* Waits for the queued work, then destroys the stream. */
ACL_API aclError aclrtDestroyStream(aclrtStream stream);
ACL_API aclError aclrtSynchronizeStream(aclrtStream stream);
ACL_API aclError aclrtMalloc(void **devPtr, size_t size, aclrtMemMallocPolicy policy);
ACL_API aclError aclrtFree(void *devPtr);
ACL_API aclError aclrtMallocHost(void **hostPtr, size_t size);
ACL_API aclError aclrtFreeHost(void *hostPtr);
ACL_API aclError aclrtMemcpy(void *dst, size_t destMax, const void *src, size_t count,
                             aclrtMemcpyKind kind);
/* count copies dsts[i] <- srcs[i] of sizes[i] bytes with capacity destMaxs[i]; on failure
 * *failIndex (when not null) receives the index of the first copy that failed. */
ACL_API aclError aclrtMemcpyBatch(void **dsts, const size_t *destMaxs, void **srcs,
                                  const size_t *sizes, size_t count, aclrtMemcpyKind kind,
                                  size_t *failIndex);
/* Queues the copy on the stream; the source must stay valid until the stream is synchronised.
 * Argument and range checks happen at once (a refused copy is not queued). */
ACL_API aclError aclrtMemcpyAsync(void *dst, size_t destMax, const void *src, size_t count,
                                  aclrtMemcpyKind kind, aclrtStream stream);
ACL_API aclError aclrtMemcpy2d(void *dst, size_t dpitch, const void *src, size_t spitch,
                               size_t width, size_t height, aclrtMemcpyKind kind);
ACL_API aclError aclrtMemcpy2dAsync(void *dst, size_t dpitch, const void *src, size_t spitch,
                                    size_t width, size_t height, aclrtMemcpyKind kind,
                                    aclrtStream stream);
ACL_API aclError aclrtMemset(void *devPtr, size_t maxCount, int32_t value, size_t count);
/* moduleType 0, infoType 0: total device memory in bytes; infoType 1: free device memory. */
ACL_API rtError_t rtGetDeviceInfo(uint32_t deviceId, int32_t moduleType, int32_t infoType,
                                  int64_t *value);

/* Which device owns [ptr, ptr + length) (length 0: the byte at ptr): ACL_SUCCESS with *deviceId
 * set when the range lies inside one live aclrtMalloc allocation; ACL_ERROR_INVALID_PARAM, without
 * an error line, when it does not (host memory, freed memory, or a range that strays out of its
 * allocation). Callers use it to tell device memory from host memory before choosing a copy kind. */
ACL_API aclError aclsimDeviceOfPointer(const void *ptr, size_t length, int32_t *deviceId);

/* ---- Device memory shared between processes --------------------------------------------------
 * A process exports an allocation it made with aclrtMalloc; another process of the same user on
 * the same host imports it by its key and gets a device address of its own, valid for copies and
 * memsets there like memory it allocated, until it closes the key. Rules:
 * - the key names the whole allocation starting at devPtr; exporting again gives the same key;
 * - imports are counted per process: importing a key twice gives the same address, and it stays
 *   mapped until aclrtIpcMemClose has been called as often; aclrtFree refuses imported memory;
 * - the export ends when the owner frees the allocation or its process ends: later imports fail
 *   with ACL_ERROR_INVALID_PARAM, while processes that imported it already keep their pages until
 *   they close the key (so an importer never sees its memory vanish under a copy). */
#define ACL_IPC_KEY_MAX 128 /* key buffers of this size always suffice */
/* devPtr: the start of a live allocation of this process; size: at most its size. */
ACL_API aclError aclrtIpcMemGetExportKey(void *devPtr, size_t size, char *key, size_t len);
/* The imported memory belongs to the calling thread's current device (device 0 before any). */
ACL_API aclError aclrtIpcMemImportByKey(void **devPtr, const char *key);
ACL_API aclError aclrtIpcMemClose(const char *key);

/* ---- Test support ------------------------------------------------------------------------ */

typedef enum {
    ACLSIM_FAULT_MEMCPY_ASYNC = 0,  /* aclrtMemcpyAsync refuses the call */
    ACLSIM_FAULT_COPY_EXEC = 1,     /* a queued copy fails when the stream runs it */
    ACLSIM_FAULT_SYNCHRONIZE = 2,   /* aclrtSynchronizeStream fails */
    ACLSIM_FAULT_SET_DEVICE = 3,
    ACLSIM_FAULT_CREATE_STREAM = 4,
} aclsimFault;

/* Makes the nth (1-based, counted from this call) future call of the given kind fail with
 * `error`; `times` consecutive calls fail from there (0 = every call from then on). */
ACL_API void aclsimInjectFault(aclsimFault fault, uint32_t nth, uint32_t times, aclError error);
/* Removes all injected faults. */
ACL_API void aclsimClearFaults(void);
/* Number of live device allocations and of live streams (for leak checks in tests). */
ACL_API size_t aclsimLiveAllocations(void);
ACL_API size_t aclsimLiveStreams(void);
/* Number of keys this process holds imported. */
ACL_API size_t aclsimLiveImports(void);

#ifdef __cplusplus
}
#endif

#endif /* ACL_RUNTIME_H */
