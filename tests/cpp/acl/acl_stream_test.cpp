// Streams: in-order execution, failure reporting on synchronisation, draining on destroy, injected
// faults, and concurrent use from several threads.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acl_test_support.h"

namespace {

// A wrong order anywhere would leave some round's output holding another round's bytes.
TEST_F(AclTest, QueuedCopiesRunInOrder) {
    // Each round moves host -> device A -> device B -> host through three queued copies with no
    // synchronisation in between; only in-order execution delivers every round's bytes.
    constexpr size_t kRounds = 200;
    // a and b are reused by every round, so a copy that ran early or late would carry a different
    // round's data.
    constexpr size_t kBytes = 256;
    // Both allocations are overwritten 200 times before the only synchronisation.
    void *a = DeviceAlloc(kBytes);
    void *b = DeviceAlloc(kBytes);
    aclrtStream stream = NewStream();
    // Every round keeps its own input and output buffers, because the queued copies read and write
    // them until the final synchronisation.
    std::vector<std::vector<unsigned char>> in(kRounds, std::vector<unsigned char>(kBytes));
    std::vector<std::vector<unsigned char>> out(kRounds, std::vector<unsigned char>(kBytes, 0));
    for (size_t r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < kBytes; ++i) {
            // 31 is odd, so r * 31 mod 256 differs for every r below 256, and all 200 rounds get
            // distinct patterns.
            in[r][i] = static_cast<unsigned char>(r * 31 + i);
        }
        ASSERT_EQ(aclrtMemcpyAsync(a, kBytes, in[r].data(), kBytes, ACL_MEMCPY_HOST_TO_DEVICE, stream), ACL_SUCCESS);
        ASSERT_EQ(aclrtMemcpyAsync(b, kBytes, a, kBytes, ACL_MEMCPY_DEVICE_TO_DEVICE, stream), ACL_SUCCESS);
        ASSERT_EQ(aclrtMemcpyAsync(out[r].data(), kBytes, b, kBytes, ACL_MEMCPY_DEVICE_TO_HOST, stream), ACL_SUCCESS);
    }
    // A single synchronisation for all 600 queued copies.
    ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    for (size_t r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(out[r] == in[r]) << "round " << r;
    }
    EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(a), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(b), ACL_SUCCESS);
}

