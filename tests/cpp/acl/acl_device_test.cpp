// The current device is per thread, bounded by the configured device count, and streams need one.
#include <cstdlib>
#include <string>
#include <thread>

#include "acl_test_support.h"

namespace {

// Defaults to 8 when ACLSIM_DEVICE_COUNT is unset; a non-numeric value reads as 0 through atoi.
int32_t ConfiguredDeviceCount() {
    const char *env = std::getenv("ACLSIM_DEVICE_COUNT");
    return env == nullptr ? 8 : std::atoi(env);
}

TEST(AclDeviceTest, NewThreadHasNoCurrentDeviceAndCannotCreateStreams) {
    // A fresh thread is used because the device choice is per thread, and the main thread may
    // already hold one.
    std::thread([] {
        int32_t device = 42;
        EXPECT_EQ(aclrtGetDevice(&device), ACL_ERROR_CONTEXT_NULL);
        aclrtStream stream = nullptr;
        EXPECT_EQ(aclrtCreateStream(&stream), ACL_ERROR_CONTEXT_NULL);
        EXPECT_EQ(aclrtCreateStreamWithConfig(&stream, 0, 3), ACL_ERROR_CONTEXT_NULL);
        // A null output pointer is a parameter error, even with no device chosen.
        EXPECT_EQ(aclrtGetDevice(nullptr), ACL_ERROR_INVALID_PARAM);
    }).join();
}

TEST(AclDeviceTest, AskingForTheCurrentDeviceBeforeChoosingOneIsQuiet) {
    // Callers ask before they set a device; that answer is no fault and logs nothing.
    std::thread([] {
        // Capture starts before the call, so anything the call writes to stderr lands in output.
        testing::internal::CaptureStderr();
        int32_t device = 42;
        const aclError ret = aclrtGetDevice(&device);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, ACL_ERROR_CONTEXT_NULL);
        EXPECT_EQ(output, "");
    }).join();
}

TEST(AclDeviceTest, EachThreadKeepsItsOwnDevice) {
    const int32_t count = ConfiguredDeviceCount();
    // At least two devices are needed so that count-1 differs from the main thread's device 0.
    ASSERT_GE(count, 2);
    auto pick = [](int32_t mine, int32_t *seen) {
        EXPECT_EQ(aclrtSetDevice(mine), ACL_SUCCESS);
        EXPECT_EQ(aclrtGetDevice(seen), ACL_SUCCESS);
    };
    int32_t seenA = -1;
    int32_t seenB = -1;
    // The main thread picks 0 before the others start, then checks afterwards that it kept it.
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    std::thread a(pick, count - 1, &seenA);
    std::thread b(pick, 1, &seenB);
    a.join();
    b.join();
    EXPECT_EQ(seenA, count - 1);
    EXPECT_EQ(seenB, 1);
    int32_t mine = -1;
    ASSERT_EQ(aclrtGetDevice(&mine), ACL_SUCCESS);
    EXPECT_EQ(mine, 0) << "other threads' choices must not change this thread's device";
}

TEST(AclDeviceTest, DeviceIdsOutsideTheConfiguredCountAreRefused) {
    const int32_t count = ConfiguredDeviceCount();
    ASSERT_EQ(aclrtSetDevice(1), ACL_SUCCESS);
    // Valid ids run from 0 to count-1; with 8 devices, both 8 and -1 are refused.
    EXPECT_EQ(aclrtSetDevice(count), ACL_ERROR_INVALID_DEVICE);
    EXPECT_EQ(aclrtSetDevice(-1), ACL_ERROR_INVALID_DEVICE);
    int32_t current = -1;
    ASSERT_EQ(aclrtGetDevice(&current), ACL_SUCCESS);
    EXPECT_EQ(current, 1) << "a refused switch keeps the current device";
    EXPECT_EQ(aclrtSetDevice(count - 1), ACL_SUCCESS);
    int64_t value = 0;
    // The device-info call applies the same bound to its device argument.
    EXPECT_EQ(rtGetDeviceInfo(static_cast<uint32_t>(count), 0, 0, &value), ACL_ERROR_INVALID_DEVICE);
}

TEST(AclDeviceTest, DeviceInfoReportsFreeMemoryOfThatDevice) {
    std::thread([] {
        // Device 3 needs a configured count of at least 4, which the default of 8 gives.
        ASSERT_EQ(aclrtSetDevice(3), ACL_SUCCESS);
        int64_t total = 0;
        int64_t freeBefore = 0;
        int64_t freeOther = 0;
        // The arguments (device, 0, 0) read total memory and (device, 0, 1) read free memory.
        ASSERT_EQ(rtGetDeviceInfo(3, 0, 0, &total), ACL_SUCCESS);
        ASSERT_EQ(rtGetDeviceInfo(3, 0, 1, &freeBefore), ACL_SUCCESS);
        ASSERT_EQ(rtGetDeviceInfo(2, 0, 1, &freeOther), ACL_SUCCESS);
        EXPECT_GT(total, 0);
        EXPECT_LE(freeBefore, total);
        void *block = nullptr;
        // 1 << 20 bytes (1 MiB) are allocated on the current device, which is 3.
        ASSERT_EQ(aclrtMalloc(&block, 1 << 20, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        int64_t freeAfter = 0;
        int64_t freeOtherAfter = 0;
        ASSERT_EQ(rtGetDeviceInfo(3, 0, 1, &freeAfter), ACL_SUCCESS);
        ASSERT_EQ(rtGetDeviceInfo(2, 0, 1, &freeOtherAfter), ACL_SUCCESS);
        EXPECT_EQ(freeBefore - freeAfter, 1 << 20);
        EXPECT_EQ(freeOtherAfter, freeOther) << "memory is charged to the current device only";
        EXPECT_EQ(aclrtFree(block), ACL_SUCCESS);
        int64_t freeEnd = 0;
        ASSERT_EQ(rtGetDeviceInfo(3, 0, 1, &freeEnd), ACL_SUCCESS);
        EXPECT_EQ(freeEnd, freeBefore);
        // A second argument of 1, a third of 2, and a null output are each parameter errors.
        EXPECT_EQ(rtGetDeviceInfo(3, 1, 0, &total), ACL_ERROR_INVALID_PARAM);
        EXPECT_EQ(rtGetDeviceInfo(3, 0, 2, &total), ACL_ERROR_INVALID_PARAM);
        EXPECT_EQ(rtGetDeviceInfo(3, 0, 0, nullptr), ACL_ERROR_INVALID_PARAM);
    }).join();
}

}  // namespace
