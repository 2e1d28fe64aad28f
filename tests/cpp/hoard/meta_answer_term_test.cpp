// A leader answers a call only under the term it began in. A leader that steps down drops the
// journal records not yet written (and tells whoever waits for them that nothing is pending);
// should it be elected again before a call in flight is answered, that call's change is gone
// with the old term's store and records: it must not be acknowledged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "hoard/hrd_records.h"
#include "service/admission.h"
#include "service/meta_rpc_service.h"
#include "meta/meta_store.h"
#include "support/client_secret.h"

namespace {

namespace meta = hoard::meta;

TEST(MetaAnswerTerm, ACallSpanningANewTermIsNotAcknowledged)
{
    meta::MetaStore store(meta::MetaOptions{});
    meta::Admission admission(meta::AdmissionMode::kOpen);  // admission is not what this test is about
    meta::MetaRpcService service(store, admission);
    service.SetLeaderGate([] { return true; });
    // While the call waits for its record: step-down (the record is dropped, the wait ends as if
    // it were durable) and election again under a new term.
    service.SetRemovalSync([&service] {
        service.NewRun();
        return true;
    });
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_NE(port, 0);
    auto stub = meta::MetaService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    struct Case {
        const char* name;
        std::function<grpc::Status(grpc::ClientContext&, int32_t& store_status)> call;
    };
    meta::RegisterClientReply registered;
    store.RegisterClient(meta::RegisterClientRequest(), registered);
    ASSERT_EQ(registered.status(), HRD_OK);
    const std::vector<Case> cases = {
        {"register",
         [&](grpc::ClientContext& context, int32_t& store_status) {
             meta::RegisterClientRequest request;
             request.set_client_token(0x1234);
             meta::RegisterClientReply reply;
             const grpc::Status status = stub->RegisterClient(&context, request, &reply);
             store_status = reply.status();
             return status;
         }},
        {"remove",
         [&](grpc::ClientContext& context, int32_t& store_status) {
             context.AddMetadata(hoard::kClientSecretMetadata, registered.client_secret());
             meta::KeyList request;
             request.set_client_id(registered.client_id());
             request.add_keys("absent");
             meta::StatusList reply;
             const grpc::Status status = stub->Remove(&context, request, &reply);
             store_status = reply.status();
             return status;
         }},
    };
    for (const Case& c : cases) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        int32_t store_status = HRD_OK;
        const grpc::Status status = c.call(context, store_status);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE)
            << c.name << ": acknowledged across a change of term (store status " << store_status << ")";
    }
    server->Shutdown();
}

}  // namespace
