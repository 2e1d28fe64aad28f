// Direct-read manager start-up: environment handling, opened files, read pool size, repeated and
// failed starts, memory registration before start, and the binding's missing-function wrappers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nds/trove_nds_dl_api.h"
#include "nds/trove_nds_manager.h"
#include "nds_manager_test_support.h"

namespace trove_test {
namespace {

using vor::trove::NdsApi;

// Every invalid thread count gives this same line: zero, above 256, trailing letters, empty text
// and a number too large to parse, as the table below shows.
const char *const RANGE_MESSAGE = "Nds env is invalid, TROVE_NDS_READ_THREAD range is (0, 256]";

// Each test gets two fresh 64 KiB files of DiskByte content, and TearDown calls UnInitialize so
// the shared manager instance is stopped again before the next test, even when an assertion ended
// the test early.
class NdsManagerInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        diskA_ = disks_.MakeFile("a.disk", 64 * 1024);
        diskB_ = disks_.MakeFile("b.disk", 64 * 1024);
    }
    void TearDown() override { Manager()->UnInitialize(); }
    static NdsManager *Manager() { return NdsManager::Instance(); }

    TempDisks disks_;
    std::string diskA_;
    std::string diskB_;
};

// One row of the start-up table; expected is what Initialize must return (0 started, 1 refused),
// while workers and openFiles are checked only on rows that expect 0.
struct InitCase {
    const char *name;
    std::optional<std::string> disks;  // "@A" / "@B" stand for the two temporary disk files
    std::optional<std::string> threads;
    std::optional<std::string> ioUring;
    int32_t device;
    int32_t expected;
    int32_t level;        // of the line that must appear
    std::string message;  // a text that line contains
    uint16_t workers;     // read pool size on success
    size_t openFiles;     // on success
};

