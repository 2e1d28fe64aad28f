/*
 * Keeps, for one memory kind, a map from block start address to block record, and charges each
 * block's page-rounded size to a device. Allocate maps private anonymous pages and records them;
 * Release drops the record, returns the charge and unmaps. Export moves a block into a memory file
 * mapped back at the same address and builds a key from the process id, the file descriptor, a
 * random token and the size. Import parses such a key, reopens the file through /proc, checks its
 * name against the token and maps it, counting repeat imports per key until CloseImport drops the
 * last one. Every change to the map, the imports or the byte counts happens under the unique lock.
 */
#include "allocation_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "sim_log.h"

namespace aclsim {
namespace {

// kKeyPrefix opens every export key; kFileName begins each memory file's name, and Import checks
// that name through /proc.
constexpr char kKeyPrefix[] = "aclsim-ipc";
constexpr char kFileName[] = "aclsim-export-";

// Rounds up to whole pages: 5000 becomes 8192, and 4096 stays 4096. Allocate keeps size at most
// SIZE_MAX - kAlignment so the addition cannot wrap.
size_t Rounded(size_t size) {
    return (size + AllocationTable::kAlignment - 1) / AllocationTable::kAlignment * AllocationTable::kAlignment;
}

// Private anonymous pages come zero-filled from the kernel; MAP_FAILED becomes nullptr so callers
// test one value.
void *MapPages(size_t bytes) {
    void *ptr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ptr == MAP_FAILED ? nullptr : ptr;
}

// Two draws of std::random_device, the first shifted into the high 32 bits and XORed with the
// second. The token names the export's file and is part of its key.
uint64_t RandomToken() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The parts of an export key: aclsim-ipc:<pid>:<fd>:<token>:<size>.
struct KeyParts {
    long pid = 0;
    int fd = -1;
    uint64_t token = 0;
    size_t size = 0;
};

// Accepts a key only when all five fields parse, nothing follows the size, the prefix matches, pid
// is positive, fd is non-negative and size is non-zero. %n records where parsing stopped and adds
// no conversion, hence the count of 5. A first field longer than 15 characters stops the scan
// before the ':' and fails the count.
bool ParseKey(const char *key, KeyParts *parts) {
    char prefix[16] = {};
    unsigned long long token = 0;
    unsigned long long size = 0;
    int consumed = 0;
    if (std::sscanf(key, "%15[^:]:%ld:%d:%llx:%llu%n", prefix, &parts->pid, &parts->fd, &token, &size,
                    &consumed) != 5 ||
        key[consumed] != '\0' || std::strcmp(prefix, kKeyPrefix) != 0 || parts->pid <= 0 || parts->fd < 0 ||
        size == 0) {
        return false;
    }
    parts->token = token;
    parts->size = static_cast<size_t>(size);
    return true;
}

}  // namespace

aclError AllocationTable::Allocate(size_t size, int32_t device, uint64_t deviceLimit, void **out) {
    // Keeps Rounded from wrapping past SIZE_MAX.
    if (size > SIZE_MAX - kAlignment) {
        LogError("Allocate", "%s allocation of %zu bytes is too large", kind_, size);
        return ACL_ERROR_BAD_ALLOC;
    }
    const size_t rounded = Rounded(size);
    std::unique_lock lock(mutex_);
    // operator[] creates a zero count on a device's first allocation. The count itself is raised
    // only after the block is recorded.
    uint64_t &used = bytesPerDevice_[device];
    // Written as a subtraction so that used + rounded cannot overflow; the first test keeps
    // deviceLimit - rounded from wrapping. Example: with a limit of 16384 and 8192 used, a
    // 9000-byte request rounds to 12288 and is refused, since 8192 > 4096.
    if (rounded > deviceLimit || used > deviceLimit - rounded) {
        LogError("Allocate", "%s allocation of %zu bytes exceeds device %d capacity (%llu of %llu used)",
                 kind_, size, device, static_cast<unsigned long long>(used),
                 static_cast<unsigned long long>(deviceLimit));
        return ACL_ERROR_BAD_ALLOC;
    }
    void *ptr = MapPages(rounded);
    if (ptr == nullptr) {
        LogError("Allocate", "%s allocation of %zu bytes failed: host out of memory", kind_, size);
        return ACL_ERROR_BAD_ALLOC;
    }
    try {
        Block block;
        // The block keeps the requested size, not the rounded one. Range checks therefore stop at
        // the bytes asked for, while the charge and the mapping use whole pages.
        block.size = size;
        block.device = device;
        blocks_.emplace(reinterpret_cast<uintptr_t>(ptr), std::move(block));
    } catch (const std::bad_alloc &) {
        // If recording fails, the pages are unmapped and nothing has been charged.
        munmap(ptr, rounded);
        LogError("Allocate", "%s allocation table is out of memory", kind_);
        return ACL_ERROR_BAD_ALLOC;
    }
    used += rounded;
    *out = ptr;
    return ACL_SUCCESS;
}

aclError AllocationTable::Release(void *ptr) {
    std::unique_lock lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(ptr));
    // Imported blocks share this map but are refused here; the log line tells which case applied.
    if (it == blocks_.end() || it->second.imported) {
        LogError("Release", "%p is not a live %s allocation%s", ptr, kind_,
                 it != blocks_.end() ? " (imported memory is released with aclrtIpcMemClose)" : "");
        return ACL_ERROR_INVALID_PARAM;
    }
    const size_t rounded = Rounded(it->second.size);
    // The same rounded size that Allocate charged is given back.
    bytesPerDevice_[it->second.device] -= rounded;
    const int exportFd = it->second.exportFd;
    blocks_.erase(it);
    // The entry is erased before the lock is dropped, so no later lookup or held copy can reach
    // the block. The close and the munmap then run without the lock.
    lock.unlock();
    // Importers keep their own mapping of an exported block; closing the file stops new imports.
    if (exportFd >= 0) {
        close(exportFd);
    }
    munmap(ptr, rounded);
    return ACL_SUCCESS;
}

