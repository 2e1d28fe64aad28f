// hoard_bench: the store's data calls between two client processes, on shared memory and on TCP,
// against memcpy on warm buffers, a plain loopback socket loop and Redis (redis-server with
// redis-py) moving the same objects, all in one run; then the meta service's memory per object.
//
//   hoard_bench [--objects N] [--size-kib N] [--batch N] [--layers N] [--exist-rounds N]
//               [--meta-objects N] [--protocols host_shm,host_tcp,host_tcp+meta_tls,host_tcp+tls]
//               [--rounds N] [--tls-sizes-kib 64,1024]
//   hoard_bench client-path [--rounds N]   (the client data path's rows: client_path_rows.h)
//
// host_tcp+tls is host_tcp with TLS on (meta channel and data plane, certificates the openssl
// command makes for the run), host_tcp+meta_tls the same with the data plane in the clear
// (HOARD_DATA_TLS=off); the TCP variants also run with each of the --tls-sizes-kib object sizes,
// so that the TLS cost shows beside the clear-text figures of the same run.
//
// Each round measures everything (references included) once; figures are the median over the
// rounds and each ratio is the median of the rounds' ratios, so that a burst of load from
// outside, common on a shared virtual machine, moves one round and not the result.
//
// A child process contributes the only segment; this process writes into it and reads from it,
// so every byte crosses between the two processes: through the shared-memory file with
// host_shm, over TCP with host_tcp (the two act as if on different hosts). Figures are bytes per
// second (GB = 1e9) and microseconds.
//
// Device memory: the writer also reads each batch into memory of the simulated accelerator
// runtime (batch_get_into (device)), held against the runtime's own host-to-device copy of the
// same bytes on one stream (runtime host->device).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/common/piped_child.h"
#include "bench_support.h"
#include "acl_runtime.h"
#include "inner/client_api.h"
#include "inner/meta_service_api.h"
#include "meta/meta_store.h"
#include "client_path_rows.h"
#include "reference_loops.h"
#include "steady_state.h"

using namespace hoard::client;

namespace {

struct Options {
    uint32_t objects = 128;
    uint64_t size = 1 << 20;
    uint32_t batch = 64;
    uint32_t layers = 8;
    uint32_t exist_rounds = 2000;
    uint32_t meta_objects = 1000000;
    std::vector<std::string> protocols{"host_shm", "host_tcp", "host_tcp+meta_tls", "host_tcp+tls"};
    uint32_t rounds = 3;
    std::vector<uint64_t> tls_sizes{64 << 10, 1 << 20};
};

// The run's certificates (a CA and one certificate for every process), when a TLS variant runs.
constexpr char kTlsDirVariable[] = "HOARD_BENCH_TLS_DIR";

std::string TlsFile(const char* name)
{
    const char* dir = std::getenv(kTlsDirVariable);
    return dir == nullptr ? std::string() : std::string(dir) + "/" + name;
}

// Makes the certificates in a new directory; its path, or "" when openssl failed.
std::string MakeCertificates()
{
    char pattern[] = "/tmp/hoard_bench_tls_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return "";
    }
    const std::string dir = pattern;
    std::ofstream(dir + "/make.sh") << "set -e\ncd '" << dir << "'\n"
                                    << "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1'\n"
                                       "openssl req -x509 $ec -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=hoard-bench-ca\n"
                                       "printf 'subjectAltName=IP:127.0.0.1\\n' > node.ext\n"
                                       "openssl req $ec -nodes -keyout node.key -out node.csr -subj /CN=127.0.0.1\n"
                                       "openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                       "-out node.pem -days 2 -extfile node.ext\n";
    const std::string command = "sh '" + dir + "/make.sh' > '" + dir + "/openssl.log' 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::printf("openssl could not make the certificates (see %s/openssl.log)\n", dir.c_str());
        return "";
    }
    return dir;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Key(const char* kind, uint32_t i) { return std::string("bench/") + kind + "/" + std::to_string(i); }

uint8_t ByteOf(uint32_t object, uint64_t j) { return static_cast<uint8_t>(object * 17 + j * 3 + (j >> 12)); }

