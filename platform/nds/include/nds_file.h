/*
 * NDS direct-storage library: public C interface of libnds_file.so.
 *
 * Reads stored data straight from disk files into registered memory. Files are opened with
 * O_DIRECT (open flag 0x4000); reads whose destination, file offset or length is not aligned to
 * 4096 bytes are served correctly through an aligned bounce buffer. A destination range must lie
 * inside memory registered with nds_regmem for that file before it is read into.
 * nds_readv_batch reads on io_uring after nds_init_async, with plain positional reads otherwise,
 * and splits its entries into requests of at most 1024 vectors (the kernel's limit).
 * All functions return a negative errno-style value on failure, and every failure writes one line
 * to standard error. Everything except nds_init and nds_init_async requires an initialised library:
 * before nds_init (or after nds_uninit) they fail with -EPERM (nds_open: -1, errno EPERM).
 * On a file system without direct I/O, nds_open falls back to a buffered descriptor (with a warning).
 * nds_unregmem of a range that was not registered returns -ENOENT; a read into unregistered memory
 * returns -EFAULT.
 *
 * Tests inject short reads and errors with nds_test_inject (see below).
 */
#ifndef NDS_FILE_H
#define NDS_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NDS_API __attribute__((visibility("default")))

#define NDS_O_DIRECT 0x4000
#define NDS_MAX_BATCH_ENTRIES 4095

/* One opened file: descriptor from nds_open and the device it was opened for. */
typedef struct {
    int32_t fd;
    int32_t device;
} NdsFileid;

/* One scatter entry of nds_readv_batch. */
typedef struct {
    uint64_t addr;
    uint64_t len;
} NdsIoVec;

NDS_API int nds_init(int32_t device);
/* As nds_init, and sets up io_uring for nds_readv_batch. */
NDS_API int nds_init_async(int32_t device);
NDS_API int nds_uninit(void);
/* Opens `path`; flags 0x4000 means O_DIRECT, other bits as for open(2); an optional mode
 * follows as for open(2). Returns the descriptor, or -1 with errno set. */
NDS_API int nds_open(const char *path, int flags, ...);
NDS_API int nds_regmem(NdsFileid file, const void *addr, uint64_t length);
NDS_API int nds_unregmem(NdsFileid file, const void *addr, uint64_t length);
/* Reads `count` bytes at file offset `fileOffset` into base + offset. Returns the bytes read
 * (short at end of file or when a short read is injected), or a negative error. */
NDS_API int64_t nds_read(NdsFileid file, void *base, int64_t offset, uint64_t count,
                         int64_t fileOffset);
/* Fills the entries in order from consecutive file bytes starting at fileOffset. count is 1 to
 * NDS_MAX_BATCH_ENTRIES; flags must be 0. Returns the total bytes read or a negative error. */
NDS_API int64_t nds_readv_batch(NdsFileid file, const NdsIoVec *entries, int32_t count,
                                int64_t fileOffset, uint32_t flags);

/* ---- Test support ------------------------------------------------------------------------ */

typedef enum {
    NDS_FAULT_READ_SHORT = 0,   /* nds_read returns half the bytes asked for */
    NDS_FAULT_READ_ERROR = 1,   /* nds_read returns -EIO */
    NDS_FAULT_READV_SHORT = 2,  /* nds_readv_batch returns fewer bytes than asked */
    NDS_FAULT_READV_ERROR = 3,  /* nds_readv_batch returns -EIO */
} NdsFault;

/* Makes the nth (1-based, counted from this call) future call of the given kind fail;
 * `times` consecutive calls fail from there (0 = every call). */
NDS_API void nds_test_inject(NdsFault fault, uint32_t nth, uint32_t times);
NDS_API void nds_test_clear(void);
/* Statistics for tests: io_uring requests submitted, and the vectors in them (a bounced request
 * counts as one), since the last nds_init*. */
NDS_API uint64_t nds_test_uring_submissions(void);
NDS_API uint64_t nds_test_uring_vectors(void);

#ifdef __cplusplus
}
#endif

#endif /* NDS_FILE_H */
