// Direct batch reads of values that lie one after another in the file share one request: every
// value still lands exactly in its own buffer (caller buffers through their own bounce buffers,
// engine buffers directly), a damaged value fails alone, and a value rewritten elsewhere in the
// meantime is read from its new place.
// This program counts the engine's read requests: it replaces io_uring_submit for the engine it
// links and looks at the requests queued before handing them on.
#include <dlfcn.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cask_test_util.h"

using namespace casktest;

namespace {

std::atomic<unsigned> gReadRequests{0};

using SubmitFn = int (*)(io_uring *);
SubmitFn RealSubmit() {
    static const SubmitFn real = reinterpret_cast<SubmitFn>(dlsym(RTLD_NEXT, "io_uring_submit"));
    return real;
}

}  // namespace

extern "C" int io_uring_submit(io_uring *ring) {
    for (unsigned at = ring->sq.sqe_head; at != ring->sq.sqe_tail; ++at) {
        if (ring->sq.sqes[at & ring->sq.ring_mask].opcode == IORING_OP_READV) gReadRequests.fetch_add(1);
    }
    return RealSubmit()(ring);
}

namespace {

constexpr char kGuard = 0x5a;
constexpr size_t kSlack = 4096;

// A caller destination 16 bytes past a page (as malloc hands out), with guard bytes around it.
struct CallerBuffer {
    std::vector<char> memory;
    char *dest;
    explicit CallerBuffer(size_t length) : memory(length + 2 * kSlack + 4096, kGuard) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(memory.data()) + kSlack;
        dest = reinterpret_cast<char *>((base + 4095) / 4096 * 4096 + 16);
    }
    bool GuardsIntact(size_t length) const {
        for (const char *p = memory.data(); p < dest; p++)
            if (*p != kGuard) return false;
        for (const char *p = dest + length; p < memory.data() + memory.size(); p++)
            if (*p != kGuard) return false;
        return true;
    }
};

class MergedReadTest : public CaskTest {
protected:
    void SetUp() override { setenv("CASKBOX_DIRECT_READS", "1", 1); }
    void TearDown() override {
        CaskTest::TearDown();
        unsetenv("CASKBOX_DIRECT_READS");
    }
    // Puts values of the given lengths one after another (one region holds them all).
    void PutRun(const std::vector<size_t> &lengths, const std::string &prefix) {
        keys_.clear();
        lengths_ = lengths;
        for (size_t i = 0; i < lengths.size(); i++) {
            keys_.push_back(prefix + std::to_string(i));
            ASSERT_EQ(Put(keys_.back(), MakeValue(keys_.back(), 1, lengths[i])), CASK_OK);
        }
    }
    // One batch of every key in put order; key i goes to an engine buffer when engine(i).
    // Returns the read requests it took.
    unsigned ReadRun(const std::function<bool(size_t)> &engine, std::vector<int32_t> *results,
                     std::vector<int64_t> *versions) {
        const uint32_t n = static_cast<uint32_t>(keys_.size());
        std::vector<const char *> ptrs;
        for (auto &k : keys_) ptrs.push_back(k.c_str());
        std::vector<CallerBuffer> callers;
        callers.reserve(n);
        std::vector<void *> bufs(n, nullptr);
        for (uint32_t i = 0; i < n; i++) {
            callers.emplace_back(lengths_[i]);
            if (!engine(i)) bufs[i] = callers[i].dest;
        }
        std::vector<uint64_t> reads(n, 0);
        results->assign(n, -1);
        versions->assign(n, -1);
        const unsigned before = gReadRequests.load();
        EXPECT_EQ(CaskBatchGet(1, ptrs.data(), n, nullptr, lengths_.data(), nullptr, bufs.data(), reads.data(),
                               results->data()),
                  CASK_OK);
        const unsigned requests = gReadRequests.load() - before;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_TRUE(callers[i].GuardsIntact(engine(i) ? 0 : lengths_[i])) << keys_[i];
            if ((*results)[i] != CASK_OK) continue;
            EXPECT_EQ(reads[i], lengths_[i]) << keys_[i];
            (*versions)[i] = CheckValue(keys_[i], static_cast<char *>(bufs[i]), lengths_[i]);
            if (engine(i)) {
                EXPECT_EQ(CaskBatchGetFree(1, &bufs[i], 1), CASK_OK);
            }
        }
        return requests;
    }
    std::vector<std::string> keys_;
    std::vector<uint64_t> lengths_;
};

// Lengths that end on a block boundary and inside a block (with and without room for the next
// record's header in the value's last block, so that the next value starts one block further or
// right after it); fewer than 16 values, so one lane reads the batch and merges every run.
const std::vector<size_t> kRun = {4096, 10000, 16384, 3000, 8192, 4000, 20000, 4096, 12288, 100, 65536, 7000};

TEST_F(MergedReadTest, AdjacentValuesShareRequestsAndLandInTheirOwnBuffers) {
    struct Case {
        const char *label;
        std::function<bool(size_t)> engine;
    };
    const Case cases[] = {
        {"caller buffers", [](size_t) { return false; }},
        {"engine buffers", [](size_t) { return true; }},
        {"both, taking turns", [](size_t i) { return i % 2 == 1; }},
    };
    EngineSettings s;
    s.capacity = "16M";
    s.region = "1M";
    StartWith(s);
    PutRun(kRun, "run/");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int32_t> results;
        std::vector<int64_t> versions;
        const unsigned requests = ReadRun(c.engine, &results, &versions);
        for (size_t i = 0; i < keys_.size(); i++) {
            EXPECT_EQ(results[i], CASK_OK) << keys_[i];
            EXPECT_EQ(versions[i], 1) << keys_[i];
        }
        EXPECT_LT(requests, keys_.size() / 2) << "adjacent values were not merged";
    }
}

TEST_F(MergedReadTest, DamagedValueInARunFailsAloneAndARewrittenOneIsReadFromItsNewPlace) {
    EngineSettings s;
    s.capacity = "16M";
    s.region = "1M";
    StartWith(s);
    const size_t damaged = 4;
    const size_t rewritten = 7;
    // A damaged record is dropped once found: each kind of buffer reads a run of its own.
    for (bool engine : {false, true}) {
        SCOPED_TRACE(engine ? "engine buffers" : "caller buffers");
        PutRun(kRun, engine ? "damage/engine/" : "damage/caller/");
        const char *kp = keys_[damaged].c_str();
        KeyAddrInfo info {};
        ASSERT_EQ(CaskBatchGetKeyDiskAddr(1, &kp, nullptr, 1, &info), CASK_OK);
        ASSERT_EQ(info.status, CASK_OK);
        const int fd = ::open(info.path, O_WRONLY);
        ASSERT_GE(fd, 0);
        const char flipped = 0x11;
        ASSERT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(info.offset[0] + lengths_[damaged] / 2)), 1);
        ::close(fd);
        ASSERT_EQ(Put(keys_[rewritten], MakeValue(keys_[rewritten], 2, lengths_[rewritten])), CASK_OK);
        std::vector<int32_t> results;
        std::vector<int64_t> versions;
        ReadRun([engine](size_t) { return engine; }, &results, &versions);
        for (size_t i = 0; i < keys_.size(); i++) {
            if (i == damaged) {
                EXPECT_EQ(results[i], CASK_ERR_CORRUPT);
                continue;
            }
            EXPECT_EQ(results[i], CASK_OK) << keys_[i];
            EXPECT_EQ(versions[i], i == rewritten ? 2 : 1) << keys_[i];
        }
    }
}

}  // namespace
