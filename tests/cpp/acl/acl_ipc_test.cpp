// Device memory shared between processes: one process exports an allocation, another imports it
// by key and reaches it with the runtime's copies. The other process is a forked child that talks
// over pipes; every byte is checked through the runtime, and nothing stays behind when either
// side frees, closes or dies.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "acl_test_support.h"

namespace {

constexpr size_t kBytes = 3 * 4096 + 100;  // not a whole number of pages

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

std::vector<uint8_t> ReadBack(const void *device, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(aclrtMemcpy(out.data(), size, device, size, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    return out;
}

// Memory files this process holds open for exports.
size_t OpenExportFiles() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "aclsim-export-") != nullptr) {
            ++count;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// A forked child running body(read end of the parent's pipe, write end of its own); its exit code
// is what body returns.
struct Child {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    template <typename Body>
    explicit Child(Body body) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            _exit(body(down[0], up[1]));
        }
        close(down[0]);
        close(up[1]);
        to_child = down[1];
        from_child = up[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(to_child);
        close(from_child);
    }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

void Send(int fd, const std::string &text) {
    const std::string line = text + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// One line (without its newline); blocks until it comes (the other side writes it or dies).
std::string Receive(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

using AclIpcTest = AclTest;

// The importer writes through its own address and the owner sees the bytes; imports are counted,
// and the last close unmaps.
TEST_F(AclIpcTest, AnImporterReachesTheOwnersMemoryThroughTheRuntime) {
    void *owned = DeviceAlloc(kBytes);
    ASSERT_EQ(aclrtMemset(owned, kBytes, 0, kBytes), ACL_SUCCESS);
    char key[ACL_IPC_KEY_MAX] = {};
    ASSERT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, key, sizeof key), ACL_SUCCESS);
    char again[ACL_IPC_KEY_MAX] = {};
    ASSERT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, again, sizeof again), ACL_SUCCESS);
    EXPECT_STREQ(key, again);
    const std::string exported = key;

    Child child([&](int, int) -> int {
        void *first = nullptr;
        void *second = nullptr;
        if (aclrtIpcMemImportByKey(&first, exported.c_str()) != ACL_SUCCESS ||
            aclrtIpcMemImportByKey(&second, exported.c_str()) != ACL_SUCCESS || first != second ||
            first == owned || aclsimLiveImports() != 1) {
            return 1;
        }
        const std::vector<uint8_t> bytes = Pattern(kBytes, 3);
        if (aclrtMemcpy(first, kBytes, bytes.data(), kBytes, ACL_MEMCPY_HOST_TO_DEVICE) != ACL_SUCCESS) {
            return 2;
        }
        // Outside the imported block, as outside any allocation: refused.
        if (aclrtMemcpy(static_cast<uint8_t *>(first) + 1, kBytes, bytes.data(), kBytes,
                        ACL_MEMCPY_HOST_TO_DEVICE) == ACL_SUCCESS) {
            return 3;
        }
        if (aclrtFree(first) == ACL_SUCCESS) {
            return 4;  // imported memory is closed, not freed
        }
        if (aclrtIpcMemClose(exported.c_str()) != ACL_SUCCESS || aclsimLiveImports() != 1 ||
            aclrtIpcMemClose(exported.c_str()) != ACL_SUCCESS || aclsimLiveImports() != 0) {
            return 5;
        }
        int32_t device = -1;
        if (aclsimDeviceOfPointer(first, 1, &device) == ACL_SUCCESS || aclrtIpcMemClose(exported.c_str()) == ACL_SUCCESS) {
            return 6;  // closed for good
        }
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ReadBack(owned, kBytes), Pattern(kBytes, 3));
    EXPECT_EQ(OpenExportFiles(), 1u);
    EXPECT_EQ(aclrtFree(owned), ACL_SUCCESS);
    EXPECT_EQ(OpenExportFiles(), 0u);
}

// The export ends with the owner's free or the owner's death: later imports fail, while an
// importer that holds the memory already keeps it (with the owner's last bytes) until it closes.
TEST_F(AclIpcTest, TheExportEndsWithTheOwnersFreeOrDeath) {
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "owner dies" : "owner frees");
        Child owner([&](int commands, int answers) -> int {
            void *owned = nullptr;
            char key[ACL_IPC_KEY_MAX] = {};
            const std::vector<uint8_t> bytes = Pattern(kBytes, 9);
            if (aclrtMalloc(&owned, kBytes, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS ||
                aclrtMemcpy(owned, kBytes, bytes.data(), kBytes, ACL_MEMCPY_HOST_TO_DEVICE) != ACL_SUCCESS ||
                aclrtIpcMemGetExportKey(owned, kBytes, key, sizeof key) != ACL_SUCCESS) {
                return 1;
            }
            Send(answers, key);
            if (Receive(commands) != "free" || aclrtFree(owned) != ACL_SUCCESS) {
                return 2;
            }
            Send(answers, "freed");
            Receive(commands);  // until the parent is done
            return 0;
        });
        const std::string key = Receive(owner.from_child);
        ASSERT_FALSE(key.empty());
        void *imported = nullptr;
        ASSERT_EQ(aclrtIpcMemImportByKey(&imported, key.c_str()), ACL_SUCCESS);
        if (dies) {
            owner.Kill();
        } else {
            Send(owner.to_child, "free");
            ASSERT_EQ(Receive(owner.from_child), "freed");
        }
        EXPECT_EQ(ReadBack(imported, kBytes), Pattern(kBytes, 9));
        void *second = nullptr;
        EXPECT_EQ(aclrtIpcMemImportByKey(&second, key.c_str()), ACL_SUCCESS);  // held here: counted
        EXPECT_EQ(second, imported);
        EXPECT_EQ(aclrtIpcMemClose(key.c_str()), ACL_SUCCESS);
        EXPECT_EQ(aclrtIpcMemClose(key.c_str()), ACL_SUCCESS);
        EXPECT_EQ(aclsimLiveImports(), 0u);
        EXPECT_EQ(aclrtIpcMemImportByKey(&second, key.c_str()), ACL_ERROR_INVALID_PARAM);
        EXPECT_EQ(aclsimLiveImports(), 0u);
    }
}

