// The instance's release pool: repeated starts, shutdown waiting for background releases, and
// synchronous releases when the pool is stopped or its queue is full. The stand-in engine counts
// the buffers it handed out and not yet got back, so a lost or doubled release shows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_kvc_operation.h"
#include "nds_manager_test_support.h"

namespace trove_test {
namespace {

using vor::trove::ExecutorService;
using vor::trove::KvcInstance;

// Keeps every worker of a pool busy until Release(); the latches are shared with the workers,
// which may still be inside them when the holder goes away.
class WorkerBlocker {
public:
    explicit WorkerBlocker(ExecutorService *pool)
        : started_(std::make_shared<std::latch>(pool->ThreadCount())), release_(std::make_shared<std::latch>(1))
    {
        for (uint16_t i = 0; i < pool->ThreadCount(); ++i) {
            EXPECT_TRUE(pool->Execute([started = started_, release = release_]() {
                started->count_down();
                release->wait();
            }));
        }
        started_->wait();
    }
    ~WorkerBlocker() { Release(); }
    WorkerBlocker(const WorkerBlocker &) = delete;
    WorkerBlocker &operator=(const WorkerBlocker &) = delete;
    void Release()
    {
        if (!released_) {
            released_ = true;
            release_->count_down();
        }
    }

private:
    std::shared_ptr<std::latch> started_;
    std::shared_ptr<std::latch> release_;
    bool released_ = false;
};

class KvcInstanceReleaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_ = &BindFakeEngine();
        ASSERT_EQ(Instance()->Initialize(0), 0);
    }
    void TearDown() override
    {
        Instance()->UnInitialize();
        // Every buffer handed out went back, and none twice (a second release is an unknown address).
        EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
    }
    static KvcInstance *Instance() { return KvcInstance::Instance(); }

    // `count` engine buffers, handed out by a batch get with null buffer entries.
    std::vector<void *> EngineBuffers(size_t count)
    {
        std::vector<std::string> keys;
        for (size_t i = 0; i < count; ++i) {
            keys.push_back("buffer-" + std::to_string(serial_++));
            const std::string value = "value of " + keys.back();
            EXPECT_EQ(vor::trove::KvcPutData(keys.back(), value.data(), value.size(), 0), 0);
        }
        std::vector<void *> buffers(count, nullptr);
        std::vector<uint64_t> lengths(count, 4);
        std::vector<int32_t> results(count, 1);
        EXPECT_EQ(vor::trove::KvcBatchGetData(keys, buffers.data(), lengths, results, 0), 0);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(results[i], 0);
            EXPECT_NE(buffers[i], nullptr);
        }
        return buffers;
    }

    FakeCask *fake_ = nullptr;
    size_t serial_ = 0;
};

TEST_F(KvcInstanceReleaseTest, RepeatedInitializeKeepsThePoolAndRecordsTheDevice)
{
    ExecutorService *pool = Instance()->Executor();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->ThreadCount(), KvcInstance::RELEASE_THREADS);
    EXPECT_EQ(pool->Capacity(), KvcInstance::RELEASE_CAPACITY);
    EXPECT_EQ(Instance()->DeviceId(), 0);
    EXPECT_EQ(Instance()->Initialize(3), 0);
    EXPECT_EQ(Instance()->Executor(), pool);
    EXPECT_EQ(Instance()->DeviceId(), 3);
    Instance()->UnInitialize();
    EXPECT_EQ(Instance()->Executor(), nullptr);
    EXPECT_EQ(Instance()->DeviceId(), -1);
    EXPECT_TRUE(Instance()->Stopping());
    // A shutdown without a start only forgets the device.
    Instance()->UnInitialize();
    EXPECT_EQ(Instance()->DeviceId(), -1);
}

TEST_F(KvcInstanceReleaseTest, ShutdownWaitsForEveryBackgroundRelease)
{
    std::vector<std::vector<void *>> batches = {EngineBuffers(1), EngineBuffers(2), EngineBuffers(3)};
    WorkerBlocker blocker(Instance()->Executor());
    for (auto &batch : batches) {
        const auto count = static_cast<uint32_t>(batch.size());
        Instance()->FreeDramAddrs(batch, count);
    }
    EXPECT_EQ(Instance()->PendingReleases(), 3u);
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 6u);

    std::atomic<bool> returned{false};
    std::thread shutdown([&returned]() {
        KvcInstance::Instance()->UnInitialize();
        returned.store(true);
    });
    // Once stopping is visible, the shutdown is inside its wait; the releases are still queued.
    while (!Instance()->Stopping()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 6u);
    blocker.Release();
    shutdown.join();
    EXPECT_EQ(Instance()->PendingReleases(), 0u);
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 6u);
}

