// The meta service's metadata rules, on a MetaStore without the RPC layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"
#include "meta_store_calls.h"
#include "support/clock.h"

namespace {

using namespace hoard::meta;

// Fixture that drives a MetaStore directly with request and reply messages. Each test must call
// MakeStore before any helper, because every helper dereferences store_.
class MetaStoreTest : public ::testing::Test {
protected:
    void MakeStore(MetaOptions options)
    {
        // Replaces any earlier store, so a test starts from an empty service with the given
        // options. MakeStore({}) uses MetaOptions' defaults.
        store_ = std::make_unique<MetaStore>(options);
    }

    uint32_t AddClient(uint64_t segment_bytes)
    {
        // Registers a client with a segment of segment_bytes on the host medium. The tests also
        // use the returned id as that client's segment id when they name preferred segments.
        const uint32_t client = hoard_test::AddStoreClient(*store_, segment_bytes, "host");
        // caller_ stays 0 until a client exists, and 0 is a caller the service does not know. Each
        // test therefore adds a client before it reads, leases or removes.
        if (caller_ == 0) {
            caller_ = client;  // reads, leases and removals come from the first client
        }
        return client;
    }

    PutSlot Start(uint32_t client, const std::string& key, uint64_t size, uint32_t replicas = 1,
                  std::vector<int32_t> preferred = {}, uint64_t write_ttl_ms = 0)
    {
        // Asks for space for one key in a one-item batch. The replica count, the preferred
        // segments in their order and write_ttl_ms go into the request as given.
        PutStartRequest request;
        request.set_client_id(client);
        request.set_replica_num(replicas);
        for (int32_t id : preferred) {
            request.add_preferred_segments(id);
        }
        request.set_write_ttl_ms(write_ttl_ms);
        PutItem* item = request.add_items();
        item->set_key(key);
        item->set_size(size);
        PutStartReply reply;
        store_->PutStart(request, reply);
        // If the reply carries no slot, an empty PutSlot comes back instead of an index past the
        // reply's end. The failed expectation marks the test.
        EXPECT_EQ(reply.slots_size(), 1);
        return reply.slots_size() == 1 ? reply.slots(0) : PutSlot{};
    }

    // checks: how many replica checks go with the finish (one per replica is due).
    int32_t Finish(uint32_t client, const std::string& key, uint64_t write_id, int32_t result = 0,
                   int checks = 1)
    {
        // Closes the write named by write_id. A nonzero result reports the write as failed, and
        // the store then drops it, as the failed-write test shows.
        PutFinishRequest request;
        request.set_client_id(client);
        FinishItem* item = request.add_items();
        item->set_key(key);
        item->set_write_id(write_id);
        item->set_result(result);
        // Each replica's check gets its own values, 1000+i and 77+i, so no two checks in one
        // finish are alike.
        for (int i = 0; i < checks; ++i) {
            ReplicaCheck* check = item->add_checks();
            check->set_page_sum(1000 + static_cast<uint64_t>(i));
            check->set_edge_crc(77 + static_cast<uint32_t>(i));
        }
        StatusList reply;
        store_->PutFinish(request, reply);
        // A failure of the whole call is returned in place of the item's result, so one int32_t
        // carries either one.
        if (reply.status() != HRD_OK) {
            return reply.status();
        }
        return reply.results(0);
    }

    int32_t Put(uint32_t client, const std::string& key, uint64_t size, uint32_t replicas = 1,
                std::vector<int32_t> preferred = {})
    {
        const PutSlot slot = Start(client, key, size, replicas, std::move(preferred));
        // Sends one check per replica the slot got, for example three for a three-replica slot. If
        // the start fails, its status is returned and no finish is sent.
        return slot.status() != HRD_OK ? slot.status() : Finish(client, key, slot.write_id(), 0, slot.replicas_size());
    }

    // info_only true asks only for the key's details. False is a read that hands out a location
    // and, in these tests, holds that version.
    Location Find(const std::string& key, bool info_only = true)
    {
        return hoard_test::LookUpKey(*store_, caller_, key, info_only);
    }

    int32_t Exists(const std::string& key)
    {
        // The request carries no client id. The tests read the answer as 1 for present and 0 for
        // absent.
        KeyList request;
        request.add_keys(key);
        StatusList reply;
        store_->Exist(request, reply);
        return reply.results(0);
    }

    int32_t RemoveKey(const std::string& key)
    {
        // Removal as the first client. A key under a lease, or with a read in flight, gives
        // HRD_ERR_LEASE_HELD and stays.
        KeyList request;
        request.set_client_id(caller_);
        request.add_keys(key);
        StatusList reply;
        store_->Remove(request, reply);
        return reply.results(0);
    }

    int32_t Lease(const std::string& key, uint64_t ms)
    {
        LeaseRequest request;
        request.set_client_id(caller_);
        request.add_keys(key);
        request.set_lease_ms(ms);
        StatusList reply;
        store_->AddLease(request, reply);
        return reply.results(0);
    }