TEST_F(AclTest, SynchronizeReportsFirstFailureOnceAndLaterCopiesStillRun) {
    // An arbitrary code, chosen so the test can tell the injected failure apart from real error
    // codes.
    constexpr aclError kFirst = 4242;
    void *dev = DeviceAlloc(4096);
    aclrtStream stream = NewStream();
    std::vector<unsigned char> src(4, 0);
    std::vector<unsigned char> dst(4, 0);
    // Zeroing first makes the bytes of the two failed copies predictable.
    ASSERT_EQ(aclrtMemset(dev, 4096, 0, 4096), ACL_SUCCESS);
    // Copies 2 and 3 fail when run; copies 1 and 4 must still take effect in order.
    aclsimInjectFault(ACLSIM_FAULT_COPY_EXEC, 2, 2, kFirst);
    // Copy n writes value n to byte n - 1 from its own source slot, which stays untouched while
    // queued.
    for (unsigned char value = 1; value <= 4; ++value) {
        src[value - 1] = value;
        ASSERT_EQ(aclrtMemcpyAsync(static_cast<unsigned char *>(dev) + value - 1, 1, &src[value - 1], 1,
                                   ACL_MEMCPY_HOST_TO_DEVICE, stream), ACL_SUCCESS);
    }
    // Two copies fail, but their code is reported once, on the first synchronisation.
    EXPECT_EQ(aclrtSynchronizeStream(stream), kFirst);
    EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS) << "a reported failure must be cleared";
    ASSERT_EQ(aclrtMemcpy(dst.data(), 4, dev, 4, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    // Bytes 0 and 3 come from copies 1 and 4. Bytes 1 and 2 keep the zeros from the memset because
    // their copies failed.
    EXPECT_EQ(dst, (std::vector<unsigned char>{1, 0, 0, 4}));
    EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
}

TEST_F(AclTest, DestroyDrainsQueuedWorkAndRetiresTheHandle) {
    constexpr size_t kCopies = 500;
    // Measured relative to the starting count, so streams live elsewhere do not matter.
    const size_t streamsBefore = aclsimLiveStreams();
    void *dev = DeviceAlloc(kCopies);
    aclrtStream stream = NewStream();
    EXPECT_EQ(aclsimLiveStreams(), streamsBefore + 1);
    std::vector<unsigned char> src(kCopies);
    // 500 one-byte copies, each from its own slot of src, which stays alive until after the
    // destroy.
    for (size_t i = 0; i < kCopies; ++i) {
        src[i] = static_cast<unsigned char>(i * 11 + 3);
        ASSERT_EQ(aclrtMemcpyAsync(static_cast<unsigned char *>(dev) + i, 1, &src[i], 1,
                                   ACL_MEMCPY_HOST_TO_DEVICE, stream), ACL_SUCCESS);
    }
    // No synchronisation comes first, so the destroy itself must run all 500 copies.
    ASSERT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
    EXPECT_EQ(aclsimLiveStreams(), streamsBefore);
    std::vector<unsigned char> back(kCopies);
    ASSERT_EQ(aclrtMemcpy(back.data(), kCopies, dev, kCopies, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    EXPECT_EQ(back, src) << "destroy must run everything queued before it";

    // The retired handle is refused by every stream call, including a second destroy; a null
    // stream is refused too.
    EXPECT_EQ(aclrtSynchronizeStream(stream), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(aclrtMemcpyAsync(dev, 1, src.data(), 1, ACL_MEMCPY_HOST_TO_DEVICE, stream), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(aclrtDestroyStream(stream), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(aclrtSynchronizeStream(nullptr), ACL_ERROR_STREAM_INVALID);
    EXPECT_EQ(aclrtFree(dev), ACL_SUCCESS);
}

// One row per fault kind: the call that the fault targets, and which of five consecutive calls fail.
struct FaultCase {
    std::string name;
    aclsimFault fault;
    // nth is the one-based index of the first call that fails.
    uint32_t nth;
    // times is the number of consecutive failing calls; 0 means every call from nth onward fails,
    // as the forever and every-call rows show.
    uint32_t times;
    std::vector<bool> failing;  // expected failure of calls 1..5
};

// Each test gets a 64-byte allocation and a stream for CallOnce to use.
class FaultTest : public AclTest {
protected:
    void SetUp() override {
        AclTest::SetUp();
        dev_ = DeviceAlloc(64);
        stream_ = NewStream();
    }
    // Faults are cleared first so that a leftover fault cannot make the stream destroy or the free
    // fail.
    void TearDown() override {
        aclsimClearFaults();
        EXPECT_EQ(aclrtDestroyStream(stream_), ACL_SUCCESS);
        EXPECT_EQ(aclrtFree(dev_), ACL_SUCCESS);
        AclTest::TearDown();
    }

    // One call of the kind the fault targets; returns its result.
    aclError CallOnce(aclsimFault fault) {
        // Every fault kind has a case, so the final return is reached only with a value outside
        // the enum.
        switch (fault) {
            case ACLSIM_FAULT_MEMCPY_ASYNC:
                return aclrtMemcpyAsync(dev_, 64, byte_, 1, ACL_MEMCPY_HOST_TO_DEVICE, stream_);
            case ACLSIM_FAULT_COPY_EXEC: {
                // An execution fault surfaces only at synchronisation, so the copy is queued and
                // then the stream is synchronised. A refusal at queue time is returned as is.
                const aclError queued = aclrtMemcpyAsync(dev_, 64, byte_, 1, ACL_MEMCPY_HOST_TO_DEVICE, stream_);
                return queued != ACL_SUCCESS ? queued : aclrtSynchronizeStream(stream_);
            }
            case ACLSIM_FAULT_SYNCHRONIZE:
                return aclrtSynchronizeStream(stream_);
            case ACLSIM_FAULT_SET_DEVICE:
                // Device 0, the device that dev_ and stream_ were created on.
                return aclrtSetDevice(0);
            case ACLSIM_FAULT_CREATE_STREAM: {
                aclrtStream extra = nullptr;
                // Destroys the stream again on success, so that calls which are not faulted leave
                // no extra live stream.
                const aclError created = aclrtCreateStreamWithConfig(&extra, 0, 3);
                if (created == ACL_SUCCESS) {
                    EXPECT_EQ(aclrtDestroyStream(extra), ACL_SUCCESS);
                }
                return created;
            }
        }
        return ACL_ERROR_INVALID_PARAM;
    }

    void *dev_ = nullptr;
    aclrtStream stream_ = nullptr;
    // A member, so the byte stays alive as long as any queued copy may read it.
    unsigned char byte_[1] = {7};
};

TEST_F(FaultTest, InjectedFaultsHitExactlyTheChosenCalls) {
    constexpr aclError kInjected = 777;
    const std::vector<FaultCase> cases = {
        {"memcpy_async_second_and_third", ACLSIM_FAULT_MEMCPY_ASYNC, 2, 2, {false, true, true, false, false}},
        {"memcpy_async_forever_from_fourth", ACLSIM_FAULT_MEMCPY_ASYNC, 4, 0, {false, false, false, true, true}},
        {"copy_exec_first_only", ACLSIM_FAULT_COPY_EXEC, 1, 1, {true, false, false, false, false}},
        {"copy_exec_third_and_fourth", ACLSIM_FAULT_COPY_EXEC, 3, 2, {false, false, true, true, false}},
        {"synchronize_second", ACLSIM_FAULT_SYNCHRONIZE, 2, 1, {false, true, false, false, false}},
        {"set_device_every_call", ACLSIM_FAULT_SET_DEVICE, 1, 0, {true, true, true, true, true}},
        {"create_stream_fifth", ACLSIM_FAULT_CREATE_STREAM, 5, 1, {false, false, false, false, true}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs on the same stream. Execution failures are reported and cleared by the
        // synchronisation inside CallOnce, so no case inherits an error.
        aclsimInjectFault(c.fault, c.nth, c.times, kInjected);
        for (size_t call = 0; call < c.failing.size(); ++call) {
            // Call numbers are shown one-based to match nth.
            EXPECT_EQ(CallOnce(c.fault), c.failing[call] ? kInjected : ACL_SUCCESS) << "call " << call + 1;
        }
        // After clearing, one more call must succeed. This matters most for the rows that would
        // otherwise keep failing forever.
        aclsimClearFaults();
        EXPECT_EQ(CallOnce(c.fault), ACL_SUCCESS) << "cleared faults must not fire";
    }
}

TEST_F(FaultTest, RefusedAsyncCopyIsNotQueued) {
    std::vector<unsigned char> zeros(64, 0);
    ASSERT_EQ(aclrtMemcpy(dev_, 64, zeros.data(), 64, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    aclsimInjectFault(ACLSIM_FAULT_MEMCPY_ASYNC, 1, 1, 555);
    // The injected code is returned while queueing, before anything runs.
    ASSERT_EQ(aclrtMemcpyAsync(dev_, 64, byte_, 1, ACL_MEMCPY_HOST_TO_DEVICE, stream_), 555);
    // A copy that had been queued despite its refusal would surface here or in the byte check
    // below.
    ASSERT_EQ(aclrtSynchronizeStream(stream_), ACL_SUCCESS);
    unsigned char first = 1;
    ASSERT_EQ(aclrtMemcpy(&first, 1, dev_, 1, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    // The byte keeps its zero instead of byte_'s 7.
    EXPECT_EQ(first, 0);
}

TEST_F(FaultTest, InjectedSynchronizeFailureStillWaitsForQueuedCopies) {
    constexpr size_t kBytes = 64;
    std::vector<unsigned char> src(kBytes, 9);
    // Only the first synchronisation is faulted.
    aclsimInjectFault(ACLSIM_FAULT_SYNCHRONIZE, 1, 1, 321);
    for (size_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(aclrtMemcpyAsync(static_cast<unsigned char *>(dev_) + i, 1, &src[i], 1,
                                   ACL_MEMCPY_HOST_TO_DEVICE, stream_), ACL_SUCCESS);
    }
    // The call returns the injected code, yet it must still wait for all 64 queued copies first.
    ASSERT_EQ(aclrtSynchronizeStream(stream_), 321);
    // The host source may be reused at once: nothing queued may still read it. Read the device
    // bytes back synchronously; all must have landed.
    std::vector<unsigned char> back(kBytes, 0);
    ASSERT_EQ(aclrtMemcpy(back.data(), kBytes, dev_, kBytes, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
    EXPECT_EQ(back, src);
}

TEST_F(AclTest, ConcurrentStreamsFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr size_t kCopies = 300;
    constexpr size_t kSlice = 128;
    std::atomic<int> failures{0};
    // Two threads share one stream, the others own one each; one more thread churns allocations.
    void *shared = nullptr;
    aclrtStream sharedStream = NewStream();
    // Two halves of 300 * 128 = 38400 bytes each, one per sharing thread.
    ASSERT_EQ(aclrtMalloc(&shared, kSlice * kCopies * 2, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    std::atomic<bool> done{false};

    auto worker = [&](int index) {
        // Threads are spread across devices 0 and 1.
        if (aclrtSetDevice(index % 2) != ACL_SUCCESS) {
            ++failures;
            return;
        }
        // Threads 0 and 1 use the shared stream and allocation; threads 2 and 3 create their own.
        const bool sharing = index < 2;
        aclrtStream stream = sharedStream;
        void *dev = shared;
        if (!sharing && (aclrtCreateStream(&stream) != ACL_SUCCESS ||
                         aclrtMalloc(&dev, kSlice * kCopies, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS)) {
            ++failures;
            return;
        }
        // Thread 1 starts at 38400, after thread 0's half. Threads with their own allocation start
        // at offset 0.
        auto *base = static_cast<unsigned char *>(dev) + (sharing ? index * kSlice * kCopies : 0);
        std::vector<unsigned char> src(kSlice * kCopies);
        for (size_t i = 0; i < src.size(); ++i) {
            // The index term gives each thread a different pattern, so bytes landing in another
            // thread's region are detected.
            src[i] = static_cast<unsigned char>(i + index * 17);
        }
        for (size_t c = 0; c < kCopies; ++c) {
            if (aclrtMemcpyAsync(base + c * kSlice, kSlice, src.data() + c * kSlice, kSlice,
                                 ACL_MEMCPY_HOST_TO_DEVICE, stream) != ACL_SUCCESS) {
                ++failures;
            }
            // Synchronises after copies 24, 49, 74 and so on. On the shared stream this also waits
            // for the other sharing thread's copies.
            if (c % 25 == 24 && aclrtSynchronizeStream(stream) != ACL_SUCCESS) {
                ++failures;
            }
        }
        if (aclrtSynchronizeStream(stream) != ACL_SUCCESS) {
            ++failures;
        }
        std::vector<unsigned char> back(src.size());
        // A synchronous read-back after the stream drained must match exactly what this thread
        // wrote.
        if (aclrtMemcpy(back.data(), back.size(), base, back.size(), ACL_MEMCPY_DEVICE_TO_HOST) != ACL_SUCCESS ||
            back != src) {
            ++failures;
        }
        // Only threads that created their own stream and allocation release them.
        if (!sharing && (aclrtDestroyStream(stream) != ACL_SUCCESS || aclrtFree(dev) != ACL_SUCCESS)) {
            ++failures;
        }
    };
    // Allocates and frees continuously until all workers finish, so the allocator's bookkeeping
    // changes under the workers' copies.
    std::thread churn([&] {
        while (!done.load()) {
            void *block = nullptr;
            if (aclrtMalloc(&block, 8192, ACL_MEM_MALLOC_NORMAL_ONLY) != ACL_SUCCESS || aclrtFree(block) != ACL_SUCCESS) {
                ++failures;
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    for (auto &t : threads) {
        t.join();
    }
    // Set only after every worker has joined, so the churn thread overlaps all of the workers'
    // activity.
    done = true;
    churn.join();
    // Workers only count failures in the atomic; the main thread checks the total once everything
    // has joined.
    EXPECT_EQ(failures.load(), 0);
    // The shared stream and allocation are released only after both threads using them have
    // joined.
    EXPECT_EQ(aclrtDestroyStream(sharedStream), ACL_SUCCESS);
    EXPECT_EQ(aclrtFree(shared), ACL_SUCCESS);
}

}  // namespace
