// Device memory rules: which copies are accepted, that refused copies change nothing, and the
// memset, 2-D and batch forms.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "acl_test_support.h"

namespace {

// Each device allocation holds 8192 bytes. The host buffer is twice that, so host-to-host cases
// can copy from offset 8192 to offset 0 without overlapping, and a whole device allocation fits in
// the host buffer.
constexpr size_t kDeviceBytes = 8192;
constexpr size_t kHostBytes = 16384;

// Names the buffer a case points into. Null yields nullptr and ignores the case's offset.
enum class Where { Device, Device2, Host, Null };

// One table row, run both synchronously and queued. The expected result must be the same in both
// runs, and only successful rows are modelled on the snapshot.
struct CopyCase {
    std::string name;
    aclrtMemcpyKind kind;
    Where dst;
    size_t dstOffset;
    Where src;
    size_t srcOffset;
    size_t count;
    size_t destMax;
    aclError expected;
};

// SetUp makes two fresh device allocations and a zeroed host vector for every test. TearDown
// expects both device frees to succeed, so a test must never free device_ or device2_ itself.
class CopyRangeTest : public AclTest {
protected:
    void SetUp() override {
        AclTest::SetUp();
        device_ = static_cast<unsigned char *>(DeviceAlloc(kDeviceBytes));
        device2_ = static_cast<unsigned char *>(DeviceAlloc(kDeviceBytes));
        host_.resize(kHostBytes);
    }
    void TearDown() override {
        EXPECT_EQ(aclrtFree(device_), ACL_SUCCESS);
        EXPECT_EQ(aclrtFree(device2_), ACL_SUCCESS);
        AclTest::TearDown();
    }

    // The trailing return only satisfies the compiler; every enumerator is handled in the switch.
    unsigned char *Pointer(Where where, size_t offset) {
        switch (where) {
            case Where::Device: return device_ + offset;
            case Where::Device2: return device2_ + offset;
            case Where::Host: return host_.data() + offset;
            case Where::Null: return nullptr;
        }
        return nullptr;
    }

