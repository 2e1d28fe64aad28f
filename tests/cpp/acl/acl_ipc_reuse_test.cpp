// An import judges the file it maps, not the name it looked at: the owner may free an exported
// allocation and its descriptor number go to another file between the importer's look and its
// open. This program puts its own open() in front of the C library's to make that happen at the
// worst moment (just before the simulator opens the exporter's descriptor), so it runs alone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acl_test_support.h"

namespace {

// While armed: the path whose open swaps another file in under the descriptor number first.
std::string gSwapPath;
int gSwapFd = -1;
int gSwapWith = -1;
std::atomic<bool> gSwapArmed{false};

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (gSwapArmed.load() && gSwapPath == path) {
        gSwapArmed.store(false);
        dup2(gSwapWith, gSwapFd);
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

constexpr size_t kBytes = 2 * 4096;

using AclIpcReuseTest = AclTest;

TEST_F(AclIpcReuseTest, AKeyWhoseDescriptorNowNamesAnotherFileIsRefused) {
    void *owned = DeviceAlloc(kBytes);
    std::vector<uint8_t> pattern(kBytes, 0x3C);
    ASSERT_EQ(aclrtMemcpy(owned, kBytes, pattern.data(), kBytes, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    char key[ACL_IPC_KEY_MAX] = {};
    ASSERT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, key, sizeof key), ACL_SUCCESS);
    long pid = 0;
    int fd = -1;
    ASSERT_EQ(std::sscanf(key, "aclsim-ipc:%ld:%d:", &pid, &fd), 2) << key;

    // Another file of the same size with other bytes: what the number names after the swap.
    const int other = memfd_create("other-file", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ftruncate(other, kBytes), 0);
    std::vector<uint8_t> foreign(kBytes, 0xBB);
    ASSERT_EQ(pwrite(other, foreign.data(), kBytes, 0), static_cast<ssize_t>(kBytes));

    gSwapPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    gSwapFd = fd;
    gSwapWith = other;
    gSwapArmed.store(true);
    void *imported = nullptr;
    const aclError imported_status = aclrtIpcMemImportByKey(&imported, key);
    EXPECT_FALSE(gSwapArmed.load()) << "the simulator never opened " << gSwapPath;
    gSwapArmed.store(false);
    if (imported_status == ACL_SUCCESS) {
        std::vector<uint8_t> seen(kBytes);
        EXPECT_EQ(aclrtMemcpy(seen.data(), kBytes, imported, kBytes, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
        EXPECT_EQ(seen, pattern) << "the import mapped another file than the export";
        EXPECT_EQ(aclrtIpcMemClose(key), ACL_SUCCESS);
        ADD_FAILURE() << "a key whose export file is gone was imported";
    } else {
        EXPECT_EQ(imported_status, ACL_ERROR_INVALID_PARAM);
    }
    EXPECT_EQ(aclsimLiveImports(), 0u);
    EXPECT_EQ(aclrtFree(owned), ACL_SUCCESS);  // closes the swapped-in number too
    close(other);
}

}  // namespace