    std::unique_ptr<MetaStore> store_;
    // Client id used by the read, lease and removal helpers; it is 0 until AddClient runs.
    uint32_t caller_ = 0;
};

TEST_F(MetaStoreTest, WritesBecomeVisibleOnlyWhenFinished)
{
    MakeStore({});
    // 1 << 20 gives a 1 MiB segment, far more than any object here needs.
    const uint32_t client = AddClient(1 << 20);
    const PutSlot first = Start(client, "k", 1000);
    ASSERT_EQ(first.status(), HRD_OK);
    // The slot is open but not finished, so the key neither exists nor can be found.
    EXPECT_EQ(Exists("k"), 0);
    EXPECT_EQ(Find("k").status(), HRD_ERR_NOT_FOUND);
    // A second writer of the same key waits for the first to finish.
    EXPECT_EQ(Start(client, "k", 1000).status(), HRD_ERR_ALREADY_EXISTS);
    EXPECT_EQ(Finish(client, "k", first.write_id()), HRD_OK);
    EXPECT_EQ(Exists("k"), 1);

    // A replacement: readers see the old object until the new one is finished.
    const PutSlot second = Start(client, "k", 2000);
    ASSERT_EQ(second.status(), HRD_OK);
    // The replacement's slot is still open, so a lookup still returns the old 1000-byte object.
    EXPECT_EQ(Find("k").size(), 1000u);
    EXPECT_EQ(Finish(client, "k", second.write_id()), HRD_OK);
    EXPECT_EQ(Find("k").size(), 2000u);
    // Once finished, the key points at the space given to the replacement.
    EXPECT_EQ(Find("k").replicas(0).offset(), second.replicas(0).offset());
}

TEST_F(MetaStoreTest, FailedWriteLeavesKeyAbsentAndWritable)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    const PutSlot slot = Start(client, "k", 4096);
    // Result 1 fails the write. The call itself answers HRD_OK, but the key is never published.
    EXPECT_EQ(Finish(client, "k", slot.write_id(), 1), HRD_OK);
    EXPECT_EQ(Exists("k"), 0);
    EXPECT_EQ(Finish(client, "k", slot.write_id(), 0), HRD_ERR_NOT_FOUND);  // already closed
    // The failed write left no lock on the key and no space in use, so a fresh Put succeeds and
    // only its 4096 bytes count.
    EXPECT_EQ(Put(client, "k", 4096), HRD_OK);
    EXPECT_EQ(store_->GetStats().used_bytes, 4096u);
}

TEST_F(MetaStoreTest, PlacementRules)
{
    MakeStore({});
    // Three clients, each with a 1 MiB segment, give three services to place replicas on; b only
    // has to exist as the third.
    const int32_t a = static_cast<int32_t>(AddClient(1 << 20));
    const int32_t b = static_cast<int32_t>(AddClient(1 << 20));
    const int32_t c = static_cast<int32_t>(AddClient(1 << 20));
    struct Case {
        const char* name;
        uint32_t replicas;
        std::vector<int32_t> preferred;
        int32_t status;
    };
    // Each case uses a fresh key so an open slot from an earlier case cannot block it. The cases
    // bound replicas to 1..8 and to the number of segments, and a preferred list needs at least
    // replica_num entries, no repeats and only known segments.
    const Case cases[] = {
        {"no replica", 0, {}, HRD_ERR_INVALID_ARGUMENT},
        {"more than eight", 9, {}, HRD_ERR_INVALID_ARGUMENT},
        {"more than services", 4, {}, HRD_ERR_NO_SPACE},
        {"list shorter than count", 2, {a}, HRD_ERR_INVALID_ARGUMENT},
        {"repeated service", 2, {a, a}, HRD_ERR_INVALID_ARGUMENT},
        {"unknown service", 1, {999}, HRD_ERR_INVALID_ARGUMENT},
        {"three distinct", 3, {}, HRD_OK},
        {"preferred pair", 2, {c, a}, HRD_OK},
    };
    int n = 0;
    for (const Case& test : cases) {
        const std::string key = "key" + std::to_string(n++);
        const PutSlot slot = Start(static_cast<uint32_t>(a), key, 100, test.replicas, test.preferred);
        EXPECT_EQ(slot.status(), test.status) << test.name;
        if (slot.status() != HRD_OK) {
            continue;
        }
        // Segment ids go into a set, whose size equals the replica count only if no segment holds
        // two replicas.
        std::set<uint32_t> segments;
        for (const auto& replica : slot.replicas()) {
            segments.insert(replica.segment_id());
        }
        EXPECT_EQ(segments.size(), test.replicas) << test.name << ": replicas on distinct services";
        // Preferred segments are used in the order given, so {c, a} puts the first replica on c.
        if (!test.preferred.empty()) {
            for (size_t i = 0; i < test.preferred.size(); ++i) {
                EXPECT_EQ(slot.replicas(static_cast<int>(i)).segment_id(), static_cast<uint32_t>(test.preferred[i]))
                    << test.name;
            }
        } else {
            // Without a list, the writer a gets its first replica on its own segment.
            EXPECT_EQ(slot.replicas(0).segment_id(), static_cast<uint32_t>(a)) << "the writer's own segment first";
        }
    }
    (void)b;
}

