// Reserved space for one-round-trip writes, on a MetaStore without the RPC layer: what a publish
// may claim, when objects become visible, and that reserved space always finds its way back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"
#include "meta_store_calls.h"
#include "support/clock.h"

namespace {

using namespace hoard::meta;

// The fixture calls MetaStore directly and returns its replies, so each test reads statuses and
// stats straight from the store.
class MetaReservationTest : public ::testing::Test {
protected:
    // Assigning store_ drops any earlier store, so a test can build a fresh one on each pass of a
    // loop.
    void MakeStore(MetaOptions options) { store_ = std::make_unique<MetaStore>(options); }

    uint32_t AddClient(uint64_t segment_bytes) { return hoard_test::AddStoreClient(*store_, segment_bytes); }

    ReserveReply Reserve(uint32_t client, uint64_t bytes, uint64_t min_bytes = 64)
    {
        ReserveRequest request;
        request.set_client_id(client);
        request.set_bytes(bytes);
        request.set_min_bytes(min_bytes);
        ReserveReply reply;
        store_->Reserve(request, reply);
        return reply;
    }

    // offset is a segment offset (the tests derive it from r.offset()), and it must lie inside the
    // reservation named by reservation_id.
    struct Item {
        std::string key;
        uint64_t reservation_id;
        uint64_t offset;
        uint64_t size;
    };

    PutPublishReply Publish(uint32_t client, const std::vector<Item>& items, uint64_t renew_id = 0,
                            uint64_t refill_bytes = 0)
    {
        PutPublishRequest request;
        request.set_client_id(client);
        for (const Item& item : items) {
            PublishItem* out = request.add_items();
            out->set_key(item.key);
            out->set_reservation_id(item.reservation_id);
            out->set_offset(item.offset);
            out->set_size(item.size);
            // The check is filled with a value derived from the offset, so every published item
            // carries a check.
            out->mutable_check()->set_edge_crc(static_cast<uint32_t>(item.offset));
        }
        // Only the last test sets these: it renews a reservation and asks for a new one in a
        // publish that has no items.
        request.set_renew_id(renew_id);
        request.set_refill_bytes(refill_bytes);
        PutPublishReply reply;
        store_->PutPublish(request, reply);
        return reply;
    }

    int32_t PublishOne(uint32_t client, const Item& item)
    {
        const PutPublishReply reply = Publish(client, {item});
        // A failure of the whole request takes precedence; otherwise the result is the status of
        // the single item.
        return reply.status() != HRD_OK ? reply.status() : reply.results(0);
    }

    // Looks up as client 0 with info_only, so the lookups take no read lease.
    Location Find(const std::string& key) { return hoard_test::LookUpKey(*store_, 0, key); }

    std::unique_ptr<MetaStore> store_;
};

TEST_F(MetaReservationTest, PublishedObjectsTakeTheirSpaceOverAndReplaceOnlyWhenPublished)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    const ReserveReply granted = Reserve(client, 64 * 1024);
    ASSERT_EQ(granted.status(), HRD_OK);
    const Reservation& r = granted.reservation();
    EXPECT_EQ(r.segment_id(), client) << "the writer's own segment first";
    EXPECT_EQ(r.size(), 64u * 1024);
    EXPECT_GT(r.open_ms(), 0u);
    EXPECT_EQ(store_->GetStats().reserved_bytes, 64u * 1024);
    EXPECT_EQ(store_->GetStats().used_bytes, 64u * 1024) << "reserved space counts as used";

    // Space reserved and bytes copied: nobody sees the object before its publish.
    EXPECT_EQ(Find("k").status(), HRD_ERR_NOT_FOUND);
    ASSERT_EQ(PublishOne(client, {"k", r.id(), r.offset(), 1000}), HRD_OK);
    EXPECT_EQ(Find("k").size(), 1000u);
    EXPECT_EQ(Find("k").replicas(0).offset(), r.offset());

    // A replacement placed further on: the old value until its publish, the new one after.
    const uint64_t next = r.offset() + 1024;
    EXPECT_EQ(Find("k").size(), 1000u);
    ASSERT_EQ(PublishOne(client, {"k", r.id(), next, 3000}), HRD_OK);
    EXPECT_EQ(Find("k").size(), 3000u);
    EXPECT_EQ(Find("k").replicas(0).offset(), next);
    const auto stats = store_->GetStats();
    EXPECT_EQ(stats.objects, 1u);
    // 3000 rounds up to 3008 (47 × 64); the 1024 freed by the replaced object goes back to the
    // segment, not to the reservation.
    EXPECT_EQ(stats.reserved_bytes, 64u * 1024 - 1024 - 3008);
    EXPECT_EQ(stats.used_bytes, 64u * 1024 - 1024) << "the replaced object's space went back";
}

