// Start and stop of the library: device ids, the accelerator runtime (simulated) and its stream,
// repeated init, failed engine starts, data calls outside init/exit, and init/exit cycles that
// must leave no thread behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "acl_runtime.h"
#include "fake_engine_fixture.h"
#include "kvc/dl_acl_api.h"
#include "kvc/trove_kvc_stream_manager.h"
#include "thread_creation_fault.h"

namespace trove_test {
namespace {

using vor::trove::ACLApi;
using vor::trove::DlCaskSdkApi;
using vor::trove::KvcInstance;
using vor::trove::KvcStreamManager;
using vor::trove::KvOperation;

std::string RuntimePath()
{
    return std::string(TROVE_ASCEND_HOME) + "/lib64/libascendcl.so";
}

class LifecycleTest : public FakeEngineTest {
protected:
    void SetUp() override
    {
        // The binding opens and closes the simulated runtime as tests demand; this reference keeps
        // the runtime's process-wide state mapped in between, as a real process would.
        static void *keepRuntime = dlopen(RuntimePath().c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(keepRuntime, nullptr) << dlerror();
        FakeEngineTest::SetUp();
        ACLApi::CleanupLibrary();
    }
    void TearDown() override
    {
        FakeEngineTest::TearDown();
        if (ACLApi::aclHandle != nullptr) {
            Sim<void (*)()>("aclsimClearFaults")();
        }
        ACLApi::CleanupLibrary();
    }

    // A test hook of the simulated runtime, reached through the binding's handle.
    template <typename Fn>
    static Fn Sim(const char *name)
    {
        void *symbol = ACLApi::aclHandle == nullptr ? nullptr : dlsym(ACLApi::aclHandle, name);
        if (symbol == nullptr) {
            ADD_FAILURE() << "simulated runtime hook missing: " << name;
            std::abort();
        }
        return reinterpret_cast<Fn>(symbol);
    }
    static size_t LiveStreams() { return Sim<size_t (*)()>("aclsimLiveStreams")(); }
    static void InjectFault(aclsimFault fault, uint32_t nth, uint32_t times, aclError error)
    {
        Sim<void (*)(aclsimFault, uint32_t, uint32_t, aclError)>("aclsimInjectFault")(fault, nth, times, error);
    }

    static bool Running()
    {
        return KvOperation::Instance()->Executor() != nullptr && KvcInstance::Instance()->Executor() != nullptr;
    }
};

TEST_F(LifecycleTest, DeviceIdBelowMinusOneIsRejectedBeforeAnythingStarts)
{
    // Device -1 means no accelerator and is accepted (see the next test), so -2 is the smallest
    // rejected id; rejection returns 3, which keeps it apart from the start failures that return
    // 1.
    EXPECT_EQ(TroveKvCacheInit(-2), 3);
    const auto lines = Log().Lines();
    // Exactly one line: nothing is logged, loaded or started before the id check, so the engine
    // flag and both executors stay unset.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TROVE_LOG_ERROR);
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex(R"(^\[TROVE_KVC trove_kvc\.cpp:\d+ TroveKvCacheInit\] Invalid device id: -2$)")))
        << lines[0].text;
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(KvcInstance::Instance()->Executor(), nullptr);
    EXPECT_EQ(KvOperation::Instance()->Executor(), nullptr);

    Log().Clear();
    // The operation-level entry point does its own id check with the same return code, so it is
    // exercised directly with another negative id.
    EXPECT_EQ(vor::trove::KvcOperationInit(-5), 3);
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "KvcOperationInit] Invalid device id: -5"));
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
}

TEST_F(LifecycleTest, WithoutAcceleratorTheRuntimeIsNeverTouched)
{
    // With the home variable removed and device -1, init must succeed without opening the runtime
    // and without creating a stream.
    ScopedEnv home("ASCEND_HOME_PATH", std::nullopt);
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    EXPECT_FALSE(ACLApi::gLoaded);
    EXPECT_EQ(KvcStreamManager::GetAclStream(), nullptr);
    EXPECT_TRUE(Running());
    // The data executor runs 16 threads with a queue of 8192; the release pool runs 2 threads with
    // a queue of 10000.
    EXPECT_EQ(KvOperation::Instance()->Executor()->ThreadCount(), 16);
    EXPECT_EQ(KvOperation::Instance()->Executor()->Capacity(), 8192u);
    EXPECT_EQ(KvcInstance::Instance()->Executor()->ThreadCount(), 2);
    EXPECT_EQ(KvcInstance::Instance()->Executor()->Capacity(), 10000u);
    EXPECT_EQ(KvcInstance::Instance()->DeviceId(), -1);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskInitialize"), 1u);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskCreateCache"), 1u);
    // MessageOf finds the first info line containing the fragment and returns its text without the
    // location prefix, so the whole message is compared.
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_INFO, "Init trove"), "Init trove kv cache success, deviceId:-1");
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, ""), 0u);

    // Exit stops both executors and unloads the engine exactly once, and the recorded device stays
    // -1.
    TroveKvCacheExit();
    EXPECT_FALSE(Running());
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_EQ(KvcInstance::Instance()->DeviceId(), -1);
}

TEST_F(LifecycleTest, DeviceWithoutRuntimePathFailsBeforeTheEngine)
{
    ScopedEnv home("ASCEND_HOME_PATH", std::nullopt);
    // A real device id needs the runtime path, so init returns 1 before the engine library is even
    // opened.
    EXPECT_EQ(TroveKvCacheInit(0), 1);
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "] ASCEND_HOME_PATH is not set"));
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskInitialize"), 0u);
}

