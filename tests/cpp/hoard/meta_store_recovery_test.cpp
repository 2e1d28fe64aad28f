// The store's side of high availability, with a journal that only records: space of a recorded
// object is handed out again only once its removal is durable, and a new leader takes objects
// back exactly where their records say when their segment is mounted again.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"
#include "meta_store_calls.h"

namespace {

using namespace hoard::meta;

class RecordingJournal final : public MetaJournal {
public:
    uint64_t Stored(const std::string& key, const StoredObject& object) override
    {
        records[key] = object;
        return ++sequence;
    }
    uint64_t Dropped(const std::string& key) override
    {
        records[key] = std::nullopt;
        return ++sequence;
    }
    uint64_t Last() const override { return sequence; }
    uint64_t ClientJoined(uint64_t token) override
    {
        clients[token] = true;
        return ++sequence;
    }
    uint64_t ClientLeft(uint64_t token) override
    {
        clients[token] = false;
        return ++sequence;
    }

    std::map<std::string, std::optional<StoredObject>> records;
    std::map<uint64_t, bool> clients;  // token -> on record
    uint64_t sequence = 0;
};

class StoreRecovery : public ::testing::Test {
protected:
    StoreRecovery()
    {
        MetaOptions options;
        options.client_ttl_ms = 60000;
        options.lease_ttl_ms = 0;
        options.min_read_hold_ms = 0;
        store_ = std::make_unique<MetaStore>(options);
        store_->SetJournal(&journal_);
    }

    uint32_t AddClient(uint64_t segment_bytes, uint64_t uuid)
    {
        return hoard_test::AddStoreClient(*store_, segment_bytes, "", uuid);
    }

    // The offset of the new object's replica, or the failure status (negative).
    int64_t Put(uint32_t client, const std::string& key, uint64_t size)
    {
        PutStartRequest start;
        start.set_client_id(client);
        start.set_replica_num(1);
        PutItem* item = start.add_items();
        item->set_key(key);
        item->set_size(size);
        PutStartReply slots;
        store_->PutStart(start, slots);
        if (slots.slots(0).status() != HRD_OK) {
            return slots.slots(0).status();
        }
        PutFinishRequest finish;
        finish.set_client_id(client);
        FinishItem* done = finish.add_items();
        done->set_key(key);
        done->set_write_id(slots.slots(0).write_id());
        done->add_checks()->set_page_sum(static_cast<uint64_t>(size) + 5);
        StatusList finished;
        store_->PutFinish(finish, finished);
        EXPECT_EQ(finished.results(0), HRD_OK);
        return static_cast<int64_t>(slots.slots(0).replicas(0).offset());
    }

    int32_t Remove(uint32_t client, const std::string& key)
    {
        KeyList request;
        request.set_client_id(client);
        request.add_keys(key);
        StatusList reply;
        store_->Remove(request, reply);
        return reply.results(0);
    }

    Location Find(uint32_t client, const std::string& key) { return hoard_test::LookUpKey(*store_, client, key); }

