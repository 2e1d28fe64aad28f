// The C interface: lifecycle, argument checks, round trips, stat/exist/delete, locations,
// resource query and configuration errors.
#include <fstream>
#include <sstream>

#include <algorithm>

#include "cask_test_util.h"

using namespace casktest;

namespace {

// Reads the whole file into a string. A file that cannot be opened gives an empty string, so the
// log checks that use it fail their find instead of crashing.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// ConfigureEnv is called but nothing starts the engine. Every data call, CaskCreateCache,
// CaskBatchGetFree and CaskExit must then report CASK_ERR_NOT_INITIALIZED.
TEST_F(CaskTest, DataCallsBeforeInitializeReportNotInitialized) {
    ConfigureEnv(dir_, {});
    const char *key = "k";
    char buf[16] = {};
    uint64_t got = 0;
    ObjLocation loc {};
    CaskStatInfo stat {};
    EXPECT_EQ(CaskPut(1, key, buf, sizeof(buf), loc), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskGet(1, key, 0, sizeof(buf), loc, buf, &got), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskDelete(1, key, loc), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskStat(1, key, loc, &stat), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskCalcLocation(1, 7, &loc), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskCreateCache(1, CaskCacheOptions{1, 1}), CASK_ERR_NOT_INITIALIZED);
    void *addr = buf;
    EXPECT_EQ(CaskBatchGetFree(1, &addr, 1), CASK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(CaskExit(), CASK_ERR_NOT_INITIALIZED);
    // The resource query works before start: configured disks, none in use.
    CaskResourceInfo info {};
    EXPECT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    // With default settings the resource query is expected to list exactly one disk, disk0.dat
    // under dir_, marked as not in use.
    EXPECT_EQ(info.entryCount, 1);
    EXPECT_EQ(info.entries[0].inUse, 0);
    EXPECT_STREQ(info.entries[0].name, dir_.File("disk0.dat").c_str());
}

TEST_F(CaskTest, LifecycleInitTwiceCreateCacheAndReopen) {
    StartWith({});
    // A second start keeps the running engine; the cache now exists.
    CaskInitConfig config {};
    config.enable = 1;
    // The first argument is 2 here, as in every CaskInitialize call in these tests; the running
    // engine must accept the second start with CASK_OK.
    EXPECT_EQ(CaskInitialize(2, &config), CASK_OK);
    EXPECT_EQ(CaskCreateCache(1, CaskCacheOptions{1, 1}), CASK_ERR_CACHE_EXISTS);
    // Cache id 1 already exists, so creating it again reports CASK_ERR_CACHE_EXISTS. Id 2 is
    // refused as an invalid argument rather than being created.
    EXPECT_EQ(CaskCreateCache(2, CaskCacheOptions{1, 1}), CASK_ERR_INVALID_ARG);
    ASSERT_EQ(Put("alpha", MakeValue("alpha", 1, 5000)), CASK_OK);
    // The value must still read back whole after Restart. CheckValue is expected to return the
    // number that was given to MakeValue, here 1.
    Restart();
    int32_t rc;
    auto v = Get("alpha", &rc);
    ASSERT_EQ(rc, CASK_OK);
    EXPECT_EQ(CheckValue("alpha", v.data(), v.size()), 1);
    // Data calls after exit fail cleanly.
    ASSERT_EQ(CaskExit(), CASK_OK);
    CaskStatInfo info {};
    EXPECT_EQ(CaskStat(1, "alpha", ObjLocation{}, &info), CASK_ERR_NOT_INITIALIZED);
    // A null config is refused with CASK_ERR_INVALID_ARG even while no engine runs.
    EXPECT_EQ(CaskInitialize(2, nullptr), CASK_ERR_INVALID_ARG);
}

TEST_F(CaskTest, LogsGoToTheConfiguredDirectoryAndFallBackToStandardError) {
    StartWith({});
    char buf[8] = {};
    EXPECT_EQ(CaskPut(1, "", buf, 8, ObjLocation{}), CASK_ERR_INVALID_ARG);
    // With the default environment the log is dir_/log/caskbox.log. It must hold both the start-up
    // line and the message for the empty-key put just rejected.
    std::string log = ReadFile(dir_.Path() + "/log/caskbox.log");
    EXPECT_NE(log.find("caskbox started"), std::string::npos);
    EXPECT_NE(log.find("CaskPut: key is null, empty or longer than 255 bytes"), std::string::npos);
    ASSERT_EQ(CaskExit(), CASK_OK);
    // An unusable log directory (a path below a regular file) does not stop the engine.
    std::ofstream(dir_.File("plainfile")) << "x";
    // plainfile is a regular file, so plainfile/sub cannot be made a directory, yet StartEngine
    // must still return CASK_OK.
    setenv("CASKBOX_LOG_DIR", dir_.File("plainfile/sub").c_str(), 1);
    EXPECT_EQ(StartEngine(), CASK_OK);
    ASSERT_EQ(CaskExit(), CASK_OK);
    // Without CASKBOX_LOG_DIR the directory of the start-up record is used.
    unsetenv("CASKBOX_LOG_DIR");
    // With the variable unset, the logDir field of the config decides where the log goes. snprintf
    // cuts the path to the field's size, and the check only looks for caskbox.log under it.
    CaskInitConfig *config = new CaskInitConfig();
    config->enable = 1;
    std::snprintf(config->logDir, sizeof(config->logDir), "%s", dir_.File("fromconfig").c_str());
    EXPECT_EQ(CaskInitialize(2, config), CASK_OK);
    delete config;
    EXPECT_TRUE(std::filesystem::exists(dir_.File("fromconfig/caskbox.log")));
}

struct SizeCase {
    uint64_t size;
};

// Runs PutGetStatDeleteOfOneSize once for each SizeCase given at the instantiation below.
class CaskRoundTrip : public CaskTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CaskRoundTrip, PutGetStatDeleteOfOneSize) {
    EngineSettings s;
    s.capacity = "8M";
    s.region = "1M";
    StartWith(s);
    const uint64_t size = GetParam().size;
    const std::string key = "round-trip-" + std::to_string(size);
    std::vector<char> value(size);
    // Each byte depends on both its position and the size, so a shifted or truncated copy fails
    // the memcmp. For size 7, byte 0 is 7 and byte 1 is (131 + 7) & 0xff = 138.
    for (uint64_t i = 0; i < size; i++) value[i] = static_cast<char>((i * 131 + size) & 0xff);
    ASSERT_EQ(Put(key, value), CASK_OK);
    CaskStatInfo info {};
    ASSERT_EQ(CaskStat(1, key.c_str(), Loc(key), &info), CASK_OK);
    EXPECT_EQ(info.length, size);
    EXPECT_STREQ(info.key, key.c_str());
    // out is 100 bytes longer than the value and filled with 'z'. Finding 'z' still at out[size]
    // shows that nothing past readLength was written.
    std::vector<char> out(size + 100, 'z');
    uint64_t got = 0;
    // The whole value; readLength tells its size, the bytes after it stay as they were.
    ASSERT_EQ(CaskGet(1, key.c_str(), 0, size, Loc(key), out.data(), &got), CASK_OK);
    EXPECT_EQ(got, size);
    EXPECT_EQ(0, std::memcmp(out.data(), value.data(), size));
    EXPECT_EQ(out[size], 'z');
    // Batch get of the same key into a caller buffer.
    std::vector<char> out2(size);
    const char *keys[1] = {key.c_str()};
    uint64_t offsets[1] = {0}, lengths[1] = {size}, reads[1] = {0};
    void *bufs[1] = {out2.data()};
    int32_t results[1] = {1};
    ObjLocation locs[1] = {Loc(key)};
    ASSERT_EQ(CaskBatchGet(1, keys, 1, offsets, lengths, locs, bufs, reads, results), CASK_OK);
    EXPECT_EQ(results[0], CASK_OK);
    EXPECT_EQ(out2, value);
    // After a delete, stat still returns CASK_OK with length 0. Get and a second delete report
    // CASK_ERR_NOT_FOUND, so a stat of an absent key is not an error.
    ASSERT_EQ(CaskDelete(1, key.c_str(), Loc(key)), CASK_OK);
    ASSERT_EQ(CaskStat(1, key.c_str(), Loc(key), &info), CASK_OK);
    EXPECT_EQ(info.length, 0u);
    EXPECT_EQ(CaskGet(1, key.c_str(), 0, out.size(), Loc(key), out.data(), &got), CASK_ERR_NOT_FOUND);
    EXPECT_EQ(CaskDelete(1, key.c_str(), Loc(key)), CASK_ERR_NOT_FOUND);
}

// The sizes sit on both sides of 512 and 4096 and end at 1 MiB less 4096. That is the same
// 4096-byte margin below the region size that BadInputIsRejectedAndStoredDataSurvives shows as the
// largest value accepted. The name lambda gives test names such as bytes4096.
INSTANTIATE_TEST_SUITE_P(Sizes, CaskRoundTrip,
                         ::testing::Values(SizeCase{1}, SizeCase{7}, SizeCase{511}, SizeCase{512}, SizeCase{4095},
                                           SizeCase{4096}, SizeCase{4097}, SizeCase{65536}, SizeCase{100000},
                                           SizeCase{512 * 1024}, SizeCase{1024 * 1024 - 4096}),
                         [](const auto &p) { return "bytes" + std::to_string(p.param.size); });

TEST_F(CaskTest, PartialReadsFollowTheOffsetAndLengthRules) {
    StartWith({});
    const std::string key = "partial";
    auto value = MakeValue(key, 3, 10000);
    ASSERT_EQ(Put(key, value), CASK_OK);
    std::vector<char> buf(10000);
    uint64_t got = 0;
    // CaskGet: a shorter length copies that prefix.
    ASSERT_EQ(CaskGet(1, key.c_str(), 0, 100, Loc(key), buf.data(), &got), CASK_OK);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(0, std::memcmp(buf.data(), value.data(), 100));
    // CaskGet with an offset: from there to the end.
    ASSERT_EQ(CaskGet(1, key.c_str(), 9000, 1000, Loc(key), buf.data(), &got), CASK_OK);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(0, std::memcmp(buf.data(), value.data() + 9000, 1000));
    // Asking for more than the value holds is refused, and the buffer is left alone: a success would
    // leave the caller's bytes past the value looking like data.
    std::vector<char> longer(12000, 'x');
    got = 0;
    // A 12000-byte read and 9000 + 5000 = 14000 both pass the 10000-byte end. Each call must leave
    // got at 0 and all 12000 'x' bytes in place.
    EXPECT_EQ(CaskGet(1, key.c_str(), 0, longer.size(), Loc(key), longer.data(), &got), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskGet(1, key.c_str(), 9000, 5000, Loc(key), longer.data(), &got), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::count(longer.begin(), longer.end(), 'x'), 12000);
    // The offset equals the value length, so even a 10-byte read that starts there is refused.
    EXPECT_EQ(CaskGet(1, key.c_str(), 10000, 10, Loc(key), buf.data(), &got), CASK_ERR_INVALID_ARG);
    // CaskBatchGet: offset + length past the value fails that key only.
    const char *keys[2] = {key.c_str(), key.c_str()};
    // Entry 0 reads bytes 4000 to 4500, well inside the value. Entry 1 asks for 9999 + 2 = 10001,
    // one byte past the end, so only that entry fails while the call itself returns CASK_OK.
    uint64_t offsets[2] = {4000, 9999}, lengths[2] = {500, 2}, reads[2] = {0, 0};
    std::vector<char> b0(500), b1(2);
    void *bufs[2] = {b0.data(), b1.data()};
    int32_t results[2] = {1, 1};
    ObjLocation locs[2] = {Loc(key), Loc(key)};
    ASSERT_EQ(CaskBatchGet(1, keys, 2, offsets, lengths, locs, bufs, reads, results), CASK_OK);
    EXPECT_EQ(results[0], CASK_OK);
    EXPECT_EQ(reads[0], 500u);
    EXPECT_EQ(0, std::memcmp(b0.data(), value.data() + 4000, 500));
    EXPECT_EQ(results[1], CASK_ERR_INVALID_ARG);
}

TEST_F(CaskTest, BadInputIsRejectedAndStoredDataSurvives) {
    EngineSettings s;
    s.region = "64K";
    s.capacity = "1M";
    StartWith(s);
    const std::string key = "keep";
    auto value = MakeValue(key, 1, 3000);
    ASSERT_EQ(Put(key, value), CASK_OK);
    ObjLocation loc = Loc(key);
    std::string longKey(256, 'x'), maxKey(255, 'y');
    // With a 64K region, maxValue holds 65536 - 4096 = 61440 bytes and big holds 61441. Big must
    // fail with CASK_ERR_NO_SPACE, while maxValue stored under a 255-byte key must succeed.
    std::vector<char> big(64 * 1024 - 4096 + 1), maxValue(64 * 1024 - 4096, 'm');
    char buf[16] = {};
    uint64_t got = 0;
    EXPECT_EQ(CaskPut(1, nullptr, buf, 16, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskPut(1, "", buf, 16, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskPut(1, longKey.c_str(), buf, 16, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskPut(1, key.c_str(), nullptr, 16, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskPut(1, key.c_str(), buf, 0, loc), CASK_ERR_INVALID_ARG);
    // Cache id 7 is rejected as an invalid argument.
    EXPECT_EQ(CaskPut(7, key.c_str(), buf, 16, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskPut(1, key.c_str(), big.data(), big.size(), loc), CASK_ERR_NO_SPACE);
    EXPECT_EQ(CaskPut(1, maxKey.c_str(), maxValue.data(), maxValue.size(), Loc(maxKey)), CASK_OK);
    EXPECT_EQ(CaskGet(1, key.c_str(), 0, 16, loc, nullptr, &got), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskGet(1, key.c_str(), 0, 0, loc, buf, &got), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskGet(1, longKey.c_str(), 0, 16, loc, buf, &got), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskDelete(1, nullptr, loc), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskStat(1, key.c_str(), loc, nullptr), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskCalcLocation(1, 5, nullptr), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskBatchGet(1, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), CASK_ERR_INVALID_ARG);
    // A count of 1 with null arrays is an error. A count of 0 with the same nulls is accepted and
    // returns CASK_OK.
    EXPECT_EQ(CaskBatchGet(1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), CASK_OK);
    EXPECT_EQ(CaskBatchExist(1, nullptr, nullptr, 2, nullptr), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskBatchGetKeyDiskAddr(1, nullptr, nullptr, 1, nullptr), CASK_ERR_INVALID_ARG);
    EXPECT_EQ(CaskShowLocalCacheResource(nullptr), CASK_ERR_INVALID_ARG);
    // Per-key bad input inside batches.
    const char *keys[3] = {key.c_str(), nullptr, longKey.c_str()};
    // Each flag starts at the opposite of its expected result, so all three must be written even
    // though the call as a whole returns CASK_ERR_INVALID_ARG.
    bool exists[3] = {false, true, true};
    EXPECT_EQ(CaskBatchExist(1, keys, nullptr, 3, exists), CASK_ERR_INVALID_ARG);
    EXPECT_TRUE(exists[0]);
    EXPECT_FALSE(exists[1]);
    EXPECT_FALSE(exists[2]);
    void *bufs[3] = {nullptr, nullptr, nullptr};
    int32_t results[3] = {1, 1, 1};
    uint64_t lengths[3] = {3000, 10, 10};
    // Offsets, locations and reads are passed as null. The buffer slots start null, and the slot
    // of a rejected key must stay null.
    ASSERT_EQ(CaskBatchGet(1, keys, 3, nullptr, lengths, nullptr, bufs, nullptr, results), CASK_OK);
    EXPECT_EQ(results[0], CASK_OK);
    EXPECT_EQ(results[1], CASK_ERR_INVALID_ARG);
    EXPECT_EQ(results[2], CASK_ERR_INVALID_ARG);
    EXPECT_EQ(bufs[1], nullptr);
    // CaskBatchGetFree is given all three slots, null ones included, and must return CASK_OK.
    EXPECT_EQ(CaskBatchGetFree(1, bufs, 3), CASK_OK);
    KeyAddrInfo infos[3];
    // Each KeyAddrInfo carries its own status: the valid key gets CASK_OK and the null key gets
    // CASK_ERR_INVALID_ARG.
    ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, keys, nullptr, 3, infos), CASK_OK);
    EXPECT_EQ(infos[0].status, CASK_OK);
    EXPECT_EQ(infos[1].status, CASK_ERR_INVALID_ARG);
    // Nothing stored was touched.
    int32_t rc;
    // Neither the rejected calls nor the largest put may disturb stored data. Both values must
    // read back unchanged.
    auto back = Get(key, &rc);
    ASSERT_EQ(rc, CASK_OK);
    EXPECT_EQ(back, value);
    back = Get(maxKey, &rc);
    ASSERT_EQ(rc, CASK_OK);
    EXPECT_EQ(back, maxValue);
}

TEST_F(CaskTest, ExistStatOverwriteAndLocation) {
    StartWith({});
    ObjLocation a {}, b {};
    ASSERT_EQ(CaskCalcLocation(1, 12345, &a), CASK_OK);
    ASSERT_EQ(CaskCalcLocation(1, 12345, &b), CASK_OK);
    // The same id gives byte-for-byte equal ObjLocations on two calls.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a)));
    // The location is only a hint: a wrong one does not matter.
    auto v1 = MakeValue("ow", 1, 3000), v2 = MakeValue("ow", 2, 7000);
    // The value is stored under an arbitrary location {1, 2}, and the stat with an all-default
    // location must still find it.
    ASSERT_EQ(CaskPut(1, "ow", v1.data(), v1.size(), ObjLocation{{1, 2}}), CASK_OK);
    CaskStatInfo info {};
    ASSERT_EQ(CaskStat(1, "ow", ObjLocation{}, &info), CASK_OK);
    uint64_t seq1 = info.sequence;
    EXPECT_EQ(info.length, 3000u);
    // A 3000-byte value is expected to occupy a single extent.
    EXPECT_EQ(info.extentCount, 1u);
    ASSERT_EQ(Put("ow", v2), CASK_OK);
    ASSERT_EQ(CaskStat(1, "ow", Loc("ow"), &info), CASK_OK);
    EXPECT_EQ(info.length, 7000u);
    // An overwrite must raise the sequence number as well as change the length.
    EXPECT_GT(info.sequence, seq1);
    int32_t rc;
    auto back = Get("ow", &rc);
    EXPECT_EQ(CheckValue("ow", back.data(), back.size()), 2);
    const char *keys[3] = {"ow", "missing", "ow"};
    bool exists[3] = {false, true, false};
    // The locations array may be null, and a key repeated in one batch gets its answer in each
    // position.
    ASSERT_EQ(CaskBatchExist(1, keys, nullptr, 3, exists), CASK_OK);
    EXPECT_TRUE(exists[0]);
    EXPECT_FALSE(exists[1]);
    EXPECT_TRUE(exists[2]);
    ASSERT_EQ(CaskStat(1, "missing", Loc("missing"), &info), CASK_OK);
    EXPECT_EQ(info.length, 0u);
}

TEST_F(CaskTest, ResourceQueryReportsEngineAndDisks) {
    EngineSettings s;
    s.disks = 3;
    s.capacity = "2M";
    s.region = "256K";
    // Three 2M disks with 256K regions give 2M / 256K = 8 regions each, so 24 regions and 6 MiB
    // capacity in total.
    StartWith(s);
    uint64_t total = 0;
    for (int i = 0; i < 30; i++) {
        std::string key = "res" + std::to_string(i);
        // The values run from 1000 to 3900 bytes in steps of 100. Their total is 30 × 1000 + 100 ×
        // 435 = 73500 bytes.
        auto v = MakeValue(key, 1, 1000 + i * 100);
        total += v.size();
        ASSERT_EQ(Put(key, v), CASK_OK);
    }
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    EXPECT_EQ(info.regionSize, 256u * 1024);
    EXPECT_EQ(info.regionCount, 3u * 8);
    EXPECT_EQ(info.capacity, 3u * 2 * 1024 * 1024);
    EXPECT_EQ(info.keyCount, 30u);
    EXPECT_EQ(info.valueBytes, total);
    // used must exceed the raw value bytes, and free must be exactly capacity minus used.
    EXPECT_GT(info.used, total);
    EXPECT_EQ(info.free, info.capacity - info.used);
    ASSERT_EQ(info.entryCount, 3);
    uint64_t perDiskValues = 0, perDiskUsed = 0;
    for (int i = 0; i < 3; i++) {
        const CaskResourceEntry &e = info.entries[i];
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(e.inUse, 1);
        EXPECT_STREQ(e.name, disks_[i].c_str());
        EXPECT_EQ(e.capacity, 2u * 1024 * 1024);
        EXPECT_EQ(e.state, 0);
        perDiskValues += e.valueBytes;
        perDiskUsed += e.used;
    }
    // The per-disk figures must add up to the engine totals both for value bytes and for used
    // space.
    EXPECT_EQ(perDiskValues, total);
    EXPECT_EQ(perDiskUsed, info.used);
}

TEST_F(CaskTest, BadSettingsAreConfigErrors) {
    ConfigureEnv(dir_, {});
    struct Case {
        const char *name, *value;
    } cases[] = {
        {"CASKBOX_REGION_SIZE", "3000"},  {"CASKBOX_REGION_SIZE", "12K"},     {"CASKBOX_REGION_SIZE", "abc"},
        {"CASKBOX_REGION_SIZE", "4K"},    {"CASKBOX_FILE_CAPACITY", "256K"},  {"CASKBOX_FILE_CAPACITY", "1X"},
        {"CASKBOX_FILE_CAPACITY", "0"},   {"CASKBOX_FLUSH_INTERVAL_MS", "0"}, {"CASKBOX_READ_THREADS", "many"},
        {"CASKBOX_DISKS", " , "},
    };
    // Each case starts from a fresh ConfigureEnv, so only one setting is bad at a time. The
    // name=value text labels a case that fails.
    for (const auto &c : cases) {
        ConfigureEnv(dir_, {});
        setenv(c.name, c.value, 1);
        EXPECT_EQ(StartEngine(), CASK_ERR_CONFIG) << c.name << "=" << c.value;
    }
    std::string log = ReadFile(dir_.Path() + "/log/caskbox.log");
    EXPECT_NE(log.find("invalid configuration"), std::string::npos);
    // Same path twice, and a path too long for KeyAddrInfo.
    ConfigureEnv(dir_, {});
    std::string twice = dir_.File("a.dat") + "," + dir_.File("a.dat");
    setenv("CASKBOX_DISKS", twice.c_str(), 1);
    // Listing the same disk path twice is a configuration error.
    EXPECT_EQ(StartEngine(), CASK_ERR_CONFIG);
    setenv("CASKBOX_DISKS", (dir_.Path() + "/" + std::string(140, 'p')).c_str(), 1);
    EXPECT_EQ(StartEngine(), CASK_ERR_CONFIG);
}

TEST_F(CaskTest, ExistingFileWithOtherGeometryOrForeignContentIsRefused) {
    StartWith({});
    ASSERT_EQ(Put("g", MakeValue("g", 1, 100)), CASK_OK);
    ASSERT_EQ(CaskExit(), CASK_OK);
    setenv("CASKBOX_REGION_SIZE", "128K", 1);
    // A file made with the original region size refuses a start with 128K.
    EXPECT_EQ(StartEngine(), CASK_ERR_CONFIG);
    setenv("CASKBOX_REGION_SIZE", settings_.region.c_str(), 1);
    // Restoring settings_.region lets the same file start again with "g" still present, so the
    // refused start left the file usable.
    ASSERT_EQ(StartEngine(), CASK_OK);
    EXPECT_TRUE(Exists("g"));
    ASSERT_EQ(CaskExit(), CASK_OK);
    // A file that is not ours is never overwritten.
    std::ofstream(dir_.File("foreign.dat")) << "precious data";
    setenv("CASKBOX_DISKS", dir_.File("foreign.dat").c_str(), 1);
    EXPECT_EQ(StartEngine(), CASK_ERR_CONFIG);
    // The refused start must leave the file's contents exactly as written.
    EXPECT_EQ(ReadFile(dir_.File("foreign.dat")), "precious data");
}

TEST_F(CaskTest, DiskListFallsBackToTroveSettingThenDefaultDirectory) {
    ConfigureEnv(dir_, {});
    // Disk list order: CASKBOX_DISKS first, then TROVE_CASK_DISKS, then cask0.dat under
    // CASKBOX_DEFAULT_DIR once neither list is set.
    unsetenv("CASKBOX_DISKS");
    std::string trove = dir_.File("trove0.dat") + "," + dir_.File("trove1.dat");
    setenv("TROVE_CASK_DISKS", trove.c_str(), 1);
    ASSERT_EQ(StartEngine(), CASK_OK);
    CaskResourceInfo info {};
    ASSERT_EQ(CaskShowLocalCacheResource(&info), CASK_OK);
    ASSERT_EQ(info.entryCount, 2);
    EXPECT_STREQ(info.entries[1].name, dir_.File("trove1.dat").c_str());
    ASSERT_EQ(CaskExit(), CASK_OK);
    unsetenv("TROVE_CASK_DISKS");
    setenv("CASKBOX_DEFAULT_DIR", dir_.File("defaults").c_str(), 1);
    ASSERT_EQ(StartEngine(), CASK_OK);
    EXPECT_TRUE(std::filesystem::exists(dir_.File("defaults/cask0.dat")));
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("defaults/cask0.dat").c_str(), &st), 0);
    // The default disk file is expected to be exactly 8 MiB plus 4096 bytes long.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4096u + 8u * 1024 * 1024);
}

TEST_F(CaskTest, MetaEventsArriveFromAnEngineThreadWithoutEngineLocks) {
    StartWith({});
    static std::atomic<int> reentrantOk{0};
    static std::atomic<uint64_t> callbackThread{0};
    reentrantOk = 0;  // statics (the callback cannot capture) outlive one run of the test
    callbackThread = 0;
    struct Ctx {
        EventLog log;
    } ctx;
    // The lambda captures nothing so it converts to the C callback type. The user value carries
    // the address of ctx.log, which EventLog::Callback receives.
    auto cb = [](int32_t type, const char *key, uint64_t length, uint64_t user) {
        // Calling back into the engine from the callback must not deadlock.
        CaskStatInfo info {};
        // CaskStat is called from inside the callback. It must succeed for all three events,
        // including the REMOVED one, since a stat of an absent key returns CASK_OK.
        if (CaskStat(1, key, ObjLocation{}, &info) == CASK_OK) reentrantOk.fetch_add(1);
        callbackThread.store(static_cast<uint64_t>(gettid()));
        EventLog::Callback(type, key, length, user);
    };
    ASSERT_EQ(CaskRegisterMetaEventCallback(cb, reinterpret_cast<uint64_t>(&ctx.log)), CASK_OK);
    ASSERT_EQ(Put("ev1", MakeValue("ev1", 1, 1234)), CASK_OK);
    ASSERT_EQ(Put("ev2", MakeValue("ev2", 1, 99)), CASK_OK);
    ASSERT_EQ(CaskDelete(1, "ev1", Loc("ev1")), CASK_OK);
    // Events arrive on another thread, so the test waits for at least three. It then requires
    // exactly three in put, put, delete order.
    ASSERT_TRUE(ctx.log.WaitFor([](const auto &ev) { return ev.size() >= 3; }));
    auto ev = ctx.log.Snapshot();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].type, CASK_META_EVENT_STORED);
    EXPECT_EQ(ev[0].key, "ev1");
    EXPECT_EQ(ev[0].length, 1234u);
    EXPECT_EQ(ev[1].type, CASK_META_EVENT_STORED);
    EXPECT_EQ(ev[1].key, "ev2");
    EXPECT_EQ(ev[2].type, CASK_META_EVENT_REMOVED);
    EXPECT_EQ(ev[2].key, "ev1");
    EXPECT_EQ(reentrantOk.load(), 3);
    // The callback's thread id must differ from the test thread's, so events are not delivered
    // inside the calling thread.
    EXPECT_NE(callbackThread.load(), static_cast<uint64_t>(gettid()));
}