TEST_F(LifecycleTest, RuntimePathIsHomeSlashLib64)
{
    ScopedEnv home("ASCEND_HOME_PATH", std::string("/opt/x"));
    // The home points at a directory with no runtime, so loading fails and returns 1.
    EXPECT_EQ(ACLApi::LoadLibrary(), 1);
    const std::string message = Log().MessageOf(TROVE_LOG_ERROR, "Failed to open library");
    // rfind with position 0 is a prefix test: the path must be home plus "/lib64/libascendcl.so",
    // while the loader's error text after it varies and is not compared.
    EXPECT_EQ(message.rfind("Failed to open library [/opt/x/lib64/libascendcl.so], error: ", 0), 0u) << message;
}

TEST_F(LifecycleTest, SimulatedDeviceGetsOneStreamThatExitDestroys)
{
    // The build-time home holds the simulated runtime, so device 0 loads it and gets a stream.
    ScopedEnv home("ASCEND_HOME_PATH", std::string(TROVE_ASCEND_HOME));
    ASSERT_EQ(TroveKvCacheInit(0), 0);
    ASSERT_TRUE(ACLApi::gLoaded);
    EXPECT_NE(KvcStreamManager::GetAclStream(), nullptr);
    EXPECT_EQ(LiveStreams(), 1u);
    EXPECT_EQ(KvcInstance::Instance()->DeviceId(), 0);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_INFO, "Init acl stream"), "Init acl stream success, device id:0");
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_INFO, "Init trove"), "Init trove kv cache success, deviceId:0");

    // Exit destroys the stream, and the simulated runtime's live stream count drops from 1 to 0,
    // but the runtime binding stays loaded.
    TroveKvCacheExit();
    EXPECT_EQ(KvcStreamManager::GetAclStream(), nullptr);
    EXPECT_EQ(LiveStreams(), 0u);
    EXPECT_TRUE(ACLApi::gLoaded) << "exit leaves the runtime loaded";
}

TEST_F(LifecycleTest, SecondInitKeepsEverythingAndOnlyRestartsTheEngine)
{
    ScopedEnv home("ASCEND_HOME_PATH", std::string(TROVE_ASCEND_HOME));
    ASSERT_EQ(TroveKvCacheInit(0), 0);
    auto *operationExecutor = KvOperation::Instance()->Executor();
    auto *instanceExecutor = KvcInstance::Instance()->Executor();
    void *stream = KvcStreamManager::GetAclStream();
    // Taken after the first init so the second init can be checked to start no pool threads of its
    // own.
    const size_t threads = ThreadCount();

    // The second engine start finds its cache present; the test requires that status to count as
    // success and to be logged at info level.
    Fake().FakeCaskSetStatus("CaskCreateCache", CASK_ERR_CACHE_EXISTS);
    EXPECT_EQ(TroveKvCacheInit(1), 0);
    EXPECT_EQ(KvOperation::Instance()->Executor(), operationExecutor);
    EXPECT_EQ(KvcInstance::Instance()->Executor(), instanceExecutor);
    EXPECT_EQ(KvcInstance::Instance()->DeviceId(), 1);
    EXPECT_EQ(KvcStreamManager::GetAclStream(), stream) << "the first stream stays, even for another device";
    EXPECT_EQ(LiveStreams(), 1u);
    // The thread count returns to the value seen after the first init, so neither pool was
    // rebuilt.
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskInitialize"), 2u);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskCreateCache"), 2u);
    EXPECT_TRUE(Log().Contains(TROVE_LOG_INFO, "] caskbox cache already exist"));
    // Only one stream init was logged, since the existing stream is kept and no new one is made.
    EXPECT_EQ(Log().Count(TROVE_LOG_INFO, "Init acl stream success"), 1u);
}

TEST_F(LifecycleTest, FailedEngineStartsReturnOne)
{
    // Each case names the failure, breaks one step of the engine start, and gives the error text
    // KvcOperationInit must log.
    struct Case {
        const char *label;
        std::function<void()> arrange;
        std::string message;
    };
    // A missing library file is reported with ret -1, while a library that opens but lacks a
    // symbol is reported with ret 1; both refusing engine calls show up as ret -1 from the init
    // step.
    const std::vector<Case> cases = {
        {"library missing", [] { DlCaskSdkApi::gCaskSdkLibName = "/nonexistent/libcask_sdk.so"; },
         "dlopen caskbox library failed, ret:-1"},
        {"symbol missing", [] { DlCaskSdkApi::gCaskSdkLibName = MissingSymbolCaskPath(); },
         "dlopen caskbox library failed, ret:1"},
        {"engine refuses to start", [] { FakeCask::Get().FakeCaskSetStatus("CaskInitialize", CASK_ERR_CONFIG); },
         "init caskbox failed, ret:-1"},
        {"cache cannot be created", [] { FakeCask::Get().FakeCaskSetStatus("CaskCreateCache", CASK_ERR_IO); },
         "init caskbox failed, ret:-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Reset library state and the fake before each case, and point the engine name back at the
        // fake, so that a broken path or status from the previous case cannot leak into this one.
        ResetLibrary();
        Fake().FakeCaskReset();
        DlCaskSdkApi::gCaskSdkLibName = FakeCaskPath();
        c.arrange();
        Log().Clear();
        // Each case fails with 1 and stores no data executor, since the executor is only kept once
        // the engine is up.
        EXPECT_EQ(TroveKvCacheInit(-1), 1);
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "KvcOperationInit] " + c.message));
        EXPECT_EQ(KvOperation::Instance()->Executor(), nullptr) << "no executor without an engine";
    }
}