// Puts from device memory go to device-memory segments and puts from host memory to host
// segments; either takes the other kind when its own has no room (or too few segments).
TEST_F(MetaStoreTest, PlacementPrefersTheSourceMedium)
{
    MakeStore({});
    constexpr uint32_t kHost = MetaStore::kSegmentMediaHost;
    constexpr uint32_t kDevice = MetaStore::kSegmentMediaDevice;
    // One 8 MiB host segment and two device segments of 1 MiB and 2 MiB. The sizes decide which
    // device segment is emptier and that neither can take a 3 MiB object.
    const uint32_t host = hoard_test::AddStoreClient(*store_, 8 << 20, "host", 0, kHost);
    const uint32_t small_device = hoard_test::AddStoreClient(*store_, 1 << 20, "host", 0, kDevice);
    const uint32_t large_device = hoard_test::AddStoreClient(*store_, 2 << 20, "host", 0, kDevice);
    struct Case {
        const char* name;
        uint32_t writer;
        uint32_t source;
        uint64_t size;
        uint32_t replicas;
        std::vector<uint32_t> placed;
    };
    // Each case states the exact order of segments. Source 0 counts as host, so large_device's put
    // lands on host. A device put goes first to the emptier large_device unless the writer owns a
    // device segment itself. The 3 MiB device put fits neither device segment and falls back to
    // the 8 MiB host segment.
    const Case cases[] = {
        {"host put, own host segment", host, kHost, 100, 1, {host}},
        {"unset source reads as host", large_device, 0, 100, 1, {host}},
        {"device put, emptiest device segment", host, kDevice, 100, 1, {large_device}},
        {"device put, writer's own device segment", small_device, kDevice, 100, 1, {small_device}},
        {"device put, devices then host", host, kDevice, 100, 3, {large_device, small_device, host}},
        {"host put, host then device", host, kHost, 100, 2, {host, large_device}},
        {"device put, no device segment has room", host, kDevice, 3 << 20, 1, {host}},
    };
    int n = 0;
    for (const Case& test : cases) {
        PutStartRequest request;
        request.set_client_id(test.writer);
        request.set_replica_num(test.replicas);
        request.set_source_media(test.source);
        PutItem* item = request.add_items();
        // Distinct keys keep earlier open slots from blocking later cases.
        item->set_key("media" + std::to_string(n++));
        item->set_size(test.size);
        PutStartReply reply;
        store_->PutStart(request, reply);
        ASSERT_EQ(reply.slots_size(), 1) << test.name;
        ASSERT_EQ(reply.slots(0).status(), HRD_OK) << test.name;
        std::vector<uint32_t> placed;
        for (const auto& replica : reply.slots(0).replicas()) {
            placed.push_back(replica.segment_id());
        }
        EXPECT_EQ(placed, test.placed) << test.name;
    }
    // A medium the service does not know is refused at mount.
    RegisterClientRequest registration;
    // A client registered from an empty request is given a 1 MiB segment whose medium is one past
    // kDevice, a value the service does not know.
    RegisterClientReply registered;
    store_->RegisterClient(registration, registered);
    MountSegmentRequest mount;
    mount.set_client_id(registered.client_id());
    mount.mutable_segment()->set_size(1 << 20);
    mount.mutable_segment()->set_media(kDevice + 1);
    StatusReply mounted;
    store_->MountSegment(mount, mounted);
    EXPECT_EQ(mounted.status(), HRD_ERR_INVALID_ARGUMENT);
}

TEST_F(MetaStoreTest, EvictsLeastRecentlyUsedDownToLowThresholdSparingLeases)
{
    // With high 80 and low 50, a 100 KiB segment of 1 KiB objects evicts once it holds more than
    // 80 objects and stops at 50. lease_ttl_ms 0 makes reads take no lease and min_read_hold_ms 0
    // gives them no hold, so only the explicit lease protects a key.
    MetaOptions options;
    options.evict_high_percent = 80;
    options.evict_low_percent = 50;
    options.lease_ttl_ms = 0;
    options.min_read_hold_ms = 0;
    MakeStore(options);
    const uint32_t client = AddClient(100 * 1024);
    for (int i = 0; i < 80; ++i) {
        // 80 puts of 1024 bytes use 81920 of 102400 bytes, exactly 80 %.
        ASSERT_EQ(Put(client, "k" + std::to_string(i), 1024), HRD_OK);
    }
    EXPECT_EQ(store_->GetStats().evictions, 0u) << "80 % is not past the high threshold";
    Find("k0", false);  // a read: k0 becomes the most recently used
    ASSERT_EQ(Lease("k2", 60000), HRD_OK);
    // The 81st object passes 80 %, so eviction runs down to 50 %: 51200 bytes, or 50 objects.
    ASSERT_EQ(Put(client, "k80", 1024), HRD_OK);

    const auto stats = store_->GetStats();
    // 81 − 50 = 31 objects go, least recently used first. k0 moved to the newest end with its read
    // and k2 is passed over for its lease, so k1 goes while k79 and k80 stay.
    EXPECT_EQ(stats.evictions, 31u);
    EXPECT_EQ(stats.objects, 50u);
    EXPECT_LE(stats.used_bytes, 100u * 1024 * 50 / 100);
    EXPECT_EQ(Exists("k0"), 1) << "recently read";
    EXPECT_EQ(Exists("k1"), 0) << "least recently used";
    EXPECT_EQ(Exists("k2"), 1) << "leased";
    EXPECT_EQ(Exists("k79"), 1);
    EXPECT_EQ(Exists("k80"), 1);
}