aclError AllocationTable::Export(void *ptr, size_t size, char *key, size_t keyLength) {
    std::unique_lock lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(ptr));
    // Only the block's start address is accepted, and size must be between 1 and the block's size.
    // Imported blocks cannot be exported again.
    if (it == blocks_.end() || it->second.imported || size == 0 || size > it->second.size) {
        LogError("aclrtIpcMemGetExportKey", "[%p, +%zu) is not the start of a live %s allocation of this process",
                 ptr, size, kind_);
        return ACL_ERROR_INVALID_PARAM;
    }
    Block &block = it->second;
    // The first export builds the file and the key; later exports of the same block reuse both.
    if (block.exportFd < 0) {
        const size_t rounded = Rounded(block.size);
        const uint64_t token = RandomToken();
        char name[64];
        std::snprintf(name, sizeof name, "%s%016" PRIx64, kFileName, token);
        // The file is named after the token, which Import later compares through /proc.
        const int fd = memfd_create(name, MFD_CLOEXEC);
        // The file is sized to whole pages so that it can back the block's full mapping.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(rounded)) != 0) {
            LogError("aclrtIpcMemGetExportKey", "cannot make the memory file of %zu bytes: %s", rounded,
                     std::strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            return ACL_ERROR_BAD_ALLOC;
        }
        // The block's bytes move into the file, whose pages then replace the block's own at the
        // same address: pointers into the block stay valid. No copy runs meanwhile (unique lock).
        void *staging = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (staging == MAP_FAILED) {
            LogError("aclrtIpcMemGetExportKey", "cannot map the memory file: %s", std::strerror(errno));
            close(fd);
            return ACL_ERROR_BAD_ALLOC;
        }
        std::memcpy(staging, ptr, rounded);
        munmap(staging, rounded);
        // MAP_FIXED replaces the private pages at ptr with the file's pages, which now hold the
        // copied bytes.
        if (mmap(ptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
            // MAP_FIXED failing leaves the old mapping in place: the block is unchanged.
            LogError("aclrtIpcMemGetExportKey", "cannot share the block at %p: %s", ptr, std::strerror(errno));
            close(fd);
            return ACL_ERROR_BAD_ALLOC;
        }
        char text[128];
        // Example: a 5000-byte block in process 4242 with descriptor 7 gets aclsim-ipc:4242:7:<16
        // hex digits>:5000; the key carries the requested size, not the rounded 8192.
        std::snprintf(text, sizeof text, "%s:%ld:%d:%016" PRIx64 ":%zu", kKeyPrefix, static_cast<long>(getpid()), fd,
                      token, block.size);
        block.exportFd = fd;
        block.key = text;
    }
    // keyLength must exceed the key's length to leave room for the NUL. When the buffer is too
    // small, the export itself stays in place for the next call.
    if (key == nullptr || keyLength <= block.key.size()) {
        LogError("aclrtIpcMemGetExportKey", "key buffer of %zu bytes is too small (%zu needed)", keyLength,
                 block.key.size() + 1);
        return ACL_ERROR_INVALID_PARAM;
    }
    std::memcpy(key, block.key.c_str(), block.key.size() + 1);
    return ACL_SUCCESS;
}