TEST_F(LifecycleTest, ReleasePoolThatCannotStartFailsInitBeforeTheEngine)
{
    const size_t before = ThreadCount();
    // Creations from the second one on fail. The release pool starts first, its worker logged as
    // thread 1 cannot be created, and init fails before the engine is loaded.
    FailThreadCreationFrom(2);
    const int32_t ret = TroveKvCacheInit(-1);
    AllowThreadCreation();
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "executor thread"), "Failed to create executor thread 1");
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "Initialize] kv instance thread pool start failed."));
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "TroveKvCacheInit] init kvc instance failed, device id: -1, ret: 1"));
    EXPECT_EQ(KvcInstance::Instance()->Executor(), nullptr);
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    // The workers that did start are torn down again, so the thread count settles back to its
    // value before init.
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST_F(LifecycleTest, OperationExecutorThatCannotStartIsRebuiltByTheNextInit)
{
    // With the release pool already running, a repeated instance init only records the device (see
    // the reinitialisation test). The thread creations in the next init are therefore the data
    // executor's own.
    ASSERT_EQ(KvcInstance::Instance()->Initialize(-1), 0);  // the release pool exists already
    const size_t before = ThreadCount();
    // From the fifth creation on, creations fail, so the data executor's worker logged as thread 4
    // cannot start and init returns 1.
    FailThreadCreationFrom(5);
    const int32_t ret = TroveKvCacheInit(-1);
    AllowThreadCreation();
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "executor thread"), "Failed to create executor thread 4");
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR,
                               "InitKvExecutor] Failed to start execution service for get kv, probably out of memory"));
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "KvcOperationInit] kv init executor failed"));
    EXPECT_EQ(SettledThreadCount(before), before) << "workers of the failed start are gone";

    // The next init must leave a pool that runs tasks, not a stored one that never started.
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    ASSERT_NE(KvOperation::Instance()->Executor(), nullptr);
    ASSERT_TRUE(KvOperation::Instance()->Executor()->Started());
    // A single put through the rebuilt pool: results[0] moves from -1 to 0 only if a worker really
    // ran the task.
    static const uint8_t value[4] = {4, 3, 2, 1};
    const char *keys[] = {"after-retry"};
    void *values[] = {const_cast<uint8_t *>(value)};
    const uint64_t lengths[] = {4};
    int32_t results[] = {-1};
    EXPECT_EQ(TroveKvCacheBatchPut(keys, 1, values, lengths, results, 0), 0);
    EXPECT_EQ(results[0], 0);
}

TEST_F(LifecycleTest, DataCallsOutsideInitAndExitFailWithAReport)
{
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        int32_t failure;
    };
    // All inputs are static so that the captureless lambdas in the table can reach them.
    static uint8_t value[16] = {1};
    static uint64_t length = 0;
    static const char *keys[] = {"a", "b"};
    static void *buffers[] = {value, value};
    static const uint64_t lengths[] = {16, 16};
    static int32_t results[] = {-7, -7};
    static uint64_t lengths64[] = {5, 5};
    static bool flags[] = {true, true};
    // Each entry pairs a call with its failure value; exist reports failure as 0 (false), and
    // every other call reports it as 1.
    const std::vector<Case> cases = {
        {"put", [] { return TroveKvCachePut("k", value, 16, 0); }, 1},
        {"get", [] { return TroveKvCacheGet("k", value, 16, 0); }, 1},
        {"exist", [] { return static_cast<int32_t>(TroveKvCacheExist("k", 0)); }, 0},
        {"delete", [] { return TroveKvCacheDelete("k", 0); }, 1},
        {"length", [] { return TroveKvCacheGetLength("k", &length, 0); }, 1},
        {"batch put", [] { return TroveKvCacheBatchPut(keys, 2, buffers, lengths, results, 0); }, 1},
        {"batch get", [] { return TroveKvCacheBatchGet(keys, 2, buffers, lengths, results, 0); }, 1},
        {"batch exist", [] { return TroveKvCacheBatchExist(keys, 2, flags, 0); }, 1},
        {"batch delete", [] { return TroveKvCacheBatchDelete(keys, 2, results, 0); }, 1},
        {"batch length", [] { return TroveKvCacheBatchGetLength(keys, 2, lengths64, results, 0); }, 1},
        {"batch free", [] { return TroveKvCacheBatchFree(buffers, 2); }, 1},
    };
    // The same table runs before any init and again after a full init and exit cycle, so both
    // closed states are covered.
    for (const char *phase : {"before init", "after exit"}) {
        if (std::string(phase) == "after exit") {
            ASSERT_EQ(TroveKvCacheInit(-1), 0);
            TroveKvCacheExit();
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(phase) + ": " + c.label);
            Log().Clear();
            EXPECT_EQ(c.call(), c.failure);
            EXPECT_GE(Log().Count(TROVE_LOG_ERROR, ""), 1u);
        }
        // The sentinels -7, 5 and 0 are unchanged after every refused call, so a refused call
        // writes none of its outputs.
        EXPECT_EQ(results[0], -7);
        EXPECT_EQ(lengths64[0], 5u);
        EXPECT_EQ(length, 0u);
    }
}

// Engine puts wait at this gate while a test holds it (the engine's hook is a plain function).
Gate *gPutGate = nullptr;
// The engine hook is a plain function pointer, so the gate reaches it through a global; with no
// gate set, puts pass straight through.
void HoldPut(const char *)
{
    if (gPutGate != nullptr) {
        gPutGate->Enter();
    }
}