// ---- the meta service, as a child process ----------------------------------------------------

int g_stop[2] = {-1, -1};
void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(g_stop[1], &byte, 1);
}
void Ready(void*, const char*) {}

int RunMeta(const char* port, bool tls)
{
    if (pipe(g_stop) != 0) {
        return 1;
    }
    signal(SIGTERM, OnSignal);
    hrd_meta_service_config_t config = create_default_meta_config();
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port);
    config.log_level = HRD_LOG_ERROR;
    if (tls) {
        config.tls_enable = true;
        std::snprintf(config.tls_ca_path, sizeof config.tls_ca_path, "%s", TlsFile("ca.pem").c_str());
        std::snprintf(config.tls_cert_path, sizeof config.tls_cert_path, "%s", TlsFile("node.pem").c_str());
        std::snprintf(config.tls_key_path, sizeof config.tls_key_path, "%s", TlsFile("node.key").c_str());
    }
    hrd_inner_meta_hooks hooks{nullptr, &Ready};
    return hrd_inner_run_meta_service(&config, g_stop[0], &hooks) == HRD_OK ? 0 : 1;
}

// ---- one client -------------------------------------------------------------------------------

class BenchClient {
public:
    BenchClient() : client_(CreateClient()) {}
    ~BenchClient()
    {
        DestroyClient(client_);
        std::free(area_);
    }

    int32_t Start(const std::string& port, const std::string& protocol, bool segment, uint64_t area_bytes,
                  bool tls)
    {
        local_config config = create_default_local_config();
        if (tls) {
            config.tls_enable = true;
            std::snprintf(config.tls_ca_path, sizeof config.tls_ca_path, "%s", TlsFile("ca.pem").c_str());
            std::snprintf(config.tls_cert_path, sizeof config.tls_cert_path, "%s", TlsFile("node.pem").c_str());
            std::snprintf(config.tls_key_path, sizeof config.tls_key_path, "%s", TlsFile("node.key").c_str());
        }
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port.c_str());
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol.c_str());
        std::snprintf(config.dram_size, sizeof config.dram_size, "1GB");
        int32_t status = ClientSetup(client_, &config);
        status = status == HRD_OK ? ClientInit(client_, 0, segment) : status;
        area_ = static_cast<uint8_t*>(std::aligned_alloc(4096, area_bytes));
        areaBytes_ = area_bytes;
        std::memset(area_, 0, area_bytes);
        return status == HRD_OK ? ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(area_), area_bytes) : status;
    }

    ClientCore* get() { return client_; }
    uint8_t* area() { return area_; }

private:
    ClientCore* client_;
    uint8_t* area_ = nullptr;
    uint64_t areaBytes_ = 0;
};

// Keys, views and pieces of one batch: objects [first, first + count) of a kind, each at
// area + (i - first) * size, optionally cut into `layers` pieces laid out layer-major.
struct Batch {
    std::vector<std::string> names;
    std::vector<KeyView> keys;
    std::vector<void*> addresses;
    std::vector<uint64_t> sizes;
    std::vector<PiecesView> pieces;

    Batch(const char* kind, uint32_t first, uint32_t count, uint8_t* area, uint64_t size, uint32_t layers)
    {
        const uint64_t layer = size / layers;
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(Key(kind, first + i));
        }
        addresses.resize(uint64_t{count} * layers);
        sizes.assign(uint64_t{count} * layers, layer);
        for (uint32_t i = 0; i < count; ++i) {
            keys.push_back({names[i].data(), names[i].size()});
            for (uint32_t l = 0; l < layers; ++l) {
                // Layer-major: layer l of every object of the batch side by side, as per-layer tensors.
                addresses[uint64_t{i} * layers + l] = area + (uint64_t{l} * count + i) * layer;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            pieces.push_back({&addresses[uint64_t{i} * layers], layers, &sizes[uint64_t{i} * layers], layers});
        }
    }
};

// ---- the segment owner, a child process ------------------------------------------------------

int RunOwner(int argc, char** argv)
{
    if (argc < 5) {
        return 2;
    }
    BenchClient owner;
    const int32_t status = owner.Start(argv[2], argv[3], true, 4096, std::strcmp(argv[4], "tls") == 0);
    std::printf("ready %d\n", status);
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "quit", 4) != 0) {
    }
    return 0;
}