    RecordingJournal journal_;
    std::unique_ptr<MetaStore> store_;
};

TEST_F(StoreRecovery, FreedSpaceOfARecordedObjectWaitsForItsRemovalToBeDurable)
{
    const uint64_t kSegment = 4096;
    const uint32_t client = AddClient(kSegment, 7);
    store_->MarkDurable(journal_.Last());
    ASSERT_EQ(Put(client, "old", kSegment), 0) << "the whole segment";
    ASSERT_TRUE(journal_.records["old"].has_value());
    EXPECT_EQ(journal_.records["old"]->replicas[0].segment_uuid, 7u);
    EXPECT_TRUE(journal_.records["old"]->replicas[0].checked) << "the writer's check goes on record";
    EXPECT_EQ(journal_.records["old"]->replicas[0].page_sum, kSegment + 5);

    ASSERT_EQ(Remove(client, "old"), HRD_OK);
    EXPECT_FALSE(journal_.records["old"].has_value());
    EXPECT_EQ(Put(client, "new", kSegment), HRD_ERR_NO_SPACE) << "the removal is not durable yet";
    store_->MarkDurable(journal_.Last() - 1);
    EXPECT_EQ(Put(client, "new", kSegment), HRD_ERR_NO_SPACE);
    store_->MarkDurable(journal_.Last());
    EXPECT_EQ(Put(client, "new", kSegment), 0);
}

TEST_F(StoreRecovery, ReplacedAndEvictedObjectsKeepTheirSpaceUntilDurableToo)
{
    const uint32_t client = AddClient(4096, 9);
    store_->MarkDurable(journal_.Last());
    ASSERT_EQ(Put(client, "k", 2048), 0);
    ASSERT_EQ(Put(client, "k", 2048), 2048) << "the replacement cannot reuse the first half";
    ASSERT_TRUE(journal_.records["k"].has_value());
    EXPECT_EQ(journal_.records["k"]->replicas[0].offset, 2048u) << "the record follows the newest version";
    // Full: evicting "k" frees space that only becomes usable once durable.
    EXPECT_LT(Put(client, "other", 4096), 0);
    store_->MarkDurable(journal_.Last());
    EXPECT_EQ(Put(client, "other", 2048), 0);
}

// Space freed by eviction waits for durability, but counts as freed for the eviction itself: a
// write past the high threshold evicts down to the low one (the oldest objects), not every object
// of the segment while the journal has yet to commit.
TEST_F(StoreRecovery, EvictionStopsAtTheLowThresholdWhileFreedSpaceWaits)
{
    const uint64_t kSegment = 100 * 1024;  // thresholds 90% and 80%
    const uint64_t kObject = 10 * 1024;
    const uint32_t client = AddClient(kSegment, 11);
    store_->MarkDurable(journal_.Last());
    for (int i = 0; i < 9; ++i) {
        ASSERT_GE(Put(client, "k" + std::to_string(i), kObject), 0) << i;
    }
    ASSERT_EQ(store_->GetStats().evictions, 0u) << "at the high threshold, not past it";

    // The tenth goes in the room still free; the two oldest make way down to the low threshold.
    EXPECT_GE(Put(client, "k9", kObject), 0);
    EXPECT_EQ(store_->GetStats().evictions, 2u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Find(client, "k" + std::to_string(i)).status(), i < 2 ? HRD_ERR_NOT_FOUND : HRD_OK) << i;
    }
    // Once the removals are durable, their space is used again without further eviction.
    store_->MarkDurable(journal_.Last());
    EXPECT_GE(Put(client, "k10", kObject), 0);
    EXPECT_EQ(store_->GetStats().evictions, 2u);
}

TEST_F(StoreRecovery, ObjectsReturnWhenTheirSegmentIsMountedAgain)
{
    const uint32_t client = AddClient(1 << 20, 11);
    store_->Reset();
    std::vector<MetaStore::RecoveredObject> objects;
    // Records name each replica's segment uuid, offset and writer's check.
    objects.push_back({"here", StoredObject{1000, HRD_MEM_HOST, {{11, 4096, true, 31, 0xabc}}}});
    objects.push_back(
        {"two-copies", StoredObject{500, HRD_MEM_HOST, {{99, 0, true, 1, 2}, {11, 8192, true, 0, 0xdef}}, true}});
    objects.push_back({"elsewhere", StoredObject{1000, HRD_MEM_HOST, {{12, 0, true, 0, 0}}}});
    objects.push_back({"overlaps-here", StoredObject{100, HRD_MEM_HOST, {{11, 4096 + 512, true, 0, 0}}}});
    objects.push_back({"beyond-the-end", StoredObject{100, HRD_MEM_HOST, {{11, 1 << 20, true, 0, 0}}}});
    objects.push_back({"unchecked", StoredObject{100, HRD_MEM_HOST, {{11, 65536}}}});
    store_->Recover(std::move(objects), {}, 7);
    EXPECT_EQ(Find(client, "here").status(), HRD_ERR_NOT_FOUND) << "before its segment is back";

    const uint32_t again = AddClient(1 << 20, 11);
    ASSERT_NE(again, client);
    const Location here = Find(again, "here");
    ASSERT_EQ(here.status(), HRD_OK);
    ASSERT_EQ(here.replicas_size(), 1);
    EXPECT_EQ(here.replicas(0).segment_id(), again);
    EXPECT_EQ(here.replicas(0).offset(), 4096u);
    EXPECT_EQ(here.size(), 1000u);
    EXPECT_EQ(here.replicas(0).check().page_sum(), 31u);
    EXPECT_EQ(here.replicas(0).check().edge_crc(), 0xabcu);
    EXPECT_FALSE(here.replicas(0).check().whole());
    const Location two = Find(again, "two-copies");
    ASSERT_EQ(two.status(), HRD_OK);
    ASSERT_EQ(two.replicas_size(), 1) << "only the replica whose segment came back";
    EXPECT_EQ(two.replicas(0).offset(), 8192u);
    EXPECT_EQ(two.replicas(0).check().edge_crc(), 0xdefu);
    EXPECT_TRUE(two.replicas(0).check().whole());
    EXPECT_EQ(Find(again, "unchecked").status(), HRD_ERR_NOT_FOUND)
        << "readers could not tell its bytes from a late writer's";
    EXPECT_EQ(Find(again, "elsewhere").status(), HRD_ERR_NOT_FOUND);
    // Two records on the same bytes cannot both be right; the first taken keeps them.
    const bool overlap_found = Find(again, "overlaps-here").status() == HRD_OK;
    const bool beyond_found = Find(again, "beyond-the-end").status() == HRD_OK;
    EXPECT_FALSE(overlap_found);
    EXPECT_FALSE(beyond_found);
}