// Calls a cheap data function until the library refuses it (exit has closed the door); false when
// that does not happen within the event timeout.
bool WaitUntilCallsAreRefused()
{
    static uint8_t buffer[4];
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    // Polls instead of sleeping, so the test moves on as soon as exit starts refusing calls; yield
    // lets the exiting thread run between attempts.
    while (std::chrono::steady_clock::now() < deadline) {
        if (TroveKvCacheGet("absent-while-exiting", buffer, sizeof(buffer), 0) == 1) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST_F(LifecycleTest, ExitWaitsForTheBatchInFlightAndRefusesNewCalls)
{
    InitLibrary();
    Gate gate;
    gPutGate = &gate;
    Fake().FakeCaskSetHook(&HoldPut);
    // Batch puts block in the engine hook, so the gate decides when any of the 40 tasks may
    // finish.
    constexpr uint32_t COUNT = 40;  // more keys than workers: some tasks stay queued
    std::vector<std::string> names;
    std::vector<const char *> keys;
    for (uint32_t i = 0; i < COUNT; ++i) {
        names.push_back("exit-batch-" + std::to_string(i));
    }
    for (const std::string &name : names) {
        keys.push_back(name.c_str());
    }
    static const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<void *> values(COUNT, const_cast<uint8_t *>(value));
    std::vector<uint64_t> lengths(COUNT, sizeof(value));
    std::vector<int32_t> results(COUNT, -1);
    // Written on the batch thread and read after the join, so it is atomic.
    std::atomic<int32_t> batchRet{-1};
    std::thread batch([&] {
        batchRet = TroveKvCacheBatchPut(keys.data(), COUNT, values.data(), lengths.data(), results.data(), 0);
    });
    // At least one put is inside the engine before exit starts, so exit is sure to find a call in
    // flight.
    ASSERT_TRUE(gate.WaitEntered(1));

    std::atomic<bool> exited{false};
    std::thread exiter([&exited] {
        TroveKvCacheExit();
        exited = true;
    });
    // Once a get returns 1, exit has begun refusing; the batch is still held, so exit must still
    // be waiting for it.
    ASSERT_TRUE(WaitUntilCallsAreRefused());
    EXPECT_GE(Log().Count(TROVE_LOG_ERROR, "Kv cache is not initialized or is exiting, call refused"), 1u);
    // The batch is still inside: exit must not have stopped its executor or unloaded the engine.
    EXPECT_FALSE(exited.load());
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 0u);

    // Opening the gate lets every held and queued put finish; exit then completes, and the
    // engine's exit is called exactly once.
    gate.Open();
    batch.join();
    exiter.join();
    gPutGate = nullptr;
    EXPECT_EQ(batchRet.load(), 0);
    EXPECT_EQ(results, std::vector<int32_t>(COUNT, 0)) << "every queued task ran";
    EXPECT_EQ(Fake().FakeCaskCalls("CaskPut"), COUNT);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_FALSE(Running());
}

TEST_F(LifecycleTest, ExitGivesUpAfterItsBoundAndLeavesTheEngineLoaded)
{
    // Bounds exit's wait at 50 ms, and the log line must name both that bound and the one call
    // still inside.
    ScopedEnv wait("TROVE_EXIT_WAIT_MS", "50");
    InitLibrary();
    Gate gate;
    gPutGate = &gate;
    Fake().FakeCaskSetHook(&HoldPut);
    static const uint8_t value[4] = {9, 9, 9, 9};
    std::atomic<int32_t> putRet{-1};
    std::thread put([&putRet] { putRet = TroveKvCachePut("slow", value, sizeof(value), 0); });
    ASSERT_TRUE(gate.WaitEntered(1));

    // Runs on the test thread: with the put held, exit can only return through its bound.
    TroveKvCacheExit();
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "Kv cache exit gave up after 50 ms with 1 calls still in flight"), 1u)
        << Log().All();
    // An exit that gave up leaves the engine loaded and skips the engine's exit call, because a
    // call is still using it.
    EXPECT_TRUE(DlCaskSdkApi::Loaded());
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 0u);
    uint8_t buffer[4];
    EXPECT_EQ(TroveKvCacheGet("slow", buffer, sizeof(buffer), 0), 1) << "new calls stay refused";

    gate.Open();
    put.join();
    gPutGate = nullptr;
    EXPECT_EQ(putRet.load(), 0);
    // A second exit, once the put has left, finishes the shutdown that the first one abandoned.
    TroveKvCacheExit();
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_FALSE(DlCaskSdkApi::Loaded());
    EXPECT_FALSE(Running());
}

TEST_F(LifecycleTest, ExitWithoutInitAndTwiceIsHarmless)
{
    // Exit before any init must not reach the engine; of the two exits after one init, only the
    // first calls the engine's exit.
    TroveKvCacheExit();
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 0u);
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    TroveKvCacheExit();
    TroveKvCacheExit();
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_FALSE(Running());
}