TEST_F(MetaReservationTest, PublishClaimsOnlyUnusedSpaceOfItsOwnOpenReservation)
{
    MakeStore({});
    const uint32_t owner = AddClient(1 << 20);
    const uint32_t other = AddClient(0);
    const Reservation r = Reserve(owner, 8192).reservation();
    ASSERT_NE(r.id(), 0u);
    // "taken" occupies r.offset() + 4096 onward, which the case "over a published object" overlaps
    // by 64 bytes.
    ASSERT_EQ(PublishOne(owner, {"taken", r.id(), r.offset() + 4096, 100}), HRD_OK);

    struct Case {
        const char* what;
        uint32_t client;
        Item item;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"unknown reservation", owner, {"a", r.id() + 100, r.offset(), 100}, HRD_ERR_NOT_FOUND},
        {"another client's reservation", other, {"a", r.id(), r.offset(), 100}, HRD_ERR_NOT_FOUND},
        {"before the reservation", owner, {"a", r.id(), r.offset() - 64, 100}, HRD_ERR_INVALID_ARGUMENT},
        {"past its end", owner, {"a", r.id(), r.offset() + 8192 - 64, 100}, HRD_ERR_INVALID_ARGUMENT},
        {"over a published object", owner, {"a", r.id(), r.offset() + 4096 - 64, 128}, HRD_ERR_INVALID_ARGUMENT},
        {"off the 64-byte grid", owner, {"a", r.id(), r.offset() + 32, 16}, HRD_ERR_INVALID_ARGUMENT},
        {"size that wraps around", owner, {"a", r.id(), r.offset(), UINT64_MAX - 10}, HRD_ERR_INVALID_ARGUMENT},
    };
    // A refused claim must also leave "a" absent, so no case can publish partially.
    for (const Case& c : cases) {
        EXPECT_EQ(PublishOne(c.client, c.item), c.status) << c.what;
        EXPECT_EQ(Find("a").status(), HRD_ERR_NOT_FOUND) << c.what;
    }
    EXPECT_EQ(Find("taken").size(), 100u) << "refused claims left the published object alone";
    // 4096 bytes from the start end exactly where "taken" begins.
    EXPECT_EQ(PublishOne(owner, {"a", r.id(), r.offset(), 4096}), HRD_OK) << "the unused space still serves";
}

TEST_F(MetaReservationTest, KeyUnderATwoPhaseWriteIsNotPublishedOver)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    PutStartRequest start;
    start.set_client_id(client);
    start.set_replica_num(1);
    start.add_items()->set_key("k");
    start.mutable_items(0)->set_size(100);
    PutStartReply open;
    // The two-phase write on "k" is started but never finished, so the key is taken yet not
    // visible.
    store_->PutStart(start, open);
    ASSERT_EQ(open.slots(0).status(), HRD_OK);
    const Reservation r = Reserve(client, 8192).reservation();
    EXPECT_EQ(PublishOne(client, {"k", r.id(), r.offset(), 100}), HRD_ERR_ALREADY_EXISTS);
    EXPECT_EQ(Find("k").status(), HRD_ERR_NOT_FOUND);
}

// However a reservation ends, its unused space returns to the segment; objects published in it stay.
TEST_F(MetaReservationTest, UnusedSpaceComesBackWhenReleasedLapsedOrItsClientGoes)
{
    enum class End { kReleased, kLapsed, kClientGone };
    for (const End end : {End::kReleased, End::kLapsed, End::kClientGone}) {
        MetaOptions options;
        // 20 ms lets the reservation lapse within the sweep loop; 60000 ms keeps it from lapsing
        // in the other two endings.
        options.reservation_ttl_ms = end == End::kLapsed ? 20 : 60000;
        MakeStore(options);
        const uint32_t owner = AddClient(1 << 20);
        // The writer has no segment, so its reservation lands in owner's segment; when the writer
        // leaves, that segment and "kept" stay.
        const uint32_t writer = AddClient(0);
        const Reservation r = Reserve(writer, 64 * 1024).reservation();
        ASSERT_EQ(r.segment_id(), owner);
        // 1000 bytes occupy 1024 on the grid, which is the used_bytes that must remain once the
        // reservation ends.
        ASSERT_EQ(PublishOne(writer, {"kept", r.id(), r.offset() + 8192, 1000}), HRD_OK);
        if (end == End::kReleased) {
            ReserveRequest release;
            release.set_client_id(writer);
            release.add_release(r.id());
            ReserveReply ignored;
            store_->Reserve(release, ignored);  // no bytes asked: only the release counts
        } else if (end == End::kLapsed) {
            // Sweeps until the reservation lapses, giving up after 5 s so that a stuck sweep fails
            // the test instead of hanging it.
            const uint64_t give_up = hoard::NowMs() + 5000;
            while (store_->GetStats().reservations > 0 && hoard::NowMs() < give_up) {
                store_->Sweep();
            }
        } else {
            ClientRef gone;
            gone.set_client_id(writer);
            StatusReply reply;
            store_->Unregister(gone, reply);
        }
        const auto stats = store_->GetStats();
        EXPECT_EQ(stats.reservations, 0u) << static_cast<int>(end);
        EXPECT_EQ(stats.reserved_bytes, 0u) << static_cast<int>(end);
        EXPECT_EQ(stats.used_bytes, 1024u) << static_cast<int>(end);
        EXPECT_EQ(Find("kept").size(), 1000u) << static_cast<int>(end);
        // The expired id is refused either way: as an unknown reservation, or with NOT_CONNECTED
        // once its client is gone.
        EXPECT_EQ(PublishOne(writer, {"late", r.id(), r.offset(), 100}),
                  end == End::kClientGone ? HRD_ERR_NOT_CONNECTED : HRD_ERR_NOT_FOUND)
            << static_cast<int>(end);
    }
}

