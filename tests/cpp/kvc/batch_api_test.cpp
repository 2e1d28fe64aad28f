// Exported batch functions over the stand-in engine: argument rules in index order, count bounds,
// untouched outputs on whole-batch failures, per-key results, engine buffers, sub-batches of 1000
// awaited one after another, and a batch that meets a full executor queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine_fixture.h"

namespace trove_test {
namespace {

using vor::trove::KvOperation;

// Written into every result before a call. An entry still holding it afterwards shows the call
// never wrote there.
constexpr int32_t kUntouched = -7;
// The messages below show kMax + 1 as 16385.
constexpr uint32_t kMax = TROVE_KVC_MAX_BATCH;

// Keys "key-<i>" with values of `size` bytes whose content depends on the key.
struct Batch {
    // Builds parallel arrays in which entry i of each belongs to key i. keys point into names'
    // storage, so a copied Batch would still point at the original's strings.
    explicit Batch(uint32_t count, uint64_t size = 32)
        : names(count), keys(count), values(count), valuePointers(count), lengths(count, size),
          results(count, kUntouched), lengths64(count, ~0ull), buffers(count, nullptr)
    {
        for (uint32_t i = 0; i < count; ++i) {
            names[i] = "key-" + std::to_string(i);
            keys[i] = names[i].c_str();
            // Each byte of value i is (i * 13 + 5) truncated to 8 bits, e.g. 44 for key 3 and 9
            // for key 20. Neighbouring keys differ, so a value returned for the wrong key shows
            // up.
            values[i].assign(size, static_cast<uint8_t>(i * 13 + 5));
            valuePointers[i] = values[i].data();
        }
    }
    uint32_t Count() const { return static_cast<uint32_t>(keys.size()); }

    std::vector<std::string> names;
    std::vector<const char *> keys;
    std::vector<std::vector<uint8_t>> values;
    std::vector<void *> valuePointers;
    std::vector<uint64_t> lengths;
    // results start at kUntouched, lengths64 at all ones and buffers at nullptr. A null buffer
    // asks the engine for one, as a later test shows.
    std::vector<int32_t> results;
    std::vector<uint64_t> lengths64;
    std::vector<void *> buffers;
};

// Contiguous bool storage for the exist output.
struct Flags {
    // Uses unique_ptr<bool[]> because std::vector<bool> packs bits and has no bool* to pass.
    explicit Flags(size_t count, bool initial = false) : data(new bool[count]), size(count)
    {
        std::fill(data.get(), data.get() + size, initial);
    }
    std::unique_ptr<bool[]> data;
    size_t size;
};

class BatchApiTest : public FakeEngineTest {
protected:
    void SetUp() override
    {
        FakeEngineTest::SetUp();
        // The log is cleared after InitLibrary, so each test sees only lines from its own calls.
        InitLibrary();
        Log().Clear();
    }

    static int32_t Put(Batch &b)
    {
        return TroveKvCacheBatchPut(b.keys.data(), b.Count(), b.valuePointers.data(), b.lengths.data(),
                                    b.results.data(), 0);
    }

    // Returns the text of the last ERROR line and expects there to be exactly one.
    std::string OnlyError()
    {
        std::string found;
        size_t errors = 0;
        for (const auto &line : Log().Lines()) {
            if (line.level == TROVE_LOG_ERROR) {
                ++errors;
                found = line.text;
            }
        }
        EXPECT_EQ(errors, 1u);
        return found;
    }

    static bool ResultsUntouched(const Batch &b)
    {
        for (int32_t result : b.results) {
            if (result != kUntouched) {
                return false;
            }
        }
        return true;
    }

