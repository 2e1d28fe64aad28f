// The executor service: bounded queue, stop semantics (also with a full queue), exceptions in tasks,
// worker names and CPU binding, start/stop idempotence, and many submitters at once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvc_test_support.h"
#include "thread_creation_fault.h"
#include "utils/trove_kvc_execution.h"

namespace trove_test {
namespace {

using vor::trove::ExecutorService;

// Owner reference on an executor: the destructor gives it up as an owner would.
struct ExecutorRef {
    // The ExecutorPtr owns one reference and releases it through DecreaseRef. As
    // LastOwnerReferenceStopsTheWorkers shows, the last release stops the workers.
    void operator()(ExecutorService *executor) const { executor->DecreaseRef(); }
};
using ExecutorPtr = std::unique_ptr<ExecutorService, ExecutorRef>;

// The arguments are the worker count, queue capacity, first CPU to bind and pool name. The tests
// use firstCpu -1 for unbound workers, and an empty name gives the 'executor' prefix.
ExecutorPtr MakeExecutor(uint16_t threads, uint32_t capacity, int16_t firstCpu = -1, std::string name = "")
{
    return ExecutorPtr(new ExecutorService(threads, capacity, firstCpu, std::move(name)));
}

// Counts its own destructions, so a test can tell that a dropped task released what it captured.
struct DestructionCounter {
    explicit DestructionCounter(std::atomic<int> &counter) : counter_(counter) {}
    ~DestructionCounter() { counter_.fetch_add(1); }
    // This is a reference, so the counter must outlive every DestructionCounter. Each test
    // declares its counter before the tasks that capture one.
    std::atomic<int> &counter_;
};

// Occupies every worker with a task that waits on `gate`, and waits until all of them are inside.
void BlockAllWorkers(ExecutorService &executor, Gate &gate)
{
    // ThreadCount() here is the executor's worker count, not the process-wide ThreadCount() helper
    // used in later tests. One blocking task is queued per worker.
    for (uint16_t i = 0; i < executor.ThreadCount(); ++i) {
        ASSERT_TRUE(executor.Execute([&gate] { gate.Enter(); }));
    }
    // Until every worker is inside a task, the queue counts checked below would race with the
    // workers.
    ASSERT_TRUE(gate.WaitEntered(executor.ThreadCount()));
    // An empty queue means each blocking task was taken by a worker, so later Execute calls fill
    // the queue slot for slot.
    ASSERT_EQ(executor.Waiting(), 0u);
}

std::string CurrentThreadName()
{
    // 32 bytes is enough, because Linux thread names are at most 16 bytes including the
    // terminator.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ExecutorTest, RunsEveryQueuedTaskExactlyOnce)
{
    auto executor = MakeExecutor(4, 64);
    ASSERT_TRUE(executor->Start());
    constexpr int kTasks = 1000;
    // There is one counter per task; any value other than 1 reveals a lost or duplicated run.
    std::vector<std::atomic<int>> runs(kTasks);
    Countdown done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        // The queue is small: retry while it is full, as a producer facing back-pressure would.
        while (!executor->Execute([&runs, &done, i] {
            runs[i].fetch_add(1);
            done.Done();
        })) {
            // Execute returns false when the queue is full; yielding gives the workers time to
            // drain it.
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(done.Wait());
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    }
}

TEST(ExecutorTest, FullQueueRefusesTheNextTaskWhichNeverRuns)
{
    constexpr uint32_t kCapacity = 8;
    auto executor = MakeExecutor(2, kCapacity);
    ASSERT_TRUE(executor->Start());
    Gate gate;
    // Both workers are held at the gate, so nothing leaves the queue while it is being filled.
    BlockAllWorkers(*executor, gate);

    Countdown queuedDone(kCapacity);
    for (uint32_t i = 0; i < kCapacity; ++i) {
        ASSERT_TRUE(executor->Execute([&queuedDone] { queuedDone.Done(); })) << "slot " << i;
    }
    // Waiting counts queued tasks. At capacity, the next Execute must fail.
    EXPECT_EQ(executor->Waiting(), kCapacity);

    std::atomic<int> refusedRuns{0};
    std::atomic<int> refusedReleased{0};
    // The refused task captures this shared_ptr. If the executor kept the task, the count would
    // stay 0 after the local reset.
    auto guard = std::make_shared<DestructionCounter>(refusedReleased);
    EXPECT_FALSE(executor->Execute([&refusedRuns, guard] { refusedRuns.fetch_add(1); }));
    guard.reset();
    EXPECT_EQ(refusedReleased.load(), 1) << "a refused task is released at once";

    // Opening the gate lets the eight queued tasks run; the refused task must not appear among
    // them.
    gate.Open();
    ASSERT_TRUE(queuedDone.Wait());
    executor->Stop();
    EXPECT_EQ(refusedRuns.load(), 0);
}

TEST(ExecutorTest, ExecuteBeforeStartOrAfterStopIsRefused)
{
    auto executor = MakeExecutor(1, 4);
    std::atomic<int> runs{0};
    // Execute refuses a task before Start.
    EXPECT_FALSE(executor->Execute([&runs] { runs.fetch_add(1); }));
    ASSERT_TRUE(executor->Start());
    executor->Stop();
    EXPECT_FALSE(executor->Execute([&runs] { runs.fetch_add(1); }));
    EXPECT_EQ(runs.load(), 0);
}

TEST(ExecutorTest, StopEndsWorkersBeforeWaitingTasksAndReleasesThem)
{
    LogCapture capture;
    auto executor = MakeExecutor(2, 64);
    ASSERT_TRUE(executor->Start());
    Gate gate;
    BlockAllWorkers(*executor, gate);

    constexpr int kWaiting = 10;
    std::atomic<int> runs{0};
    std::atomic<int> released{0};
    for (int i = 0; i < kWaiting; ++i) {
        auto guard = std::make_shared<DestructionCounter>(released);
        ASSERT_TRUE(executor->Execute([&runs, guard] { runs.fetch_add(1); }));
    }

    // Stop runs on its own thread because it waits for workers that are blocked at the gate, and
    // calling it here would hang the test.
    std::thread stopper([&executor] { executor->Stop(); });
    // The stop tasks go in front of the waiting ones; only then may the workers continue.
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    // The test waits until the queue holds the ten tasks plus one stop task per worker (10 + 2 =
    // 12), which shows Stop has enqueued its tasks. kEventTimeout bounds the wait.
    while (executor->Waiting() != kWaiting + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(executor->Waiting(), static_cast<uint32_t>(kWaiting + 2));
    // The workers now take the stop tasks first and exit, leaving the ten waiting tasks unrun.
    gate.Open();
    stopper.join();

    EXPECT_EQ(runs.load(), 0) << "tasks behind the stop tasks must not run";
    EXPECT_EQ(released.load(), kWaiting) << "tasks left in the queue are released";
    // There is one exit line per worker; 'cpuId -1' is how the unbound workers report.
    EXPECT_EQ(capture.Count(TROVE_LOG_INFO, "> cpuId -1> exiting"), 2u);
}

// A worker stuck in its task (blocked in I/O, say) does not hold a stop for ever: the stop gives up
// after its wait with an ERROR line and leaves the worker running on a live object; a later stop
// finds it gone once its task has ended, and only then is the executor freed.
TEST(ExecutorTest, StopGivesUpOnAStuckWorkerAndALaterStopFinishes)
{
    LogCapture capture;
    auto executor = MakeExecutor(2, 64);
    ASSERT_TRUE(executor->Start());
    Gate gate;
    BlockAllWorkers(*executor, gate);
    std::atomic<int> runs{0};
    ASSERT_TRUE(executor->Execute([&runs] { runs.fetch_add(1); }));

    // 20 ms is too short while both workers are held at the gate, so Stop returns false and logs
    // the give-up once.
    EXPECT_FALSE(executor->Stop(std::chrono::milliseconds(20)));
    EXPECT_EQ(capture.Count(TROVE_LOG_ERROR, "Executor stop gave up after 20 ms"), 1u);
    EXPECT_FALSE(executor->Stop(std::chrono::milliseconds(1))) << "the workers are still inside their tasks";
    gate.Open();
    // With the gate open the workers reach their stop tasks, so this Stop completes.
    EXPECT_TRUE(executor->Stop(kEventTimeout));
    EXPECT_EQ(runs.load(), 0) << "the task behind the stop tasks must not run";
    EXPECT_EQ(capture.Count(TROVE_LOG_INFO, "> cpuId -1> exiting"), 2u);
}

TEST(ExecutorTest, StopWithAFullQueueStillStopsEveryWorker)
{
    LogCapture capture;
    constexpr uint32_t kCapacity = 4;
    auto executor = MakeExecutor(3, kCapacity);
    ASSERT_TRUE(executor->Start());
    Gate gate;
    BlockAllWorkers(*executor, gate);

    std::atomic<int> runs{0};
    std::atomic<int> released{0};
    for (uint32_t i = 0; i < kCapacity; ++i) {
        auto guard = std::make_shared<DestructionCounter>(released);
        ASSERT_TRUE(executor->Execute([&runs, guard] { runs.fetch_add(1); }));
    }
    ASSERT_EQ(executor->Waiting(), kCapacity);

    // The process thread count is recorded before stopping, to check that the three workers really
    // exit.
    const size_t threadsBefore = ThreadCount();
    // Stop must still give each of the three workers a stop task although the queue is already at
    // capacity.
    std::thread stopper([&executor] { executor->Stop(); });
    gate.Open();
    stopper.join();

    EXPECT_EQ(capture.Count(TROVE_LOG_INFO, "> cpuId -1> exiting"), 3u) << "every worker got a stop task";
    // Once the count settles, the process has three threads fewer.
    EXPECT_EQ(SettledThreadCount(threadsBefore - 3), threadsBefore - 3);
    EXPECT_EQ(released.load(), static_cast<int>(kCapacity)) << "each queued task ran or was released, once";
    // Some queued tasks may run before the workers stop, so only an upper bound is checked. The
    // release count is exact either way.
    EXPECT_LE(runs.load(), static_cast<int>(kCapacity));
    EXPECT_EQ(executor->Waiting(), 0u);
}

TEST(ExecutorTest, ExceptionsInTasksAreLoggedAndTheWorkerKeepsServing)
{
    struct Case {
        std::function<void()> thrower;
        std::string message;
    };
    // The last two cases show which exceptions get their text logged. runtime_error and its
    // subclass range_error do; an int and a logic_error both fall to the unknown-error message.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("disk on fire"); }, "Caught error disk on fire when execute a task, continue"},
        {[] { throw std::range_error("out of range"); }, "Caught error out of range when execute a task, continue"},
        {[] { throw 42; }, "Caught unknown error when execute a task, continue"},
        {[] { throw std::logic_error("not a runtime error"); }, "Caught unknown error when execute a task, continue"},
    };
    for (const Case &c : cases) {
        LogCapture capture;
        auto executor = MakeExecutor(1, 8);  // one worker: the follow-up task must run on the same thread
        ASSERT_TRUE(executor->Start());
        Countdown after(1);
        ASSERT_TRUE(executor->Execute(c.thrower));
        // This task completing on the single worker proves the worker survived the exception.
        ASSERT_TRUE(executor->Execute([&after] { after.Done(); }));
        ASSERT_TRUE(after.Wait()) << c.message;
        executor->Stop();
        const auto lines = capture.Lines();
        size_t matches = 0;
        for (const auto &line : lines) {
            // The match is on the end of the line, because each line begins with the file and
            // function tag.
            if (line.level == TROVE_LOG_ERROR && line.text.size() >= c.message.size() &&
                line.text.compare(line.text.size() - c.message.size(), c.message.size(), c.message) == 0) {
                ++matches;
            }
        }
        EXPECT_EQ(matches, 1u) << c.message;
        // Exactly one error line comes from the executor's source file.
        EXPECT_EQ(capture.Count(TROVE_LOG_ERROR, "[TROVE_KVC trove_kvc_execution.cpp:"), 1u);
    }
}

TEST(ExecutorTest, WorkersAreNamedAfterThePoolAndTheirIndex)
{
    struct Case {
        std::string poolName;
        std::string prefix;
    };
    // An empty pool name gives the 'executor' prefix, and the worker index follows, as in reader0
    // to reader3.
    for (const Case &c : {Case{"", "executor"}, Case{"reader", "reader"}}) {
        constexpr uint16_t kThreads = 4;
        auto executor = MakeExecutor(kThreads, 16, -1, c.poolName);
        ASSERT_TRUE(executor->Start());
        // Each task waits until all four are running, so each worker reports exactly once.
        Gate gate;
        // The mutex guards names, which four workers write at once.
        std::mutex mutex;
        std::set<std::string> names;
        for (uint16_t i = 0; i < kThreads; ++i) {
            ASSERT_TRUE(executor->Execute([&] {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    names.insert(CurrentThreadName());
                }
                // Holding each task at the gate keeps any worker from taking a second task, so the
                // set collects four distinct names.
                gate.Enter();
            }));
        }
        ASSERT_TRUE(gate.WaitEntered(kThreads));
        gate.Open();
        executor->Stop();
        std::set<std::string> expected;
        for (uint16_t i = 0; i < kThreads; ++i) {
            expected.insert(c.prefix + std::to_string(i));
        }
        EXPECT_EQ(names, expected);
    }
}

TEST(ExecutorTest, NameTooLongForTheSystemIsNotApplied)
{
    const std::string ownName = CurrentThreadName();
    // The name has 21 characters, already past the 15 that a Linux thread name can hold before the
    // index is even added, so it cannot be applied.
    auto executor = MakeExecutor(1, 4, -1, "averyverylongpoolname");
    ASSERT_TRUE(executor->Start());
    std::string seen;
    Countdown done(1);
    ASSERT_TRUE(executor->Execute([&] {
        seen = CurrentThreadName();
        done.Done();
    }));
    ASSERT_TRUE(done.Wait());
    executor->Stop();
    EXPECT_EQ(seen, ownName) << "the worker keeps the name it inherited";
}

TEST(ExecutorTest, UnusableCpuBindingWarnsAndTheWorkerRunsUnbound)
{
    LogCapture capture;
    // The test expects binding to CPU 2000 to fail, which yields a warning rather than a failed
    // start.
    auto executor = MakeExecutor(1, 4, 2000);
    ASSERT_TRUE(executor->Start());
    Countdown done(1);
    ASSERT_TRUE(executor->Execute([&done] { done.Done(); }));
    ASSERT_TRUE(done.Wait());
    executor->Stop();
    // The warning names the worker, executor0, and the requested CPU. The task still runs, as the
    // countdown shows.
    EXPECT_EQ(capture.MessageOf(TROVE_LOG_WARN, "Failed to bind"), "Failed to bind executor threadexecutor0 << to cpu 2000");
    EXPECT_TRUE(capture.Contains(TROVE_LOG_INFO, "Thread for executor service <executor0> cpuId 2000> exiting"));
}

TEST(ExecutorTest, StartTwiceCreatesTheWorkersOnce)
{
    const size_t before = ThreadCount();
    auto executor = MakeExecutor(3, 8);
    ASSERT_TRUE(executor->Start());
    // Start creates one thread per worker.
    EXPECT_EQ(ThreadCount(), before + 3);
    // A second Start returns true without creating more threads.
    ASSERT_TRUE(executor->Start());
    EXPECT_EQ(ThreadCount(), before + 3);
    executor->Stop();
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST(ExecutorTest, StopBeforeStartAndStopTwiceDoNothing)
{
    LogCapture capture;
    auto idle = MakeExecutor(2, 8);
    idle->Stop();
    idle->Stop();
    // Stop on an executor that was never started logs nothing.
    EXPECT_TRUE(capture.Lines().empty());
    idle.reset();

    auto executor = MakeExecutor(2, 8);
    ASSERT_TRUE(executor->Start());
    executor->Stop();
    executor->Stop();
    // Only the first Stop ends the two workers; the second adds no exit lines.
    EXPECT_EQ(capture.Count(TROVE_LOG_INFO, "exiting"), 2u);
}

TEST(ExecutorTest, ZeroCapacityFailsToStart)
{
    LogCapture capture;
    const size_t before = ThreadCount();
    // With capacity 0, queue initialization fails with -1 and Start returns false without leaving
    // any threads.
    auto executor = MakeExecutor(2, 0);
    EXPECT_FALSE(executor->Start());
    EXPECT_EQ(capture.MessageOf(TROVE_LOG_ERROR, "queue"), "Failed to initialize queue, result -1");
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST(ExecutorTest, FailedStartStopsTheWorkersItCreatedAndRefusesTasks)
{
    LogCapture capture;
    const size_t before = ThreadCount();
    auto executor = MakeExecutor(4, 16);
    // The third creation fails (worker index 2 in the log), so two workers exist when Start gives
    // up.
    FailThreadCreationFrom(3);
    const bool started = executor->Start();
    // Thread creation is restored at once so that later code and tests can create threads again.
    AllowThreadCreation();
    EXPECT_FALSE(started);
    EXPECT_FALSE(executor->Started());
    EXPECT_EQ(capture.MessageOf(TROVE_LOG_ERROR, "executor thread"), "Failed to create executor thread 2");
    EXPECT_EQ(SettledThreadCount(before), before) << "the two workers created were stopped and joined";
    EXPECT_EQ(capture.Count(TROVE_LOG_INFO, "exiting"), 2u);

    // Nothing would ever run a task queued now.
    std::atomic<int> runs{0};
    // A task queued after a failed start is refused and does not stay in the queue.
    EXPECT_FALSE(executor->Execute([&runs] { runs.fetch_add(1); }));
    EXPECT_EQ(executor->Waiting(), 0u);
}

TEST(ExecutorTest, LastOwnerReferenceStopsTheWorkers)
{
    const size_t before = ThreadCount();
    // This test uses a raw pointer to manage references by hand instead of through ExecutorPtr.
    auto *executor = new ExecutorService(2, 8, -1, "");
    ASSERT_TRUE(executor->Start());
    // A second owner is added and then released: the count goes 1, 2, 1, and the workers keep
    // running.
    executor->IncreaseRef();
    executor->DecreaseRef();
    EXPECT_EQ(ThreadCount(), before + 2) << "one owner remains";
    // This is the last reference, so the workers are stopped and the pointer must not be used
    // afterwards.
    executor->DecreaseRef();
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST(ExecutorTest, ManySubmittersAtOnce)
{
    auto executor = MakeExecutor(4, 128);
    ASSERT_TRUE(executor->Start());
    constexpr int kSubmitters = 6;
    constexpr int kEach = 2000;
    std::atomic<long> sum{0};
    // 6 submitters times 2000 tasks gives 12000 tasks to wait for.
    Countdown done(static_cast<size_t>(kSubmitters) * kEach);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // The values run from 0 to 11999, each used once. Submitter s covers s*2000 to
                // s*2000+1999.
                const long value = static_cast<long>(s) * kEach + i;
                while (!executor->Execute([&sum, &done, value] {
                    sum.fetch_add(value);
                    done.Done();
                })) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread &submitter : submitters) {
        submitter.join();
    }
    ASSERT_TRUE(done.Wait());
    const long n = static_cast<long>(kSubmitters) * kEach;
    // The sum of 0 to n-1 is n(n-1)/2 = 12000*11999/2 = 71994000. Any lost or repeated task
    // changes this total.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace trove_test