// A key written anew (and then removed) under the new leader while its predecessor's record of
// it still waits for its segment: when that segment comes back, the old bytes must not return.
TEST_F(StoreRecovery, ARecordSupersededBeforeItsSegmentReturnsStaysGone)
{
    store_->Reset();
    std::vector<MetaStore::RecoveredObject> objects;
    objects.push_back({"removed", StoredObject{1000, HRD_MEM_HOST, {{12, 0, true, 1, 2}}}});
    objects.push_back({"replaced", StoredObject{1000, HRD_MEM_HOST, {{12, 4096, true, 1, 2}}}});
    store_->Recover(std::move(objects), {}, 5);
    const uint32_t writer = AddClient(1 << 20, 13);
    store_->MarkDurable(journal_.Last());
    ASSERT_GE(Put(writer, "removed", 100), 0);
    ASSERT_EQ(Remove(writer, "removed"), HRD_OK);
    ASSERT_GE(Put(writer, "replaced", 200), 0);

    AddClient(1 << 20, 12);  // the old records' segment is mounted again
    EXPECT_EQ(Find(writer, "removed").status(), HRD_ERR_NOT_FOUND) << "an acknowledged removal came back";
    EXPECT_FALSE(journal_.records["removed"].has_value());
    const Location replaced = Find(writer, "replaced");
    ASSERT_EQ(replaced.status(), HRD_OK);
    EXPECT_EQ(replaced.size(), 200u) << "the newer object wins";
    EXPECT_EQ(store_->GetStats().takeover_objects_awaited, 0u);
}

// A new leader hands out no space while a client its predecessor knew may still write or read
// under the old grants: each client on record declares, by registering again, that its calls
// under the old leader have ended.
TEST_F(StoreRecovery, NewLeaderHandsOutSpaceOnceEveryClientOnRecordIsBack)
{
    const auto join = [this](uint64_t token, uint64_t uuid, bool& awaited) {
        RegisterClientRequest request;
        request.set_client_token(token);
        RegisterClientReply reply;
        store_->RegisterClient(request, reply);
        EXPECT_EQ(reply.status(), HRD_OK);
        awaited = reply.awaited_after_takeover();
        MountSegmentRequest mount;
        mount.set_client_id(reply.client_id());
        mount.mutable_segment()->set_size(1 << 20);
        mount.mutable_segment()->set_uuid(uuid);
        StatusReply mounted;
        store_->MountSegment(mount, mounted);
        EXPECT_EQ(mounted.status(), HRD_OK);
        store_->MarkDurable(journal_.Last());
        return reply.client_id();
    };
    store_->Reset();
    store_->Recover({}, {0xa1, 0xb2}, 42);
    MetaStore::Stats stats = store_->GetStats();
    EXPECT_EQ(stats.term, 42);
    EXPECT_EQ(stats.takeover_clients_awaited, 2u);
    EXPECT_TRUE(stats.takeover_space_held);

    bool awaited = false;
    const uint32_t a = join(0xa1, 1, awaited);
    EXPECT_TRUE(awaited) << "its segment may go back at once";
    EXPECT_EQ(Put(a, "k", 100), HRD_ERR_NO_SPACE) << "0xb2 may still write under the old leader";
    const uint32_t newcomer = join(0xc3, 2, awaited);
    EXPECT_FALSE(awaited) << "not a client of the old leader";
    EXPECT_EQ(Put(newcomer, "k", 100), HRD_ERR_NO_SPACE) << "a newcomer does not stand in for 0xb2";
    join(0xb2, 3, awaited);
    EXPECT_TRUE(awaited);
    EXPECT_GE(Put(a, "k", 100), 0) << "every client of the old leader is back";
    stats = store_->GetStats();
    EXPECT_EQ(stats.takeover_clients_awaited, 0u);
    EXPECT_FALSE(stats.takeover_space_held);
    // Every registration goes on record for the next leader; an orderly exit leaves it.
    EXPECT_EQ(journal_.clients, (std::map<uint64_t, bool>{{0xa1, true}, {0xb2, true}, {0xc3, true}}));
    ClientRef bye;
    bye.set_client_id(newcomer);
    StatusReply gone;
    store_->Unregister(bye, gone);
    EXPECT_FALSE(journal_.clients[0xc3]);
}

