// The resource query's record copy (field mapping, entry cap, name cut, in-use count, zeroing on
// failure) and the metadata-event registration; both work without the library being started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_engine_fixture.h"

namespace trove_test {
namespace {

using vor::trove::DlCaskSdkApi;

// Fixture for TroveGetResourceInfo that needs no library start; Fake() sets what the engine
// reports and Log() holds the error reports, both from FakeEngineTest.
class ResourceQueryTest : public FakeEngineTest {
protected:
    // A record pre-filled with garbage, to show which bytes the query writes.
    static KvcResourceInfo Dirty()
    {
        KvcResourceInfo info;
        // Filling with 0xAB makes every byte nonzero, so any byte the query fails to write (or to
        // clear) shows up in the later zero and field checks.
        std::memset(&info, 0xAB, sizeof(info));
        return info;
    }

    static bool AllZero(const KvcResourceInfo &info)
    {
        // Scans the raw bytes, padding included, so it proves the whole record was cleared and not
        // just its named fields.
        const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
        for (size_t i = 0; i < sizeof(info); ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(ResourceQueryTest, CopiesSummaryAndEntriesWithoutInit)
{
    // Three entries, all with the same name; the per-entry figures checked below come from the
    // entry index.
    Fake().FakeCaskSetResource(3, "/data/disk0");
    KvcResourceInfo info = Dirty();
    // ASSERT rather than EXPECT, so the field checks never run on a record the call did not fill.
    ASSERT_EQ(TroveGetResourceInfo(&info), 0);

    // The stand-in reports capacity 1000, used 200, free 800 and 150 value bytes.
    EXPECT_EQ(info.used, 200u);
    EXPECT_EQ(info.valueBytes, 150u);
    EXPECT_EQ(info.capacity, 1000u);
    EXPECT_EQ(info.free, 800u);
    EXPECT_EQ(info.entryCount, 3u);
    // The in-use count is taken from the copied entries: with three entries, indexes 0 and 2 have
    // even index and are in use, giving 2.
    EXPECT_EQ(info.inUseCount, 2u) << "entries 0 and 2 are in use";
    for (uint32_t i = 0; i < 3; ++i) {
        const KvcResourceEntry &entry = info.entries[i];
        EXPECT_EQ(entry.inUse, i % 2 == 0 ? 1 : 0) << i;
        EXPECT_STREQ(entry.name, "/data/disk0");
        // Each entry's figures are a base plus its index, e.g. entry 2 has capacity 102, used 52
        // and 25 + 2 = 27 value bytes.
        EXPECT_EQ(entry.capacity, 100u + i);
        EXPECT_EQ(entry.used, 50u + i);
        EXPECT_EQ(entry.valueBytes, 25u + i);
        EXPECT_EQ(entry.state, i % 2);
        // These bytes were 0xAB before the call, so zero here means the query wrote them.
        for (uint8_t byte : entry.reserved0) {
            EXPECT_EQ(byte, 0);
        }
        for (uint8_t byte : entry.reserved1) {
            EXPECT_EQ(byte, 0);
        }
    }
    // Entries beyond the count stay zero: the whole record was cleared first.
    KvcResourceEntry zero;
    std::memset(&zero, 0, sizeof(zero));
    // Every slot from index 3 up to TROVE_KVC_MAX_RESOURCE_ENTRIES - 1 must match an all-zero
    // entry byte for byte.
    for (uint32_t i = 3; i < TROVE_KVC_MAX_RESOURCE_ENTRIES; ++i) {
        EXPECT_EQ(std::memcmp(&info.entries[i], &zero, sizeof(zero)), 0) << i;
    }
}

TEST_F(ResourceQueryTest, TwentyEntriesAreCappedAtSixteen)
{
    Fake().FakeCaskSetResource(20, "d");
    KvcResourceInfo info = Dirty();
    ASSERT_EQ(TroveGetResourceInfo(&info), 0);
    // Twenty reported entries give a count of 16, the size of the entries array.
    EXPECT_EQ(info.entryCount, 16u);
    // Only copied entries are counted: of indexes 0 to 15 the eight even ones are in use, not the
    // ten of all twenty.
    EXPECT_EQ(info.inUseCount, 8u);
    // The last copied entry is index 15, so its capacity is 100 + 15 = 115.
    EXPECT_EQ(info.entries[15].capacity, 115u);
}

TEST_F(ResourceQueryTest, LongNamesAreCutTo255Characters)
{
    // 300 characters, longer than the 256-byte name field can hold with its terminator.
    const std::string longName(300, 'n');
    Fake().FakeCaskSetResource(2, longName.c_str());
    KvcResourceInfo info = Dirty();
    ASSERT_EQ(TroveGetResourceInfo(&info), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::string(info.entries[i].name), std::string(255, 'n'));
        // 255 characters plus a terminator at index 255 fill the field exactly.
        EXPECT_EQ(info.entries[i].name[255], '\0');
        for (uint8_t byte : info.entries[i].reserved0) {
            EXPECT_EQ(byte, 0) << "the name must not run into the reserved bytes";
        }
    }
}

TEST_F(ResourceQueryTest, EngineFailureLeavesAnAllZeroRecord)
{
    // The engine's resource call fails with status 6.
    Fake().FakeCaskSetStatus("CaskShowLocalCacheResource", 6);
    KvcResourceInfo info = Dirty();
    // The caller gets 1, not the engine's 6; the 6 survives only in the logged message.
    EXPECT_EQ(TroveGetResourceInfo(&info), 1);
    // Even though the query failed, the garbage from Dirty() is gone: the record is cleared before
    // the engine is asked.
    EXPECT_TRUE(AllZero(info));
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "resource"), "Query local write cache resource failed, ret:6.");
}

TEST_F(ResourceQueryTest, LoadFailuresReturnOneWithTheLoaderCode)
{
    struct Case {
        std::string library;
        std::string message;
    };
    // A missing library gives loader code -1, a library lacking a symbol gives 1; either way the
    // query returns 1 and the code appears only in the log.
    for (const Case &c : {Case{"/nonexistent/libcask_sdk.so", "Load cask sdk failed, ret:-1."},
                          Case{MissingSymbolCaskPath(), "Load cask sdk failed, ret:1."}}) {
        // Pointing the loader at a different path makes the next load attempt fail in the chosen
        // way.
        DlCaskSdkApi::gCaskSdkLibName = c.library;
        // Cleared per case so MessageOf finds this iteration's report and not the previous one.
        Log().Clear();
        KvcResourceInfo info = Dirty();
        EXPECT_EQ(TroveGetResourceInfo(&info), 1) << c.library;
        EXPECT_TRUE(AllZero(info));
        EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "Load cask sdk"), c.message);
        // The report is tagged with the exported function that triggered the load.
        EXPECT_TRUE(Log().Contains(TROVE_LOG_ERROR, "TroveGetResourceInfo] Load cask sdk"));
    }
}