    // Fills all three buffers with distinct patterns so that any stray write is visible.
    void Fill() {
        // Device bytes are written directly through their pointers. For i = 1 the patterns give
        // device_ 8, device2_ 18 and host_ 5, so a byte moved between buffers shows up as a
        // change.
        for (size_t i = 0; i < kDeviceBytes; ++i) {
            device_[i] = static_cast<unsigned char>(i * 7 + 1);
            device2_[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        for (size_t i = 0; i < kHostBytes; ++i) {
            host_[i] = static_cast<unsigned char>(i * 3 + 2);
        }
    }

    // Lays out device_, then device2_, then host_: 8192 + 8192 + 16384 = 32768 bytes. offsetOf in
    // the copy test depends on this exact order.
    std::vector<unsigned char> Snapshot() {
        std::vector<unsigned char> all(device_, device_ + kDeviceBytes);
        all.insert(all.end(), device2_, device2_ + kDeviceBytes);
        all.insert(all.end(), host_.begin(), host_.end());
        return all;
    }

    unsigned char *device_ = nullptr;
    unsigned char *device2_ = nullptr;
    std::vector<unsigned char> host_;
};

// Built once on first use; the rows never change afterwards.
const std::vector<CopyCase> &CopyCases() {
    static const std::vector<CopyCase> cases = {
        {"h2d_whole_allocation", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, 0, Where::Host, 0, kDeviceBytes, kDeviceBytes, ACL_SUCCESS},
        {"h2d_last_byte", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, kDeviceBytes - 1, Where::Host, 3, 1, 1, ACL_SUCCESS},
        {"h2d_destmax_larger_than_count", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, 100, Where::Host, 0, 50, 1 << 20, ACL_SUCCESS},
        {"h2d_one_byte_past_end", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, kDeviceBytes - 1, Where::Host, 0, 2, 2, ACL_ERROR_INVALID_PARAM},
        {"h2d_destmax_below_count", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, 0, Where::Host, 0, 4096, 4095, ACL_ERROR_INVALID_PARAM},
        {"h2d_destination_on_host", ACL_MEMCPY_HOST_TO_DEVICE, Where::Host, 0, Where::Host, 8192, 64, 64, ACL_ERROR_INVALID_PARAM},
        {"d2h_whole_allocation", ACL_MEMCPY_DEVICE_TO_HOST, Where::Host, 0, Where::Device, 0, kDeviceBytes, kHostBytes, ACL_SUCCESS},
        {"d2h_source_past_end", ACL_MEMCPY_DEVICE_TO_HOST, Where::Host, 0, Where::Device, 4096, 4097, kHostBytes, ACL_ERROR_INVALID_PARAM},
        {"d2h_source_on_host", ACL_MEMCPY_DEVICE_TO_HOST, Where::Host, 0, Where::Host, 8192, 16, 16, ACL_ERROR_INVALID_PARAM},
        {"d2d_between_allocations", ACL_MEMCPY_DEVICE_TO_DEVICE, Where::Device2, 10, Where::Device, 20, 4000, 4000, ACL_SUCCESS},
        {"d2d_overlapping_inside_one", ACL_MEMCPY_DEVICE_TO_DEVICE, Where::Device, 100, Where::Device, 0, 1000, 1000, ACL_SUCCESS},
        {"d2d_destination_on_host", ACL_MEMCPY_DEVICE_TO_DEVICE, Where::Host, 0, Where::Device, 0, 16, 16, ACL_ERROR_INVALID_PARAM},
        {"d2d_source_on_host", ACL_MEMCPY_DEVICE_TO_DEVICE, Where::Device, 0, Where::Host, 0, 16, 16, ACL_ERROR_INVALID_PARAM},
        {"h2h_host_buffers", ACL_MEMCPY_HOST_TO_HOST, Where::Host, 0, Where::Host, 8192, 512, 512, ACL_SUCCESS},
        {"null_destination", ACL_MEMCPY_HOST_TO_DEVICE, Where::Null, 0, Where::Host, 0, 16, 16, ACL_ERROR_INVALID_PARAM},
        {"null_source", ACL_MEMCPY_HOST_TO_DEVICE, Where::Device, 0, Where::Null, 0, 16, 16, ACL_ERROR_INVALID_PARAM},
    };
    // Refused rows cover a range one byte past the end, destMax below count, the wrong side of a
    // copy lying on the host, and null pointers.
    return cases;
}

// Runs every case synchronously and queued on a stream; both must accept or refuse alike, an
// accepted copy must move exactly the bytes asked for, and a refused one must change nothing.
TEST_F(CopyRangeTest, AcceptsOnlyCopiesInsideOneAllocation) {
    // One stream serves every queued run. Each run synchronises before the next one, so runs
    // cannot interleave.
    aclrtStream stream = NewStream();
    for (const CopyCase &c : CopyCases()) {
        for (const bool queued : {false, true}) {
            SCOPED_TRACE(c.name + (queued ? " (async)" : " (sync)"));
            // Refilling before every run keeps bytes moved by an earlier case out of this case's
            // expectation.
            Fill();
            std::vector<unsigned char> expected = Snapshot();
            unsigned char *dst = Pointer(c.dst, c.dstOffset);
            const unsigned char *src = Pointer(c.src, c.srcOffset);
            // A refused case keeps the untouched snapshot as its expectation, so any write at all
            // fails the check.
            if (c.expected == ACL_SUCCESS) {
                // Model of the copy on the snapshot (memmove, since device copies may overlap).
                std::vector<unsigned char> model = Snapshot();
                // Converts a buffer and offset into a position in the snapshot: Device 0, Device2
                // 8192, Host 16384. Example: d2d_between_allocations writes at 8192 + 10 = 8202
                // from position 20. Null never reaches this, because only successful rows are
                // modelled.
                auto offsetOf = [&](Where w, size_t off) {
                    return (w == Where::Device ? 0 : w == Where::Device2 ? kDeviceBytes : 2 * kDeviceBytes) + off;
                };
                // d2d_overlapping_inside_one copies bytes 0..999 onto 100..1099. memcpy is
                // undefined on overlap, so memmove gives the result a correct copy must produce.
                std::memmove(model.data() + offsetOf(c.dst, c.dstOffset),
                             model.data() + offsetOf(c.src, c.srcOffset), c.count);
                expected = model;
            }
            if (queued) {
                // destMax comes before the source pointer and count after it, matching the
                // synchronous call.
                ASSERT_EQ(aclrtMemcpyAsync(dst, c.destMax, src, c.count, c.kind, stream), c.expected);
                // If a refused copy had been queued anyway, it would either fail here or change
                // bytes that the snapshot check then catches.
                ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS) << "a refused copy must not be queued";
            } else {
                ASSERT_EQ(aclrtMemcpy(dst, c.destMax, src, c.count, c.kind), c.expected);
            }
            // EXPECT_TRUE on == is used instead of EXPECT_EQ to avoid printing two 32 KB vectors
            // on failure.
            EXPECT_TRUE(Snapshot() == expected);
        }
    }
    EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
}

// Uses its own allocation so that device_ stays live for TearDown.
TEST_F(CopyRangeTest, FreedAllocationIsNoLongerDeviceMemory) {
    void *gone = DeviceAlloc(4096);
    ASSERT_EQ(aclrtMemcpy(gone, 4096, host_.data(), 4096, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    ASSERT_EQ(aclrtFree(gone), ACL_SUCCESS);
    // The address that was valid before the free is refused now, even for a 16-byte copy.
    EXPECT_EQ(aclrtMemcpy(gone, 4096, host_.data(), 16, ACL_MEMCPY_HOST_TO_DEVICE), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtFree(gone), ACL_ERROR_INVALID_PARAM) << "double free must be refused";
    EXPECT_EQ(aclrtFree(host_.data()), ACL_ERROR_INVALID_PARAM) << "host memory is not device memory";
    // device_ itself is still live; only its exact base address counts as the allocation.
    EXPECT_EQ(aclrtFree(device_ + 1), ACL_ERROR_INVALID_PARAM) << "interior pointer is not an allocation";
}

TEST_F(CopyRangeTest, MemsetStaysInsideItsAllocation) {
    Fill();
    // Arguments are pointer, destMax, value, count, so bytes 10..109 become 0xAB and everything
    // else keeps the Fill pattern.
    ASSERT_EQ(aclrtMemset(device_ + 10, 100, 0xAB, 100), ACL_SUCCESS);
    for (size_t i = 0; i < kDeviceBytes; ++i) {
        const unsigned char want = (i >= 10 && i < 110) ? 0xAB : static_cast<unsigned char>(i * 7 + 1);
        ASSERT_EQ(device_[i], want) << i;
    }
    const auto before = Snapshot();
    // 8182 + 20 = 8202 runs past 8192. The next call has count 11 over destMax 10, and the one
    // after targets host memory.
    EXPECT_EQ(aclrtMemset(device_ + kDeviceBytes - 10, 20, 0, 20), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtMemset(device_, 10, 0, 11), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtMemset(host_.data(), 10, 0, 10), ACL_ERROR_INVALID_PARAM);
    // None of the three refusals may touch a single byte.
    EXPECT_TRUE(Snapshot() == before);
}

TEST_F(CopyRangeTest, TwoDimensionalCopyHonoursPitches) {
    Fill();
    // 4 rows of 100 bytes from host rows 300 apart into device rows 1000 apart.
    ASSERT_EQ(aclrtMemcpy2d(device_ + 50, 1000, host_.data(), 300, 100, 4, ACL_MEMCPY_HOST_TO_DEVICE), ACL_SUCCESS);
    // Row r lands at device offset 50 + 1000r from host offset 300r. The last row ends at 3150,
    // well inside the 8192 bytes.
    for (size_t row = 0; row < 4; ++row) {
        EXPECT_EQ(std::memcmp(device_ + 50 + row * 1000, host_.data() + row * 300, 100), 0) << row;
        // The gap after each row keeps its old bytes.
        EXPECT_EQ(device_[50 + row * 1000 + 100], static_cast<unsigned char>((50 + row * 1000 + 100) * 7 + 1));
    }
    // The last row would end past the allocation; a width above a pitch is refused too.
    EXPECT_EQ(aclrtMemcpy2d(device_, 4096, host_.data(), 100, 100, 3, ACL_MEMCPY_HOST_TO_DEVICE), ACL_ERROR_INVALID_PARAM);
    // Width 100 is larger than the destination pitch of 50. The call before it fails for a
    // different reason: with pitch 4096, its third row starts at 8192, which is already past the
    // end.
    EXPECT_EQ(aclrtMemcpy2d(device_, 50, host_.data(), 100, 100, 2, ACL_MEMCPY_HOST_TO_DEVICE), ACL_ERROR_INVALID_PARAM);

    aclrtStream stream = NewStream();
    // Four rows of 64 bytes packed with pitch 64, so row r begins at 64r.
    std::vector<unsigned char> back(4 * 64);
    // Reads the first 64 bytes of each device row written above, so row r must equal host_ at
    // 300r.
    ASSERT_EQ(aclrtMemcpy2dAsync(back.data(), 64, device_ + 50, 1000, 64, 4, ACL_MEMCPY_DEVICE_TO_HOST, stream), ACL_SUCCESS);
    ASSERT_EQ(aclrtSynchronizeStream(stream), ACL_SUCCESS);
    for (size_t row = 0; row < 4; ++row) {
        EXPECT_EQ(std::memcmp(back.data() + row * 64, host_.data() + row * 300, 64), 0) << row;
    }
    EXPECT_EQ(aclrtDestroyStream(stream), ACL_SUCCESS);
}

TEST_F(CopyRangeTest, BatchIsCheckedWholeBeforeAnyCopy) {
    Fill();
    // Three destinations spread over both allocations, with sources 100 bytes apart in the host
    // buffer.
    std::array<void *, 3> dsts{device_, device_ + 4096, device2_};
    std::array<void *, 3> srcs{host_.data(), host_.data() + 100, host_.data() + 200};
    std::array<size_t, 3> sizes{64, 64, 64};
    std::array<size_t, 3> destMaxs{64, 64, 64};
    destMaxs[2] = 63;  // the third copy does not fit
    const auto before = Snapshot();
    // Preset to a value the runtime would never report, so the check proves the call wrote the
    // index.
    size_t failIndex = 99;
    EXPECT_EQ(aclrtMemcpyBatch(dsts.data(), destMaxs.data(), srcs.data(), sizes.data(), 3,
                               ACL_MEMCPY_HOST_TO_DEVICE, &failIndex), ACL_ERROR_INVALID_PARAM);
    // The index is zero-based: 2 is the third entry, the one with destMax 63.
    EXPECT_EQ(failIndex, 2u);
    // The first two entries were valid, yet none of their bytes may have landed; the whole batch
    // is checked before anything is copied.
    EXPECT_TRUE(Snapshot() == before) << "a refused batch must copy nothing";

    // Restoring destMax to 64 makes every entry fit, so the same arrays must now be accepted.
    destMaxs[2] = 64;
    ASSERT_EQ(aclrtMemcpyBatch(dsts.data(), destMaxs.data(), srcs.data(), sizes.data(), 3,
                               ACL_MEMCPY_HOST_TO_DEVICE, &failIndex), ACL_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        // Compares directly through the device pointers, as Fill does.
        EXPECT_EQ(std::memcmp(dsts[i], srcs[i], 64), 0) << i;
    }
}

// 10000 bytes is not a whole number of pages, yet the block must still start on a 4096-byte
// boundary.
TEST_F(AclTest, PinnedHostMemoryIsTrackedApartFromDeviceMemory) {
    void *host = nullptr;
    ASSERT_EQ(aclrtMallocHost(&host, 10000), ACL_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % 4096, 0u);
    std::memset(host, 1, 10000);
    // Only aclrtFreeHost releases pinned memory. A second FreeHost is refused, as is a null output
    // pointer.
    EXPECT_EQ(aclrtFree(host), ACL_ERROR_INVALID_PARAM) << "pinned host memory is not device memory";
    EXPECT_EQ(aclrtFreeHost(host), ACL_SUCCESS);
    EXPECT_EQ(aclrtFreeHost(host), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtMallocHost(nullptr, 10), ACL_ERROR_INVALID_PARAM);
}

// Counts are taken relative to the starting value so that allocations held elsewhere do not
// matter.
TEST_F(AclTest, LiveAllocationCounterFollowsMallocAndFree) {
    const size_t before = aclsimLiveAllocations();
    std::vector<void *> blocks;
    // Each size, including 1 byte and one byte over a page, adds exactly one live allocation and
    // starts on a page boundary.
    for (size_t size : {1, 4096, 4097, 1 << 20}) {
        blocks.push_back(DeviceAlloc(size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 4096, 0u);
    }
    EXPECT_EQ(aclsimLiveAllocations(), before + blocks.size());
    for (void *block : blocks) {
        EXPECT_EQ(aclrtFree(block), ACL_SUCCESS);
    }
    EXPECT_EQ(aclsimLiveAllocations(), before);
    void *none = nullptr;
    // A zero-byte request is refused and must not be counted.
    EXPECT_EQ(aclrtMalloc(&none, 0, ACL_MEM_MALLOC_HUGE_FIRST), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclsimLiveAllocations(), before);
}

}  // namespace

// Callers tell device memory from host memory with aclsimDeviceOfPointer: ranges inside one live
// allocation name its device; anything else (host memory, pinned host memory, a range that strays
// out of its allocation, freed memory) is not device memory.
TEST_F(AclTest, DeviceOfPointerNamesTheOwningDevice) {
    // Allocated before the device switch, so it belongs to device 0.
    void *on0 = DeviceAlloc(8192);
    // Allocations made after this call belong to device 3.
    ASSERT_EQ(aclrtSetDevice(3), ACL_SUCCESS);
    void *on3 = DeviceAlloc(100);
    void *pinned = nullptr;
    ASSERT_EQ(aclrtMallocHost(&pinned, 4096), ACL_SUCCESS);
    std::vector<char> host(64);
    auto *base0 = static_cast<char *>(on0);
    struct Case {
        const void *ptr;
        size_t length;
        aclError result;
        int32_t device;
    };
    // Accepted rows: the whole block, its last byte, a zero-length range inside it, and the
    // device-3 block. Refused rows: base + 1 with length 8192 ends one byte past the end; host,
    // pinned and null pointers are also refused.
    const Case cases[] = {
        {on0, 8192, ACL_SUCCESS, 0},
        {base0 + 8191, 1, ACL_SUCCESS, 0},
        {base0 + 100, 0, ACL_SUCCESS, 0},
        {on3, 100, ACL_SUCCESS, 3},
        {base0 + 1, 8192, ACL_ERROR_INVALID_PARAM, -1},
        {host.data(), 64, ACL_ERROR_INVALID_PARAM, -1},
        {pinned, 16, ACL_ERROR_INVALID_PARAM, -1},
        {nullptr, 0, ACL_ERROR_INVALID_PARAM, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Reset before every call. Refused rows expect -1, so a refusal must not write the device
        // output.
        int32_t device = -1;
        EXPECT_EQ(aclsimDeviceOfPointer(cases[i].ptr, cases[i].length, &device), cases[i].result) << i;
        EXPECT_EQ(device, cases[i].device) << i;
    }
    EXPECT_EQ(aclrtFree(on3), ACL_SUCCESS);
    int32_t device = -1;
    // After its free, on3 no longer names any device.
    EXPECT_EQ(aclsimDeviceOfPointer(on3, 1, &device), ACL_ERROR_INVALID_PARAM);
    // A live pointer is still refused when there is nowhere to write the device.
    EXPECT_EQ(aclsimDeviceOfPointer(on0, 1, nullptr), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclrtFree(on0), ACL_SUCCESS);
    EXPECT_EQ(aclrtFreeHost(pinned), ACL_SUCCESS);
}
