// DiskFile: one preallocated disk file of the engine.
//
// Responsible for: creating (with parent directories) and preallocating the file, taking an
// exclusive advisory lock on it so that two engines never share a file, positional I/O that
// retries short transfers and EINTR, and fdatasync. It keeps the path exactly as configured,
// since KeyAddrInfo hands that path out for direct reads.
// A failed fdatasync is final for the file: Linux reports a writeback error once, so a later sync
// that succeeds proves nothing about the data written before it. From the first failure on, Sync()
// fails without calling fdatasync and SyncFailed() is true; the engine then takes no more writes or
// reclaims on the file and reports it as not in use.
// Locking: none needed. The descriptor is set at Open and closed at Close, both while no other
// thread uses the file (the same holds for the O_DIRECT descriptor); pread/pwrite/fdatasync are
// thread-safe system calls. `failed_` and `syncFailed_` are atomic.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace caskbox {

class DiskFile {
public:
    DiskFile(uint16_t index, std::string path) : index_(index), path_(std::move(path)) {}
    ~DiskFile() { Close(); }
    DiskFile(const DiskFile &) = delete;
    DiskFile &operator=(const DiskFile &) = delete;

    // Opens or creates the file (and its parent directories) and locks it. `size` receives the
    // current file size. Returns false with `error` set.
    bool Open(uint64_t *size, std::string *error);
    // Makes the file at least `size` bytes (fallocate, or ftruncate where the file system cannot
    // preallocate).
    bool Preallocate(uint64_t size, std::string *error);
    void Close();
    // Opens a second, read-only descriptor with O_DIRECT for batch reads and learns the memory
    // alignment direct reads need. False (no such descriptor) where the file system refuses
    // direct I/O; reads then stay on the buffered descriptor.
    bool OpenDirect();
    int DirectFd() const { return directFd_; }
    uint64_t DirectMemAlign() const { return directMemAlign_; }

    // Whole-range I/O; false on error (errno kept, failure counted).
    bool ReadAt(void *buf, uint64_t len, uint64_t offset) const;
    bool WriteAt(const void *buf, uint64_t len, uint64_t offset) const;
    bool WriteVecAt(const struct iovec *iov, int count, uint64_t offset) const;
    bool ReadVecAt(const struct iovec *iov, int count, uint64_t offset) const;
    // fdatasync; false on failure, and from then on always false (see above).
    bool Sync() const;
    // Zeroes [offset, offset + len) (FALLOC_FL_ZERO_RANGE, or written zeros).
    bool ZeroRange(uint64_t offset, uint64_t len) const;

    uint16_t Index() const { return index_; }
    const std::string &Path() const { return path_; }
    bool IsOpen() const { return fd_ >= 0; }
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }
    bool SyncFailed() const { return syncFailed_.load(); }

private:
    void MarkFailed(const char *what, uint64_t offset, uint64_t len) const;

    const uint16_t index_;
    const std::string path_;
    int fd_ = -1;
    int directFd_ = -1;
    uint64_t directMemAlign_ = 4096;
    mutable std::atomic<bool> failed_{false};
    mutable std::atomic<bool> syncFailed_{false};
};

}  // namespace caskbox