// An importer killed while it holds the memory leaves the owner whole: the owner's bytes, its free
// and its bookkeeping are as if nobody had imported.
TEST_F(AclIpcTest, AnImporterKilledWhileHoldingTheMemoryLeavesNothingBehind) {
    void *owned = DeviceAlloc(kBytes);
    const std::vector<uint8_t> bytes = Pattern(kBytes, 21);
    ASSERT_EQ(aclrtMemcpy(owned, kBytes, bytes.data(), kBytes, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    char key[ACL_IPC_KEY_MAX] = {};
    ASSERT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, key, sizeof key), ACL_SUCCESS);
    const std::string exported = key;
    Child importer([&](int commands, int answers) -> int {
        void *imported = nullptr;
        if (aclrtIpcMemImportByKey(&imported, exported.c_str()) != ACL_SUCCESS) {
            return 1;
        }
        Send(answers, "holding");
        Receive(commands);  // killed while waiting here
        return 0;
    });
    ASSERT_EQ(Receive(importer.from_child), "holding");
    importer.Kill();
    EXPECT_EQ(ReadBack(owned, kBytes), bytes);
    EXPECT_EQ(aclsimLiveImports(), 0u);
    EXPECT_EQ(aclrtFree(owned), ACL_SUCCESS);
    EXPECT_EQ(OpenExportFiles(), 0u);
}

// Keys and pointers that name no export are refused with an error, and change nothing.
TEST_F(AclIpcTest, BadKeysAndPointersAreRefused) {
    void *owned = DeviceAlloc(kBytes);
    char key[ACL_IPC_KEY_MAX] = {};
    char tiny[8] = {};
    int host = 0;
    EXPECT_EQ(aclrtIpcMemGetExportKey(static_cast<uint8_t *>(owned) + 4096, 10, key, sizeof key),
              ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtIpcMemGetExportKey(owned, kBytes + 1, key, sizeof key), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtIpcMemGetExportKey(&host, sizeof host, key, sizeof key), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, tiny, sizeof tiny), ACL_ERROR_INVALID_PARAM);
    ASSERT_EQ(aclrtIpcMemGetExportKey(owned, kBytes, key, sizeof key), ACL_SUCCESS);
    std::string forged = key;
    forged[forged.size() - 8] = forged[forged.size() - 8] == 'a' ? 'b' : 'a';  // another token (or size)
    void *imported = nullptr;
    for (const char *bad : {"", "aclsim-ipc", "aclsim-ipc:1:2:3", "other:1:3:ab:100", forged.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(aclrtIpcMemImportByKey(&imported, bad), ACL_ERROR_INVALID_PARAM);
    }
    EXPECT_EQ(aclrtIpcMemImportByKey(&imported, nullptr), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtIpcMemClose(key), ACL_ERROR_INVALID_PARAM);  // exported, not imported
    EXPECT_EQ(aclsimLiveImports(), 0u);
    EXPECT_EQ(aclrtFree(owned), ACL_SUCCESS);
}

}  // namespace