// ---- the writer (this process) ---------------------------------------------------------------

struct Figures {
    std::map<std::string, double> values;
};

// One variant of a round: how the bytes move, and the name its figures go by.
struct Variant {
    std::string label;     // "host_tcp+tls 64KiB"
    std::string protocol;  // the configured protocol
    bool tls = false;
    bool data_tls = false;  // with tls: the data plane too
    uint64_t size = 0;     // bytes per object
};

bool Phases(const Options& options, const std::string& port, const Variant& variant, Figures& f)
{
    Options o = options;
    o.size = variant.size;
    const std::string& protocol = variant.label;
    BenchClient client;
    // No segment of its own: every object lands in the owner's segment.
    if (client.Start(port, variant.protocol, false, uint64_t{o.batch} * o.size, variant.tls) != HRD_OK) {
        std::printf("client could not start\n");
        return false;
    }
    const double total = static_cast<double>(o.objects) * static_cast<double>(o.size);
    std::vector<uint8_t> object(o.size);
    PolicyView policy{1, nullptr, 0};
    auto put_one = [&](const std::string& name, int32_t& status) {
        KeyView key{name.data(), name.size()};
        void* address = object.data();
        uint64_t size = o.size;
        PiecesView pieces{&address, 1, &size, 1};
        ClientPut(client.get(), &key, &pieces, 1, SMEM_BM_COPY_L2G, false, &policy, &status);
    };
    // Maps (or connects to) the owner's segment: not part of any figure.
    int32_t status = HRD_ERR_INTERNAL;
    put_one("bench/warm", status);
    if (status != HRD_OK) {
        std::printf("warm-up put failed: %d\n", status);
        return false;
    }

    // put and get: whole objects from and into ordinary memory.
    double seconds = 0;
    for (uint32_t i = 0; i < o.objects; ++i) {
        for (uint64_t j = 0; j < o.size; ++j) {
            object[j] = ByteOf(i, j);
        }
        const auto start = std::chrono::steady_clock::now();
        put_one(Key("put", i), status);
        seconds += Seconds(start);
        if (status != HRD_OK) {
            std::printf("put failed: %d\n", status);
            return false;
        }
    }
    f.values[protocol + " put"] = total / seconds;
    seconds = 0;
    for (uint32_t i = 0; i < o.objects; ++i) {
        const std::string name = Key("put", i);
        KeyView key{name.data(), name.size()};
        hrd_buffer buffer{};
        const auto start = std::chrono::steady_clock::now();
        ClientGet(client.get(), &key, 1, &buffer, &status);
        seconds += Seconds(start);
        const auto* data = static_cast<uint8_t*>(buffer.data);
        const bool good = status == HRD_OK && buffer.length == o.size && data[0] == ByteOf(i, 0) &&
                          data[o.size - 1] == ByteOf(i, o.size - 1);
        delete[] data;
        if (!good) {
            std::printf("get failed: %d\n", status);
            return false;
        }
    }
    f.values[protocol + " get"] = total / seconds;

    // Zero-copy batches from and into registered memory, whole and per layer.
    for (const bool layered : {false, true}) {
        const uint32_t per = layered ? o.layers : 1;
        double put_seconds = 0;
        double get_seconds = 0;
        for (uint32_t first = 0; first < o.objects; first += o.batch) {
            const uint32_t count = std::min(o.batch, o.objects - first);
            Batch batch(layered ? "layers" : "batch", first, count, client.area(), o.size, per);
            for (uint32_t i = 0; i < count; ++i) {
                for (uint32_t l = 0; l < per; ++l) {
                    auto* piece = static_cast<uint8_t*>(batch.addresses[uint64_t{i} * per + l]);
                    for (uint64_t j = 0; j < o.size / per; ++j) {
                        piece[j] = ByteOf(first + i, l * (o.size / per) + j);
                    }
                }
            }
            std::vector<int32_t> statuses(count);
            auto start = std::chrono::steady_clock::now();
            ClientPut(client.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_L2G, true, &policy,
                      statuses.data());
            put_seconds += Seconds(start);
            for (int32_t s : statuses) {
                if (s != HRD_OK) {
                    std::printf("batch put failed: %d\n", s);
                    return false;
                }
            }
            std::memset(client.area(), 0, uint64_t{count} * o.size);
            start = std::chrono::steady_clock::now();
            ClientGetInto(client.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_G2L, layered,
                          statuses.data());
            get_seconds += Seconds(start);
            for (uint32_t i = 0; i < count; ++i) {
                const auto* first_byte = static_cast<uint8_t*>(batch.addresses[uint64_t{i} * per]);
                const auto* last_piece = static_cast<uint8_t*>(batch.addresses[uint64_t{i} * per + per - 1]);
                if (statuses[i] != HRD_OK || *first_byte != ByteOf(first + i, 0) ||
                    last_piece[o.size / per - 1] != ByteOf(first + i, o.size - 1)) {
                    std::printf("batch get failed: %d\n", statuses[i]);
                    return false;
                }
            }
        }
        f.values[protocol + (layered ? " batch_put_from_layers" : " batch_put_from")] = total / put_seconds;
        f.values[protocol + (layered ? " batch_get_into_layers" : " batch_get_into")] = total / get_seconds;
    }

    // Batches read into device memory, against the runtime copying the same bytes host->device.
    {
        const uint64_t bytes = uint64_t{o.batch} * o.size;
        void* device = nullptr;
        if (aclrtSetDevice(0) != ACL_SUCCESS || aclrtMalloc(&device, bytes, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
            std::printf("no device memory for the device phase\n");
            return false;
        }
        std::unique_ptr<void, decltype(&aclrtFree)> hold(device, &aclrtFree);
        aclrtStream stream = nullptr;
        if (ClientRegisterBuffer(client.get(), reinterpret_cast<uint64_t>(device), bytes) != HRD_OK ||
            aclrtCreateStream(&stream) != ACL_SUCCESS) {
            std::printf("device memory could not be registered\n");
            return false;
        }
        double store_seconds = 0;
        double runtime_seconds = 0;
        // Untimed, like the warm-up put: the client's first device read makes its stream and its
        // staging buffers, and the first touch of device memory faults its pages in.
        {
            const uint32_t count = std::min(o.batch, o.objects);
            Batch batch("batch", 0, count, static_cast<uint8_t*>(device), o.size, 1);
            std::vector<int32_t> statuses(count);
            ClientGetInto(client.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_G2D, false,
                          statuses.data());
        }
        for (uint32_t first = 0; first < o.objects; first += o.batch) {
            const uint32_t count = std::min(o.batch, o.objects - first);
            Batch batch("batch", first, count, static_cast<uint8_t*>(device), o.size, 1);
            std::vector<int32_t> statuses(count);
            auto start = std::chrono::steady_clock::now();
            ClientGetInto(client.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_G2D, false,
                          statuses.data());
            store_seconds += Seconds(start);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t ends[2] = {};
                const auto* read = static_cast<uint8_t*>(batch.addresses[i]);
                const bool copied =
                    aclrtMemcpy(&ends[0], 1, read, 1, ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS &&
                    aclrtMemcpy(&ends[1], 1, read + o.size - 1, 1, ACL_MEMCPY_DEVICE_TO_HOST) == ACL_SUCCESS;
                if (statuses[i] != HRD_OK || !copied || ends[0] != ByteOf(first + i, 0) ||
                    ends[1] != ByteOf(first + i, o.size - 1)) {
                    std::printf("batch get into device memory failed: %d\n", statuses[i]);
                    aclrtDestroyStream(stream);
                    return false;
                }
            }
            // The reference: the same bytes, already in host memory, copied by the runtime.
            start = std::chrono::steady_clock::now();
            bool queued = true;
            for (uint32_t i = 0; i < count; ++i) {
                queued = aclrtMemcpyAsync(batch.addresses[i], o.size, client.area() + uint64_t{i} * o.size, o.size,
                                          ACL_MEMCPY_HOST_TO_DEVICE, stream) == ACL_SUCCESS && queued;
            }
            queued = aclrtSynchronizeStream(stream) == ACL_SUCCESS && queued;
            runtime_seconds += Seconds(start);
            if (!queued) {
                std::printf("the runtime's host->device copy failed\n");
                aclrtDestroyStream(stream);
                return false;
            }
        }
        aclrtDestroyStream(stream);
        ClientUnregisterBuffer(client.get(), reinterpret_cast<uint64_t>(device), bytes);
        f.values[protocol + " batch_get_into (device)"] = total / store_seconds;
        f.values[protocol + " runtime host->device"] = total / runtime_seconds;
    }

    // Existence checks: one key per call, and 1000 keys in one call.
    {
        const std::string name = Key("put", 0);
        KeyView key{name.data(), name.size()};
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t r = 0; r < o.exist_rounds; ++r) {
            int32_t result = 0;
            ClientIsExist(client.get(), &key, 1, &result);
            if (result != 1) {
                std::printf("is_exist failed: %d\n", result);
                return false;
            }
        }
        f.values[protocol + " is_exist_us"] = Seconds(start) / o.exist_rounds * 1e6;
    }
    {
        std::vector<std::string> names;
        std::vector<KeyView> keys;
        for (uint32_t i = 0; i < 1000; ++i) {
            names.push_back(Key("put", i));
        }
        for (const auto& name : names) {
            keys.push_back({name.data(), name.size()});
        }
        std::vector<int32_t> results(1000);
        const uint32_t rounds = 200;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t r = 0; r < rounds; ++r) {
            ClientIsExist(client.get(), keys.data(), keys.size(), results.data());
        }
        f.values[protocol + " batch_is_exist_1000_us"] = Seconds(start) / rounds * 1e6;
        for (uint32_t i = 0; i < 1000; ++i) {
            if (results[i] != (i < o.objects ? 1 : 0)) {
                std::printf("batch_is_exist gave a wrong answer for key %u\n", i);
                return false;
            }
        }
    }
    return true;
}

