// Exported single-key functions over the stand-in engine: argument rules with their exact messages and
// codes, key length bounds, engine status pass-through, length widening, and location failures.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine_fixture.h"

namespace trove_test {
namespace {


// 255 bytes is the longest key the tests accept; kKey256 is one byte over and is rejected
// everywhere.
const std::string kKey255(255, 'k');
const std::string kKey256(256, 'k');

// Fixture that starts the library before each test, so failures come from arguments or the engine
// and not from a missing init.
class SingleKeyApiTest : public FakeEngineTest {
protected:
    void SetUp() override
    {
        // Base SetUp first so the fake engine and log exist before InitLibrary uses them.
        FakeEngineTest::SetUp();
        InitLibrary();
        // Drops whatever init logged, so the error checks below count only the test's own reports.
        Log().Clear();
    }

    // The only ERROR report must be `message`, tagged with this source file and `function`.
    void ExpectOnlyError(const std::string &function, const std::string &message)
    {
        std::vector<std::string> errors;
        for (const auto &line : Log().Lines()) {
            if (line.level == TROVE_LOG_ERROR) {
                errors.push_back(line.text);
            }
        }
        // Exactly one ERROR line is required: a second report, or none, fails before the text is
        // matched.
        ASSERT_EQ(errors.size(), 1u) << function << ": " << message;
        // Matches "[TROVE_KVC trove_kvc.cpp:<line> <function>] <message>" and captures the
        // message; the line number may be any digits.
        const std::regex tag(R"(^\[TROVE_KVC trove_kvc\.cpp:\d+ )" + function + R"(\] (.*)$)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(errors[0], match, tag)) << errors[0];
        EXPECT_EQ(match[1].str(), message) << function;
    }
};

TEST_F(SingleKeyApiTest, RejectedArgumentsReportTheirMessageAndNeverReachTheEngine)
{
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        int32_t code;
        const char *function;
        const char *message;
    };
    // Static so the capture-less lambdas in the table can use them.
    static char buffer[64];
    static uint64_t length = 0;
    // The put messages differ by cause: a null value, zero length or null key adds ", length:N",
    // while an empty or 256-byte key logs just "Invalid parma". Exist returns a bool, so its cases
    // cast it and expect 0 for false.
    const std::vector<Case> cases = {
        {"put null value", [] { return TroveKvCachePut("k", nullptr, 16, 0); }, 3, "TroveKvCachePut",
         "Invalid parma, length:16"},
        {"put zero length", [] { return TroveKvCachePut("k", buffer, 0, 0); }, 3, "TroveKvCachePut",
         "Invalid parma, length:0"},
        {"put null key", [] { return TroveKvCachePut(nullptr, buffer, 16, 0); }, 3, "TroveKvCachePut",
         "Invalid parma, length:16"},
        {"put empty key", [] { return TroveKvCachePut("", buffer, 16, 0); }, 3, "TroveKvCachePut", "Invalid parma"},
        {"put 256-byte key", [] { return TroveKvCachePut(kKey256.c_str(), buffer, 16, 0); }, 3, "TroveKvCachePut",
         "Invalid parma"},
        {"get null buffer", [] { return TroveKvCacheGet("k", nullptr, 16, 0); }, 3, "TroveKvCacheGet",
         "Invalid params"},
        {"get zero length", [] { return TroveKvCacheGet("k", buffer, 0, 0); }, 3, "TroveKvCacheGet",
         "Invalid params"},
        {"get null key", [] { return TroveKvCacheGet(nullptr, buffer, 16, 0); }, 3, "TroveKvCacheGet",
         "Invalid params"},
        {"get empty key", [] { return TroveKvCacheGet("", buffer, 16, 0); }, 3, "TroveKvCacheGet", "Invalid params"},
        {"get 256-byte key", [] { return TroveKvCacheGet(kKey256.c_str(), buffer, 16, 0); }, 3, "TroveKvCacheGet",
         "Invalid params"},
        {"exist null key", [] { return static_cast<int32_t>(TroveKvCacheExist(nullptr, 0)); }, 0,
         "TroveKvCacheExist", "Invalid params"},
        {"exist empty key", [] { return static_cast<int32_t>(TroveKvCacheExist("", 0)); }, 0, "TroveKvCacheExist",
         "Invalid params"},
        {"exist 256-byte key", [] { return static_cast<int32_t>(TroveKvCacheExist(kKey256.c_str(), 0)); }, 0,
         "TroveKvCacheExist", "Invalid params"},
        {"delete null key", [] { return TroveKvCacheDelete(nullptr, 0); }, 3, "TroveKvCacheDelete", "Invalid parma"},
        {"delete empty key", [] { return TroveKvCacheDelete("", 0); }, 3, "TroveKvCacheDelete", "Invalid parma"},
        {"delete 256-byte key", [] { return TroveKvCacheDelete(kKey256.c_str(), 0); }, 3, "TroveKvCacheDelete",
         "Invalid parma"},
        {"length null key", [] { return TroveKvCacheGetLength(nullptr, &length, 0); }, 3, "TroveKvCacheGetLength",
         "Invalid params"},
        {"length null output", [] { return TroveKvCacheGetLength("k", nullptr, 0); }, 3, "TroveKvCacheGetLength",
         "Invalid params"},
        {"length empty key", [] { return TroveKvCacheGetLength("", &length, 0); }, 3, "TroveKvCacheGetLength",
         "Invalid params"},
        {"length 256-byte key", [] { return TroveKvCacheGetLength(kKey256.c_str(), &length, 0); }, 3,
         "TroveKvCacheGetLength", "Invalid params"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Log().Clear();
        // Each case checks the return code, that exactly one matching error was logged, and below
        // that location calculation was never reached, so the rejection happens before any engine
        // work.
        EXPECT_EQ(c.call(), c.code);
        ExpectOnlyError(c.function, c.message);
        EXPECT_EQ(Fake().FakeCaskCalls("CaskCalcLocation"), 0u);
    }
}

TEST_F(SingleKeyApiTest, RoundTripWithALongestKey)
{
    std::vector<uint8_t> value(100);
    // A varying pattern (1, 8, 15, ...) so a shifted or partial copy would not compare equal.
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(TroveKvCachePut(kKey255.c_str(), value.data(), value.size(), 0), 0);
    EXPECT_TRUE(TroveKvCacheExist(kKey255.c_str(), 0));

    std::vector<uint8_t> read(value.size(), 0);
    ASSERT_EQ(TroveKvCacheGet(kKey255.c_str(), read.data(), read.size(), 0), 0);
    EXPECT_EQ(read, value);
    // Preset to values the call must overwrite; the get is expected to ask for the whole value
    // from offset 0.
    uint64_t offset = 99;
    uint64_t asked = 0;
    Fake().FakeCaskLastGet(&offset, &asked);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(asked, value.size());

    // All bits set, so a result that wrote only part of the 64-bit output would not equal 100.
    uint64_t length = ~0ull;
    ASSERT_EQ(TroveKvCacheGetLength(kKey255.c_str(), &length, 0), 0);
    EXPECT_EQ(length, value.size());

    ASSERT_EQ(TroveKvCacheDelete(kKey255.c_str(), 0), 0);
    Log().Clear();
    EXPECT_FALSE(TroveKvCacheExist(kKey255.c_str(), 0));
    // Reading an absent key with exist logs nothing; only a false return tells the caller.
    EXPECT_TRUE(Log().Lines().empty()) << "an absent key is not an error for exist";
}

TEST_F(SingleKeyApiTest, GetIntoALongerBufferThanTheValueFails)
{
    // An engine that copies what it has and reports the count: the tail of the buffer would keep
    // stale bytes, so the library must refuse rather than report success.
    Fake().FakeCaskSetShortGet(1);
    std::vector<uint8_t> value(100, 0x11);
    ASSERT_EQ(TroveKvCachePut("short", value.data(), value.size(), 0), 0);
    std::vector<uint8_t> read(160, 0xEE);
    Log().Clear();
    // A 160-byte buffer against a 100-byte value returns 1 and names both lengths in the error.
    EXPECT_EQ(TroveKvCacheGet("short", read.data(), read.size(), 0), 1);
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "Get data length mismatch, key length: 100, buffer length: 160"), 1u)
        << Log().All();
    // The exact length still reads.
    std::vector<uint8_t> exact(100, 0);
    // With a buffer exactly the value's size the same key reads back whole.
    EXPECT_EQ(TroveKvCacheGet("short", exact.data(), exact.size(), 0), 0);
    EXPECT_EQ(exact, value);
}

TEST_F(SingleKeyApiTest, LengthOf4096IsWidenedIntoTheWholeOutput)
{
    std::vector<uint8_t> value(4096, 0x5A);
    ASSERT_EQ(TroveKvCachePut("block", value.data(), value.size(), 0), 0);
    // Preset to all ones: if only the low 32 bits were written the result would be
    // 0xFFFFFFFF00001000, not 4096.
    uint64_t length = ~0ull;
    ASSERT_EQ(TroveKvCacheGetLength("block", &length, 0), 0);
    EXPECT_EQ(length, 4096u);
}

TEST_F(SingleKeyApiTest, EngineStatusesPassThroughUnchanged)
{
    struct Case {
        const char *engineFunction;
        int32_t status;
        std::function<int32_t()> call;
    };
    // Static for the capture-less lambdas; the put below makes the key exist, so each failure
    // comes from the armed status and not from absence.
    static uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(TroveKvCachePut("present", buffer, sizeof(buffer), 0), 0);
    const std::vector<Case> cases = {
        {"CaskPut", 42, [] { return TroveKvCachePut("present", buffer, sizeof(buffer), 0); }},
        {"CaskGet", 43, [] { return TroveKvCacheGet("present", buffer, sizeof(buffer), 0); }},
        {"CaskDelete", 44, [] { return TroveKvCacheDelete("present", 0); }},
        {"CaskGet", 1, [] { return TroveKvCacheGet("present", buffer, sizeof(buffer), 0); }},
    };
    for (const Case &c : cases) {
        Fake().FakeCaskSetStatus(c.engineFunction, c.status);
        EXPECT_EQ(c.call(), c.status) << c.engineFunction;
        // Reset after each case so the next one starts from a succeeding engine.
        Fake().FakeCaskSetStatus(c.engineFunction, 0);
    }
    // Absent keys: the engine's not-found code reaches the caller as is.
    EXPECT_EQ(TroveKvCacheGet("absent", buffer, sizeof(buffer), 0), CASK_ERR_NOT_FOUND);
    EXPECT_EQ(TroveKvCacheDelete("absent", 0), CASK_ERR_NOT_FOUND);
    // Per-key statuses as well.
    Fake().FakeCaskSetKeyStatus("present", 77);
    EXPECT_EQ(TroveKvCachePut("present", buffer, sizeof(buffer), 0), 77);
}

TEST_F(SingleKeyApiTest, LengthFailuresLeaveTheOutputUntouched)
{
    struct Case {
        const char *label;
        int32_t statStatus;
        std::string engineMessage;
    };
    // Two ways to fail: the stat call succeeds but finds nothing (ret 0), or stat itself fails
    // with 6; both return 1.
    for (const Case &c : {Case{"absent key", 0, "Exist data from meta failed, ret: 0"},
                          Case{"stat fails", 6, "Exist data from meta failed, ret: 6"}}) {
        SCOPED_TRACE(c.label);
        Log().Clear();
        Fake().FakeCaskSetStatus("CaskStat", c.statStatus);
        // Sentinel that must survive every failing length call.
        uint64_t length = 0xDEADBEEFull;
        EXPECT_EQ(TroveKvCacheGetLength("absent", &length, 0), 1);
        EXPECT_EQ(length, 0xDEADBEEFull);
        EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Exist data"), c.engineMessage);
        // Two reports per failure: the inner one from KvGetLengthKey with the engine status, then
        // the outer "KvcGetKeyLength failed".
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "KvGetLengthKey] Exist data"));
        EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "KvcGetKeyLength"), "KvcGetKeyLength failed");
    }
}