// Every worker of a batch hangs in the engine: once no task has finished for the stall limit, the
// tasks not yet started are cancelled; after a second stall period the tasks still inside the engine
// are left behind and the call fails instead of waiting for them forever. They finish into the
// call's own state: the caller's results are not written after the call has returned.
TEST_F(LifecycleTest, BatchThatStopsMakingProgressGivesUpOnItsTasks)
{
    InitLibrary();
    // Shortens the stall limit so the batch gives up within a few hundred milliseconds instead of
    // the default.
    KvOperation::Instance()->SetTaskStallLimit(std::chrono::milliseconds(100));
    Gate gate;
    gPutGate = &gate;
    Fake().FakeCaskSetHook(&HoldPut);
    constexpr uint32_t COUNT = 40;
    constexpr uint32_t WORKERS = KvOperation::EXECUTOR_THREADS;
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < COUNT; ++i) {
        keys.push_back("stalled-" + std::to_string(i));
    }
    static const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<void *> values(COUNT, const_cast<uint8_t *>(value));
    const std::vector<uint64_t> lengths(COUNT, sizeof(value));
    // Results and return value are shared with the batch thread by copy, so any late write by an
    // abandoned task lands in live memory and can be caught by the final comparison.
    auto results = std::make_shared<std::vector<int32_t>>(COUNT, -1);
    auto batchRet = std::make_shared<std::atomic<int32_t>>(-1);
    Countdown returned(1);
    std::thread batch([&, results, batchRet] {
        batchRet->store(vor::trove::KvcBatchPutData(keys, values, lengths, *results, 0));
        returned.Done();
    });
    // All WORKERS threads are then blocked inside the engine, and the other 40 minus WORKERS tasks
    // wait in the queue.
    ASSERT_TRUE(gate.WaitEntered(WORKERS));
    // True only if the batch returned while the gate was still closed, that is, after its two
    // stall periods rather than after the held puts.
    const bool bounded = returned.Wait();
    // Snapshot taken before the gate opens; any later change to results can only come from a task
    // that was left behind.
    const std::vector<int32_t> atReturn = *results;
    gate.Open();
    batch.join();
    ASSERT_TRUE(bounded) << "the batch waited for the tasks held in the engine";
    EXPECT_EQ(batchRet->load(), 1);
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "Batch tasks made no progress for 100 ms"), 1u) << Log().All();
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "still inside the engine after another 100 ms"), 1u) << Log().All();
    for (uint32_t i = 0; i < COUNT; ++i) {
        EXPECT_EQ(atReturn[i], 1) << "key " << i << ": no task had ended when the call returned";
    }
    // Every worker meets in one task: the held tasks have ended by then.
    auto meet = std::make_shared<std::latch>(WORKERS + 1);
    for (uint32_t i = 0; i < WORKERS; ++i) {
        ASSERT_TRUE(KvOperation::Instance()->Executor()->Execute([meet] { meet->arrive_and_wait(); }));
    }
    meet->arrive_and_wait();
    Fake().FakeCaskSetHook(nullptr);
    gPutGate = nullptr;  // the tasks left behind ran the hook again when they deleted their keys
    // Restores the default so later tests in the process are not cut short.
    KvOperation::Instance()->SetTaskStallLimit(KvOperation::DEFAULT_TASK_STALL);
    EXPECT_EQ(*results, atReturn) << "a task left behind wrote the caller's results after the call returned";
    // Exactly WORKERS puts reached the engine: the queued tasks were cancelled before they
    // started.
    EXPECT_EQ(Fake().FakeCaskCalls("CaskPut"), WORKERS) << "only the tasks already inside the engine ran";
}

// Holds a late put in the engine before it stores, then the delete that follows it.
struct LatePutPhases {
    // Holds the first hook call, the late put before it stores.
    Gate put;
    // Holds the second and later hook calls, the delete that cleans up the late put's key.
    Gate remove;
    std::atomic<uint32_t> calls{0};
};
LatePutPhases *gLatePut = nullptr;

void HoldPutThenDelete(const char *)
{
    if (gLatePut != nullptr) {
        (gLatePut->calls.fetch_add(1) == 0 ? gLatePut->put : gLatePut->remove).Enter();
    }
}

// A batch put left inside the engine reads the caller's value after the call returned; the caller has
// reused the buffer by then, so the put stores another value's bytes. No read may serve them: not
// while the late put's key is being cleaned up, and not after it; a later put of the key is served.
TEST_F(LifecycleTest, PutLeftInsideTheEngineNeverServesTheReusedBuffer)
{
    using Read = std::function<int32_t(const char *key, std::vector<uint8_t> &out)>;
    const struct {
        const char *name;
        Read read;
    } cases[] = {
        {"single get", [](const char *key, std::vector<uint8_t> &out) {
             return TroveKvCacheGet(key, out.data(), out.size(), 0);
         }},
        {"batch get", [](const char *key, std::vector<uint8_t> &out) {
             void *buffers[] = {out.data()};
             const uint64_t lengths[] = {out.size()};
             int32_t result = -1;
             const int32_t ret = TroveKvCacheBatchGet(&key, 1, buffers, lengths, &result, 0);
             return ret != 0 ? ret : result;
         }},
        {"batch get into engine memory", [](const char *key, std::vector<uint8_t> &out) {
             // A null buffer asks the engine to hand out its own memory, which must be returned
             // through BatchFree.
             void *buffers[] = {nullptr};
             const uint64_t lengths[] = {out.size()};
             int32_t result = -1;
             const int32_t ret = TroveKvCacheBatchGet(&key, 1, buffers, lengths, &result, 0);
             if (ret != 0 || result != 0) {
                 // A key that failed hands out nothing: its caller has no address to give back.
                 EXPECT_EQ(buffers[0], nullptr) << "a failed key handed out an engine buffer";
                 return ret != 0 ? ret : result;
             }
             // Copies out, then frees at once, so the outstanding-buffer check at the end of each
             // case sees zero.
             std::memcpy(out.data(), buffers[0], out.size());
             EXPECT_EQ(TroveKvCacheBatchFree(buffers, 1), 0);
             return 0;
         }},
    };
    InitLibrary();
    // With a 20 ms stall limit the batch put gives up on its held task quickly, so it returns
    // nonzero while the put is still inside the engine.
    KvOperation::Instance()->SetTaskStallLimit(std::chrono::milliseconds(20));
    constexpr size_t LENGTH = 64;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("late-put-") + c.name;
        const char *key = name.c_str();
        std::vector<uint8_t> buffer(LENGTH, 0xA1);
        LatePutPhases phases;
        gLatePut = &phases;
        Fake().FakeCaskSetHook(&HoldPutThenDelete);
        void *values[] = {buffer.data()};
        const uint64_t lengths[] = {LENGTH};
        int32_t result = -1;
        EXPECT_NE(TroveKvCacheBatchPut(&key, 1, values, lengths, &result, 0), 0);
        ASSERT_TRUE(phases.put.WaitEntered(1));
        // The buffer changes from 0xA1 to 0x5C while the put is held, so the late put stores 0x5C
        // bytes that the caller no longer meant to write.
        std::fill(buffer.begin(), buffer.end(), 0x5C);  // the caller reuses its buffer
        phases.put.Open();
        std::vector<uint8_t> out(LENGTH, 0);
        // The late put's delete reaching the hook shows it has stored and is cleaning up; a read
        // at this moment must still fail.
        if (phases.remove.WaitEntered(1)) {
            EXPECT_NE(c.read(key, out), 0) << "served while the late put's bytes are stored, first byte "
                                           << static_cast<int>(out[0]);
        } else {
            ADD_FAILURE() << "the late put did not delete what it stored";
        }
        phases.remove.Open();
        // Every worker meets in one task: the late put has ended by then.
        auto meet = std::make_shared<std::latch>(KvOperation::EXECUTOR_THREADS + 1);
        for (uint32_t i = 0; i < KvOperation::EXECUTOR_THREADS; ++i) {
            ASSERT_TRUE(KvOperation::Instance()->Executor()->Execute([meet] { meet->arrive_and_wait(); }));
        }
        meet->arrive_and_wait();
        Fake().FakeCaskSetHook(nullptr);
        gLatePut = nullptr;
        std::fill(out.begin(), out.end(), 0);
        EXPECT_NE(c.read(key, out), 0) << "served after the late put ended, first byte " << static_cast<int>(out[0]);

        // A fresh put of the same key, here the 0x5C bytes, must be readable, so the late put did
        // not leave the key blocked for good.
        ASSERT_EQ(TroveKvCachePut(key, buffer.data(), LENGTH, 0), 0);
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(c.read(key, out), 0) << "a put after the late one settled stays unreadable";
        EXPECT_EQ(out, buffer);
        EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 0u) << "a refused read kept its engine buffer";
    }
    KvOperation::Instance()->SetTaskStallLimit(KvOperation::DEFAULT_TASK_STALL);
}

