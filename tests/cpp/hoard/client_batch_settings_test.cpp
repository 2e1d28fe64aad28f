// read_thread_pool_size, write_thread_pool_size, aggregate_io and aggregate_num change how a batch
// moves, never what it gives: clients with each setting write batches that every other setting
// reads back, with the same bytes and the same per-key statuses (a missing key and a key whose
// buffer is too small among them) as the plain client. The segment belongs to another process,
// reached over TCP (another host id) or through shared memory (the same host id).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.h"
#include "hoard_pattern.h"
#include "inner/client_api.h"
#include "node_process.h"

namespace {

using namespace hoard::client;

// One client configuration under test. The four numeric fields go unchanged into local_config in
// Mover::Start, and name serves only as a label in trace messages.
struct Setting {
    const char* name;
    uint32_t read_threads;
    uint32_t write_threads;
    bool aggregate;
    uint32_t aggregate_num;
};

// The index of each entry also picks its mover and its key prefix "settings/<index>". Entry 0 must
// stay the plain client, because the test takes the statuses that reader 0 gets as the reference
// for every other reader.
constexpr Setting kSettings[] = {
    {"plain", 0, 0, false, 16},
    {"pools of 4", 4, 4, false, 16},
    {"aggregated by 16", 0, 0, true, 16},
    {"pools of 2 and 3, aggregated by 5", 2, 3, true, 5},
};

// Small objects (aggregated), medium ones, and large ones that make the batch worth splitting.
std::vector<uint64_t> Sizes()
{
    // Builds 26 sizes: twenty from 4096 to 4096 + 13*19 = 4343, then 33, 100 KiB twice, 1 MiB, 1
    // MiB + 5 and 64 KiB. Index 22 is the second 100 KiB object, and the test picks that one as
    // the key whose buffer is too small.
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 20; ++i) {
        sizes.push_back(4096 + 13 * i);
    }
    sizes.insert(sizes.end(), {33, 100 << 10, 100 << 10, 1 << 20, (1 << 20) + 5, 64 << 10});
    return sizes;
}

// Laid out as Batch does it, the write batch takes 4096 + 19*8192 + 4096 + 2*102400 + 1048576 +
// 1052672 + 65536 = 2535424 bytes. The read batch adds one more 4096-byte slot, so both fit well
// inside 8 MiB.
constexpr uint64_t kAreaBytes = 8 << 20;

// A client without a segment of its own, with registered memory.
struct Mover {
    // The client is created when the Mover is built. Only Start configures it.
    ClientCore* client = CreateClient();
    // Aligned to 4096 because Batch places every piece at a multiple of 4096 from the start.
    // aligned_alloc needs the size to be a multiple of the alignment, and 8 MiB is one.
    uint8_t* area = static_cast<uint8_t*>(std::aligned_alloc(4096, kAreaBytes));

    ~Mover()
    {
        // The client is destroyed before the memory it registered is freed.
        DestroyClient(client);
        std::free(area);
    }
    // Runs three steps in a chain: setup, then init, then registering the whole area. Each step
    // runs only when the one before returned HRD_OK, so the first failing status is what comes
    // back.
    int32_t Start(int port, const char* protocol, const Setting& setting)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port);
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol);
        config.read_thread_pool_size = setting.read_threads;
        config.write_thread_pool_size = setting.write_threads;
        config.aggregate_io = setting.aggregate;
        config.aggregate_num = setting.aggregate_num;
        int32_t status = ClientSetup(client, &config);
        status = status == HRD_OK ? ClientInit(client, 0, false) : status;
        // The whole area is registered, so every piece of any Batch laid out in it lies in
        // registered memory, whether for a put or a get into it.
        return status == HRD_OK ? ClientRegisterBuffer(client, reinterpret_cast<uint64_t>(area), kAreaBytes) : status;
    }
};

// Keys and one piece per key, laid end to end in a mover's area.
struct Batch {
    std::vector<std::string> names;
    std::vector<KeyView> keys;
    std::vector<void*> addresses;
    std::vector<uint64_t> capacities;
    std::vector<PiecesView> pieces;

