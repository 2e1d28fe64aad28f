#include "aligned_io.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nds {

namespace {

// One pread, retried on EINTR. Returns bytes or -errno.
int64_t PreadOnce(int fd, char *buffer, uint64_t length, int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, length, offset);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

}  // namespace

bool KnownFileSize(int fd, uint64_t *size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
            *size = bytes;
            return true;
        }
    }
    return false;
}

int64_t PreadBlocks(int fd, char *buffer, uint64_t length, int64_t offset) {
    uint64_t done = 0;
    while (done < length) {
        const int64_t n = PreadOnce(fd, buffer + done, length - done, offset + static_cast<int64_t>(done));
        if (n < 0) {
            return n;
        }
        done += static_cast<uint64_t>(n);
        // A read ending off a block boundary can only be the end of the file; continuing from an
        // unaligned offset would be refused under O_DIRECT anyway.
        if (n == 0 || !IsBlockAligned(done)) {
            break;
        }
    }
    return static_cast<int64_t>(done);
}

char *ThreadBounceBuffer() {
    thread_local AlignedBuffer buffer;
    if (!buffer.Valid()) {
        buffer = AlignedBuffer(kThreadBounceCapacity);
    }
    return buffer.Data();
}

int64_t ReadAt(int fd, char *dst, uint64_t count, int64_t offset) {
    uint64_t done = 0;
    while (done < count) {
        char *target = dst + done;
        const uint64_t position = static_cast<uint64_t>(offset) + done;
        const uint64_t remaining = count - done;
        if (IsBlockAligned(target) && IsBlockAligned(position) && remaining >= kBlock) {
            // Straight into the destination: the aligned bulk of the request.
            const int64_t n = PreadBlocks(fd, target, AlignDown(remaining), static_cast<int64_t>(position));
            if (n < 0) {
                return n;
            }
            done += static_cast<uint64_t>(n);
            if (static_cast<uint64_t>(n) < AlignDown(remaining)) {
                break;  // end of file
            }
            continue;
        }
        // Through the bounce buffer: read the covering aligned range, copy out the wanted part.
        char *bounce = ThreadBounceBuffer();
        if (bounce == nullptr) {
            return -ENOMEM;
        }
        const uint64_t skew = position % kBlock;
        const uint64_t want = std::min(remaining, kBounceBytes - skew);
        const uint64_t span = AlignUp(skew + want);
        const int64_t n = PreadBlocks(fd, bounce, span, static_cast<int64_t>(position - skew));
        if (n < 0) {
            return n;
        }
        const uint64_t usable = static_cast<uint64_t>(n) > skew ? std::min(static_cast<uint64_t>(n) - skew, want) : 0;
        std::memcpy(target, bounce + skew, usable);
        done += usable;
        if (usable < want) {
            break;  // end of file
        }
    }
    return static_cast<int64_t>(done);
}

}  // namespace nds