TEST_F(MetaStoreTest, FullSegmentOfLeasedObjectsGivesNoSpace)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    // Eight 1 KiB objects fill the 8 KiB segment exactly.
    const uint32_t client = AddClient(8 * 1024);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Put(client, "k" + std::to_string(i), 1024), HRD_OK);
        Find("k" + std::to_string(i), false);  // reads lease them
    }
    // Every object is leased by its read, so nothing can be evicted and the new write gets no
    // space rather than displacing one.
    EXPECT_EQ(Start(client, "more", 1024).status(), HRD_ERR_NO_SPACE);
    EXPECT_EQ(store_->GetStats().objects, 8u);
}

TEST_F(MetaStoreTest, LeasesHoldOffRemoval)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    const uint32_t client = AddClient(1 << 20);
    // Three 10-byte objects: one read, which leases it; one only checked for existence; one leased
    // explicitly.
    ASSERT_EQ(Put(client, "read", 10), HRD_OK);
    ASSERT_EQ(Put(client, "checked", 10), HRD_OK);
    ASSERT_EQ(Put(client, "leased", 10), HRD_OK);
    Find("read", false);
    EXPECT_EQ(Exists("checked"), 1);
    // Even a lease asked with 0 ms holds the key against the removal below.
    ASSERT_EQ(Lease("leased", 0), HRD_OK);
    EXPECT_EQ(Lease("missing", 0), HRD_ERR_NOT_FOUND);

    EXPECT_EQ(RemoveKey("read"), HRD_ERR_LEASE_HELD);
    EXPECT_EQ(RemoveKey("leased"), HRD_ERR_LEASE_HELD);
    EXPECT_EQ(RemoveKey("checked"), HRD_OK) << "an existence check takes no lease";
    EXPECT_EQ(RemoveKey("checked"), HRD_ERR_NOT_FOUND);

    ClientRef all;
    all.set_client_id(client);
    StatusReply removed;
    // RemoveAll answers HRD_OK but leaves leased keys in place.
    store_->RemoveAll(all, removed);
    EXPECT_EQ(removed.status(), HRD_OK);
    EXPECT_EQ(Exists("leased"), 1);

    KeyList ended;
    ended.set_client_id(client);
    ended.add_keys("leased");
    ended.add_keys("read");
    StatusReply done;
    // Ends the client's leases on both keys, so leased goes with the next RemoveAll.
    store_->RemoveLease(ended, done);
    EXPECT_EQ(done.status(), HRD_OK);
    store_->RemoveAll(all, removed);
    EXPECT_EQ(Exists("leased"), 0);
    // Ending the callers' leases leaves a read in flight its hold: the reader may still be
    // copying, so its bytes must neither go nor be handed out again.
    EXPECT_EQ(Exists("read"), 1);
    EXPECT_EQ(RemoveKey("read"), HRD_ERR_LEASE_HELD);
    EXPECT_EQ(store_->GetStats().objects, 1u);
    // Only read is left; its 10 bytes take one 64-byte unit.
    EXPECT_EQ(store_->GetStats().used_bytes, 64u);
}

TEST_F(MetaStoreTest, ReplacedObjectKeepsItsSpaceWhileReadersHoldALease)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    const uint32_t client = AddClient(1 << 20);
    ASSERT_EQ(Put(client, "k", 4096), HRD_OK);
    // A read of the first version, which holds that version's bytes with lease_ttl_ms set.
    const uint64_t old_offset = Find("k", false).replicas(0).offset();
    ASSERT_EQ(Put(client, "k", 4096), HRD_OK);
    // The replacement gets different space from the version being read.
    EXPECT_NE(Find("k").replicas(0).offset(), old_offset);
    // The old bytes may still be copied by the reader: their space is not handed out again.
    EXPECT_EQ(store_->GetStats().used_bytes, 2u * 4096);
    // 100 new 4096-byte writes into the 1 MiB segment. None may be given the old version's offset
    // while the read holds it.
    for (int i = 0; i < 100; ++i) {
        const PutSlot slot = Start(client, "other" + std::to_string(i), 4096);
        ASSERT_EQ(slot.status(), HRD_OK);
        EXPECT_NE(slot.replicas(0).offset(), old_offset);
    }
}

// Reports reads over the way a client's next lookup carries them.
void EndReads(MetaStore& store, uint32_t client, const std::vector<Location>& reads)
{
    // A lookup with no keys, whose ended_reads name each read by version and read_epoch; those two
    // values are what an end is matched on.
    LookupRequest request;
    request.set_client_id(client);
    for (const Location& read : reads) {
        ReadEnd* end = request.add_ended_reads();
        end->set_version(read.version());
        end->set_read_epoch(read.read_epoch());
    }
    LookupReply reply;
    store.Lookup(request, reply);
    ASSERT_EQ(reply.status(), HRD_OK);
}

