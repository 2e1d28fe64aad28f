// A meta service that stops while a publish on a stream is being applied: the publisher gets
// that publish's answer, as a plain call in flight would, instead of a broken stream that makes
// it give up (or try again) on objects the service has already published.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "client/publish_stream.h"
#include "hoard/hrd_records.h"
#include "service/meta_rpc_service.h"
#include "meta/meta_store.h"
#include "support/client_secret.h"

namespace {

namespace meta = hoard::meta;

// Holds the store inside its first publish until released, so that the test can act while the
// request is being applied.
class HoldingEvents final : public meta::StoreEvents {
public:
    // Called by the store when a publish is applied. It marks applied_, wakes WaitApplied, and
    // then blocks the store's thread until Release or 20 seconds pass, so the publish stays in
    // progress while the test acts.
    void Stored(const std::string&, uint64_t, const std::string&) override
    {
        std::unique_lock lock(mutex_);
        applied_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }
    void Removed(const std::string&, meta::RemoveCause) override {}
    void Cleared() override {}

    // Returns false when no publish reached Stored within 20 seconds.
    bool WaitApplied()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return applied_; });
    }
    // Sets released_ under the mutex, so the predicate waited on in Stored sees it after the
    // wake-up.
    void Release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool applied_ = false;
    bool released_ = false;
};

TEST(PublishStreamStop, APublishBeingAppliedIsAnsweredWhenTheServiceStops)
{
    HoldingEvents events;
    // The store reports to events, which is what lets the test hold the first publish inside it.
    meta::MetaStore store(meta::MetaOptions{}, &events);
    meta::Admission admission(meta::AdmissionMode::kOpen);
    meta::MetaRpcService service(store, admission);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 makes the system pick a free port; gRPC writes the chosen port into port once
    // BuildAndStart has run.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_NE(port, 0);

    // A client with a segment and space reserved in it.
    meta::RegisterClientReply registered;
    // The client, segment and reservation are set up by calling the store directly, so only the
    // publish goes through the stream.
    store.RegisterClient(meta::RegisterClientRequest(), registered);
    ASSERT_EQ(registered.status(), HRD_OK);
    meta::MountSegmentRequest mount;
    mount.set_client_id(registered.client_id());
    mount.mutable_segment()->set_size(1 << 20);
    mount.mutable_segment()->set_uuid(5);
    meta::StatusReply mounted;
    store.MountSegment(mount, mounted);
    ASSERT_EQ(mounted.status(), HRD_OK);
    meta::ReserveRequest reserve;
    reserve.set_client_id(registered.client_id());
    reserve.set_bytes(1 << 16);
    reserve.set_min_bytes(4096);
    meta::ReserveReply reserved;
    store.Reserve(reserve, reserved);
    ASSERT_EQ(reserved.status(), HRD_OK);

    meta::PutPublishRequest publish;
    publish.set_client_id(registered.client_id());
    meta::PublishItem* item = publish.add_items();
    item->set_key("published-while-stopping");
    item->set_reservation_id(reserved.reservation().id());
    item->set_offset(reserved.reservation().offset());
    item->set_size(100);
    item->mutable_check()->set_whole(true);

    auto stub = meta::MetaService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    // The stream sends the client's secret and id as call metadata on each request.
    hoard::client::PublishStream stream(*stub,
                                        {{hoard::kClientSecretMetadata, registered.client_secret()},
                                         {hoard::kClientIdMetadata, std::to_string(registered.client_id())}},
                                        std::chrono::seconds(60));
    meta::PutPublishReply reply;
    bool sent = false;
    grpc::Status status;
    // Exchange runs on its own thread because it cannot return while Stored holds the publish.
    std::thread publisher(
        [&] { status = stream.Exchange(publish, reply, std::chrono::seconds(20), sent); });

    // The order matters. The test waits until the publish is inside the store, ends the streams
    // while it is still held there, and only then lets it finish, so the end of the streams comes
    // in the middle of the apply.
    const bool applied = events.WaitApplied();
    service.EndStreams();
    events.Release();
    publisher.join();
    // Checked only after join, since an ASSERT returning early would leave a joinable thread
    // behind.
    ASSERT_TRUE(applied);

    // The held publish still gets its own answer: it was sent and was applied with HRD_OK.
    EXPECT_TRUE(sent);
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.results_size(), 1);
    EXPECT_EQ(reply.results(0), HRD_OK);

    // The stream is over: the next request is not applied, and no new stream opens.
    item->set_key("after-the-end");
    // The same request goes out again under a new key; the ended stream must refuse it.
    EXPECT_FALSE(stream.Exchange(publish, reply, std::chrono::seconds(20), sent).ok());
    hoard::client::PublishStream late(*stub,
                                      {{hoard::kClientSecretMetadata, registered.client_secret()},
                                       {hoard::kClientIdMetadata, std::to_string(registered.client_id())}},
                                      std::chrono::seconds(60));
    // A stream opened after EndStreams is refused with UNAVAILABLE.
    const grpc::Status refused = late.Exchange(publish, reply, std::chrono::seconds(20), sent);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
    meta::KeyList keys;
    keys.add_keys("published-while-stopping");
    keys.add_keys("after-the-end");
    meta::StatusList exist;
    // Exist gives 1 for the key published during the stop and 0 for the key sent after the end, so
    // neither refused request was applied.
    store.Exist(keys, exist);
    ASSERT_EQ(exist.results_size(), 2);
    EXPECT_EQ(exist.results(0), 1);
    EXPECT_EQ(exist.results(1), 0);

    // Shutdown with a deadline, so calls still open are cut off after 2 seconds instead of holding
    // up the test.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
}

}  // namespace