    // Sums the calls to the engine entry points listed. Zero proves a call was refused before any
    // of them ran.
    uint64_t EngineCalls()
    {
        uint64_t calls = 0;
        for (const char *function : {"CaskCalcLocation", "CaskPut", "CaskGet", "CaskDelete", "CaskStat", "CaskBatchGet",
                                     "CaskBatchExist", "CaskBatchGetFree"}) {
            calls += Fake().FakeCaskCalls(function);
        }
        return calls;
    }
};

// ---- argument rules --------------------------------------------------------------------------

TEST_F(BatchApiTest, NullArraysAndCountBoundsAreRejected)
{
    // The arrays hold one entry more than the limit, so the count 16385 is passed with arrays that
    // really have that many entries.
    static Batch b(kMax + 1);
    static Flags flags(kMax + 1);
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        const char *function;
        std::string message;
    };
    auto put = [](const char **k, uint32_t n, void **v, const uint64_t *l, int32_t *r) {
        return TroveKvCacheBatchPut(k, n, v, l, r, 0);
    };
    auto get = [](const char **k, uint32_t n, void **v, const uint64_t *l, int32_t *r) {
        return TroveKvCacheBatchGet(k, n, v, l, r, 0);
    };
    const char **k = b.keys.data();
    void **v = b.valuePointers.data();
    const uint64_t *l = b.lengths.data();
    int32_t *r = b.results.data();
    uint64_t *l64 = b.lengths64.data();
    bool *f = flags.data.get();
    // Each case must return 3, log one ERROR line ending in its function name and text, make no
    // engine call, and leave results unwritten.
    const std::vector<Case> cases = {
        {"put keys", [=] { return put(nullptr, 4, v, l, r); }, "TroveKvCacheBatchPut", "Invalid params, keysCount: 4"},
        {"put values", [=] { return put(k, 4, nullptr, l, r); }, "TroveKvCacheBatchPut", "Invalid params, keysCount: 4"},
        {"put lengths", [=] { return put(k, 4, v, nullptr, r); }, "TroveKvCacheBatchPut", "Invalid params, keysCount: 4"},
        {"put results", [=] { return put(k, 4, v, l, nullptr); }, "TroveKvCacheBatchPut", "Invalid params, keysCount: 4"},
        {"put count 0", [=] { return put(k, 0, v, l, r); }, "TroveKvCacheBatchPut", "Invalid params, keysCount: 0"},
        {"put count 16385", [=] { return put(k, kMax + 1, v, l, r); }, "TroveKvCacheBatchPut",
         "Invalid params, keysCount: 16385"},
        {"get keys", [=] { return get(nullptr, 4, v, l, r); }, "TroveKvCacheBatchGet", "Invalid params, keysCount: 4"},
        {"get buffers", [=] { return get(k, 4, nullptr, l, r); }, "TroveKvCacheBatchGet", "Invalid params, keysCount: 4"},
        {"get lengths", [=] { return get(k, 4, v, nullptr, r); }, "TroveKvCacheBatchGet", "Invalid params, keysCount: 4"},
        {"get results", [=] { return get(k, 4, v, l, nullptr); }, "TroveKvCacheBatchGet", "Invalid params, keysCount: 4"},
        {"get count 0", [=] { return get(k, 0, v, l, r); }, "TroveKvCacheBatchGet", "Invalid params, keysCount: 0"},
        {"get count 16385", [=] { return get(k, kMax + 1, v, l, r); }, "TroveKvCacheBatchGet",
         "Invalid params, keysCount: 16385"},
        {"exist keys", [=] { return TroveKvCacheBatchExist(nullptr, 4, f, 0); }, "TroveKvCacheBatchExist",
         "Invalid params, keysCount: 4"},
        {"exist flags", [=] { return TroveKvCacheBatchExist(k, 4, nullptr, 0); }, "TroveKvCacheBatchExist",
         "Invalid params, keysCount: 4"},
        {"exist count 0", [=] { return TroveKvCacheBatchExist(k, 0, f, 0); }, "TroveKvCacheBatchExist",
         "Invalid params, keysCount: 0"},
        {"exist count 16385", [=] { return TroveKvCacheBatchExist(k, kMax + 1, f, 0); }, "TroveKvCacheBatchExist",
         "Invalid params, keysCount: 16385"},
        {"delete keys", [=] { return TroveKvCacheBatchDelete(nullptr, 4, r, 0); }, "TroveKvCacheBatchDelete",
         "Invalid parma"},
        {"delete results", [=] { return TroveKvCacheBatchDelete(k, 4, nullptr, 0); }, "TroveKvCacheBatchDelete",
         "Invalid parma"},
        {"delete count 0", [=] { return TroveKvCacheBatchDelete(k, 0, r, 0); }, "TroveKvCacheBatchDelete",
         "Invalid parma"},
        {"delete count 16385", [=] { return TroveKvCacheBatchDelete(k, kMax + 1, r, 0); }, "TroveKvCacheBatchDelete",
         "Invalid parma"},
        {"length keys", [=] { return TroveKvCacheBatchGetLength(nullptr, 4, l64, r, 0); }, "TroveKvCacheBatchGetLength",
         "Invalid params, keysCount: 4"},
        {"length lengths", [=] { return TroveKvCacheBatchGetLength(k, 4, nullptr, r, 0); },
         "TroveKvCacheBatchGetLength", "Invalid params, keysCount: 4"},
        {"length results", [=] { return TroveKvCacheBatchGetLength(k, 4, l64, nullptr, 0); },
         "TroveKvCacheBatchGetLength", "Invalid params, keysCount: 4"},
        {"length count 0", [=] { return TroveKvCacheBatchGetLength(k, 0, l64, r, 0); }, "TroveKvCacheBatchGetLength",
         "Invalid params, keysCount: 0"},
        {"length count 16385", [=] { return TroveKvCacheBatchGetLength(k, kMax + 1, l64, r, 0); },
         "TroveKvCacheBatchGetLength", "Invalid params, keysCount: 16385"},
        {"free addresses", [=] { return TroveKvCacheBatchFree(nullptr, 4); }, "TroveKvCacheBatchFree",
         "Invalid params, keysCount: 4"},
        {"free count 0", [=] { return TroveKvCacheBatchFree(v, 0); }, "TroveKvCacheBatchFree",
         "Invalid params, keysCount: 0"},
        {"free count 16385", [=] { return TroveKvCacheBatchFree(v, kMax + 1); }, "TroveKvCacheBatchFree",
         "Invalid params, keysCount: 16385"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Log().Clear();
        EXPECT_EQ(c.call(), 3);
        const std::string error = OnlyError();
        // The line must begin with the library tag and source file; the function name and message
        // come last.
        EXPECT_EQ(error.rfind("[TROVE_KVC trove_kvc.cpp:", 0), 0u) << error;
        const std::string tail = std::string(c.function) + "] " + c.message;
        // Ends-with test. The size guard runs first so compare is never given a start position
        // before the string.
        EXPECT_TRUE(error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
            << error;
        EXPECT_EQ(EngineCalls(), 0u);
        EXPECT_TRUE(ResultsUntouched(b));
    }
}

TEST_F(BatchApiTest, BadEntriesAreReportedByTheirFirstIndexBeforeTheEngineIsCalled)
{
    struct Case {
        const char *label;
        std::function<void(Batch &)> spoil;
        // Runs the function under test; returns its code.
        std::function<int32_t(Batch &, Flags &)> call;
        std::string message;
    };
    // 256 characters is long enough to be refused.
    static const std::string tooLong(256, 'x');
    auto put = [](Batch &b, Flags &) { return Put(b); };
    auto get = [](Batch &b, Flags &) {
        return TroveKvCacheBatchGet(b.keys.data(), b.Count(), b.buffers.data(), b.lengths.data(), b.results.data(), 0);
    };
    auto exist = [](Batch &b, Flags &f) { return TroveKvCacheBatchExist(b.keys.data(), b.Count(), f.data.get(), 0); };
    auto del = [](Batch &b, Flags &) { return TroveKvCacheBatchDelete(b.keys.data(), b.Count(), b.results.data(), 0); };
    auto length = [](Batch &b, Flags &) {
        return TroveKvCacheBatchGetLength(b.keys.data(), b.Count(), b.lengths64.data(), b.results.data(), 0);
    };
    auto nullKeyAt5 = [](Batch &b) { b.keys[5] = nullptr; };
    auto emptyKeyAt3 = [](Batch &b) { b.keys[3] = ""; };
    auto longKeyAt3 = [](Batch &b) { b.keys[3] = tooLong.c_str(); };
    // Each message is matched exactly as the end of the line, spacing included, and differs
    // between functions. Where two entries are bad, the lowest index is reported, and at one index
    // the key is checked before the value.
    const std::vector<Case> cases = {
        {"put null key", nullKeyAt5, put, "Get invalid key nullptr on idx [5]"},
        {"get null key", nullKeyAt5, get, "Get invalid key nullptr on idx [5]"},
        {"exist null key", nullKeyAt5, exist, "Get invalid key nullptr on idx [5]"},
        {"delete null key", nullKeyAt5, del, "Get invalid key nullptr on idx [5]"},
        {"length null key", nullKeyAt5, length, "Get invalid key nullptr on idx [5]"},
        {"put empty key", emptyKeyAt3, put, "Get invalid key length [3]"},
        {"put long key", longKeyAt3, put, "Get invalid key length [3]"},
        {"get long key", longKeyAt3, get, "Get invalid key length [3]"},
        {"exist empty key", emptyKeyAt3, exist, "Get invalid key length[3]"},
        {"exist long key", longKeyAt3, exist, "Get invalid key length[3]"},
        {"delete long key", longKeyAt3, del, "Get invalid key length [3]"},
        {"length empty key", emptyKeyAt3, length, "Get invalid key length [3]"},
        {"put zero length", [](Batch &b) { b.lengths[2] = 0; }, put, "Get invalid bufs address [2]"},
        {"put null value", [](Batch &b) { b.valuePointers[2] = nullptr; }, put, "Get invalid bufs address [2]"},
        {"put key before value at one index", [](Batch &b) { b.keys[2] = nullptr; b.lengths[2] = 0; }, put,
         "Get invalid key nullptr on idx [2]"},
        {"put lowest index first", [](Batch &b) { b.keys[5] = nullptr; b.lengths[4] = 0; }, put,
         "Get invalid bufs address [4]"},
        {"get zero length", [](Batch &b) { b.lengths[0] = 0; }, get, "Get invalid lengths [0]"},
        {"get lowest index first", [](Batch &b) { b.keys[5] = nullptr; b.lengths[1] = 0; }, get,
         "Get invalid lengths [1]"},
        {"delete lowest index first", [](Batch &b) { b.keys[5] = nullptr; b.keys[4] = ""; }, del,
         "Get invalid key length [4]"},
    };
    // Each case gets a fresh Batch of 8. The flags start true so that any flag written would show.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Batch b(8);
        Flags flags(8, true);
        c.spoil(b);
        Log().Clear();
        EXPECT_EQ(c.call(b, flags), 3);
        const std::string error = OnlyError();
        EXPECT_TRUE(error.size() >= c.message.size() &&
                    error.compare(error.size() - c.message.size(), c.message.size(), c.message) == 0)
            << error;
        EXPECT_EQ(EngineCalls(), 0u);
        EXPECT_TRUE(ResultsUntouched(b));
        // A refused batch leaves lengths64 and the exist flags as they were.
        EXPECT_EQ(b.lengths64[0], ~0ull);
        EXPECT_TRUE(flags.data[0] && flags.data[7]);
    }
}

// Returns 1 for any arguments, even all null, and logs the same message once per call, hence two
// messages.
TEST_F(BatchApiTest, ReservedDirectGetAlwaysFailsWithItsMessage)
{
    Batch b(4);
    for (int32_t ret : {TroveKvCacheBatchGetDirect(nullptr, 0, nullptr, nullptr, nullptr, 0),
                        TroveKvCacheBatchGetDirect(b.keys.data(), b.Count(), b.valuePointers.data(), b.lengths.data(),
                                                   b.results.data(), 0)}) {
        EXPECT_EQ(ret, 1);
    }
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR,
                          "TroveKvCacheBatchGetDirect] Interface reserved; currently not support directly get data to "
                          "hbm, please use TroveKvCacheBatchGet instead."),
              2u);
    EXPECT_TRUE(ResultsUntouched(b));
    EXPECT_EQ(EngineCalls(), 0u);
}