// Reservations come only out of the room below the eviction threshold, and stop being renewed
// once a segment is past it: they never make a nearly full pool refuse writes for long.
// Reserved blocks take host writes only: a writer whose own segment is device memory, or that has
// none, gets its block in a host segment even when a device segment is emptier.
TEST_F(MetaReservationTest, BlocksLieInHostSegmentsBeforeDeviceOnes)
{
    MakeStore({});
    const uint32_t host = hoard_test::AddStoreClient(*store_, 1 << 20, "", 0, MetaStore::kSegmentMediaHost);
    // The device segment is eight times larger, so it is the emptier segment, yet the reservations
    // below must still come from the host one.
    const uint32_t device = hoard_test::AddStoreClient(*store_, 8 << 20, "", 0, MetaStore::kSegmentMediaDevice);
    const uint32_t bare = hoard_test::AddStoreClient(*store_, 0);
    for (const uint32_t writer : {device, bare}) {
        const ReserveReply granted = Reserve(writer, 4096);
        ASSERT_EQ(granted.status(), HRD_OK) << writer;
        EXPECT_EQ(granted.reservation().segment_id(), host) << writer;
    }
}

TEST_F(MetaReservationTest, NearlyFullSegmentGrantsLittleAndRenewsNothing)
{
    MetaOptions options;
    options.evict_high_percent = 90;
    options.evict_low_percent = 80;
    MakeStore(options);
    const uint32_t client = AddClient(1 << 20);
    // Divides before multiplying: 1048576 / 100 × 90 = 943650.
    const uint64_t high = (1 << 20) / 100 * 90;

    const Reservation first = Reserve(client, 1 << 20).reservation();
    // 943650 / 2 = 471825, rounded down to the grid: 7372 × 64 = 471808.
    EXPECT_EQ(first.size(), high / 2 / 64 * 64) << "half the room below the threshold at most";
    const Reservation second = Reserve(client, 1 << 20).reservation();
    EXPECT_LE(second.size(), (high - first.size()) / 2);
    // A minimum of the whole threshold cannot be met once two reservations hold space.
    EXPECT_EQ(Reserve(client, 1 << 20, high).status(), HRD_ERR_NO_SPACE) << "not that much room left";

    // Objects in the reservations, held by leases; then a two-phase write takes the segment past
    // its threshold (nothing it may evict).
    ASSERT_EQ(PublishOne(client, {"a", first.id(), first.offset(), first.size()}), HRD_OK);
    ASSERT_EQ(PublishOne(client, {"b", second.id(), second.offset(), second.size()}), HRD_OK);
    LeaseRequest lease;
    lease.set_client_id(client);
    lease.add_keys("a");
    lease.add_keys("b");
    // The leases outlast the test, so "a" and "b" cannot be evicted when the segment fills.
    lease.set_lease_ms(60000);
    StatusList leased;
    store_->AddLease(lease, leased);
    // Taken while there is still room below the threshold, so that it can be renewed afterwards.
    const Reservation third = Reserve(client, 1 << 20, 64).reservation();
    ASSERT_NE(third.id(), 0u);
    PutStartRequest start;
    start.set_client_id(client);
    start.set_replica_num(1);
    start.add_items()->set_key("c");
    // Sized to leave used_bytes about 4096 past the threshold, which is checked on the next line.
    start.mutable_items(0)->set_size(high - store_->GetStats().used_bytes + 4096);
    PutStartReply placed;
    store_->PutStart(start, placed);
    ASSERT_EQ(placed.slots(0).status(), HRD_OK);
    ASSERT_GT(store_->GetStats().used_bytes, high);

    // No items, only a renewal of the third reservation and a refill request, so the reply speaks
    // of nothing but those two.
    const PutPublishReply renewal = Publish(client, {}, third.id(), 1 << 20);
    EXPECT_EQ(renewal.renewed_open_ms(), 0u) << "no renewal while the segment is past its threshold";
    EXPECT_EQ(renewal.refill().id(), 0u) << "and no new reservation";
}

}  // namespace
