// The engine binding: opening and resolving the SDK, refusing an incomplete one, idempotent loading,
// engine start with its cache, and clean-up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine_fixture.h"

namespace trove_test {
namespace {

using vor::trove::DlCaskSdkApi;

// The fourteen function pointers, for "all null" / "all set" checks.
std::vector<void *> AllPointers()
{
    // The order here must match the names list in LoadResolvesEveryFunctionFromTheNamedLibrary,
    // because that test pairs index i of both lists; a new pointer goes at the same position in
    // each.
    return {reinterpret_cast<void *>(DlCaskSdkApi::pCaskExit),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskInitialize),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskGet),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskPut),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskStat),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskCreateCache),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskCalcLocation),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskBatchGet),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskBatchExist),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskBatchGetFree),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskDelete),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskBatchGetKeyDiskAddr),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskRegisterMetaEventCallback),
            reinterpret_cast<void *>(DlCaskSdkApi::pCaskShowLocalCacheResource)};
}

// Returns true only when all fourteen pointers are null. The tests use it to show that a failed
// load or a clean-up leaves no half-resolved binding behind.
bool AllNull()
{
    for (void *pointer : AllPointers()) {
        if (pointer != nullptr) {
            return false;
        }
    }
    return true;
}

// The tests use Fake(), Log(), the library paths and ScopedEnv from fake_engine_fixture.h.
class CaskBindingTest : public FakeEngineTest {};

TEST_F(CaskBindingTest, LoadResolvesEveryFunctionFromTheNamedLibrary)
{
    // A load using the fixture's library name succeeds, sets the loaded flag and keeps a handle.
    ASSERT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    EXPECT_TRUE(DlCaskSdkApi::gLoaded);
    ASSERT_NE(DlCaskSdkApi::caskSdkHandle, nullptr);
    const std::vector<const char *> names = {
        "CaskExit", "CaskInitialize", "CaskGet", "CaskPut", "CaskStat", "CaskCreateCache", "CaskCalcLocation",
        "CaskBatchGet", "CaskBatchExist", "CaskBatchGetFree", "CaskDelete", "CaskBatchGetKeyDiskAddr",
        "CaskRegisterMetaEventCallback", "CaskShowLocalCacheResource"};
    const std::vector<void *> pointers = AllPointers();
    for (size_t i = 0; i < names.size(); ++i) {
        // Each binding pointer must equal what dlsym returns for the same name on the fake's own
        // handle. This proves it was resolved from that library.
        EXPECT_EQ(pointers[i], dlsym(Fake().handle, names[i])) << names[i];
    }
}

TEST_F(CaskBindingTest, MissingLibraryFailsWithMinusOneAndKeepsNothing)
{
    const std::string absent = "/nonexistent/dir/libcask_sdk.so";
    // The library name is a static setting that LoadLibrary reads. Pointing it at a path that
    // cannot exist forces the open to fail.
    DlCaskSdkApi::gCaskSdkLibName = absent;
    // -1 marks a failed open. A library that opens but lacks a symbol returns 1 instead, as the
    // next test shows.
    EXPECT_EQ(DlCaskSdkApi::LoadLibrary(), -1);
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(DlCaskSdkApi::caskSdkHandle, nullptr);
    EXPECT_TRUE(AllNull());
    const std::string message = Log().MessageOf(TROVE_LOG_ERROR, "Failed to open library");
    // rfind(..., 0) == 0 is a prefix test. The message must start with the path in brackets,
    // followed by the loader's error text, which the test expects to begin with the same path.
    EXPECT_EQ(message.rfind("Failed to open library [" + absent + "], error: " + absent, 0), 0u) << message;
}