// Replaces each "@A" with a and each "@B" with b and copies every other character; a '@' not
// followed by A or B stays as it is. Example: "@A,,@B" with a = "/t/a" and b = "/t/b" becomes
// "/t/a,,/t/b".
std::string Expand(const std::string &text, const std::string &a, const std::string &b)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@' && i + 1 < text.size() && (text[i + 1] == 'A' || text[i + 1] == 'B')) {
            out += text[i + 1] == 'A' ? a : b;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST_F(NdsManagerInitTest, EnvironmentDecidesWhetherAndHowTheManagerStarts)
{
    // The rows show the rules Initialize keeps: the default pool is 32 threads; a
    // TROVE_USE_IO_URING variable that is present turns io_uring on whatever its text, and then
    // the pool has one thread even when 8 are asked; a path named twice is opened once; an empty
    // path between two commas fails to open; the open-failure line names the device id passed to
    // Initialize.
    const std::vector<InitCase> cases = {
        {"disks unset", std::nullopt, std::nullopt, std::nullopt, 0, 1, TROVE_LOG_WARN,
         "Nds env TROVE_CASK_DISKS not set or empty, disable the NDS feature.", 0, 0},
        {"disks empty", "", std::nullopt, std::nullopt, 0, 1, TROVE_LOG_WARN,
         "Nds env TROVE_CASK_DISKS not set or empty, disable the NDS feature.", 0, 0},
        {"negative device", "@A", std::nullopt, std::nullopt, -1, 1, TROVE_LOG_ERROR, "Nds get invalid device id -1", 0,
         0},
        {"threads 0", "@A", "0", std::nullopt, 0, 1, TROVE_LOG_ERROR, RANGE_MESSAGE, 0, 0},
        {"threads 257", "@A", "257", std::nullopt, 0, 1, TROVE_LOG_ERROR, RANGE_MESSAGE, 0, 0},
        {"threads with letters", "@A", "12ab", std::nullopt, 0, 1, TROVE_LOG_ERROR, RANGE_MESSAGE, 0, 0},
        {"threads empty", "@A", "", std::nullopt, 0, 1, TROVE_LOG_ERROR, RANGE_MESSAGE, 0, 0},
        {"threads overflow", "@A", "99999999999999999999", std::nullopt, 0, 1, TROVE_LOG_ERROR, RANGE_MESSAGE, 0, 0},
        {"threads 256", "@A", "256", std::nullopt, 0, 0, TROVE_LOG_INFO,
         "Nds init success, use ioURing:false, threadCnt:256", 256, 1},
        {"threads 1", "@A", "1", std::nullopt, 0, 0, TROVE_LOG_INFO, "Nds init success, use ioURing:false, threadCnt:1",
         1, 1},
        {"threads default", "@A", std::nullopt, std::nullopt, 0, 0, TROVE_LOG_INFO,
         "Nds init success, use ioURing:false, threadCnt:32", 32, 1},
        {"io_uring present as 0", "@A", "8", "0", 0, 0, TROVE_LOG_INFO,
         "Nds init success, use ioURing:true, threadCnt:1", 1, 1},
        {"two disks", "@A,@B", std::nullopt, std::nullopt, 2, 0, TROVE_LOG_INFO, "Nds init success", 32, 2},
        {"duplicate disk", "@A,@A", std::nullopt, std::nullopt, 0, 0, TROVE_LOG_INFO, "Nds init success", 32, 1},
        {"two commas in a row", "@A,,@B", std::nullopt, std::nullopt, 0, 1, TROVE_LOG_ERROR,
         "Nds open failed with device 0, errno: 2:No such file or directory", 0, 0},
        {"missing disk", "@A,/nonexistent/trove.disk", std::nullopt, std::nullopt, 1, 1, TROVE_LOG_ERROR,
         "Nds open failed with device 1, errno: 2:", 0, 0},
    };
    // Each row sets all three variables through ScopedEnv, where nullopt leaves one unset, and
    // they are restored when the iteration ends, so no row's environment reaches the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> disks;
        if (c.disks.has_value()) {
            disks = Expand(*c.disks, diskA_, diskB_);
        }
        ScopedEnv disksEnv("TROVE_CASK_DISKS", disks);
        ScopedEnv threadsEnv("TROVE_NDS_READ_THREAD", c.threads);
        ScopedEnv uringEnv("TROVE_USE_IO_URING", c.ioUring);
        // Built per row, so the counts below cover only this row's start.
        LogCapture logs;
        EXPECT_EQ(Manager()->Initialize(c.device), c.expected);
        // Exactly one matching line, at the given level, for every row, whether it succeeds or
        // fails.
        EXPECT_EQ(LogCapture::Count(c.level, c.message), 1u) << LogCapture::All();
        EXPECT_EQ(Manager()->Initialized(), c.expected == 0);
        if (c.expected == 0) {
            ASSERT_NE(Manager()->ReadPool(), nullptr);
            EXPECT_EQ(Manager()->ReadPool()->ThreadCount(), c.workers);
            EXPECT_EQ(Manager()->OpenFiles(), c.openFiles);
            EXPECT_EQ(Manager()->Device(), c.device);
            // Only the presence of the variable matters here, matching the "io_uring present as 0"
            // row.
            EXPECT_EQ(Manager()->UseIoUring(), c.ioUring.has_value());
            // The success line is the last word: it ends with the pool size.
            const std::string line = LogCapture::Find("Nds init success");
            const std::string tail = ", threadCnt:" + std::to_string(c.workers);
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        } else {
            // A refused start never logs success first, so a failure line is the only outcome
            // reported.
            EXPECT_EQ(LogCapture::Count("Nds init success"), 0u);
        }
        // Stopping must close every opened file and drop the pool, checked for each row so a leak
        // shows at the row that caused it.
        Manager()->UnInitialize();
        EXPECT_EQ(Manager()->OpenFiles(), 0u);
        EXPECT_EQ(Manager()->ReadPool(), nullptr);
    }
}