TEST_F(MetaStoreTest, FinishedReadGivesItsHoldBackAtOnce)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    const uint32_t client = AddClient(1 << 20);
    ASSERT_EQ(Put(client, "k", 4096), HRD_OK);
    // Two reads of the current version, each of which holds it until its own end is reported.
    const Location first = Find("k", false);
    const Location second = Find("k", false);
    ASSERT_NE(first.version(), 0u);
    EXPECT_EQ(first.read_epoch(), second.read_epoch()) << "both reads are of one epoch";
    ASSERT_EQ(Put(client, "k", 4096), HRD_OK);
    // used_bytes also counts the replaced version, since reads still hold it.
    EXPECT_EQ(store_->GetStats().used_bytes, 2u * 4096) << "replaced, but read";

    // An end with another epoch or version is not one of these reads.
    Location stale = first;
    // stale differs from first only in epoch and other only in version. Neither matches a read, so
    // of the three ends only first's counts.
    stale.set_read_epoch(first.read_epoch() + 1);
    Location other = first;
    other.set_version(first.version() + 1000);
    EndReads(*store_, client, {stale, other, first});
    EXPECT_EQ(store_->GetStats().used_bytes, 2u * 4096) << "the second read still copies";
    // The last read of the old version ends, so its 4096 bytes are freed and only the current
    // version counts.
    EndReads(*store_, client, {second});
    EXPECT_EQ(store_->GetStats().used_bytes, 4096u) << "nobody reads the replaced version any more";

    // The current version: once its read is over it can be removed at once.
    const Location read = Find("k", false);
    // The read just made holds the current version against removal.
    EXPECT_EQ(RemoveKey("k"), HRD_ERR_LEASE_HELD);
    // An end of a read can also ride on a heartbeat. After it, removal succeeds and nothing is
    // held.
    HeartbeatRequest beat;
    beat.set_client_id(client);
    ReadEnd* end = beat.add_ended_reads();
    end->set_version(read.version());
    end->set_read_epoch(read.read_epoch());
    HeartbeatReply alive;
    store_->Heartbeat(beat, alive);
    EXPECT_EQ(alive.status(), HRD_OK);
    EXPECT_EQ(RemoveKey("k"), HRD_OK);
    EXPECT_EQ(store_->GetStats().used_bytes, 0u);

    // A removal right after the caller's own read carries the read's end.
    ASSERT_EQ(Put(client, "r", 4096), HRD_OK);
    const Location own = Find("r", false);
    // A Remove may carry ended_reads. The store applies them first, so the caller's own read does
    // not refuse the removal.
    KeyList remove;
    remove.set_client_id(caller_);
    remove.add_keys("r");
    ReadEnd* over = remove.add_ended_reads();
    over->set_version(own.version());
    over->set_read_epoch(own.read_epoch());
    StatusList removed;
    store_->Remove(remove, removed);
    ASSERT_EQ(removed.results_size(), 1);
    EXPECT_EQ(removed.results(0), HRD_OK);
}

// A read's end counts only for the client that read: another member repeating its own end, or
// naming a version it never read, cannot give back the hold of someone else's read in flight.
TEST_F(MetaStoreTest, ReadEndsOfOneClientDoNotEndAnotherClientsRead)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    // Two clients with 1 MiB segments each. victim writes both keys and reads both, while member
    // reads k once.
    const uint32_t victim = AddClient(1 << 20);
    const uint32_t member = AddClient(1 << 20);
    ASSERT_EQ(Put(victim, "k", 4096), HRD_OK);
    ASSERT_EQ(Put(victim, "j", 4096), HRD_OK);
    const Location victims_read = hoard_test::LookUpKey(*store_, victim, "k", false);
    const Location members_read = hoard_test::LookUpKey(*store_, member, "k", false);
    const Location victims_other = hoard_test::LookUpKey(*store_, victim, "j", false);
    // Both reads of k share one epoch and version, so member's end looks just like victim's; only
    // the sender tells them apart.
    ASSERT_EQ(victims_read.read_epoch(), members_read.read_epoch()) << "one epoch: ends look alike";
    ASSERT_EQ(Put(victim, "k", 4096), HRD_OK);
    ASSERT_EQ(Put(victim, "j", 4096), HRD_OK);
    // Four 4096-byte versions are in use: the current k and j, and the old k and j still held by
    // reads.
    ASSERT_EQ(store_->GetStats().used_bytes, 4u * 4096) << "replaced, but read";

    // The member ends its own read many times over, and names the victim's other read (its version
    // and epoch guessed right), in a lookup, a heartbeat and a lease's end.
    Location guessed = victims_other;
    // member's own end three times, plus a copy of victim's read of j. Neither the repeats nor the
    // copy may free victim's holds.
    EndReads(*store_, member, {members_read, members_read, members_read, guessed});
    HeartbeatRequest beat;
    beat.set_client_id(member);
    // The same end three more times, this time on a heartbeat.
    for (int i = 0; i < 3; ++i) {
        ReadEnd* end = beat.add_ended_reads();
        end->set_version(members_read.version());
        end->set_read_epoch(members_read.read_epoch());
    }
    HeartbeatReply alive;
    store_->Heartbeat(beat, alive);
    ASSERT_EQ(alive.status(), HRD_OK);
    KeyList unlease;
    unlease.set_client_id(member);
    // A RemoveLease with no keys, carrying only an ended read that names victim's read of j.
    ReadEnd* end = unlease.add_ended_reads();
    end->set_version(guessed.version());
    end->set_read_epoch(guessed.read_epoch());
    StatusReply unleased;
    store_->RemoveLease(unlease, unleased);
    // member's own read of the old k did end, but victim still reads the old k and j, so all four
    // versions keep their bytes.
    EXPECT_EQ(store_->GetStats().used_bytes, 4u * 4096) << "the victim still copies both old versions";
    // 600 × 4096 bytes is about 2.4 MiB, more than the two 1 MiB segments hold, so the loop stops
    // at the first refused start. Every replica placed is checked against the segment and offset
    // of victim's two held reads.
    for (int i = 0; i < 600; ++i) {  // more than both segments hold
        const PutSlot slot = Start(member, "fill" + std::to_string(i), 4096);
        if (slot.status() != HRD_OK) {
            break;
        }
        for (const auto& replica : slot.replicas()) {
            for (const Location* read : {&victims_read, &victims_other}) {
                EXPECT_FALSE(replica.segment_id() == read->replicas(0).segment_id() &&
                             replica.offset() == read->replicas(0).offset())
                    << "a read's bytes handed to a new write";
            }
        }
    }

    // The victim's own ends give the space back.
    const uint64_t held = store_->GetStats().used_bytes;
    // Only victim's own ends free the two old versions, 2 × 4096 bytes.
    EndReads(*store_, victim, {victims_read, victims_other});
    EXPECT_EQ(store_->GetStats().used_bytes, held - 2u * 4096);
}