// A release of engine buffers that never finishes does not hold exit forever: exit gives up after its
// bound, leaves the engine loaded, and a later exit completes once the release has run.
TEST_F(LifecycleTest, ExitGivesUpWhileReleasesOfEngineBuffersArePending)
{
    // Two keys are stored and read back into engine memory, which leaves two engine buffers that
    // must later be released.
    InitLibrary();
    static const uint8_t value[64] = {42};
    const char *keys[] = {"p0", "p1"};
    void *values[] = {const_cast<uint8_t *>(value), const_cast<uint8_t *>(value)};
    const uint64_t lengths[] = {64, 64};
    int32_t results[2] = {-1, -1};
    ASSERT_EQ(TroveKvCacheBatchPut(keys, 2, values, lengths, results, 0), 0);
    std::vector<void *> buffers(2, nullptr);
    ASSERT_EQ(TroveKvCacheBatchGet(keys, 2, buffers.data(), lengths, results, 0), 0);

    KvcInstance *instance = KvcInstance::Instance();
    Gate gate;
    // Keeps both release workers busy, so the release queued next can only wait.
    for (int i = 0; i < KvcInstance::RELEASE_THREADS; ++i) {
        ASSERT_TRUE(instance->Executor()->Execute([&gate] { gate.Enter(); }));
    }
    ASSERT_TRUE(gate.WaitEntered(KvcInstance::RELEASE_THREADS));
    instance->FreeDramAddrs(buffers, 2);
    // One FreeDramAddrs call queues a single release for both buffers.
    ASSERT_EQ(instance->PendingReleases(), 1u);
    {
        ScopedEnv wait("TROVE_EXIT_WAIT_MS", "50");
        Countdown exited(1);
        std::thread exiter([&exited] {
            TroveKvCacheExit();
            exited.Done();
        });
        // Waited on with a bound so that an exit that hangs fails the test instead of hanging it;
        // the gate is opened either way so the threads can be joined.
        const bool returned = exited.Wait();
        EXPECT_TRUE(returned) << "exit waited for the pending release without bound";
        gate.Open();
        exiter.join();
        // If exit did not return, the checks below would describe an unfinished shutdown, so the
        // test stops here.
        if (!returned) {
            return;
        }
    }
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "1 releases of engine buffers still pending"), 1u) << Log().All();
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 0u);
    EXPECT_TRUE(DlCaskSdkApi::Loaded());
    // An init after the exit that gave up brings the release pool back into use.
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    EXPECT_FALSE(instance->Stopping()) << "releases would keep running on the readers' threads";
    // This exit completes: the engine exits once, and the held release has run, so no engine
    // buffer is outstanding.
    TroveKvCacheExit();
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 0u);
    EXPECT_FALSE(Running());
}

// Two threads exit while a call is inside: both wait for it, and when it leaves they must not both
// stop the executor and unload the engine.
TEST_F(LifecycleTest, ConcurrentExitsStopEverythingOnce)
{
    // Several cycles give the two exits more than one chance to race.
    constexpr int CYCLES = 3;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        InitLibrary();
        Gate gate;
        gPutGate = &gate;
        Fake().FakeCaskSetHook(&HoldPut);
        static const uint8_t value[4] = {7, 7, 7, 7};
        std::atomic<int32_t> putRet{-1};
        std::thread put([&putRet] { putRet = TroveKvCachePut("held", value, sizeof(value), 0); });
        ASSERT_TRUE(gate.WaitEntered(1));
        std::thread first([] { TroveKvCacheExit(); });
        std::thread second([] { TroveKvCacheExit(); });
        ASSERT_TRUE(WaitUntilCallsAreRefused());
        gate.Open();
        put.join();
        first.join();
        second.join();
        gPutGate = nullptr;
        Fake().FakeCaskSetHook(nullptr);
        EXPECT_EQ(putRet.load(), 0);
        // The count is cumulative across cycles, so cycle + 1 means each cycle called the engine's
        // exit exactly once, not once per exiting thread.
        EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), static_cast<uint64_t>(cycle + 1));
        EXPECT_FALSE(DlCaskSdkApi::Loaded());
        EXPECT_EQ(KvOperation::Instance()->Executor(), nullptr);
        EXPECT_EQ(KvcInstance::Instance()->Executor(), nullptr);
    }
}