// ---- the meta service's memory per object -----------------------------------------------------

uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

double MetaBytesPerObject(uint32_t objects)
{
    using namespace hoard::meta;
    const uint64_t before = ResidentBytes();
    auto store = std::make_unique<MetaStore>(MetaOptions{});
    RegisterClientRequest hello;
    RegisterClientReply registered;
    store->RegisterClient(hello, registered);
    MountSegmentRequest mount;
    mount.set_client_id(registered.client_id());
    mount.mutable_segment()->set_size(uint64_t{1} << 39);
    StatusReply mounted;
    store->MountSegment(mount, mounted);
    for (uint32_t first = 0; first < objects; first += 1000) {
        PutStartRequest start;
        start.set_client_id(registered.client_id());
        start.set_replica_num(1);
        for (uint32_t i = first; i < std::min(first + 1000, objects); ++i) {
            PutItem* item = start.add_items();
            // A paged KV cache's key shape: model / request hash / block / layer.
            item->set_key("llama-70b/9f86d081884c7d65/b" + std::to_string(i / 80) + "/l" + std::to_string(i % 80));
            item->set_size(256 << 10);
        }
        PutStartReply slots;
        store->PutStart(start, slots);
        PutFinishRequest finish;
        finish.set_client_id(registered.client_id());
        for (int i = 0; i < slots.slots_size(); ++i) {
            FinishItem* item = finish.add_items();
            item->set_key(start.items(i).key());
            item->set_write_id(slots.slots(i).write_id());
            // A finish as done carries its replica's check, or the store keeps the write open.
            item->add_checks()->set_whole(true);
        }
        StatusList done;
        store->PutFinish(finish, done);
    }
    const uint64_t stored = store->GetStats().objects;
    const uint64_t after = ResidentBytes();
    if (stored != objects) {
        std::printf("the meta store holds %llu of the %u objects written: no figure per object\n",
                    static_cast<unsigned long long>(stored), objects);
        return 0;
    }
    return stored == 0 ? 0 : static_cast<double>(after - before) / static_cast<double>(stored);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: hoard_bench [--objects N] [--size-kib N] [--batch N] [--layers N] [--exist-rounds N] "
                 "[--meta-objects N] [--protocols host_shm,host_tcp,host_tcp+meta_tls,host_tcp+tls] "
                 "[--rounds N] [--tls-sizes-kib 64,1024]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, int first, Options& o)
{
    for (int i = first; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return false;
        }
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--objects") {
            o.objects = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--size-kib") {
            o.size = std::strtoull(value, nullptr, 10) << 10;
        } else if (name == "--batch") {
            o.batch = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--layers") {
            o.layers = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--exist-rounds") {
            o.exist_rounds = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--meta-objects") {
            o.meta_objects = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--rounds") {
            o.rounds = static_cast<uint32_t>(std::atoi(value));
        } else if (name == "--tls-sizes-kib") {
            o.tls_sizes.clear();
            std::istringstream list(value);
            std::string kib;
            while (std::getline(list, kib, ',')) {
                o.tls_sizes.push_back(std::strtoull(kib.c_str(), nullptr, 10) << 10);
            }
        } else if (name == "--protocols") {
            o.protocols.clear();
            std::istringstream list(value);
            std::string p;
            while (std::getline(list, p, ',')) {
                o.protocols.push_back(p);
            }
        } else {
            return false;
        }
    }
    return o.objects > 0 && o.size > 0 && o.batch > 0 && o.layers > 0 && o.size % o.layers == 0 &&
           o.exist_rounds > 0 && o.rounds > 0;
}

