// A batch get whose direct reads do not complete in time: the call gives up within its limit
// however many lanes it has, and a read it gave up on never lands in the caller's memory, even
// when the kernel carries it out after the call has returned.
// This program replaces io_uring_submit for the engine it links: while `gHold` is set, requests are
// left in their rings' submission queues (as if queued in a kernel that does not get to them) and
// reported as submitted; the test hands them to the kernel later, itself.
#include <dlfcn.h>
#include <liburing.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cask_test_util.h"

using namespace casktest;

namespace {

std::atomic<bool> gHold{false};
std::mutex gHeldMutex;
std::set<io_uring *> gHeld;                     // guarded by gHeldMutex
std::map<io_uring *, unsigned> gReportedTail;  // guarded by gHeldMutex

using SubmitFn = int (*)(io_uring *);
SubmitFn RealSubmit() {
    static const SubmitFn real = reinterpret_cast<SubmitFn>(dlsym(RTLD_NEXT, "io_uring_submit"));
    return real;
}

}  // namespace

extern "C" int io_uring_submit(io_uring *ring) {
    if (!gHold.load()) return RealSubmit()(ring);
    std::lock_guard<std::mutex> lock(gHeldMutex);
    gHeld.insert(ring);
    auto [it, fresh] = gReportedTail.try_emplace(ring, *ring->sq.khead);
    (void)fresh;
    const unsigned added = ring->sq.sqe_tail - it->second;
    it->second = ring->sq.sqe_tail;
    return static_cast<int>(added);
}