TEST_F(MetaStoreTest, EvictorRunsAheadDownToTheLowThresholdSparingReservations)
{
    MetaOptions options;
    options.evict_high_percent = 90;
    // Eviction ahead then brings objects down to 60 %.
    options.evict_low_percent = 60;  // trigger half-way: 75 %
    MakeStore(options);
    const uint32_t client = AddClient(100 * 1024);
    // Reserves between 1 KiB and 8 KiB for the client. The size granted is read back because the
    // final byte count is checked against it.
    ReserveRequest ask;
    ask.set_client_id(client);
    ask.set_bytes(8 * 1024);
    ask.set_min_bytes(1024);
    ReserveReply reserved;
    store_->Reserve(ask, reserved);
    ASSERT_EQ(reserved.status(), HRD_OK);
    const uint64_t reservation = reserved.reservation().size();
    // 75 objects of 1024 bytes are 75 % of 102400 bytes; the reservation is not counted toward the
    // trigger.
    for (int i = 0; i < 75; ++i) {
        ASSERT_EQ(Put(client, "k" + std::to_string(i), 1024), HRD_OK);
    }
    // AwaitEviction(0) reports whether eviction is due. Exactly at the trigger it is not, and
    // EvictAhead removes nothing.
    EXPECT_FALSE(store_->AwaitEviction(0)) << "objects at the trigger, reserved space aside";
    EXPECT_EQ(store_->EvictAhead(), 0u);
    // The 76th object passes 75 %. EvictAhead then removes 16 objects, oldest first, which leaves
    // 60 (60 %): k0 to k15 go and k16 stays.
    ASSERT_EQ(Put(client, "k75", 1024), HRD_OK);
    EXPECT_TRUE(store_->AwaitEviction(0));
    EXPECT_EQ(store_->EvictAhead(), 16u);
    const auto stats = store_->GetStats();
    EXPECT_EQ(stats.objects, 60u);
    // The reservation's bytes survive eviction.
    EXPECT_EQ(stats.used_bytes, 60u * 1024 + reservation);
    EXPECT_EQ(Exists("k15"), 0);
    EXPECT_EQ(Exists("k16"), 1);
    EXPECT_FALSE(store_->AwaitEviction(0));
}

// A full segment whose objects are read and replaced in turn, each read reported over before the
// next one (as a client's next lookup does): replaced versions go at once, the live ones stay.
TEST_F(MetaStoreTest, ReadAndReplaceInTurnKeepsEveryLiveKey)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    constexpr int kKeys = 64;
    // 64 × 4096 × 100 / 80 = 327680 bytes, so the 64 objects of 4096 bytes use 80 % of the
    // segment.
    const uint32_t client = AddClient(kKeys * 4096 * 100 / 80);  // the keys fill it to the low threshold
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_EQ(Put(client, "k" + std::to_string(i), 4096), HRD_OK);
    }
    Location last;
    // 256 rounds each read a key, end the previous round's read, then replace the key. At any
    // moment only the old version read this round is held besides the live ones.
    for (int round = 0; round < 4 * kKeys; ++round) {
        const std::string key = "k" + std::to_string(round % kKeys);
        const Location read = Find(key, false);
        ASSERT_EQ(read.status(), HRD_OK) << key;
        if (round > 0) {
            EndReads(*store_, client, {last});
        }
        last = read;
        ASSERT_EQ(Put(client, key, 4096), HRD_OK);
        // When due, eviction runs the way the service's background step would. The test requires
        // that it never evicts a live key.
        if (store_->AwaitEviction(0)) {
            store_->EvictAhead();
        }
    }
    int kept = 0;
    for (int i = 0; i < kKeys; ++i) {
        kept += Exists("k" + std::to_string(i));
    }
    EXPECT_EQ(kept, kKeys);
    EXPECT_EQ(store_->GetStats().evictions, 0u);
}