TEST_F(NdsManagerInitTest, LibraryIsFoundBesideTheProgramThroughTheLoaderPath)
{
    ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_);
    LogCapture logs;
    ASSERT_EQ(Manager()->Initialize(0), 0) << LogCapture::All();
    // By bare name through our run-time path, or (when a sanitizer runtime intercepts dlopen and
    // becomes the caller) from the same directory found by hand; never a system copy.
    const size_t bare = LogCapture::Count(TROVE_LOG_INFO, "Successfully loaded libnds_file.so from: libnds_file.so");
    const size_t beside = LogCapture::Count(
        TROVE_LOG_INFO, std::string("Successfully loaded libnds_file.so from: ") + TROVE_BUILD_DIR + "/lib/libnds_file.so");
    // A sum of exactly one also rules out the library being loaded twice in one start.
    EXPECT_EQ(bare + beside, 1u) << LogCapture::All();
}

// A second Initialize with another device still returns 0, but keeps device 2 and the same pool
// object and logs which device is already in use.
TEST_F(NdsManagerInitTest, SecondInitializeKeepsTheFirstDevice)
{
    ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_);
    ASSERT_EQ(Manager()->Initialize(2), 0);
    vor::trove::ExecutorService *pool = Manager()->ReadPool();
    LogCapture logs;
    EXPECT_EQ(Manager()->Initialize(5), 0);
    EXPECT_EQ(Manager()->Device(), 2);
    EXPECT_EQ(Manager()->ReadPool(), pool);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_INFO, "Nds has been initialized, which device id is 2"), 1u);
}

// The first start opens nothing that outlives its failure on "nope": the retry with a valid count
// opens both files and builds a pool of exactly 4 threads.
TEST_F(NdsManagerInitTest, FailedStartCanBeRetried)
{
    {
        ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_ + "," + diskB_);
        ScopedEnv threadsEnv("TROVE_NDS_READ_THREAD", "nope");
        EXPECT_EQ(Manager()->Initialize(0), 1);
        EXPECT_FALSE(Manager()->Initialized());
    }
    ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_ + "," + diskB_);
    ScopedEnv threadsEnv("TROVE_NDS_READ_THREAD", "4");
    ASSERT_EQ(Manager()->Initialize(0), 0);
    EXPECT_EQ(Manager()->OpenFiles(), 2u);
    EXPECT_EQ(Manager()->ReadPool()->ThreadCount(), 4);
}

// RegisterMemory answers 0 before any start, yet reads stay NOT_ENABLED and neither call writes a
// log line.
TEST_F(NdsManagerInitTest, RegistrationBeforeStartSucceedsButReadsStayDisabled)
{
    AlignedBuffer buffer(8192);
    LogCapture logs;
    EXPECT_EQ(Manager()->RegisterMemory(buffer.Data(), buffer.Size()), 0);
    EXPECT_EQ(Manager()->DirectRead("key", {buffer.Addr()}, {4096}), NdsManager::NOT_ENABLED);
    EXPECT_EQ(Manager()->BatchDirectRead({"key"}, {{buffer.Addr()}}, {{4096}}), NdsManager::NOT_ENABLED);
    EXPECT_EQ(LogCapture::Size(), 0u) << LogCapture::All();
}

// After a start with no registered memory, both read calls return NOT_ENABLED without logging, and
// the buffer's first byte still holds SENTINEL, so no data reached it.
TEST_F(NdsManagerInitTest, StartedWithoutRegisteredMemoryReadsAnswerNotEnabledSilently)
{
    ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_);
    ASSERT_EQ(Manager()->Initialize(0), 0);
    AlignedBuffer buffer(4096);
    LogCapture logs;
    EXPECT_EQ(Manager()->DirectRead("key", {buffer.Addr()}, {4096}), NdsManager::NOT_ENABLED);
    EXPECT_EQ(Manager()->BatchDirectRead({"key"}, {{buffer.Addr()}}, {{4096}}), NdsManager::NOT_ENABLED);
    EXPECT_EQ(LogCapture::Size(), 0u) << LogCapture::All();
    EXPECT_EQ(buffer.Data()[0], AlignedBuffer::SENTINEL);
}