    // Names, addresses and capacities are filled completely before the second loop. Only then does
    // it take pointers into them for keys and pieces, because a later push_back could reallocate a
    // vector and leave earlier pointers dangling.
    Batch(const std::string& prefix, const std::vector<uint64_t>& sizes, uint8_t* area)
    {
        uint64_t at = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            names.push_back(prefix + "/" + std::to_string(i));
            addresses.push_back(area + at);
            capacities.push_back(sizes[i]);
            // Each slot is rounded up to a 4096 multiple: a 4109-byte object takes 8192 bytes, and
            // a 33-byte one takes 4096.
            at += (sizes[i] + 4095) / 4096 * 4096;
        }
        // This checks that the layout fits the mover's area before anything is written into it.
        EXPECT_LE(at, kAreaBytes);
        for (size_t i = 0; i < sizes.size(); ++i) {
            keys.push_back({names[i].data(), names[i].size()});
            pieces.push_back({&addresses[i], 1, &capacities[i], 1});
        }
    }
};

// The parameter is the protocol text that every mover passes to Start.
class ClientBatchSettings : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // HOARD_HOST_ID is set to the movers' id for this process. The owner gets a different id
        // for TCP and the same id for shared memory.
        tcp_ = std::string(GetParam()) == "host_tcp";
        host_.emplace("HOARD_HOST_ID", std::string("settings-mover"));
        port_ = hoard_test::FreePort();
        // The meta service starts first, because the owner process connects to it on port_.
        meta_ = std::make_unique<hoard_test::NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "2000"});
        ASSERT_TRUE(meta_->running());
        owner_ = std::make_unique<hoard_test::NodeProcess>(
            HOARD_TEST_NODE, std::vector<std::string>{"client", std::to_string(port_), "host_tcp", "64MB"},
            std::vector<std::string>{std::string("HOARD_HOST_ID=") + (tcp_ ? "settings-owner" : "settings-mover")});
        // Blocks until the owner reports that it is up. Movers started before this line might find
        // no segment to use.
        ASSERT_EQ(owner_->ReadLine(), "ready 0");
    }

    void TearDown() override
    {
        // Movers are destroyed first, while the owner and the meta service still run. After that
        // the owner is asked to quit and the meta service is stopped.
        movers_.clear();
        if (owner_) {
            EXPECT_EQ(owner_->Ask("quit"), "0");
        }
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
    }

    bool tcp_ = false;
    int port_ = 0;
    std::optional<trove_test::ScopedEnv> host_;
    std::unique_ptr<hoard_test::NodeProcess> meta_;
    std::unique_ptr<hoard_test::NodeProcess> owner_;
    std::vector<std::unique_ptr<Mover>> movers_;
};