aclError AllocationTable::Import(const char *key, int32_t device, void **ptr) {
    KeyParts parts;
    // Malformed keys are refused before the lock is taken.
    if (key == nullptr || ptr == nullptr || !ParseKey(key, &parts)) {
        LogError("aclrtIpcMemImportByKey", "not an export key");
        return ACL_ERROR_INVALID_PARAM;
    }
    std::unique_lock lock(mutex_);
    // Repeat imports are matched by the exact key text and only raise the count.
    if (auto found = imports_.find(key); found != imports_.end()) {
        ++found->second.references;
        *ptr = reinterpret_cast<void *>(found->second.address);
        return ACL_SUCCESS;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", parts.pid, parts.fd);
    // The exporter's descriptor is reached through its /proc entry; the open fails once that
    // descriptor is closed or the process has ended.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LogError("aclrtIpcMemImportByKey", "the exported memory is gone (freed, or its process ended): %s",
                 std::strerror(errno));
        return ACL_ERROR_INVALID_PARAM;
    }
    // The descriptor number may have been reused (or the process gone): the file's name carries the
    // key's token, so only the exported file itself is accepted. The name is read from the file
    // opened here, not from the owner's number, which may change hands between a look and the open.
    char opened[64];
    std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    char target[128] = {};
    char expected[96];
    // A memfd's link reads as /memfd:<name> (deleted), so the expected text is rebuilt from the
    // key's token.
    std::snprintf(expected, sizeof expected, "/memfd:%s%016" PRIx64 " (deleted)", kFileName, parts.token);
    // readlink adds no NUL; the zeroed buffer and the size minus one keep target a terminated
    // string.
    const ssize_t length = readlink(opened, target, sizeof target - 1);
    if (length <= 0 || std::strcmp(target, expected) != 0) {
        close(fd);
        LogError("aclrtIpcMemImportByKey", "the exported memory is gone (freed, or its process ended)");
        return ACL_ERROR_INVALID_PARAM;
    }
    const size_t rounded = Rounded(parts.size);
    struct stat info {};
    void *mapped = MAP_FAILED;
    // The file must hold at least the rounded size, or touching the mapping's last pages would go
    // past the file's end.
    if (fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= rounded) {
        mapped = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The mapping keeps the file alive, so the descriptor is no longer needed.
    close(fd);
    if (mapped == MAP_FAILED) {
        LogError("aclrtIpcMemImportByKey", "cannot map %zu bytes of the exported memory", parts.size);
        return ACL_ERROR_BAD_ALLOC;
    }
    const auto address = reinterpret_cast<uintptr_t>(mapped);
    try {
        Block block;
        block.size = parts.size;
        block.device = device;
        // Marked imported so that Release refuses it; imported blocks are never charged to
        // bytesPerDevice_.
        block.imported = true;
        block.key = key;
        blocks_.emplace(address, std::move(block));
        imports_.emplace(key, ImportedKey{address, 1});
    } catch (const std::bad_alloc &) {
        // If the second emplace throws, the first may already have stored the block, so it is
        // erased by address before the unmap.
        blocks_.erase(address);
        munmap(mapped, rounded);
        LogError("aclrtIpcMemImportByKey", "allocation table is out of memory");
        return ACL_ERROR_BAD_ALLOC;
    }
    *ptr = mapped;
    return ACL_SUCCESS;
}