// An init that arrives while an exit waits for a call inside runs after that exit: inside it, it
// would open the gate and report success while the exit goes on to stop everything and unload the
// engine.
TEST_F(LifecycleTest, InitDuringAnExitRunsAfterIt)
{
    InitLibrary();
    Gate gate;
    gPutGate = &gate;
    Fake().FakeCaskSetHook(&HoldPut);
    static const uint8_t value[4] = {5, 5, 5, 5};
    std::atomic<int32_t> putRet{-1};
    std::thread put([&putRet] { putRet = TroveKvCachePut("held-over-init", value, sizeof(value), 0); });
    ASSERT_TRUE(gate.WaitEntered(1));
    std::thread exiter([] { TroveKvCacheExit(); });
    ASSERT_TRUE(WaitUntilCallsAreRefused());

    std::atomic<int32_t> initRet{-1};
    std::thread initer([&initRet] { initRet = TroveKvCacheInit(-1); });
    // Init logs this at info level when it finds an exit under way and waits for it.
    const char *waiting = "Kv cache init or exit in progress, waiting for it";
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    // Polls the log until init reports waiting, or until the event timeout.
    while (Log().Count(TROVE_LOG_INFO, waiting) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(Log().Count(TROVE_LOG_INFO, waiting), 1u) << "init did not wait for the exit";
    gate.Open();
    put.join();
    exiter.join();
    initer.join();
    gPutGate = nullptr;
    Fake().FakeCaskSetHook(nullptr);
    EXPECT_EQ(putRet.load(), 0);
    // Init succeeds only after the exit has finished, and the engine stays loaded afterwards
    // because init reloaded it.
    EXPECT_EQ(initRet.load(), 0);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskExit"), 1u);
    EXPECT_TRUE(DlCaskSdkApi::Loaded());
    EXPECT_TRUE(Running());
    // A put after the reported success must work, so the exit cannot have torn down what the init
    // set up.
    EXPECT_EQ(TroveKvCachePut("after-init", value, sizeof(value), 0), 0) << "the library reported up is up";
    TroveKvCacheExit();
    EXPECT_FALSE(Running());
}

TEST_F(LifecycleTest, RepeatedCyclesLeaveNoThreads)
{
    struct Case {
        const char *label;
        int32_t device;
        std::optional<std::string> home;
    };
    // Runs once without an accelerator and once with the simulated device, each with its own home
    // setting.
    for (const Case &c : {Case{"no accelerator", -1, std::nullopt}, Case{"simulated device", 0, TROVE_ASCEND_HOME}}) {
        SCOPED_TRACE(c.label);
        ScopedEnv home("ASCEND_HOME_PATH", c.home);
        // Baseline taken before the first cycle; every exit must bring the thread count back to
        // it.
        const size_t before = ThreadCount();
        for (int cycle = 0; cycle < 5; ++cycle) {
            ASSERT_EQ(TroveKvCacheInit(c.device), 0) << "cycle " << cycle;
            static const uint8_t value[4] = {1, 2, 3, 4};
            const char *keys[] = {"cycle-a", "cycle-b"};
            const void *values[] = {value, value};
            const uint64_t lengths[] = {4, 4};
            int32_t results[2] = {-1, -1};
            // The values are held as const pointers and cast for the API's void ** parameter.
            ASSERT_EQ(TroveKvCacheBatchPut(keys, 2, const_cast<void **>(values), lengths, results, 0), 0);
            TroveKvCacheExit();
            EXPECT_EQ(SettledThreadCount(before), before) << "cycle " << cycle;
        }
    }
}

TEST_F(LifecycleTest, StreamManagerKeepsOneStreamAndReportsFailures)
{
    ScopedEnv home("ASCEND_HOME_PATH", std::string(TROVE_ASCEND_HOME));
    // Without a loaded runtime there is nothing to call.
    EXPECT_EQ(KvcStreamManager::InitAclStream(0), 1);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Set device"), "Set device failed, device id:0");
    ASSERT_EQ(ACLApi::LoadLibrary(), 0);

    // The calling thread's device is already 0: the runtime is not asked to set it again.
    ASSERT_EQ(ACLApi::pAclrtSetDevice(0), 0);
    InjectFault(ACLSIM_FAULT_SET_DEVICE, 1, 0, ACL_ERROR_INJECTED);
    ASSERT_EQ(KvcStreamManager::InitAclStream(0), 0);
    void *stream = KvcStreamManager::GetAclStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(LiveStreams(), 1u);

    // An existing stream is kept for any device, without calling the runtime.
    InjectFault(ACLSIM_FAULT_CREATE_STREAM, 1, 0, ACL_ERROR_INJECTED);
    EXPECT_EQ(KvcStreamManager::InitAclStream(3), 0);
    EXPECT_EQ(KvcStreamManager::GetAclStream(), stream);

    // Destroying twice destroys once.
    KvcStreamManager::DestroyAclStream();
    KvcStreamManager::DestroyAclStream();
    EXPECT_EQ(KvcStreamManager::GetAclStream(), nullptr);
    EXPECT_EQ(LiveStreams(), 0u);

    struct Case {
        const char *label;
        aclsimFault fault;
        int32_t device;
        std::string message;
    };
    // Device 1 differs from the thread's current device 0, so set device is called and fails;
    // device 0 skips that call and fails at stream creation, whose message carries the runtime's
    // error code.
    for (const Case &c : {Case{"set device fails", ACLSIM_FAULT_SET_DEVICE, 1, "Set device failed, device id:1"},
                          Case{"stream creation fails", ACLSIM_FAULT_CREATE_STREAM, 0,
                               "Create stream failed, ret:" + std::to_string(ACL_ERROR_INJECTED)}}) {
        SCOPED_TRACE(c.label);
        // Clears faults left from earlier steps so that only this case's fault is armed.
        Sim<void (*)()>("aclsimClearFaults")();
        InjectFault(c.fault, 1, 0, ACL_ERROR_INJECTED);
        Log().Clear();
        EXPECT_EQ(KvcStreamManager::InitAclStream(c.device), 1);
        EXPECT_EQ(KvcStreamManager::GetAclStream(), nullptr);
        EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "failed"), c.message);
    }
    Sim<void (*)()>("aclsimClearFaults")();
    // With faults cleared, a failed init leaves nothing behind, and the next init creates a
    // stream.
    EXPECT_EQ(KvcStreamManager::InitAclStream(0), 0) << "a new stream after the failures";
    KvcStreamManager::DestroyAclStream();
}