// ---- successful batches ------------------------------------------------------------------------

TEST_F(BatchApiTest, RoundTripThroughEveryBatchFunction)
{
    // 10 keys of 4096 bytes each.
    Batch b(10, 4096);
    ASSERT_EQ(Put(b), 0);
    for (int32_t result : b.results) {
        EXPECT_EQ(result, 0);
    }

    // Caller-owned buffers: get must fill them in place and leave the pointers unchanged.
    std::vector<std::vector<uint8_t>> read(b.Count(), std::vector<uint8_t>(4096, 0));
    for (uint32_t i = 0; i < b.Count(); ++i) {
        b.buffers[i] = read[i].data();
    }
    std::fill(b.results.begin(), b.results.end(), kUntouched);
    ASSERT_EQ(TroveKvCacheBatchGet(b.keys.data(), b.Count(), b.buffers.data(), b.lengths.data(), b.results.data(), 0),
              0);
    for (uint32_t i = 0; i < b.Count(); ++i) {
        EXPECT_EQ(b.results[i], 0);
        EXPECT_EQ(read[i], b.values[i]) << i;
        EXPECT_EQ(b.buffers[i], read[i].data()) << "caller buffers stay in place";
    }

    std::fill(b.results.begin(), b.results.end(), kUntouched);
    ASSERT_EQ(TroveKvCacheBatchGetLength(b.keys.data(), b.Count(), b.lengths64.data(), b.results.data(), 0), 0);
    for (uint32_t i = 0; i < b.Count(); ++i) {
        EXPECT_EQ(b.results[i], 0);
        // The length arrives in a 64-bit slot that started at all ones, so any unwritten byte
        // would show.
        EXPECT_EQ(b.lengths64[i], 4096u) << "widened into all 64 bits";
    }

    // The middle key was never stored, and its flag is preset to true to prove it is written back
    // as false.
    std::vector<const char *> probe = {b.keys[0], "never-stored", b.keys[9]};
    Flags flags(3, false);
    flags.data[1] = true;
    ASSERT_EQ(TroveKvCacheBatchExist(probe.data(), 3, flags.data.get(), 0), 0);
    EXPECT_TRUE(flags.data[0]);
    EXPECT_FALSE(flags.data[1]);
    EXPECT_TRUE(flags.data[2]);

    std::fill(b.results.begin(), b.results.end(), kUntouched);
    ASSERT_EQ(TroveKvCacheBatchDelete(b.keys.data(), b.Count(), b.results.data(), 0), 0);
    for (int32_t result : b.results) {
        EXPECT_EQ(result, 0);
    }
    // After the batch delete, a single-key exist no longer finds the first key.
    EXPECT_FALSE(TroveKvCacheExist(b.keys[0], 0));
}