TEST_F(MetaStoreTest, DepartedClientTakesItsSegmentAndUnfinishedWrites)
{
    MakeStore({});
    const uint32_t a = AddClient(1 << 20);
    const uint32_t b = AddClient(1 << 20);
    // Preferred segments are client ids: only-on-a lives on a alone, and on-both on a and b.
    ASSERT_EQ(Put(b, "only-on-a", 100, 1, {static_cast<int32_t>(a)}), HRD_OK);
    ASSERT_EQ(Put(b, "on-both", 100, 2, {static_cast<int32_t>(a), static_cast<int32_t>(b)}), HRD_OK);
    // Two open writes: one by a into b's segment, one by b into a's segment.
    const PutSlot open_by_a = Start(a, "open", 100, 1, {static_cast<int32_t>(b)});
    ASSERT_EQ(open_by_a.status(), HRD_OK);
    const PutSlot open_on_a = Start(b, "open-on-a", 100, 1, {static_cast<int32_t>(a)});
    ASSERT_EQ(open_on_a.status(), HRD_OK);

    ClientRef gone;
    gone.set_client_id(a);
    StatusReply reply;
    // Unregistering a drops its segment, the replicas stored there, and the writes a opened or
    // that had space on a.
    store_->Unregister(gone, reply);
    ASSERT_EQ(reply.status(), HRD_OK);

    EXPECT_EQ(Exists("only-on-a"), 0);
    const Location both = Find("on-both");
    ASSERT_EQ(both.status(), HRD_OK);
    ASSERT_EQ(both.replicas_size(), 1);
    EXPECT_EQ(both.replicas(0).segment_id(), b);
    // open-on-a's space was on a, so its finish finds nothing.
    EXPECT_EQ(Finish(b, "open-on-a", open_on_a.write_id()), HRD_ERR_NOT_FOUND) << "its segment is gone";
    EXPECT_EQ(Put(b, "open", 100), HRD_OK) << "the departed writer's key is free again";
    const auto stats = store_->GetStats();
    EXPECT_EQ(stats.segments, 1u);
    EXPECT_EQ(stats.pending_writes, 0u);
    // 100 bytes round up to two 64-byte units, 128 bytes. That holds for on-both's remaining
    // replica and for open's new one.
    EXPECT_EQ(stats.used_bytes, 2u * 128) << "one replica of on-both and open, each one 64-byte unit rounded";
}

TEST_F(MetaStoreTest, UnfinishedWriteExpiresAfterItsTime)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    // The write is given 20 ms.
    const PutSlot slot = Start(client, "slow", 100, 1, {}, /*write_ttl_ms=*/20);
    ASSERT_EQ(slot.status(), HRD_OK);
    const uint64_t give_up = hoard::NowMs() + 5000;
    // Sweeps until the expired write is dropped, giving up after 5 s of wall time.
    while (store_->GetStats().pending_writes > 0 && hoard::NowMs() < give_up) {
        store_->Sweep();
    }
    EXPECT_EQ(store_->GetStats().pending_writes, 0u);
    // After expiry the write cannot be finished, the key was never published and its space is
    // free.
    EXPECT_EQ(Finish(client, "slow", slot.write_id()), HRD_ERR_NOT_FOUND);
    EXPECT_EQ(Exists("slow"), 0);
    EXPECT_EQ(store_->GetStats().used_bytes, 0u);
}

}  // namespace