TEST_F(SingleKeyApiTest, FailingStatMeansAbsentWithoutAReport)
{
    static uint8_t byte = 1;
    ASSERT_EQ(TroveKvCachePut("present", &byte, 1, 0), 0);
    // With stat failing, exist reports false and logs nothing, unlike the length call above, which
    // logs on the same status.
    Fake().FakeCaskSetStatus("CaskStat", 6);
    Log().Clear();
    EXPECT_FALSE(TroveKvCacheExist("present", 0));
    EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(SingleKeyApiTest, LocationFailuresReturnOneWithTheirMessage)
{
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        int32_t code;
        const char *reporter;
        const char *message;
    };
    // Static so the capture-less lambdas can use them.
    static uint8_t buffer[4] = {9, 9, 9, 9};
    static uint64_t length = 0;
    const std::vector<Case> cases = {
        {"put", [] { return TroveKvCachePut("k", buffer, 4, 0); }, 1, "KvPutData", "Calc location failed, status:9"},
        {"get", [] { return TroveKvCacheGet("k", buffer, 4, 0); }, 1, "KvGetData",
         "CalcLocation failed with returned status 9"},
        {"delete", [] { return TroveKvCacheDelete("k", 0); }, 1, "KvDeleteKey",
         "CalcLocation failed with returned status 9"},
        {"exist", [] { return static_cast<int32_t>(TroveKvCacheExist("k", 0)); }, 0, "KvExistKey",
         "CalcLocation failed with returned status 9"},
        {"length", [] { return TroveKvCacheGetLength("k", &length, 0); }, 1, "KvGetLengthKey",
         "CalcLocation failed with returned status 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Log().Clear();
        // Re-armed each case: the first location calculation from now fails with status 9.
        Fake().FakeCaskFailCalcLocationAt(1, 9);
        // Every case returns 1 except exist, which returns false (0).
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "status"), c.message);
        // These reports come from kv_operation.cpp, tagged with the inner function, not from the
        // exported function in trove_kvc.cpp.
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, std::string("kv_operation.cpp:")));
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, std::string(c.reporter) + "] "));
    }
    // A failed location stops each call before any data operation, so no put, get, delete or stat
    // reached the engine.
    EXPECT_EQ(Fake().FakeCaskCalls("CaskPut") + Fake().FakeCaskCalls("CaskGet") + Fake().FakeCaskCalls("CaskDelete") +
                  Fake().FakeCaskCalls("CaskStat"),
              0u);
}