namespace {

constexpr uint64_t kValue = 64 * 1024;
constexpr char kFill = 0x5a;
constexpr uint64_t kCancelTag = UINT64_MAX;  // the tag the engine gives its cancel request

class BatchGetLimitTest : public CaskTest {
protected:
    void SetUp() override { setenv("CASKBOX_DIRECT_READS", "1", 1); }
    void TearDown() override {
        gHold.store(false);
        ReleaseHeld(nullptr);
        CaskTest::TearDown();
        unsetenv("CASKBOX_DIRECT_READS");
        unsetenv("CASKBOX_BATCH_GET_LIMIT_MS");
        std::lock_guard<std::mutex> lock(gHeldMutex);
        gHeld.clear();
        gReportedTail.clear();
    }
    void StartWithLimit(int limitMs, int readThreads, const char *capacity = "32M", const char *region = "1M") {
        setenv("CASKBOX_BATCH_GET_LIMIT_MS", std::to_string(limitMs).c_str(), 1);
        EngineSettings s;
        s.capacity = capacity;
        s.region = region;
        s.readThreads = readThreads;
        StartWith(s);
    }
    std::vector<std::string> PutValues(int count) {
        std::vector<std::string> keys;
        for (int i = 0; i < count; i++) {
            keys.push_back("limit/" + std::to_string(i));
            EXPECT_EQ(Put(keys.back(), MakeValue(keys.back(), 1, kValue)), CASK_OK);
        }
        return keys;
    }
    // Hands the held requests to the kernel (the engine's cancel requests made harmless, so that
    // every read really runs) and waits until all have completed. Adds up the bytes the reads
    // delivered into *landed (when not null).
    void ReleaseHeld(uint64_t *landed) {
        std::set<io_uring *> rings;
        {
            // Once released, a ring is the engine's again (and its address may be reused).
            std::lock_guard<std::mutex> lock(gHeldMutex);
            rings.swap(gHeld);
            gReportedTail.clear();
        }
        for (io_uring *ring : rings) {
            for (unsigned i = *ring->sq.khead; i != ring->sq.sqe_tail; i++) {
                io_uring_sqe &sqe = ring->sq.sqes[i & ring->sq.ring_mask];
                if (sqe.user_data == kCancelTag) sqe.opcode = IORING_OP_NOP;
            }
            const int submitted = RealSubmit()(ring);
            ASSERT_GE(submitted, 0);
            // The completions are only looked at, never taken: the engine reaps them itself.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (io_uring_cq_ready(ring) < static_cast<unsigned>(submitted)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "held reads did not complete";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (landed == nullptr) continue;
            const unsigned mask = ring->cq.ring_mask;
            for (unsigned h = *ring->cq.khead; h != io_uring_smp_load_acquire(ring->cq.ktail); h++) {
                const io_uring_cqe &cqe = ring->cq.cqes[h & mask];
                if (cqe.user_data != kCancelTag && cqe.res > 0) *landed += static_cast<uint64_t>(cqe.res);
            }
        }
    }
    std::string Log() const {
        std::ifstream in(dir_.Path() + "/log/caskbox.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

struct AlignedBlock {
    char *base = nullptr;
    explicit AlignedBlock(size_t bytes) {
        void *p = nullptr;
        if (posix_memalign(&p, 4096, bytes) == 0) base = static_cast<char *>(p);
    }
    ~AlignedBlock() { std::free(base); }
};

TEST_F(BatchGetLimitTest, ReadsGivenUpOnNeverLandInTheCallersMemory) {
    struct Case {
        const char *name;
        bool engineBuffers;
        size_t skew;  // of each caller buffer from a page boundary
    };
    const Case cases[] = {
        {"page-aligned caller buffers", false, 0},
        {"caller buffers 512 bytes past a page", false, 512},
        {"caller buffers 16 bytes past a page", false, 16},
        {"engine buffers", true, 0},
    };
    StartWithLimit(300, 2);
    const std::vector<std::string> keys = PutValues(8);  // one lane: the calling thread
    std::vector<const char *> names;
    for (const std::string &k : keys) names.push_back(k.c_str());
    const uint32_t n = static_cast<uint32_t>(keys.size());
    const size_t stride = kValue + 8192;
    AlignedBlock block(n * stride);
    ASSERT_NE(block.base, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<void *> buffers(n);
        for (uint32_t i = 0; i < n; i++) buffers[i] = c.engineBuffers ? nullptr : block.base + i * stride + c.skew;
        std::vector<uint64_t> lengths(n, 0), reads(n, 7);
        std::vector<int32_t> results(n, CASK_OK);

        gHold.store(true);
        ASSERT_EQ(CaskBatchGet(1, names.data(), n, nullptr, lengths.data(), nullptr, buffers.data(), reads.data(),
                               results.data()),
                  CASK_OK);
        gHold.store(false);
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(results[i], CASK_ERR_IO) << keys[i];
            EXPECT_EQ(reads[i], 0u) << keys[i];
            if (c.engineBuffers) {
                EXPECT_EQ(buffers[i], nullptr) << "an abandoned engine buffer was handed out";
            }
        }
        // The caller now uses its memory for something else; then the kernel gets to the reads.
        std::memset(block.base, kFill, n * stride);
        uint64_t landed = 0;
        ReleaseHeld(&landed);
        EXPECT_GE(landed, n * kValue) << "the held reads did not run, so this case shows nothing";
        const char *begin = block.base;
        const char *end = begin + n * stride;
        const char *changed = std::find_if(begin, end, [](char b) { return b != kFill; });
        EXPECT_EQ(changed, end) << "a read given up on wrote into the caller's memory at offset "
                                << (changed - begin);

        // The engine goes on serving (and takes the late completions off the retired ring).
        std::vector<void *> again(n);
        for (uint32_t i = 0; i < n; i++) again[i] = block.base + i * stride;
        ASSERT_EQ(CaskBatchGet(1, names.data(), n, nullptr, lengths.data(), nullptr, again.data(), reads.data(),
                               results.data()),
                  CASK_OK);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(results[i], CASK_OK) << keys[i];
            EXPECT_EQ(CheckValue(keys[i], static_cast<const char *>(again[i]), kValue), 1) << keys[i];
        }
    }
    EXPECT_NE(Log().find("giving up on them"), std::string::npos);
}

TEST_F(BatchGetLimitTest, TheWholeCallIsBoundedWhenItsLanesRunOneAfterAnother) {
    // Two batches of four lanes each share two reader threads, so some lanes of a batch only
    // start when others have ended: each lane waiting out the limit on its own would make a call
    // last a multiple of it.
    constexpr int kLimitMs = 3000;
    StartWithLimit(kLimitMs, 2);
    const std::vector<std::string> keys = PutValues(128);
    gHold.store(true);
    struct Call {
        std::vector<const char *> names;
        std::vector<void *> buffers;
        std::vector<uint64_t> reads;
        std::vector<int32_t> results;
        int32_t rc = -1;
        double seconds = 0;
    };
    Call calls[2];
    std::vector<std::unique_ptr<AlignedBlock>> memory;
    for (int c = 0; c < 2; c++) {
        memory.push_back(std::make_unique<AlignedBlock>(64 * kValue));
        ASSERT_NE(memory.back()->base, nullptr);
        for (int i = 0; i < 64; i++) {
            calls[c].names.push_back(keys[c * 64 + i].c_str());
            calls[c].buffers.push_back(memory.back()->base + i * kValue);
        }
        calls[c].reads.assign(64, 7);
        calls[c].results.assign(64, CASK_OK);
    }
    std::vector<std::thread> threads;
    for (Call &call : calls) {
        threads.emplace_back([&call] {
            const auto t0 = std::chrono::steady_clock::now();
            call.rc = CaskBatchGet(1, call.names.data(), 64, nullptr, nullptr, nullptr, call.buffers.data(),
                                   call.reads.data(), call.results.data());
            call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    }
    for (std::thread &t : threads) t.join();
    gHold.store(false);
    for (const Call &call : calls) {
        EXPECT_EQ(call.rc, CASK_OK);
        // One limit, plus room for a loaded sanitizer build; a lane that waited its own limit
        // after another's would take at least twice as long.
        EXPECT_LT(call.seconds, 1.9 * kLimitMs / 1000.0);
        for (int i = 0; i < 64; i++) {
            EXPECT_EQ(call.results[i], CASK_ERR_IO) << call.names[i];
            EXPECT_EQ(call.reads[i], 0u) << call.names[i];
        }
    }
    EXPECT_NE(Log().find("batch get: gave up after"), std::string::npos);
    ReleaseHeld(nullptr);
}

TEST_F(BatchGetLimitTest, BigHealthyBatchesAreNotCutShortByTheLimit) {
    // 512 values of 2 MiB (1 GiB) in one call with the default limit: every value arrives whole.
    constexpr int kKeys = 512;
    constexpr uint64_t kSize = 2ull << 20;
    StartWithLimit(120000, 4, "1100M", "16M");
    // Cheap self-describing values: every 8 bytes hold the key's index and their own position.
    auto fill = [](int key, char *dest) {
        for (uint64_t at = 0; at < kSize; at += 8) {
            const uint64_t word = (static_cast<uint64_t>(key) << 40) | at;
            std::memcpy(dest + at, &word, 8);
        }
    };
    std::vector<std::string> keys;
    std::vector<char> value(kSize);
    for (int i = 0; i < kKeys; i++) {
        keys.push_back("big/" + std::to_string(i));
        fill(i, value.data());
        ASSERT_EQ(CaskPut(1, keys.back().c_str(), value.data(), kSize, Loc(keys.back())), CASK_OK);
    }
    std::vector<const char *> names;
    for (const std::string &k : keys) names.push_back(k.c_str());
    AlignedBlock block(kKeys * kSize);
    ASSERT_NE(block.base, nullptr);
    std::vector<void *> buffers(kKeys);
    for (int i = 0; i < kKeys; i++) buffers[i] = block.base + i * kSize;
    std::vector<uint64_t> reads(kKeys, 0);
    std::vector<int32_t> results(kKeys, -1);
    ASSERT_EQ(CaskBatchGet(1, names.data(), kKeys, nullptr, nullptr, nullptr, buffers.data(), reads.data(),
                           results.data()),
              CASK_OK);
    for (int i = 0; i < kKeys; i++) {
        ASSERT_EQ(results[i], CASK_OK) << keys[i];
        ASSERT_EQ(reads[i], kSize) << keys[i];
        fill(i, value.data());
        ASSERT_EQ(std::memcmp(block.base + i * kSize, value.data(), kSize), 0) << keys[i];
    }
}

}  // namespace