// Registration spans both opened files; after one matching UnRegisterMemory the second call
// returns 1 and logs one error.
TEST_F(NdsManagerInitTest, RegistrationCoversEveryOpenedDiskAndCanBeUndone)
{
    ScopedEnv disksEnv("TROVE_CASK_DISKS", diskA_ + "," + diskB_);
    ASSERT_EQ(Manager()->Initialize(0), 0);
    AlignedBuffer buffer(8192);
    LogCapture logs;
    EXPECT_EQ(Manager()->RegisterMemory(buffer.Data(), buffer.Size()), 0);
    EXPECT_EQ(Manager()->UnRegisterMemory(buffer.Data(), buffer.Size()), 0);
    // Nothing registered any more: undoing again fails on the first file.
    EXPECT_EQ(Manager()->UnRegisterMemory(buffer.Data(), buffer.Size()), 1);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds unregister memory failed."), 1u);
    // A null range is refused by the library.
    EXPECT_EQ(Manager()->RegisterMemory(nullptr, 4096), 1);
    EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, "Nds register memory failed with device 0, length 4096"), 1u);
}

// CleanupLibrary runs first, so every resolved function pointer is null; each wrapper must then
// return -1 and log its own "not available" line once, which the loop checks name by name.
TEST(NdsApiTest, WrappersOfUnresolvedFunctionsLogAndFail)
{
    NdsApi::CleanupLibrary();
    LogCapture logs;
    NdsFileid file{-1, 0};
    uint8_t byte = 0;
    NdsIoVec entry{reinterpret_cast<uint64_t>(&byte), 1};
    const std::vector<std::pair<std::string, int64_t>> calls = {
        {"nds_init not available", NdsApi::NdsInit(0)},
        {"nds_init_async not available", NdsApi::NdsInitAsync(0)},
        {"nds_open not available", NdsApi::NdsOpen("/tmp", NDS_O_DIRECT)},
        {"nds_regmem not available", NdsApi::NdsRegmem(file, &byte, 1)},
        {"nds_unregmem not available", NdsApi::NdsUnregmem(file, &byte, 1)},
        {"nds_read not available", NdsApi::NdsRead(file, &byte, 0, 1, 0)},
        {"nds_readv_batch not available", NdsApi::NdsReadvBatch(file, &entry, 1, 0, 0)},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call.second, -1) << call.first;
        EXPECT_EQ(LogCapture::Count(TROVE_LOG_ERROR, call.first), 1u) << call.first;
    }
}

// A second LoadLibrary returns 0 and keeps the same handle; CleanupLibrary then clears gLoaded,
// the handle and each function pointer checked here, which the previous test relies on to reach
// the wrappers' fallback.
TEST(NdsApiTest, LoadIsIdempotentAndCleanupForgetsEveryFunction)
{
    ASSERT_EQ(NdsApi::LoadLibrary(), 0);
    void *handle = NdsApi::ndsHandle;
    ASSERT_EQ(NdsApi::LoadLibrary(), 0);
    EXPECT_EQ(NdsApi::ndsHandle, handle);
    EXPECT_NE(NdsApi::pNdsReadvBatch, nullptr);
    NdsApi::CleanupLibrary();
    EXPECT_FALSE(NdsApi::gLoaded);
    EXPECT_EQ(NdsApi::ndsHandle, nullptr);
    EXPECT_EQ(NdsApi::pNdsInit, nullptr);
    EXPECT_EQ(NdsApi::pNdsRead, nullptr);
    EXPECT_EQ(NdsApi::pNdsReadvBatch, nullptr);
}

}  // namespace
}  // namespace trove_test