TEST_F(BatchApiTest, PerKeyFailuresAppearOnlyInTheResults)
{
    Batch b(10);
    // Only key-3 gets engine status 6. The batch still returns 0, results[3] alone carries 6, and
    // one ERROR line names index 3.
    Fake().FakeCaskSetKeyStatus("key-3", 6);
    ASSERT_EQ(Put(b), 0);
    for (uint32_t i = 0; i < b.Count(); ++i) {
        EXPECT_EQ(b.results[i], i == 3 ? 6 : 0) << i;
    }
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Batch put"), "Batch put data failed, ret: 6 batch num: 10 i:3");

    // Delete and length of a batch where one key was never stored.
    Batch d(3);
    std::vector<const char *> keys = {b.keys[0], "never-stored", b.keys[1]};
    Log().Clear();
    // The lengths64 entry of the never-stored key comes back 0 and not all ones, as the message
    // below explains.
    ASSERT_EQ(TroveKvCacheBatchGetLength(keys.data(), 3, d.lengths64.data(), d.results.data(), 0), 0);
    EXPECT_EQ(d.results[0], 0);
    EXPECT_EQ(d.results[1], 1);
    EXPECT_EQ(d.lengths64[1], 0u) << "the length vector starts at 0 and is copied whole";
    EXPECT_EQ(d.lengths64[2], 32u);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Batch get length"), "Batch get length failed, ret: 1 batch num: 3 i:1");

    Log().Clear();
    ASSERT_EQ(TroveKvCacheBatchDelete(keys.data(), 3, d.results.data(), 0), 0);
    EXPECT_EQ(d.results[0], 0);
    EXPECT_EQ(d.results[1], CASK_ERR_NOT_FOUND);
    EXPECT_EQ(d.results[2], 0);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Batch delete"), "Batch delete key failed, ret: 2 batch num: 3 i:1");
}