namespace {

// Leases pin objects and removals drop them: a client the service does not know (never
// registered, or dropped after going silent) may do neither, or its leases would outlive it.
TEST_F(MetaStoreTest, UnknownCallersTakeNoLeaseAndRemoveNothing)
{
    MetaOptions options;
    options.lease_ttl_ms = 60000;
    MakeStore(options);
    const uint32_t owner = AddClient(1 << 20);
    // A client with a 0-byte segment, unregistered at once, gives an id the service once knew.
    const uint32_t dropped = AddClient(0);
    ClientRef gone;
    gone.set_client_id(dropped);
    StatusReply unregistered;
    store_->Unregister(gone, unregistered);
    ASSERT_EQ(unregistered.status(), HRD_OK);
    ASSERT_EQ(Put(owner, "k", 100), HRD_OK);

    struct Call {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        int32_t (*run)(MetaStore&, uint32_t caller);
        int32_t status;
    };
    // Reads and the calls that change leases or keys are refused with HRD_ERR_NOT_CONNECTED. Key
    // information and existence are answered for any caller.
    const Call calls[] = {
        {"read", [](MetaStore& s, uint32_t caller) {
             LookupRequest request;
             request.set_client_id(caller);
             request.add_keys("k");
             LookupReply reply;
             s.Lookup(request, reply);
             return reply.status();
         }, HRD_ERR_NOT_CONNECTED},
        {"lease", [](MetaStore& s, uint32_t caller) {
             LeaseRequest request;
             request.set_client_id(caller);
             request.add_keys("k");
             StatusList reply;
             s.AddLease(request, reply);
             return reply.status();
         }, HRD_ERR_NOT_CONNECTED},
        {"end of lease", [](MetaStore& s, uint32_t caller) {
             KeyList request;
             request.set_client_id(caller);
             request.add_keys("k");
             StatusReply reply;
             s.RemoveLease(request, reply);
             return reply.status();
         }, HRD_ERR_NOT_CONNECTED},
        {"remove", [](MetaStore& s, uint32_t caller) {
             KeyList request;
             request.set_client_id(caller);
             request.add_keys("k");
             StatusList reply;
             s.Remove(request, reply);
             return reply.status();
         }, HRD_ERR_NOT_CONNECTED},
        {"remove all", [](MetaStore& s, uint32_t caller) {
             ClientRef request;
             request.set_client_id(caller);
             StatusReply reply;
             s.RemoveAll(request, reply);
             return reply.status();
         }, HRD_ERR_NOT_CONNECTED},
        {"key information", [](MetaStore& s, uint32_t caller) {
             LookupRequest request;
             request.set_client_id(caller);
             request.set_info_only(true);
             request.add_keys("k");
             LookupReply reply;
             s.Lookup(request, reply);
             return reply.status() != HRD_OK ? reply.status() : reply.locations(0).status();
         }, HRD_OK},
        {"existence", [](MetaStore& s, uint32_t caller) {
             KeyList request;
             request.set_client_id(caller);
             request.add_keys("k");
             StatusList reply;
             s.Exist(request, reply);
             return reply.status() != HRD_OK ? reply.status() : reply.results(0) - 1;
         }, HRD_OK},
    };
    // The callers tried are the dropped client, an id never issued, and 0.
    for (const uint32_t caller : {dropped, 999u, 0u}) {
        for (const Call& call : calls) {
            EXPECT_EQ(call.run(*store_, caller), call.status) << call.name << " from client " << caller;
        }
    }
    EXPECT_EQ(Exists("k"), 1) << "nothing removed";
    // The removal succeeds, which shows none of the refused lease calls took hold.
    EXPECT_EQ(RemoveKey("k"), HRD_OK) << "and no lease taken";
}

// A lease longer than the service allows is cut, not lost to arithmetic: the caller was told it
// holds the object.
TEST_F(MetaStoreTest, OverlongLeaseStillHolds)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    ASSERT_EQ(Put(client, "k", 100), HRD_OK);
    // UINT64_MAX ms is more than the service grants; the lease must still hold rather than end at
    // once.
    ASSERT_EQ(Lease("k", UINT64_MAX), HRD_OK);
    EXPECT_EQ(RemoveKey("k"), HRD_ERR_LEASE_HELD);
}

}  // namespace

namespace {

// A write time asked for beyond what the service grants is cut like a lease: the end time must
// not wrap around, or the service would drop the write at its next sweep while the writer was
// told the space is its own for ages (and would copy into space handed to someone else).
TEST_F(MetaStoreTest, OverlongWriteTimeStillHolds)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    // Added to a current time in ms, UINT64_MAX and UINT64_MAX − 1000 would wrap, while 2^63 would
    // not yet is still over what is granted.
    const struct {
        const char* key;
        uint64_t write_ttl_ms;
    } cases[] = {
        {"largest", UINT64_MAX},
        {"wraps by a little", UINT64_MAX - 1000},
        {"does not wrap", uint64_t{1} << 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const PutSlot slot = Start(client, c.key, 100, 1, {}, c.write_ttl_ms);
        ASSERT_EQ(slot.status(), HRD_OK);
        // The writer adds the open time to its own clock: that sum must stay meaningful.
        EXPECT_LE(slot.open_ms(), uint64_t{24} * 3600 * 1000);
        // A sweep right after the start must not drop the write, so the finish still succeeds.
        store_->Sweep();
        EXPECT_EQ(Finish(client, c.key, slot.write_id()), HRD_OK);
        EXPECT_EQ(Exists(c.key), 1);
    }
}

}  // namespace

namespace {

// A two-phase write of a size no segment can hold gets no space, whatever the arithmetic of
// rounding it up does, and the segment keeps all of its room.
TEST_F(MetaStoreTest, WriteLargerThanAnySegmentGetsNoSpace)
{
    MakeStore({});
    const uint32_t client = AddClient(1 << 20);
    // UINT64_MAX − 62 plus 63, to round up to 64 bytes, is exactly 2^64, which wraps to 0; 1 << 40
    // is a plain 1 TiB request. Each must get HRD_ERR_NO_SPACE and leave no pending write or used
    // bytes behind.
    for (const uint64_t size : {UINT64_MAX, UINT64_MAX - 62, uint64_t{1} << 40}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Start(client, "huge", size).status(), HRD_ERR_NO_SPACE);
        EXPECT_EQ(store_->GetStats().pending_writes, 0u);
        EXPECT_EQ(store_->GetStats().used_bytes, 0u);
    }
    // Half the segment still fits afterwards, so the refused attempts took none of its room.
    EXPECT_EQ(Put(client, "fits", 1 << 19), HRD_OK);
}

}  // namespace