aclError AllocationTable::CloseImport(const char *key) {
    std::unique_lock lock(mutex_);
    auto found = key == nullptr ? imports_.end() : imports_.find(key);
    if (found == imports_.end()) {
        LogError("aclrtIpcMemClose", "%s is not an imported key", key == nullptr ? "(null)" : key);
        return ACL_ERROR_INVALID_PARAM;
    }
    // Only the last close of a key unmaps; earlier closes just drop the count.
    if (--found->second.references > 0) {
        return ACL_SUCCESS;
    }
    const uintptr_t address = found->second.address;
    auto block = blocks_.find(address);
    const size_t rounded = Rounded(block->second.size);
    blocks_.erase(block);
    imports_.erase(found);
    // As in Release, the entries go away under the lock and the unmap follows without it.
    lock.unlock();
    munmap(reinterpret_cast<void *>(address), rounded);
    return ACL_SUCCESS;
}

size_t AllocationTable::LiveImports() const {
    std::shared_lock lock(mutex_);
    return imports_.size();
}

bool AllocationTable::Contains(const void *ptr, size_t length) const {
    std::shared_lock lock(mutex_);
    return ContainsHeld(ptr, length);
}

// Finds the last block that starts at or before ptr. Example: with blocks at 0x1000 (100 bytes)
// and 0x5000, ptr 0x1010 steps back to 0x1000, its offset 16 is below 100, and lengths up to 84
// pass. A ptr below the first block has no predecessor and fails.
bool AllocationTable::ContainsHeld(const void *ptr, size_t length) const {
    const auto address = reinterpret_cast<uintptr_t>(ptr);
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) {
        return false;
    }
    --it;
    const uintptr_t offset = address - it->first;
    if (offset >= it->second.size) {
        return false;
    }
    // Comparing against size - offset avoids computing offset + length, which could overflow.
    return length <= it->second.size - offset;
}

// The same walk as ContainsHeld, under its own shared lock, which also reports the block's device.
bool AllocationTable::DeviceOf(const void *ptr, size_t length, int32_t *device) const {
    const auto address = reinterpret_cast<uintptr_t>(ptr);
    std::shared_lock lock(mutex_);
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) {
        return false;
    }
    --it;
    const uintptr_t offset = address - it->first;
    if (offset >= it->second.size || length > it->second.size - offset) {
        return false;
    }
    *device = it->second.device;
    return true;
}

size_t AllocationTable::LiveCount() const {
    std::shared_lock lock(mutex_);
    return blocks_.size() - imports_.size();  // each import is one block
}

// A device that never allocated has no entry and reports 0; find is used so that this const read
// adds no entry.
uint64_t AllocationTable::BytesOnDevice(int32_t device) const {
    std::shared_lock lock(mutex_);
    auto it = bytesPerDevice_.find(device);
    return it == bytesPerDevice_.end() ? 0 : it->second;
}

AllocationTable &DeviceMemory() {
    static AllocationTable *table = new AllocationTable("device");
    return *table;
}

AllocationTable &PinnedHostMemory() {
    static AllocationTable *table = new AllocationTable("pinned host");
    return *table;
}

}  // namespace aclsim