TEST_F(BatchApiTest, PutWhoseKeysAllFailStillSucceedsAsABatch)
{
    Batch b(25);
    // Every engine put fails, yet the batch returns 0 and the failure appears only in each result.
    Fake().FakeCaskSetStatus("CaskPut", CASK_ERR_NO_SPACE);
    ASSERT_EQ(Put(b), 0);
    for (int32_t result : b.results) {
        EXPECT_EQ(result, CASK_ERR_NO_SPACE);
    }
}

TEST_F(BatchApiTest, NullBufferEntriesReceiveEngineBuffersThatAreGivenBack)
{
    Batch b(6, 100);
    ASSERT_EQ(Put(b), 0);
    // All buffers start null except index 4, which gets caller memory. Five entries therefore
    // receive engine buffers, matching the five outstanding.
    b.buffers[2] = nullptr;
    std::vector<uint8_t> own(100, 0);
    b.buffers[4] = own.data();
    ASSERT_EQ(TroveKvCacheBatchGet(b.keys.data(), b.Count(), b.buffers.data(), b.lengths.data(), b.results.data(), 0),
              0);
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 5u);
    for (uint32_t i = 0; i < b.Count(); ++i) {
        ASSERT_NE(b.buffers[i], nullptr) << i;
        EXPECT_EQ(std::memcmp(b.buffers[i], b.values[i].data(), 100), 0) << i;
    }
    EXPECT_EQ(b.buffers[4], own.data());

    // Only engine buffers are given back; index 4 stays with its vector.
    std::vector<void *> engineOwned;
    for (uint32_t i = 0; i < b.Count(); ++i) {
        if (i != 4) {
            engineOwned.push_back(b.buffers[i]);
        }
    }
    EXPECT_EQ(TroveKvCacheBatchFree(engineOwned.data(), static_cast<uint32_t>(engineOwned.size())), 0);
    EXPECT_EQ(Fake().FakeCaskOutstandingBuffers(), 0u);

    // An address the engine never handed out is the engine's failure, reported as 1.
    void *foreign[] = {own.data()};
    Log().Clear();
    // An address the engine never handed out makes the free return 1 and logs the engine's status.
    EXPECT_EQ(TroveKvCacheBatchFree(foreign, 1), 1);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "free"), "Kvc batch free address failed, ret:9");
}