TEST_P(ClientBatchSettings, EverySettingReadsWhatEveryOtherWroteAsThePlainPathDoes)
{
    for (const Setting& setting : kSettings) {
        movers_.push_back(std::make_unique<Mover>());
        ASSERT_EQ(movers_.back()->Start(port_, GetParam(), setting), HRD_OK) << setting.name;
    }
    const std::vector<uint64_t> sizes = Sizes();
    PolicyView policy{1, nullptr, 0};
    for (size_t w = 0; w < movers_.size(); ++w) {
        SCOPED_TRACE(testing::Message() << "written by " << kSettings[w].name);
        Mover& writer = *movers_[w];
        const std::string prefix = "settings/" + std::to_string(w);
        Batch batch(prefix, sizes, writer.area);
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The seed w*1000 + i differs for every writer and key (at most 26 keys, far below
            // 1000). Bytes taken from another key or another writer's round would therefore fail
            // the pattern check; for example, writer 3's key 25 uses 3025.
            hoard_test::FillPattern(static_cast<uint8_t*>(batch.addresses[i]), sizes[i], w * 1000 + i);
        }
        // Each status starts as HRD_ERR_INTERNAL, so a slot the call never fills fails the ASSERT.
        std::vector<int32_t> put(sizes.size(), HRD_ERR_INTERNAL);
        ClientPut(writer.client, batch.keys.data(), batch.pieces.data(), sizes.size(), SMEM_BM_COPY_L2G, true, &policy,
                  put.data());
        ASSERT_EQ(put, std::vector<int32_t>(sizes.size(), HRD_OK));

        // Read back with one key more (never written) and one buffer too small.
        std::vector<uint64_t> read_sizes = sizes;
        // Index 26 ("prefix/26") is never written, so every reader should get HRD_ERR_NOT_FOUND
        // for it.
        read_sizes.push_back(4096);
        // Key 22 is 102400 bytes, and its read capacity becomes 102399.
        const size_t small = 22;
        std::vector<int32_t> plain;
        for (size_t r = 0; r < movers_.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "read by " << kSettings[r].name);
            Mover& reader = *movers_[r];
            // The area is filled with 0xEE so that bytes left over from an earlier round cannot
            // pass the pattern check.
            std::memset(reader.area, 0xEE, kAreaBytes);
            Batch into(prefix, read_sizes, reader.area);
            into.capacities[small] = sizes[small] - 1;
            std::vector<int32_t> statuses(read_sizes.size(), HRD_ERR_INTERNAL);
            ClientGetInto(reader.client, into.keys.data(), into.pieces.data(), read_sizes.size(), SMEM_BM_COPY_G2L,
                          false, statuses.data());
            // Reader 0 is the plain client. Its statuses become the reference, and every later
            // reader must match them slot by slot.
            if (r == 0) {
                plain = statuses;
                EXPECT_EQ(plain[small], HRD_ERR_INVALID_ARGUMENT);
                EXPECT_EQ(plain.back(), HRD_ERR_NOT_FOUND);
            }
            EXPECT_EQ(statuses, plain);
            for (size_t i = 0; i < sizes.size(); ++i) {
                if (i == small) {
                    continue;
                }
                ASSERT_EQ(statuses[i], HRD_OK) << "key " << i;
                // The expected value is the full length, which means FirstMismatch found no
                // differing byte.
                EXPECT_EQ(hoard_test::FirstMismatch(static_cast<uint8_t*>(into.addresses[i]), sizes[i], w * 1000 + i),
                          sizes[i])
                    << "key " << i;
            }
            // The allocating batch get gives the same.
            std::vector<hrd_buffer> buffers(read_sizes.size());
            std::vector<int32_t> got(read_sizes.size(), HRD_ERR_INTERNAL);
            // ClientGet is given the same 27 keys, including key 22, but it allocates its own
            // buffers. So key 22 must come back HRD_OK here, and only the unwritten key is
            // missing.
            ClientGet(reader.client, into.keys.data(), read_sizes.size(), buffers.data(), got.data());
            for (size_t i = 0; i < read_sizes.size(); ++i) {
                const auto* data = static_cast<uint8_t*>(buffers[i].data);
                if (i < sizes.size()) {
                    EXPECT_EQ(got[i], HRD_OK) << "key " << i;
                    EXPECT_EQ(buffers[i].length, sizes[i]) << "key " << i;
                    if (data != nullptr) {
                        EXPECT_EQ(hoard_test::FirstMismatch(data, buffers[i].length, w * 1000 + i), sizes[i]);
                    }
                } else {
                    EXPECT_EQ(got[i], HRD_ERR_NOT_FOUND);
                    EXPECT_EQ(data, nullptr);
                }
                // Each returned buffer is released with delete[]; for the missing key data is
                // null, and deleting null does nothing.
                delete[] data;
            }
        }
    }
}

// Each case starts from the default configuration and moves only the batch fields out of range.
// Since the refusal comes before any connection is tried, the port in the URL never matters.
TEST(ClientBatchSettingsCheck, OutOfRangeSettingsAreRefused)
{
    struct Case {
        const char* name;
        uint32_t read_threads;
        uint32_t write_threads;
        bool aggregate;
        uint32_t aggregate_num;
    };
    const Case cases[] = {{"read pool too large", 65, 0, false, 16},
                          {"write pool too large", 0, 1000, false, 16},
                          {"aggregate_num 0 with aggregate_io", 0, 0, true, 0},
                          {"aggregate_num past the wire's most", 0, 0, true, 257}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:1");
        config.read_thread_pool_size = test.read_threads;
        config.write_thread_pool_size = test.write_threads;
        config.aggregate_io = test.aggregate;
        config.aggregate_num = test.aggregate_num;
        ClientCore* client = CreateClient();
        // Refused before any connection is tried.
        EXPECT_EQ(ClientSetup(client, &config), HRD_ERR_INVALID_ARGUMENT);
        DestroyClient(client);
    }
}

// Every TEST_P in the fixture runs twice, once with "host_tcp" and once with "host_shm". SetUp's
// tcp_ flag compares against the first of these.
INSTANTIATE_TEST_SUITE_P(Planes, ClientBatchSettings, ::testing::Values("host_tcp", "host_shm"));

}  // namespace