TEST_F(KvcInstanceReleaseTest, ReleasesRunOnTheCallerWhileStoppedAndOnThePoolAfterARestart)
{
    Instance()->UnInitialize();
    std::vector<void *> buffers = EngineBuffers(2);
    Instance()->FreeDramAddrs(buffers, 2);
    // Synchronous: given back before the call returned.
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 2u);

    ASSERT_EQ(Instance()->Initialize(1), 0);
    EXPECT_FALSE(Instance()->Stopping());
    buffers = EngineBuffers(2);
    {
        WorkerBlocker blocker(Instance()->Executor());
        Instance()->FreeDramAddrs(buffers, 2);
        // In the background: still held while the workers are busy.
        EXPECT_EQ(Instance()->PendingReleases(), 1u);
        EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 2u);
    }
    Instance()->UnInitialize();
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 4u);
}

TEST_F(KvcInstanceReleaseTest, FullReleaseQueueReleasesOnTheCallerWithTheSameAddresses)
{
    std::vector<void *> background = EngineBuffers(1);
    std::vector<void *> overflow = EngineBuffers(3);
    ExecutorService *pool = Instance()->Executor();
    WorkerBlocker blocker(pool);
    Instance()->FreeDramAddrs(background, 1);
    const uint64_t pendingBefore = Instance()->PendingReleases();
    EXPECT_EQ(pendingBefore, 1u);
    uint32_t filled = 0;
    while (pool->Execute([]() {})) {
        ++filled;
    }
    EXPECT_EQ(filled + 1, KvcInstance::RELEASE_CAPACITY);

    LogCapture logs;
    Instance()->FreeDramAddrs(overflow, 3);
    EXPECT_EQ(Instance()->PendingReleases(), pendingBefore);
    // The three overflow buffers are back already; the queued one still waits.
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 1u);
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 3u);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Kvc batch free dram failed"), 0u);
    blocker.Release();
}

// Holds CaskBatchGetFree until Open(); the engine calls it from a plain function pointer.
class FreeGate {
public:
    static FreeGate &Get()
    {
        static FreeGate gate;
        return gate;
    }
    static void Hook() { Get().Pass(); }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_ > 0; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
        entered_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

TEST_F(KvcInstanceReleaseTest, ReleaseOnTheCallerStaysPendingUntilTheEngineReturns)
{
    std::vector<void *> overflow = EngineBuffers(2);
    ExecutorService *pool = Instance()->Executor();
    WorkerBlocker blocker(pool);
    while (pool->Execute([]() {})) {
    }
    FreeGate::Get().Reset();
    fake_->FakeCaskSetFreeHook(&FreeGate::Hook);
    std::thread caller([&overflow]() { KvcInstance::Instance()->FreeDramAddrs(overflow, 2); });
    FreeGate::Get().WaitEntered();
    // The engine is still being called: a shutdown must see this release as pending and wait for it.
    EXPECT_EQ(Instance()->PendingReleases(), 1u);
    FreeGate::Get().Open();
    caller.join();
    EXPECT_EQ(Instance()->PendingReleases(), 0u);
    fake_->FakeCaskSetFreeHook(nullptr);
    blocker.Release();
}

TEST_F(KvcInstanceReleaseTest, FailedReleaseIsLoggedFromTheReleaseTask)
{
    std::vector<void *> buffers = EngineBuffers(1);
    void *unknown = &serial_;
    LogCapture logs;
    Instance()->FreeDramAddrs({buffers[0], unknown}, 2);
    Instance()->UnInitialize();
    const std::string line = LogCapture::Find("Kvc batch free dram failed, ret:9");
    EXPECT_NE(line, "") << LogCapture::All();
    // The report names the task body as its function.
    EXPECT_NE(line.find(" operator()] "), std::string::npos) << line;
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 0u);
}

TEST_F(KvcInstanceReleaseTest, OnlyTheCountedAddressesGoBack)
{
    std::vector<void *> buffers = EngineBuffers(3);
    Instance()->FreeDramAddrs(buffers, 2);
    Instance()->UnInitialize();
    EXPECT_EQ(fake_->FakeCaskFreedCount(), 2u);
    EXPECT_EQ(fake_->FakeCaskOutstandingBuffers(), 1u);
    Instance()->FreeDramAddrs({buffers[2]}, 1);
}

}  // namespace
}  // namespace trove_test