TEST_F(BatchApiTest, LargestBatchIsAcceptedByEveryFunction)
{
    // kMax keys of 8 bytes, with one CaskPut per key.
    Batch b(kMax, 8);
    ASSERT_EQ(Put(b), 0);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskPut"), kMax);
    Flags flags(kMax);
    ASSERT_EQ(TroveKvCacheBatchExist(b.keys.data(), kMax, flags.data.get(), 0), 0);
    EXPECT_TRUE(std::all_of(flags.data.get(), flags.data.get() + kMax, [](bool f) { return f; }));
    // Every buffer is still null, so all kMax come from the engine and are freed on the next line.
    ASSERT_EQ(TroveKvCacheBatchGet(b.keys.data(), kMax, b.buffers.data(), b.lengths.data(), b.results.data(), 0), 0);
    ASSERT_EQ(TroveKvCacheBatchFree(b.buffers.data(), kMax), 0);
    ASSERT_EQ(TroveKvCacheBatchGetLength(b.keys.data(), kMax, b.lengths64.data(), b.results.data(), 0), 0);
    ASSERT_EQ(TroveKvCacheBatchDelete(b.keys.data(), kMax, b.results.data(), 0), 0);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskDelete"), kMax);
    EXPECT_TRUE(std::all_of(b.results.begin(), b.results.end(), [](int32_t r) { return r == 0; }));
}

// ---- whole-batch failures leave the caller's outputs alone --------------------------------------