TEST_F(SingleKeyApiTest, KeyIsCopiedAndItsBytesDecideTheLocation)
{
    // The same key text in two different buffers names the same value.
    char first[] = "same-key";
    char second[] = "same-key";
    const uint32_t value = 0xA1B2C3D4;
    // Both arrays hold the same text at different addresses; the get through the second must find
    // the value put through the first.
    ASSERT_EQ(TroveKvCachePut(first, &value, sizeof(value), 0), 0);
    first[0] = 'X';  // the library kept no pointer into the caller's buffer
    uint32_t read = 0;
    ASSERT_EQ(TroveKvCacheGet(second, &read, sizeof(read), 0), 0);
    EXPECT_EQ(read, value);
}

TEST_F(SingleKeyApiTest, ManyCallerThreadsAtOnce)
{
    // Eight threads, 200 keys each, 1600 round trips in all; keys carry the thread number, so no
    // two threads touch the same key.
    constexpr int kThreads = 8;
    constexpr int kKeys = 200;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "t" + std::to_string(t) + "-k" + std::to_string(i);
                // Sizes run from 64 to 263 bytes and the fill byte is (t * 31 + i) modulo 256, so
                // values differ between threads and keys.
                std::vector<uint8_t> value(64 + i, static_cast<uint8_t>(t * 31 + i));
                std::vector<uint8_t> read(value.size(), 0);
                uint64_t length = 0;
                // Short-circuits: the first failing step counts once and the rest of that key's
                // steps are skipped.
                if (TroveKvCachePut(key.c_str(), value.data(), value.size(), 0) != 0 ||
                    TroveKvCacheGet(key.c_str(), read.data(), read.size(), 0) != 0 || read != value ||
                    TroveKvCacheGetLength(key.c_str(), &length, 0) != 0 || length != value.size() ||
                    !TroveKvCacheExist(key.c_str(), 0) || TroveKvCacheDelete(key.c_str(), 0) != 0) {
                    // Each thread writes only its own slot, so the counters need no lock.
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace trove_test