// The median over the rounds that measured it; 0 when none did.
double MedianOf(const std::vector<Figures>& rounds, const std::string& name)
{
    std::vector<double> values;
    for (const Figures& f : rounds) {
        auto it = f.values.find(name);
        if (it != f.values.end()) {
            values.push_back(it->second);
        }
    }
    return values.empty() ? 0 : hoard_bench::Median(values);
}

void Ratio(const std::vector<Figures>& rounds, const std::string& name, const std::string& over, double target,
           bool higher_is_better)
{
    std::vector<double> ratios;
    for (const Figures& f : rounds) {
        auto a = f.values.find(name);
        auto b = f.values.find(over);
        if (a != f.values.end() && b != f.values.end() && b->second > 0) {
            ratios.push_back(a->second / b->second);
        }
    }
    if (ratios.empty()) {
        return;
    }
    const double ratio = hoard_bench::Median(ratios);
    std::string each;
    for (double r : ratios) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%.2f", each.empty() ? "" : " ", r);
        each += text;
    }
    if (target <= 0) {
        std::printf("  %-46s / %-26s = %5.2f  (rounds: %s)\n", name.c_str(), over.c_str(), ratio, each.c_str());
        return;
    }
    std::printf("  %-46s / %-26s = %5.2f  (aim %s %.1f: %s; rounds: %s)\n", name.c_str(), over.c_str(), ratio,
                higher_is_better ? ">=" : "<=", target,
                (higher_is_better ? ratio >= target : ratio <= target) ? "met" : "NOT met", each.c_str());
}