TEST_F(StoreRecovery, FreshLeaderWithNoClientsOnRecordHandsOutSpaceAtOnce)
{
    store_->Reset();
    store_->Recover({}, {}, 3);
    const uint32_t client = AddClient(1 << 20, 5);
    store_->MarkDurable(journal_.Last());
    EXPECT_GE(Put(client, "first", 100), 0);
}

// A leader whose lease may have lapsed (paused, cut off) applies no change callers would see:
// no finished put, no removal, nothing journaled.
TEST_F(StoreRecovery, DeposedLeaderAppliesNoChange)
{
    bool leading = true;
    store_->SetChangeGate([&leading] { return leading; });
    const uint32_t client = AddClient(1 << 20, 8);
    store_->MarkDurable(journal_.Last());
    ASSERT_GE(Put(client, "kept", 100), 0);
    PutStartRequest start;
    start.set_client_id(client);
    start.set_replica_num(1);
    start.add_items()->set_key("late");
    start.mutable_items(0)->set_size(100);
    PutStartReply slots;
    store_->PutStart(start, slots);
    ASSERT_EQ(slots.slots(0).status(), HRD_OK);
    const uint64_t journaled = journal_.Last();

    leading = false;
    PutFinishRequest finish;
    finish.set_client_id(client);
    FinishItem* done = finish.add_items();
    done->set_key("late");
    done->set_write_id(slots.slots(0).write_id());
    done->add_checks()->set_page_sum(7);
    StatusList finished;
    store_->PutFinish(finish, finished);
    EXPECT_EQ(finished.status(), HRD_ERR_BAD_STATE);
    KeyList keys;
    keys.set_client_id(client);
    keys.add_keys("kept");
    StatusList removed;
    store_->Remove(keys, removed);
    EXPECT_EQ(removed.status(), HRD_ERR_BAD_STATE);
    ClientRef all;
    all.set_client_id(client);
    StatusReply cleared;
    store_->RemoveAll(all, cleared);
    EXPECT_EQ(cleared.status(), HRD_ERR_BAD_STATE);
    PutPublishRequest publish;
    publish.set_client_id(client);
    PutPublishReply published;
    store_->PutPublish(publish, published);
    EXPECT_EQ(published.status(), HRD_ERR_BAD_STATE);

    EXPECT_EQ(journal_.Last(), journaled) << "nothing journaled";
    EXPECT_EQ(journal_.records.count("late"), 0u);
    EXPECT_EQ(Find(client, "late").status(), HRD_ERR_NOT_FOUND);
    EXPECT_EQ(Find(client, "kept").status(), HRD_OK);
    leading = true;
    store_->PutFinish(finish, finished);
    EXPECT_EQ(finished.status(), HRD_OK) << "the write itself was kept open";
}

TEST(OffsetAllocatorReserve, TakesExactlyTheNamedFreeRange)
{
    struct Case {
        uint64_t offset;
        uint64_t size;
        bool expected;
    };
    const Case cases[] = {
        {0, 64, true}, {64, 64, false}, {128, 1, true}, {4096 - 64, 64, true}, {4096, 64, false}, {100, 64, false},
    };
    OffsetAllocator allocator(4096);
    ASSERT_TRUE(allocator.Reserve(64, 64));
    for (const Case& c : cases) {
        EXPECT_EQ(allocator.Reserve(c.offset, c.size), c.expected) << c.offset << "+" << c.size;
    }
    EXPECT_EQ(allocator.used(), 4 * 64u);
    allocator.Free(64, 64);
    EXPECT_EQ(allocator.Allocate(64), std::optional<uint64_t>(64)) << "a reserved range frees like any other";
}

}  // namespace