TEST_F(LifecycleTest, OperationObjectInitializeAndUnInitialize)
{
    KvOperation *operation = KvOperation::Instance();
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    // The start-up path never sets the initialized flag: UnInitialize leaves the executor running.
    operation->UnInitialize();
    EXPECT_TRUE(Log().Contains(TROVE_LOG_INFO, "] KvOperation has not been initialized"));
    EXPECT_NE(operation->Executor(), nullptr);

    // Two Initialize calls log the initialized message only once, and the later UnInitialize then
    // clears the executor.
    EXPECT_EQ(operation->Initialize("first"), 0);
    EXPECT_EQ(operation->Initialize("second"), 0);
    EXPECT_EQ(Log().Count(TROVE_LOG_INFO, "] Kv operation has been initialized"), 1u);
    operation->UnInitialize();
    EXPECT_EQ(operation->Executor(), nullptr);
    Log().Clear();
    // A second UnInitialize finds the flag cleared and only logs.
    operation->UnInitialize();
    EXPECT_TRUE(Log().Contains(TROVE_LOG_INFO, "] KvOperation has not been initialized"));
}

TEST_F(LifecycleTest, InstanceReinitialisationOnlyRecordsTheDevice)
{
    KvcInstance *instance = KvcInstance::Instance();
    // UnInitialize on an instance that was never started leaves device -1 and no executor.
    instance->UnInitialize();
    EXPECT_EQ(instance->DeviceId(), -1);
    EXPECT_EQ(instance->Executor(), nullptr);

    ASSERT_EQ(instance->Initialize(0), 0);
    auto *executor = instance->Executor();
    ASSERT_NE(executor, nullptr);
    // A second Initialize keeps the running pool and only records the new device 3.
    ASSERT_EQ(instance->Initialize(3), 0);
    EXPECT_EQ(instance->DeviceId(), 3);
    EXPECT_EQ(instance->Executor(), executor);
    instance->UnInitialize();
    EXPECT_EQ(instance->DeviceId(), -1);
    EXPECT_EQ(instance->Executor(), nullptr);
}

TEST_F(LifecycleTest, InstanceShutdownWaitsForQueuedReleasesOfEngineBuffers)
{
    ASSERT_EQ(TroveKvCacheInit(-1), 0);
    static const uint8_t value[64] = {42};
    const char *keys[] = {"r0", "r1", "r2"};
    void *values[] = {const_cast<uint8_t *>(value), const_cast<uint8_t *>(value), const_cast<uint8_t *>(value)};
    const uint64_t lengths[] = {64, 64, 64};
    int32_t results[3] = {-1, -1, -1};
    ASSERT_EQ(TroveKvCacheBatchPut(keys, 3, values, lengths, results, 0), 0);

    KvcInstance *instance = KvcInstance::Instance();
    // Each call reads all three keys into engine memory, so it hands out three new engine buffers.
    auto engineBuffers = [&] {
        std::vector<void *> buffers(3, nullptr);
        EXPECT_EQ(TroveKvCacheBatchGet(keys, 3, buffers.data(), lengths, results, 0), 0);
        return buffers;
    };

    // Hold both release workers, queue three releases behind them, then shut the instance down.
    Gate gate;
    for (int i = 0; i < KvcInstance::RELEASE_THREADS; ++i) {
        ASSERT_TRUE(instance->Executor()->Execute([&gate] { gate.Enter(); }));
    }
    ASSERT_TRUE(gate.WaitEntered(KvcInstance::RELEASE_THREADS));
    // Three calls queue three releases behind the held workers, so 9 buffers are outstanding and 3
    // releases are pending.
    for (int i = 0; i < 3; ++i) {
        instance->FreeDramAddrs(engineBuffers(), 3);
    }
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 9u);
    EXPECT_EQ(instance->PendingReleases(), 3u);
    // UnInitialize waits for the queued releases, which cannot run until the gate opens, so it
    // runs on its own thread while the test thread opens the gate.
    std::thread stopper([instance] { instance->UnInitialize(); });
    gate.Open();
    stopper.join();
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 0u) << "every queued release ran before the pool stopped";
    EXPECT_EQ(instance->PendingReleases(), 0u);

    // Without a pool a release runs on the caller's thread.
    instance->FreeDramAddrs(engineBuffers(), 3);
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 0u);
}

}  // namespace
}  // namespace trove_test
