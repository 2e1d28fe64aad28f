/*
 * Wraps one engine file for positional I/O. Open creates the parent directories, opens the file,
 * takes a non-blocking exclusive flock and checks that it is a regular file. OpenDirect adds a
 * second descriptor for O_DIRECT reads. Every read and write goes through TransferVec, which loops
 * until the whole range is moved, and any failure goes through MarkFailed, which sets failed_ and
 * logs with a rate limit. Sync latches its first failure in syncFailed_, so later calls fail
 * without trying again.
 */
#include "disk_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "engine_log.h"

namespace caskbox {

namespace {

// Creates each prefix of the directory in turn. For "/a/b/f" the directory is "/a/b", so it makes
// "/a" and then "/a/b", and EEXIST counts as success. A path with no slash, or only a leading one,
// needs nothing.
bool MakeParentDirs(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Performs a vectored transfer completely, advancing over short transfers. The engine passes at
// most two vectors; they are copied to the stack, so the data path does not allocate.
template <typename Fn>
bool TransferVec(Fn fn, int fd, const struct iovec *iov, int count, uint64_t offset) {
    // More than eight vectors are refused with EINVAL rather than overflowing the stack copy.
    constexpr int kMaxVec = 8;
    if (count > kMaxVec) {
        errno = EINVAL;
        return false;
    }
    struct iovec v[kMaxVec];
    // The copy is what gets advanced over partial transfers, so the caller's array is left
    // untouched.
    std::copy(iov, iov + count, v);
    int first = 0;
    while (first < count) {
        // Empty vectors are skipped so that a call made only of them never returns 0, which would
        // be taken for end of file.
        if (v[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t done = fn(fd, v + first, count - first, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return means end of file on a read. EIO is set so MarkFailed logs a meaningful
        // error.
        if (done == 0) {
            errno = EIO;  // unexpected end of file
            return false;
        }
        offset += static_cast<uint64_t>(done);
        size_t left = static_cast<size_t>(done);
        // Consumes the transferred bytes across vectors. With vectors of 4096 and 8192 bytes and
        // done = 6000, the first is dropped and the second moves forward by 1904, leaving 6288
        // bytes.
        while (left > 0 && first < count) {
            if (left >= v[first].iov_len) {
                left -= v[first].iov_len;
                ++first;
            } else {
                v[first].iov_base = static_cast<char *>(v[first].iov_base) + left;
                v[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

}  // namespace

bool DiskFile::Open(uint64_t *size, std::string *error) {
    if (!MakeParentDirs(path_)) {
        *error = "cannot create the directory of " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The checks run in order: open, lock, then stat. Each failure closes the descriptor, which
    // also drops the lock if it was taken.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a second engine on the same file fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "disk file " + path_ + " is in use by another engine (" + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path_ + " is not a regular file";
        ::close(fd);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    fd_ = fd;
    // Both failure flags are cleared on a successful open, so a reopened file starts fresh.
    failed_.store(false);
    syncFailed_.store(false);
    return true;
}

bool DiskFile::Preallocate(uint64_t size, std::string *error) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        *error = "cannot stat " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // A file already at or above `size` is left alone; it is never shrunk.
    if (static_cast<uint64_t>(st.st_size) >= size) return true;
    // posix_fallocate returns its error number rather than setting errno. Where the file system
    // cannot preallocate, ftruncate extends the size without reserving blocks.
    int rc = posix_fallocate(fd_, 0, static_cast<off_t>(size));
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        rc = ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    if (rc != 0) {
        *error = "cannot preallocate " + std::to_string(size) + " bytes for " + path_ + ": " +
                 std::strerror(rc);
        return false;
    }
    return true;
}

bool DiskFile::OpenDirect() {
    // Calling it again after success keeps the existing descriptor.
    if (directFd_ >= 0) return true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        CASK_LOG(kInfo, "%s does not take direct I/O (%s); batch gets read it through the page cache", path_.c_str(),
                 std::strerror(errno));
        return false;
    }
    // The memory alignment direct reads need (often 512); at most a block, 4096 when unknown.
    uint64_t align = 4096;
    struct statx stx {};
    // The reported memory alignment is used only when it is nonzero, a power of two and paired
    // with a nonzero offset alignment of at most 4096, and it is capped at 4096. When statx fails
    // or does not report alignment, stx stays zeroed and 4096 is kept.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN) != 0 &&
        stx.stx_dio_mem_align != 0 && stx.stx_dio_offset_align != 0 && stx.stx_dio_offset_align <= 4096 &&
        (stx.stx_dio_mem_align & (stx.stx_dio_mem_align - 1)) == 0) {
        align = std::min<uint64_t>(4096, stx.stx_dio_mem_align);
    } else if ((stx.stx_mask & STATX_DIOALIGN) != 0 && stx.stx_dio_offset_align == 0) {
        ::close(fd);  // the file system reports that it has no direct I/O for this file
        return false;
    }
    directFd_ = fd;
    directMemAlign_ = align;
    return true;
}

void DiskFile::Close() {
    // The direct descriptor is closed first; closing fd_ ends the flock.
    if (directFd_ >= 0) {
        ::close(directFd_);
        directFd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);  // also releases the flock
        fd_ = -1;
    }
}

void DiskFile::MarkFailed(const char *what, uint64_t offset, uint64_t len) const {
    // errno is saved because logging may change it, and restored so the caller sees the I/O error.
    int err = errno;
    failed_.store(true, std::memory_order_relaxed);
    CASK_LOG_RATELIMITED(kError, "%s failed on %s at offset %llu, %llu bytes: %s", what, path_.c_str(),
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                         std::strerror(err));
    errno = err;
}

bool DiskFile::ReadAt(void *buf, uint64_t len, uint64_t offset) const {
    struct iovec iov {buf, len};
    return ReadVecAt(&iov, 1, offset);
}

bool DiskFile::WriteAt(const void *buf, uint64_t len, uint64_t offset) const {
    struct iovec iov {const_cast<void *>(buf), len};
    return WriteVecAt(&iov, 1, offset);
}

bool DiskFile::ReadVecAt(const struct iovec *iov, int count, uint64_t offset) const {
    if (TransferVec(::preadv, fd_, iov, count, offset)) return true;
    // The length logged is the whole request, not how far the transfer got.
    uint64_t len = 0;
    for (int i = 0; i < count; i++) len += iov[i].iov_len;
    MarkFailed("read", offset, len);
    return false;
}

bool DiskFile::WriteVecAt(const struct iovec *iov, int count, uint64_t offset) const {
    auto writer = [](int fd, const struct iovec *v, int n, off_t off) { return ::pwritev(fd, v, n, off); };
    if (TransferVec(writer, fd_, iov, count, offset)) return true;
    uint64_t len = 0;
    for (int i = 0; i < count; i++) len += iov[i].iov_len;
    MarkFailed("write", offset, len);
    return false;
}

bool DiskFile::ZeroRange(uint64_t offset, uint64_t len) const {
    if (len == 0) return true;
    // FALLOC_FL_KEEP_SIZE zeroes the range without changing the file size.
    if (fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(len)) == 0)
        return true;
    // The fallback writes from a shared 1 MiB zero buffer: 2.5 MiB takes writes of 1, 1 and 0.5
    // MiB.
    static const std::vector<char> zeros(1 << 20, 0);
    while (len > 0) {
        uint64_t n = std::min<uint64_t>(len, zeros.size());
        if (!WriteAt(zeros.data(), n, offset)) return false;
        offset += n;
        len -= n;
    }
    return true;
}

bool DiskFile::Sync() const {
    // Once a sync has failed, every later call fails without calling fdatasync again.
    if (syncFailed_.load()) return false;
    while (fdatasync(fd_) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        failed_.store(true, std::memory_order_relaxed);
        // exchange makes only the first failure log, even when several threads fail together.
        if (!syncFailed_.exchange(true)) {
            CASK_LOG(kError,
                     "fdatasync failed on %s: %s; data written since the last sync may be lost, the file takes no "
                     "more writes and is reported as not in use",
                     path_.c_str(), std::strerror(err));
        }
        errno = err;
        return false;
    }
    return true;
}

}  // namespace caskbox