TEST_F(CaskBindingTest, MissingSymbolFailsWithOneLogsOnceAndLeavesExitNull)
{
    // Hold the incomplete library open ourselves so its call counters can be read afterwards.
    void *missing = dlopen(MissingSymbolCaskPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror() explains why the incomplete fake could not be opened.
    ASSERT_NE(missing, nullptr) << dlerror();
    // The counters are looked up on this handle because the binding drops its own handle when the
    // load fails.
    auto callsOf = reinterpret_cast<uint64_t (*)(const char *)>(dlsym(missing, "FakeCaskCalls"));
    auto resetMissing = reinterpret_cast<void (*)()>(dlsym(missing, "FakeCaskReset"));
    ASSERT_NE(callsOf, nullptr);
    // Zeroing the counters means the CaskExit check below sees only calls made during this test.
    resetMissing();

    DlCaskSdkApi::gCaskSdkLibName = MissingSymbolCaskPath();
    // 1 means the library opened but a symbol was missing; the message checked below names
    // CaskShowLocalCacheResource.
    EXPECT_EQ(DlCaskSdkApi::LoadLibrary(), 1);
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(DlCaskSdkApi::caskSdkHandle, nullptr);
    EXPECT_TRUE(AllNull()) << "pointers resolved before the missing one are withdrawn";
    // One error line is expected for the one failed lookup.
    EXPECT_EQ(Log().Count(TROVE_LOG_ERROR, "Failed to call dlsym to load SYMBOL_NAME, error"), 1u);
    const std::string message = Log().MessageOf(TROVE_LOG_ERROR, "SYMBOL_NAME");
    EXPECT_NE(message.find("CaskShowLocalCacheResource"), std::string::npos)
        << "the loader's text follows without a separator: " << message;
    // The fixed text is followed directly by the loader's text with no separator. Here that text
    // begins with '/', which gives the 'error/' prefix.
    EXPECT_EQ(message.rfind("Failed to call dlsym to load SYMBOL_NAME, error/", 0), 0u) << message;
    // Reported by the binding that loads, like its other messages, not by the shared resolver.
    const std::string line = Log().Find("SYMBOL_NAME");
    // The tag carries the binding's source file, and the next check carries the function name.
    // Together they show the error is logged inside LoadLibrary.
    EXPECT_EQ(line.rfind("[TROVE_KVC dl_casksdk_api.cpp:", 0), 0u) << line;
    EXPECT_NE(line.find(" LoadLibrary] "), std::string::npos) << line;

    // Shutting down afterwards must not call into the closed library.
    vor::trove::KvcExit();
    // pCaskExit is null after the failed load, so KvcExit must not reach the fake's CaskExit at
    // all.
    EXPECT_EQ(callsOf("CaskExit"), 0u);

    // The failed load is not remembered: a later load of a complete library works.
    DlCaskSdkApi::gCaskSdkLibName = FakeCaskPath();
    // This success shows the failure set neither gLoaded nor any other state that would block a
    // fresh load.
    EXPECT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    // The test's own handle is closed only now, after the counters have been read.
    dlclose(missing);
}

TEST_F(CaskBindingTest, SecondLoadReturnsAtOnceWithoutOpeningAgain)
{
    ASSERT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    // The first handle and pointers are kept so they can be compared after the second call.
    void *handle = DlCaskSdkApi::caskSdkHandle;
    const std::vector<void *> pointers = AllPointers();
    // Were the library opened again, this name would fail.
    DlCaskSdkApi::gCaskSdkLibName = "/nonexistent/libcask_sdk.so";
    // Clearing the log lets the last check prove that the second call wrote nothing.
    Log().Clear();
    // gLoaded is already set, so this returns 0 without using the bogus name.
    EXPECT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    EXPECT_EQ(DlCaskSdkApi::caskSdkHandle, handle);
    EXPECT_EQ(AllPointers(), pointers);
    EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(CaskBindingTest, ConcurrentFirstLoadsAllSucceed)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // -5 is not a LoadLibrary result in these tests, so a thread that never stored its result
    // would fail the check below.
    std::vector<int32_t> results(kThreads, -5);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot, so results needs no lock. The joins below make the
        // writes visible to this thread.
        threads.emplace_back([&results, t] { results[t] = DlCaskSdkApi::LoadLibrary(); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int32_t result : results) {
        EXPECT_EQ(result, 0);
    }
    // Whichever thread did the loading, the pointers must all point into the fake library.
    EXPECT_TRUE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(reinterpret_cast<void *>(DlCaskSdkApi::pCaskPut), dlsym(Fake().handle, "CaskPut"));
    EXPECT_EQ(reinterpret_cast<void *>(DlCaskSdkApi::pCaskShowLocalCacheResource),
              dlsym(Fake().handle, "CaskShowLocalCacheResource"));
}

TEST_F(CaskBindingTest, CleanupForgetsEverythingAndIsHarmlessWhenUnloaded)
{
    DlCaskSdkApi::CleanupLibrary();  // unloaded: nothing happens
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    ASSERT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    // A clean-up after a load clears the flag, the handle and every pointer.
    DlCaskSdkApi::CleanupLibrary();
    EXPECT_FALSE(DlCaskSdkApi::gLoaded);
    EXPECT_EQ(DlCaskSdkApi::caskSdkHandle, nullptr);
    EXPECT_TRUE(AllNull());
    // A second clean-up on the emptied binding leaves it empty and raises no error.
    DlCaskSdkApi::CleanupLibrary();
    EXPECT_TRUE(AllNull());
}

TEST_F(CaskBindingTest, EngineStartOutcomes)
{
    // Each case sets the fake's return codes for CaskInitialize and CaskCreateCache. It then lists
    // the expected result, the log lines and how often CreateCache was called.
    struct Case {
        int32_t initializeStatus;
        int32_t createStatus;
        int32_t result;
        std::vector<std::pair<int32_t, std::string>> messages;  // in order
        uint64_t createCalls;
        const char *logDirEnv = nullptr;  // CASKBOX_LOG_DIR for the case; null: unset
    };
    // This suffix is appended to the last error line when initialize fails.
    const std::string logHint = " says why (standard error when that directory cannot be used; CASKBOX_LOG_DIR chooses it)";
    // The rows cover five outcomes. Both calls succeed. Create returns 15, which is logged as an
    // existing cache and still gives 0. Create returns 7 and fails. Initialize fails so create is
    // never called, and the default log path is named. Initialize fails with CASKBOX_LOG_DIR set,
    // which changes the path that is named.
    const std::vector<Case> cases = {
        {0, 0, 0,
         {{TROVE_LOG_INFO, "Start caskbox begin..."}, {TROVE_LOG_INFO, "Start caskbox success."},
          {TROVE_LOG_INFO, "caskbox createcache..."}, {TROVE_LOG_INFO, "caskbox createcache success."}},
         1},
        {0, 15, 0,
         {{TROVE_LOG_INFO, "Start caskbox begin..."}, {TROVE_LOG_INFO, "Start caskbox success."},
          {TROVE_LOG_INFO, "caskbox createcache..."}, {TROVE_LOG_INFO, "caskbox cache already exist"}},
         1},
        {0, 7, -1,
         {{TROVE_LOG_INFO, "Start caskbox begin..."}, {TROVE_LOG_INFO, "Start caskbox success."},
          {TROVE_LOG_INFO, "caskbox createcache..."}, {TROVE_LOG_ERROR, "caskbox createcache failed, ret: 7"}},
         1},
        {5, 0, -1,
         {{TROVE_LOG_INFO, "Start caskbox begin..."}, {TROVE_LOG_ERROR, "caskbox initialize failed, ret: 5"},
          {TROVE_LOG_ERROR, "the engine's log /var/log/trove/caskbox.log" + logHint}},
         0},
        {10, 0, -1,
         {{TROVE_LOG_INFO, "Start caskbox begin..."}, {TROVE_LOG_ERROR, "caskbox initialize failed, ret: 10"},
          {TROVE_LOG_ERROR, "the engine's log /srv/cask-logs/caskbox.log" + logHint}},
         0, "/srv/cask-logs"},
    };
    // The library is loaded once for all cases; each case only changes the fake's statuses.
    ASSERT_EQ(DlCaskSdkApi::LoadLibrary(), 0);
    for (const Case &c : cases) {
        // A null logDirEnv unsets CASKBOX_LOG_DIR for the iteration, so the default directory
        // /var/log/trove is reported.
        ScopedEnv logDir("CASKBOX_LOG_DIR",
                         c.logDirEnv != nullptr ? std::optional<std::string>(c.logDirEnv) : std::nullopt);
        // The counts and statuses are reset before this case's codes are set, so calls from
        // earlier cases are not counted.
        Fake().FakeCaskReset();
        Fake().FakeCaskSetStatus("CaskInitialize", c.initializeStatus);
        Fake().FakeCaskSetStatus("CaskCreateCache", c.createStatus);
        Log().Clear();
        EXPECT_EQ(DlCaskSdkApi::KvCaskInit(), c.result) << c.initializeStatus << "/" << c.createStatus;
        // Initialize is attempted once in every case. createCalls is 0 when initialize fails,
        // which shows that create is skipped.
        EXPECT_EQ(Fake().FakeCaskCalls("CaskInitialize"), 1u);
        EXPECT_EQ(Fake().FakeCaskCalls("CaskCreateCache"), c.createCalls);
        const auto lines = Log().Lines();
        ASSERT_EQ(lines.size(), c.messages.size()) << c.initializeStatus << "/" << c.createStatus;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.messages[i].first) << c.messages[i].second;
            // Each line must start with the binding's file tag and end with the function name and
            // the expected text. The line number in between is not checked.
            const std::string tail = "KvCaskInit] " + c.messages[i].second;
            EXPECT_EQ(lines[i].text.rfind("[TROVE_KVC dl_casksdk_api.cpp:", 0), 0u) << lines[i].text;
            // This is a suffix comparison. std::min keeps substr in range when a line is shorter
            // than the tail; in that case the whole line is compared and the check fails.
            EXPECT_EQ(lines[i].text.substr(lines[i].text.size() - std::min(tail.size(), lines[i].text.size())), tail);
        }
    }
}

}  // namespace
}  // namespace trove_test