TEST_F(BatchApiTest, EngineFailureOfGetOrExistLeavesOutputsUntouched)
{
    Batch b(12);
    ASSERT_EQ(Put(b), 0);
    std::fill(b.results.begin(), b.results.end(), kUntouched);

    Fake().FakeCaskSetStatus("CaskBatchGet", 5);
    Log().Clear();
    EXPECT_EQ(TroveKvCacheBatchGet(b.keys.data(), b.Count(), b.buffers.data(), b.lengths.data(), b.results.data(), 0), 1);
    EXPECT_TRUE(ResultsUntouched(b));
    // OnlyError runs twice, and each run checks again that the log holds one ERROR line.
    EXPECT_EQ(OnlyError().substr(OnlyError().find("] ") + 2), "Kvc batch get failed, ret:5");

    Fake().FakeCaskSetStatus("CaskBatchExist", 5);
    Log().Clear();
    Flags flags(b.Count(), true);
    EXPECT_EQ(TroveKvCacheBatchExist(b.keys.data(), b.Count(), flags.data.get(), 0), 1);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "CaskBatchExist"), "CaskBatchExist failed with returned status 5");
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Kvc batch exist"), "Kvc batch exist failed, ret:1");
}

TEST_F(BatchApiTest, LocationFailureOfTheTenthKeyStopsAGetBeforeTheEngine)
{
    Batch b(12);
    ASSERT_EQ(Put(b), 0);
    std::fill(b.results.begin(), b.results.end(), kUntouched);
    // The location step fails partway through the keys. The get returns 1 without ever calling
    // CaskBatchGet or writing a result.
    Fake().FakeCaskFailCalcLocationAt(10, 9);
    Log().Clear();
    EXPECT_EQ(TroveKvCacheBatchGet(b.keys.data(), b.Count(), b.buffers.data(), b.lengths.data(), b.results.data(), 0), 1);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskBatchGet"), 0u);
    EXPECT_TRUE(ResultsUntouched(b));
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Calc location"), "Calc location failed, status:9");
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Kvc batch get"), "Kvc batch get failed, ret:1");
}

// With the executor released, put, delete and get-length each return 1, log their failure and
// leave results and lengths64 unwritten.
TEST_F(BatchApiTest, TaskBatchesWithoutAnExecutorFailWithOutputsUntouched)
{
    Batch b(4);
    KvOperation::Instance()->ReleaseExecutor();
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"put", [&b] { return Put(b); }, "batch put failed, keysCount: 4"},
        {"delete", [&b] { return TroveKvCacheBatchDelete(b.keys.data(), b.Count(), b.results.data(), 0); },
         "Kvc batch delete failed"},
        {"length",
         [&b] { return TroveKvCacheBatchGetLength(b.keys.data(), b.Count(), b.lengths64.data(), b.results.data(), 0); },
         "Kvc batch get length failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Log().Clear();
        EXPECT_EQ(c.call(), 1);
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "] " + c.message));
        EXPECT_TRUE(ResultsUntouched(b));
        EXPECT_EQ(b.lengths64[0], ~0ull);
    }
}

// ---- sub-batches -------------------------------------------------------------------------------

// Observes every engine put of a batch from inside the stand-in: the order in which keys arrive and
// how many tasks wait in the executor queue at that moment.
struct PutObserver {
    std::mutex mutex;
    std::vector<int> order;
    uint32_t maxWaiting = 0;
    Gate gate;
};
// A global, because the hook is a plain function pointer that takes no context.
PutObserver *gObserver = nullptr;

// Keys look like "key-<i>", so substr(4) yields i. The function records arrival order and queue
// depth, then blocks at the gate, holding its worker inside the engine until the test opens it.
void ObservePut(const char *key)
{
    const int index = std::stoi(std::string(key).substr(4));
    const uint32_t waiting = KvOperation::Instance()->Executor()->Waiting();
    {
        std::lock_guard<std::mutex> guard(gObserver->mutex);
        gObserver->order.push_back(index);
        gObserver->maxWaiting = std::max(gObserver->maxWaiting, waiting);
    }
    gObserver->gate.Enter();
}