bool MeasureRound(const Options& o, const char* self, Figures& f);

int RunBench(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, 1, o)) {
        return Usage();
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    std::printf("hoard_bench: %u objects of %llu KiB, batches of %u, %u layers, %u rounds\n", o.objects,
                static_cast<unsigned long long>(o.size >> 10), o.batch, o.layers, o.rounds);
    bool all_ok = true;
    std::string tls_dir;
    if (std::any_of(o.protocols.begin(), o.protocols.end(),
                    [](const std::string& p) { return p.find("tls") != std::string::npos; })) {
        tls_dir = MakeCertificates();
        if (tls_dir.empty()) {
            return 1;
        }
        setenv(kTlsDirVariable, tls_dir.c_str(), 1);
    }
    std::vector<Figures> rounds(o.rounds);
    for (Figures& f : rounds) {
        all_ok = MeasureRound(o, self, f) && all_ok;
    }
    Figures f;
    if (o.meta_objects > 0) {
        f.values["meta bytes per object"] = MetaBytesPerObject(o.meta_objects);
    }
    std::set<std::string> names;
    for (const Figures& round : rounds) {
        for (const auto& [name, value] : round.values) {
            names.insert(name);
        }
    }
    for (const std::string& name : names) {
        f.values[name] = MedianOf(rounds, name);
    }

    std::printf("figures (median of %u rounds):\n", o.rounds);
    for (const auto& [name, value] : f.values) {
        if (name.find("_us") != std::string::npos) {
            std::printf("  %-46s %10.1f us\n", name.c_str(), value);
        } else if (name.find("per object") != std::string::npos) {
            std::printf("  %-46s %10.0f bytes (%u objects)\n", name.c_str(), value, o.meta_objects);
        } else {
            std::printf("  %-46s %10.2f GB/s\n", name.c_str(), value / 1e9);
        }
    }
    std::printf("ratios (median of the rounds' ratios):\n");
    Ratio(rounds, "host_shm get", "redis GET", 2.0, true);
    Ratio(rounds, "host_shm put", "redis SET", 1.5, true);
    Ratio(rounds, "host_tcp get", "redis GET", 2.0, true);
    Ratio(rounds, "host_tcp put", "redis SET", 1.5, true);
    // What the bytes alone cost over loopback, with no store at all: a TCP put moves them and
    // then publishes, so it cannot beat this.
    Ratio(rounds, "socket loop", "redis SET", 0, true);
    Ratio(rounds, "host_shm batch_get_into", "memcpy", 0.5, true);
    Ratio(rounds, "host_shm batch_put_from", "memcpy", 0.5, true);
    Ratio(rounds, "host_shm batch_get_into_layers", "memcpy", 0.5, true);
    Ratio(rounds, "host_shm batch_put_from_layers", "memcpy", 0.5, true);
    Ratio(rounds, "host_tcp batch_get_into", "socket loop", 0.7, true);
    Ratio(rounds, "host_tcp batch_put_from", "socket loop", 0.7, true);
    Ratio(rounds, "host_tcp batch_get_into_layers", "socket loop", 0.7, true);
    Ratio(rounds, "host_tcp batch_put_from_layers", "socket loop", 0.7, true);
    for (const std::string& protocol : o.protocols) {
        Ratio(rounds, protocol + " batch_get_into (device)", protocol + " runtime host->device", 0.8, true);
    }
    Ratio(rounds, "host_shm is_exist_us", "redis EXISTS_us", 1.5, false);
    if (f.values.count("host_shm batch_is_exist_1000_us") != 0) {
        std::printf("  batch_is_exist of 1000 keys: one call of %.0f us (one round trip by construction)\n",
                    f.values["host_shm batch_is_exist_1000_us"]);
    }
    // What TLS costs host_tcp: each figure over TLS against the clear one of the same round.
    std::printf("TLS cost (1.00: free; over host_tcp: all of it, over host_tcp+meta_tls: the data plane's):\n");
    std::vector<uint64_t> sizes = o.tls_sizes;
    if (std::find(sizes.begin(), sizes.end(), o.size) == sizes.end()) {
        sizes.push_back(o.size);
    }
    for (uint64_t size : sizes) {
        const std::string suffix = size == o.size ? "" : " " + std::to_string(size >> 10) + "KiB";
        for (const char* call : {" put", " get", " batch_put_from", " batch_get_into"}) {
            Ratio(rounds, "host_tcp+tls" + suffix + call, "host_tcp" + suffix + call, 0, true);
            Ratio(rounds, "host_tcp+tls" + suffix + call, "host_tcp+meta_tls" + suffix + call, 0, true);
        }
    }
    if (!tls_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tls_dir, ignored);
    }
    return all_ok ? 0 : 1;
}

