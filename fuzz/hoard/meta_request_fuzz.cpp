// The meta service's request handling on messages from anyone, in-process: each input is a run
// of calls whose requests are protobuf messages decoded from the fuzzer's bytes, handed to a fresh
// store that already has two registered clients with mounted segments, and to the RPC layer in
// front of it (as a caller without credentials). Nothing may crash or trip a sanitizer, and every
// reply must serialise.
//
// Input: a run of calls, each [method][who][length: 2 bytes][length bytes of the request]. who
// 0 or 1 names one of the two registered clients in the request's client_id, anything else
// leaves the decoded id; a method byte past the known ones sweeps the store (drops expired state).
// A few well-formed runs seed a new corpus (LLVMFuzzerInitialize).
#include <grpcpp/server_context.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/hrd_log.h"
#include "service/meta_rpc_service.h"
#include "meta/meta_store.h"
#include "support/meta_proto.h"

namespace {

using namespace hoard::meta;

void Discard(void*, int32_t, const char*) {}

// Puts a registered client's id into the request's client_id, when it has one.
void NameClient(google::protobuf::Message& request, uint32_t client_id)
{
    const auto* field = request.GetDescriptor()->FindFieldByName("client_id");
    if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_UINT32) {
        request.GetReflection()->SetUInt32(&request, field, client_id);
    }
}

template <typename Request>
bool Decode(const uint8_t* data, size_t size, uint8_t who, const uint32_t* clients, Request& request)
{
    if (!request.ParseFromArray(data, static_cast<int>(size))) {
        return false;
    }
    if (who < 2) {
        NameClient(request, clients[who]);
    }
    return true;
}

void MustSerialise(const google::protobuf::Message& reply)
{
    std::string bytes;
    if (!reply.SerializeToString(&bytes)) {
        std::fprintf(stderr, "a reply does not serialise\n");
        std::abort();
    }
}

// One call to the store and the same request to the RPC layer.
template <typename Request, typename Reply>
void Call(MetaStore& store, MetaRpcService& rpc, void (MetaStore::*store_call)(const Request&, Reply&),
          grpc::Status (MetaRpcService::*rpc_call)(grpc::ServerContext*, const Request*, Reply*), const uint8_t* data,
          size_t size, uint8_t who, const uint32_t* clients)
{
    Request request;
    if (!Decode(data, size, who, clients, request)) {
        return;
    }
    Reply reply;
    (store.*store_call)(request, reply);
    MustSerialise(reply);
    grpc::ServerContext context;
    Reply rpc_reply;
    (rpc.*rpc_call)(&context, &request, &rpc_reply);
    MustSerialise(rpc_reply);
}

// ---- seeds: runs of well-formed calls, so that the fuzzer starts from the store's deeper states --

struct SeedWriter {
    std::string bytes;
    void Add(uint8_t method, uint8_t who, const google::protobuf::Message& request)
    {
        const std::string body = request.SerializeAsString();
        bytes.push_back(static_cast<char>(method));
        bytes.push_back(static_cast<char>(who));
        bytes.push_back(static_cast<char>(body.size() & 0xff));
        bytes.push_back(static_cast<char>(body.size() >> 8));
        bytes += body;
    }
};

void WriteSeeds(const std::string& dir)
{
    std::vector<std::string> seeds;
    {
        // Two-phase write, read with a lease, lease, removal.
        SeedWriter w;
        PutStartRequest start;
        start.set_replica_num(1);
        PutItem* item = start.add_items();
        item->set_key("model/block/0");
        item->set_size(4096);
        w.Add(5, 0, start);
        PutFinishRequest finish;
        FinishItem* done = finish.add_items();
        done->set_key("model/block/0");
        done->set_write_id(1);
        done->add_checks()->set_whole(true);
        w.Add(6, 0, finish);
        LookupRequest lookup;
        lookup.add_keys("model/block/0");
        w.Add(9, 1, lookup);
        LeaseRequest lease;
        lease.add_keys("model/block/0");
        lease.set_lease_ms(1000);
        w.Add(13, 1, lease);
        KeyList keys;
        keys.add_keys("model/block/0");
        w.Add(14, 1, keys);
        w.Add(10, 2, keys);
        w.Add(11, 0, keys);
        seeds.push_back(w.bytes);
    }
    {
        // A reservation, a publish into it, a check, everything removed.
        SeedWriter w;
        ReserveRequest reserve;
        reserve.set_bytes(1 << 20);
        reserve.set_min_bytes(4096);
        w.Add(7, 0, reserve);
        PutPublishRequest publish;
        PublishItem* item = publish.add_items();
        item->set_key("model/block/1");
        item->set_reservation_id(1);
        item->set_offset(0);
        item->set_size(8192);
        item->mutable_check()->set_whole(true);
        publish.set_renew_id(1);
        publish.set_refill_bytes(1 << 20);
        w.Add(8, 0, publish);
        LookupRequest info;
        info.add_keys("model/block/1");
        info.set_info_only(true);
        w.Add(9, 2, info);
        ClientRef all;
        w.Add(12, 0, all);
        seeds.push_back(w.bytes);
    }
    {
        // Two replicas, a client leaving, the store sweeping, segments looked up.
        SeedWriter w;
        PutStartRequest start;
        start.set_replica_num(2);
        for (int i = 0; i < 3; ++i) {
            PutItem* item = start.add_items();
            item->set_key("k" + std::to_string(i));
            item->set_size(uint64_t{1} << (12 + i));
        }
        w.Add(5, 1, start);
        ClientRef leave;
        w.Add(3, 1, leave);
        w.Add(15, 0, leave);
        GetSegmentsRequest segments;
        segments.add_segment_ids(1);
        segments.add_segment_ids(2);
        w.Add(4, 0, segments);
        HeartbeatRequest beat;
        w.Add(1, 0, beat);
        seeds.push_back(w.bytes);
    }
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream(dir + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
    }
}

}  // namespace