TEST_F(ResourceQueryTest, NullRecordIsRejectedWithoutLoading)
{
    // A null record is rejected with 3 before any load: the library stays unloaded and the engine
    // is never asked.
    EXPECT_EQ(TroveGetResourceInfo(nullptr), 3);
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(Fake().FakeCaskCalls("CaskShowLocalCacheResource"), 0u);
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "resource info"), "Invalid resource info pointer.");
}

// Does nothing; only its address is compared after registration.
void EventCallback(int32_t, const char *, uint64_t, uint64_t) {}

TEST_F(ResourceQueryTest, RegistrationHandsCallbackAndValueToTheEngine)
{
    // The value needs more than 32 bits, so it would differ if it were narrowed on its way to the
    // engine.
    EXPECT_EQ(TroveKvCacheRegisterMetaEventCallback(&EventCallback, 0x1234567890ull), 0);
    EXPECT_EQ(Fake().FakeCaskRegisteredCallback(), reinterpret_cast<void *>(&EventCallback));
    EXPECT_EQ(Fake().FakeCaskRegisteredValue(), 0x1234567890ull);
}

TEST_F(ResourceQueryTest, RefusedRegistrationReturnsOneNotTheEngineStatus)
{
    // The engine refuses with 9, yet the caller sees 1.
    Fake().FakeCaskSetStatus("CaskRegisterMetaEventCallback", 9);
    EXPECT_EQ(TroveKvCacheRegisterMetaEventCallback(&EventCallback, 1), 1);
}

TEST_F(ResourceQueryTest, RegistrationWithoutEngineFailsWithLoaderCode)
{
    DlCaskSdkApi::gCaskSdkLibName = "/nonexistent/libcask_sdk.so";
    EXPECT_EQ(TroveKvCacheRegisterMetaEventCallback(&EventCallback, 1), 1);
    // This path logs in its own format: lowercase, a space before the code and no closing period,
    // unlike the resource query's message.
    EXPECT_EQ(Log().MessageOf(TROVE_LOG_ERROR, "load cask sdk"), "load cask sdk failed, ret: -1");
}

}  // namespace
}  // namespace trove_test