// One round: the references and every protocol's figures, into f.
bool MeasureRound(const Options& o, const char* self, Figures& f)
{
    f.values["memcpy"] = hoard_bench::MemcpyBytesPerSecond(o.size, o.objects);
    // The store's TCP calls are held against the loop over distinct memory (as they move
    // distinct objects); the loop over one cache-warm buffer is shown beside it.
    f.values["socket loop"] = hoard_bench::SocketLoopBytesPerSecond(o.size, o.objects, true);
    f.values["socket loop (one warm buffer)"] = hoard_bench::SocketLoopBytesPerSecond(o.size, o.objects, false);

    std::vector<Variant> variants;
    for (const std::string& protocol : o.protocols) {
        const bool tls = protocol == "host_tcp+tls" || protocol == "host_tcp+meta_tls";
        const bool data_tls = protocol == "host_tcp+tls";
        const std::string configured = tls ? "host_tcp" : protocol;
        variants.push_back({protocol, configured, tls, data_tls, o.size});
        if (configured == "host_tcp") {
            for (uint64_t size : o.tls_sizes) {
                if (size != o.size && size % o.layers == 0 && size > 0) {
                    variants.push_back(
                        {protocol + " " + std::to_string(size >> 10) + "KiB", configured, tls, data_tls, size});
                }
            }
        }
    }
    bool all_ok = true;
    for (const Variant& variant : variants) {
        const std::string& protocol = variant.label;
        const bool tcp = variant.protocol == "host_tcp";
        // A meta service per protocol, so that each run starts from an empty store.
        char port_text[16];
        {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof address;
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
            std::snprintf(port_text, sizeof port_text, "%d", ntohs(address.sin_port));
            close(fd);
        }
        // Set before the children start, as they inherit it (the owner's own is given to it).
        if (tcp) {
            setenv("HOARD_HOST_ID", "bench-mover", 1);
        } else {
            unsetenv("HOARD_HOST_ID");
        }
        if (variant.tls && !variant.data_tls) {
            setenv("HOARD_DATA_TLS", "off", 1);
        } else {
            unsetenv("HOARD_DATA_TLS");
        }
        trove_tools::PipedChild meta(self, {"meta", port_text, variant.tls ? "tls" : "clear"}, {}, "/dev/null");
        trove_tools::PipedChild owner(self, {"owner", port_text, variant.protocol, variant.tls ? "tls" : "clear"},
                                      tcp ? std::vector<std::string>{"HOARD_HOST_ID=bench-owner"}
                                          : std::vector<std::string>{});
        const std::string ready = owner.ReadLine(60000);
        if (ready != "ready 0") {
            std::printf("%s: segment owner could not start (%s)\n", protocol.c_str(), ready.c_str());
            all_ok = false;
            continue;
        }
        all_ok = Phases(o, port_text, variant, f) && all_ok;
        owner.Ask("quit", 10000);
        meta.Kill(SIGTERM);
    }

    // Redis, moving the same objects.
    {
        char command[1024];
        std::snprintf(command, sizeof command, "python3 %s --objects %u --size %llu --exist-rounds %u",
                      HOARD_REDIS_REFERENCE, o.objects, static_cast<unsigned long long>(o.size), o.exist_rounds);
        FILE* pipe = popen(command, "r");
        char line[512] = {};
        if (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            double set = 0, get = 0, exists = 0;
            if (std::sscanf(line, "redis set_gbps=%lf get_gbps=%lf exists_us=%lf", &set, &get, &exists) == 3) {
                f.values["redis SET"] = set * 1e9;
                f.values["redis GET"] = get * 1e9;
                f.values["redis EXISTS_us"] = exists;
            } else {
                std::printf("%s", line);
            }
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv)
{
    // The store finds the runtime where the build put it, unless told otherwise.
    setenv("ASCEND_HOME_PATH", TROVE_ASCEND_HOME, 0);
    if (argc >= 4 && std::strcmp(argv[1], "meta") == 0) {
        return RunMeta(argv[2], std::strcmp(argv[3], "tls") == 0);
    }
    if (argc >= 2 && std::strcmp(argv[1], "owner") == 0) {
        return RunOwner(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "client-path") == 0) {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
            return 1;
        }
        const uint32_t rounds = argc >= 4 && std::strcmp(argv[2], "--rounds") == 0 ? std::atoi(argv[3]) : 3;
        return hoard_bench::RunClientPathRows(self, rounds);
    }
    if (const int child = hoard_bench::RunSteadyChild(argc, argv); child >= 0) {
        return child;
    }
    if (argc >= 2 && std::strcmp(argv[1], "steady") == 0) {
        return hoard_bench::RunSteady(argc, argv, argv[0]);
    }
    return RunBench(argc, argv);
}