TEST_F(BatchApiTest, PutOf2500KeysRunsThreeSubBatchesOneAfterAnother)
{
    PutObserver observer;
    gObserver = &observer;
    Fake().FakeCaskSetHook(&ObservePut);
    Batch b(2500, 16);
    int32_t ret = -1;
    // Put runs on its own thread because it cannot return while the workers are held.
    std::thread caller([&] { ret = Put(b); });

    // With every worker held inside the engine, exactly one sub-batch may be queued: 1000 tasks, of
    // which the 16 workers took one each.
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    auto *executor = KvOperation::Instance()->Executor();
    // Waits, up to the deadline, until every worker sits inside the engine and the rest of the
    // first sub-batch is queued. With 16 workers that is 1000 - 16 = 984 waiting tasks.
    while ((observer.gate.Entered() < KvOperation::EXECUTOR_THREADS ||
            executor->Waiting() < 1000 - KvOperation::EXECUTOR_THREADS) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Exactly 984 waiting shows the second sub-batch was not queued while the first was
    // unfinished.
    EXPECT_EQ(executor->Waiting(), 1000u - KvOperation::EXECUTOR_THREADS);
    observer.gate.Open();
    caller.join();
    Fake().FakeCaskSetHook(nullptr);
    gObserver = nullptr;

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskPut"), 2500u);
    EXPECT_TRUE(std::all_of(b.results.begin(), b.results.end(), [](int32_t r) { return r == 0; }));
    // A worker inside the engine can see at most the other 999 tasks of its own sub-batch waiting.
    EXPECT_LE(observer.maxWaiting, 999u) << "never more than one sub-batch in the queue";
    ASSERT_EQ(observer.order.size(), 2500u);
    // Every key of a sub-batch reached the engine before any key of the next one.
    for (size_t position = 0; position < observer.order.size(); ++position) {
        // 2500 keys form sub-batches of 1000, 1000 and 500. Keys 0 to 999 must arrive before any
        // of 1000 to 1999, and so on, in any order within a sub-batch.
        ASSERT_EQ(observer.order[position] / 1000, static_cast<int>(position / 1000))
            << "key " << observer.order[position] << " arrived at position " << position;
    }
}

TEST_F(BatchApiTest, BatchMeetingAFullQueueWaitsForItsQueuedTasksAndFails)
{
    auto *executor = KvOperation::Instance()->Executor();
    Gate gate;
    // Every worker is held at the gate, so nothing leaves the queue while it is filled.
    for (uint16_t i = 0; i < KvOperation::EXECUTOR_THREADS; ++i) {
        ASSERT_TRUE(executor->Execute([&gate] { gate.Enter(); }));
    }
    ASSERT_TRUE(gate.WaitEntered(KvOperation::EXECUTOR_THREADS));
    // Leave room for exactly 500 tasks.
    std::atomic<int> fillers{0};
    // Fills the queue until only 500 free places remain.
    for (uint32_t i = 0; i < KvOperation::EXECUTOR_CAPACITY - 500; ++i) {
        ASSERT_TRUE(executor->Execute([&fillers] { fillers.fetch_add(1); }));
    }

    Batch b(1000, 16);
    int32_t ret = -1;
    uint64_t putsWhenReturned = 0;
    std::thread caller([&] {
        ret = Put(b);
        putsWhenReturned = Fake().FakeCaskCalls("CaskPut");
    });
    // Waiting for this line proves the put met the full queue at its 501st key before the gate
    // opens.
    ASSERT_TRUE(Log().WaitFor(TROVE_LOG_ERROR, "Execute batch put data, batch num: 1000 i:500"));
    gate.Open();
    caller.join();

    EXPECT_EQ(ret, 1);
    // The call returns 1, but only after the 500 tasks it had queued have run.
    EXPECT_EQ(putsWhenReturned, 500u) << "the queued half of the sub-batch finished before the call returned";
    EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "] batch put failed, keysCount: 1000"));
    EXPECT_TRUE(ResultsUntouched(b));
    // Every filler task still ran.
    EXPECT_EQ(fillers.load(), static_cast<int>(KvOperation::EXECUTOR_CAPACITY - 500));

    // Exactly the keys queued before the refusal were stored, and the executor keeps serving.
    Flags flags(1000);
    ASSERT_EQ(TroveKvCacheBatchExist(b.keys.data(), 1000, flags.data.get(), 0), 0);
    for (uint32_t i = 0; i < 1000; ++i) {
        // Keys 0 to 499 were stored and every key from 500 on was not.
        EXPECT_EQ(flags.data[i], i < 500) << i;
    }
    Batch again(10);
    // The executor accepts and finishes a new batch after the refusal.
    EXPECT_EQ(Put(again), 0);
}

}  // namespace
}  // namespace trove_test