// With HOARD_FUZZ_SEED_DIR set, writes the seeds there first (scripts/fuzz names the corpus).
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    if (const char* dir = std::getenv("HOARD_FUZZ_SEED_DIR"); dir != nullptr && *dir != '\0') {
        WriteSeeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        hrd_log_set_sink(&Discard, nullptr, HRD_LOG_FATAL);
        return true;
    }();
    (void)quiet;
    MetaStore store(MetaOptions{});
    // Admission by secret or certificate refuses before the handlers: open admission lets the
    // inputs reach them.
    hoard::meta::Admission admission(hoard::meta::AdmissionMode::kOpen);
    MetaRpcService rpc(store, admission);
    uint32_t clients[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        RegisterClientRequest hello;
        hello.set_host_id(i == 0 ? "host-a" : "host-b");
        hello.set_pid(100 + static_cast<uint32_t>(i));
        RegisterClientReply registered;
        store.RegisterClient(hello, registered);
        clients[i] = registered.client_id();
        MountSegmentRequest mount;
        mount.set_client_id(clients[i]);
        SegmentDescriptor& segment = *mount.mutable_segment();
        segment.set_host_id(hello.host_id());
        segment.set_size(uint64_t{256} << 20);
        segment.set_uuid(0x1234 + static_cast<uint64_t>(i));
        segment.set_tcp_endpoint("127.0.0.1:" + std::to_string(40000 + i));
        segment.set_access_token(std::string(16, static_cast<char>('k' + i)));
        StatusReply mounted;
        store.MountSegment(mount, mounted);
    }

    size_t at = 0;
    for (int calls = 0; calls < 256 && size - at >= 4; ++calls) {
        const uint8_t method = data[at];
        const uint8_t who = data[at + 1];
        const size_t length = std::min<size_t>(data[at + 2] | (size_t{data[at + 3]} << 8), size - at - 4);
        const uint8_t* body = data + at + 4;
        at += 4 + length;
        switch (method % 16) {
        case 0:
            Call(store, rpc, &MetaStore::RegisterClient, &MetaRpcService::RegisterClient, body, length, who, clients);
            break;
        case 1:
            Call(store, rpc, &MetaStore::Heartbeat, &MetaRpcService::Heartbeat, body, length, who, clients);
            break;
        case 2:
            Call(store, rpc, &MetaStore::MountSegment, &MetaRpcService::MountSegment, body, length, who, clients);
            break;
        case 3:
            Call(store, rpc, &MetaStore::Unregister, &MetaRpcService::Unregister, body, length, who, clients);
            break;
        case 4:
            Call(store, rpc, &MetaStore::GetSegments, &MetaRpcService::GetSegments, body, length, who, clients);
            break;
        case 5:
            Call(store, rpc, &MetaStore::PutStart, &MetaRpcService::PutStart, body, length, who, clients);
            break;
        case 6:
            Call(store, rpc, &MetaStore::PutFinish, &MetaRpcService::PutFinish, body, length, who, clients);
            break;
        case 7:
            Call(store, rpc, &MetaStore::Reserve, &MetaRpcService::Reserve, body, length, who, clients);
            break;
        case 8:
            Call(store, rpc, &MetaStore::PutPublish, &MetaRpcService::PutPublish, body, length, who, clients);
            break;
        case 9:
            Call(store, rpc, &MetaStore::Lookup, &MetaRpcService::Lookup, body, length, who, clients);
            break;
        case 10:
            Call(store, rpc, &MetaStore::Exist, &MetaRpcService::Exist, body, length, who, clients);
            break;
        case 11:
            Call(store, rpc, &MetaStore::Remove, &MetaRpcService::Remove, body, length, who, clients);
            break;
        case 12:
            Call(store, rpc, &MetaStore::RemoveAll, &MetaRpcService::RemoveAll, body, length, who, clients);
            break;
        case 13:
            Call(store, rpc, &MetaStore::AddLease, &MetaRpcService::AddLease, body, length, who, clients);
            break;
        case 14:
            Call(store, rpc, &MetaStore::RemoveLease, &MetaRpcService::RemoveLease, body, length, who, clients);
            break;
        default:
            store.Sweep();
            break;
        }
    }
    return 0;
}
