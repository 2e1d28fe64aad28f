// hoard_kv_demo: the hoard store at work on one host. Starts a meta service and two client
// processes on the default configuration; the writer stores a synthetic model's KV blocks three
// ways (whole-object put, zero-copy batch put from registered memory, per-layer batch put), the
// reader fetches them the matching ways (get, zero-copy batch get, per-layer batch get) from the
// writer's segment, checks every byte and reports throughput.
//
//   hoard_kv_demo [--protocol host_shm|host_tcp] [--blocks N] [--layers N] [--layer-kib N] [--batch N]
//
// With host_tcp the two clients act as if on different hosts, so the bytes cross TCP.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/piped_child.h"
#include "hoard/hoard_store.h"
#include "kv_blocks.h"

using trove_tools::FreePort;
using ChildProcess = trove_tools::PipedChild;
using hoard_demo::KvShape;

namespace {

// Five minutes per answer, because a single write or read answer covers moving and checking every
// block.
constexpr int kAnswerTimeoutMs = 300000;

// Wall time since a start point, in seconds; callers add it up across calls so that only store
// operations are timed.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs as the "meta" child; it exits 0 only when both Setup and MainForPython return HRD_OK, and
// RunDemo requires that exit code.
int RunMeta(const std::string& port)
{
    hrd_meta_service_config_t config = create_default_meta_config();
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port.c_str());
    config.log_output_target = HRD_LOG_TARGET_SCREEN;
    vor::hrd::HrdMetaServiceProcess service;
    if (service.Setup(config) != HRD_OK) {
        return 1;
    }
    return service.MainForPython() == HRD_OK ? 0 : 1;
}

// One client process: the writer or the reader of the demo.
class KvClient {
public:
    explicit KvClient(const KvShape& shape) : shape_(shape) {}
    // free on a null pointer does nothing, so this is fine even when Start never ran or failed
    // before allocating.
    ~KvClient()
    {
        std::free(area_);
        std::free(layers_);
    }

    // Setup, Init and the two buffer registrations run in order, and each step is skipped once an
    // earlier one returned non-OK, so the first failing status is the one returned.
    int32_t Start(const std::string& port, const std::string& protocol)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port.c_str());
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol.c_str());
        // Each client contributes room for everything the demo stores (three copies of the
        // blocks, one per write method) twice over, plus space reserved ahead for puts: the
        // reader checks every block, so nothing may be evicted on the way.
        const uint64_t stored_mib = (3 * uint64_t{shape_.blocks} * shape_.block_bytes() + (1 << 20) - 1) >> 20;
        std::snprintf(config.dram_size, sizeof config.dram_size, "%lluMB",
                      static_cast<unsigned long long>(std::max<uint64_t>(256, 2 * stored_mib + 128)));
        int32_t status = store_.Setup(config);
        status = status == HRD_OK ? store_.Init(0, true) : status;
        // area_ holds one batch of whole blocks and is reused for every batch; layers_ holds all
        // blocks, laid out per layer.
        const uint64_t area_bytes = uint64_t{shape_.batch} * shape_.block_bytes();
        const uint64_t layer_area_bytes = uint64_t{shape_.blocks} * shape_.block_bytes();
        area_ = static_cast<uint8_t*>(std::aligned_alloc(4096, area_bytes));
        layers_ = static_cast<uint8_t*>(std::aligned_alloc(4096, layer_area_bytes));
        // Returns without registering either area; whatever was allocated is freed by the
        // destructor.
        if (area_ == nullptr || layers_ == nullptr) {
            return HRD_ERR_OUT_OF_MEMORY;
        }
        // Both areas are registered before any batch call passes addresses inside them.
        status = status == HRD_OK ? store_.RegisterBuffer(reinterpret_cast<uint64_t>(area_), area_bytes) : status;
        status = status == HRD_OK ? store_.RegisterBuffer(reinterpret_cast<uint64_t>(layers_), layer_area_bytes)
                                  : status;
        return status;
    }

    // "ok <put MiB/s> <zero-copy MiB/s> <layers MiB/s>" or "fail <what> <status>".
    std::string Write()
    {
        const uint64_t block = shape_.block_bytes();
        const double mib = static_cast<double>(shape_.blocks) * static_cast<double>(block) / (1 << 20);
        std::vector<double> seconds;

        // The whole-object put uses a plain vector, refilled for each block and outside the
        // registered areas.
        std::vector<uint8_t> whole(block);
        double put_time = 0;
        for (uint32_t b = 0; b < shape_.blocks; ++b) {
            for (uint32_t l = 0; l < shape_.layers; ++l) {
                hoard_demo::FillLayer(whole.data() + l * shape_.layer_bytes, shape_.layer_bytes, b, l);
            }
            hrd_buffer buffer{whole.data(), HRD_MEM_HOST, 0, 0, block};
            // Only the store call is timed; filling the block happens before the clock starts.
            const auto start = std::chrono::steady_clock::now();
            const int32_t status = store_.Put(hoard_demo::BlockKey("put", b), buffer, vor::hrd::ReplicateConfig{});
            put_time += Seconds(start);
            if (status != HRD_OK) {
                return "fail put " + std::to_string(status);
            }
        }
        seconds.push_back(put_time);

        double batch_time = 0;
        // Batches cover first up to first + batch, and the last one may be shorter: with 10 blocks
        // and batch 4 they are 0-3, 4-7 and 8-9.
        for (uint32_t first = 0; first < shape_.blocks; first += shape_.batch) {
            std::vector<std::string> keys;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            for (uint32_t b = first; b < std::min(first + shape_.batch, shape_.blocks); ++b) {
                // Block b lands in slot b - first of area_, so area_ needs room for batch blocks,
                // the size Start allocated.
                uint8_t* at = area_ + (b - first) * block;
                for (uint32_t l = 0; l < shape_.layers; ++l) {
                    hoard_demo::FillLayer(at + l * shape_.layer_bytes, shape_.layer_bytes, b, l);
                }
                keys.push_back(hoard_demo::BlockKey("zero-copy", b));
                addresses.push_back(at);
                sizes.push_back(block);
            }
            const auto start = std::chrono::steady_clock::now();
            const auto statuses =
                store_.BatchPutFrom(keys, addresses, sizes, SMEM_BM_COPY_L2G, vor::hrd::ReplicateConfig{});
            batch_time += Seconds(start);
            // Any non-OK status ends the write, reporting the first failing status.
            for (int32_t status : statuses) {
                if (status != HRD_OK) {
                    return "fail batch_put_from " + std::to_string(status);
                }
            }
        }
        seconds.push_back(batch_time);

        // Per-layer regions, as an engine's per-layer KV tensors: layer l of block b sits in
        // region l at offset b * layer_bytes.
        for (uint32_t l = 0; l < shape_.layers; ++l) {
            for (uint32_t b = 0; b < shape_.blocks; ++b) {
                hoard_demo::FillLayer(LayerPiece(b, l), shape_.layer_bytes, b, l);
            }
        }
        double layer_time = 0;
        for (uint32_t first = 0; first < shape_.blocks; first += shape_.batch) {
            std::vector<std::string> keys;
            std::vector<std::vector<void*>> addresses;
            std::vector<std::vector<uint64_t>> sizes;
            // Covers the same batch range as the zero-copy loop, with one address per layer of
            // each block.
            LayerLists(first, keys, addresses, sizes);
            const auto start = std::chrono::steady_clock::now();
            const auto statuses =
                store_.BatchPutFromLayers(keys, addresses, sizes, SMEM_BM_COPY_L2G, vor::hrd::ReplicateConfig{});
            layer_time += Seconds(start);
            for (int32_t status : statuses) {
                if (status != HRD_OK) {
                    return "fail batch_put_from_layers " + std::to_string(status);
                }
            }
        }
        seconds.push_back(layer_time);
        // All three rates share mib, since each method writes the same number of blocks of the
        // same size.
        return Rates("ok", mib, seconds);
    }

    std::string Read()
    {
        const uint64_t block = shape_.block_bytes();
        const double mib = static_cast<double>(shape_.blocks) * static_cast<double>(block) / (1 << 20);
        std::vector<double> seconds;

        double get_time = 0;
        for (uint32_t b = 0; b < shape_.blocks; ++b) {
            const auto start = std::chrono::steady_clock::now();
            // The keys match the writer's, so the reader fetches the blocks the writer stored with
            // Put.
            hrd_buffer buffer = store_.Get(hoard_demo::BlockKey("put", b));
            get_time += Seconds(start);
            // A block passes only if data came back with exactly block bytes and every layer
            // matches its fill for (b, l); the layer loop stops at the first mismatch.
            bool good = buffer.data != nullptr && buffer.length == block;
            for (uint32_t l = 0; good && l < shape_.layers; ++l) {
                good = hoard_demo::LayerMatches(static_cast<uint8_t*>(buffer.data) + l * shape_.layer_bytes,
                                                shape_.layer_bytes, b, l);
            }
            // The returned data is released here on both paths, before any failure is reported.
            delete[] static_cast<uint8_t*>(buffer.data);
            if (!good) {
                return "fail get block " + std::to_string(b);
            }
        }
        seconds.push_back(get_time);

        double batch_time = 0;
        for (uint32_t first = 0; first < shape_.blocks; first += shape_.batch) {
            std::vector<std::string> keys;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            const uint32_t end = std::min(first + shape_.batch, shape_.blocks);
            for (uint32_t b = first; b < end; ++b) {
                keys.push_back(hoard_demo::BlockKey("zero-copy", b));
                addresses.push_back(area_ + (b - first) * block);
                sizes.push_back(block);
            }
            // Clearing this batch's slots first means bytes left over from an earlier batch cannot
            // pass the check for a block that was not fetched.
            std::memset(area_, 0, (end - first) * block);
            const auto start = std::chrono::steady_clock::now();
            const auto statuses = store_.BatchGetInto(keys, addresses, sizes, SMEM_BM_COPY_G2L);
            batch_time += Seconds(start);
            // statuses is read by position b - first, the order in which the keys were pushed.
            for (uint32_t b = first; b < end; ++b) {
                if (statuses[b - first] != HRD_OK) {
                    return "fail batch_get_into " + std::to_string(statuses[b - first]);
                }
                for (uint32_t l = 0; l < shape_.layers; ++l) {
                    if (!hoard_demo::LayerMatches(area_ + (b - first) * block + l * shape_.layer_bytes,
                                                  shape_.layer_bytes, b, l)) {
                        return "fail batch_get_into block " + std::to_string(b);
                    }
                }
            }
        }
        seconds.push_back(batch_time);

        // The reader's layers_ has never been filled, so it is zeroed and only fetched bytes can
        // match.
        std::memset(layers_, 0, uint64_t{shape_.blocks} * block);
        double layer_time = 0;
        for (uint32_t first = 0; first < shape_.blocks; first += shape_.batch) {
            std::vector<std::string> keys;
            std::vector<std::vector<void*>> addresses;
            std::vector<std::vector<uint64_t>> sizes;
            LayerLists(first, keys, addresses, sizes);
            const auto start = std::chrono::steady_clock::now();
            const auto statuses = store_.BatchGetIntoLayers(keys, addresses, sizes, SMEM_BM_COPY_G2L);
            layer_time += Seconds(start);
            for (int32_t status : statuses) {
                if (status != HRD_OK) {
                    return "fail batch_get_into_layers " + std::to_string(status);
                }
            }
        }
        seconds.push_back(layer_time);
        // Verification runs after all batches and outside the timed spans, because each batch
        // scatters its pieces across the whole layer area.
        for (uint32_t b = 0; b < shape_.blocks; ++b) {
            for (uint32_t l = 0; l < shape_.layers; ++l) {
                if (!hoard_demo::LayerMatches(LayerPiece(b, l), shape_.layer_bytes, b, l)) {
                    return "fail batch_get_into_layers block " + std::to_string(b);
                }
            }
        }
        return Rates("ok", mib, seconds);
    }

    int32_t Close() { return store_.Close(); }

private:
    // Region l of layers_ holds layer l of every block in turn: with 64 blocks and 4096-byte
    // layers, block 3 layer 1 starts at (1 * 64 + 3) * 4096 = 274432.
    uint8_t* LayerPiece(uint32_t block, uint32_t layer) const
    {
        return layers_ + (uint64_t{layer} * shape_.blocks + block) * shape_.layer_bytes;
    }

    // Appends, for each block of the batch starting at first, its "layers" key, one address per
    // layer, and a sizes list holding layers copies of layer_bytes.
    void LayerLists(uint32_t first, std::vector<std::string>& keys, std::vector<std::vector<void*>>& addresses,
                    std::vector<std::vector<uint64_t>>& sizes) const
    {
        for (uint32_t b = first; b < std::min(first + shape_.batch, shape_.blocks); ++b) {
            keys.push_back(hoard_demo::BlockKey("layers", b));
            std::vector<void*> pieces;
            for (uint32_t l = 0; l < shape_.layers; ++l) {
                pieces.push_back(LayerPiece(b, l));
            }
            addresses.push_back(std::move(pieces));
            sizes.emplace_back(shape_.layers, shape_.layer_bytes);
        }
    }

    // Appends one rounded MiB/s figure per timed span, or 0 when a span measured no time: 64 MiB
    // in 0.5 s gives " 128".
    static std::string Rates(const char* head, double mib, const std::vector<double>& seconds)
    {
        std::string text = head;
        for (double s : seconds) {
            char rate[32];
            std::snprintf(rate, sizeof rate, " %.0f", s > 0 ? mib / s : 0.0);
            text += rate;
        }
        return text;
    }

    KvShape shape_;
    vor::hrd::HoardStore store_;
    uint8_t* area_ = nullptr;
    uint8_t* layers_ = nullptr;
};

// Runs as a "client" child: argv[1] is "client", followed by port, protocol, blocks, layers, layer
// bytes and batch, in the order RunDemo passes them.
int RunClient(int argc, char** argv)
{
    // client <port> <protocol> <blocks> <layers> <layer bytes> <batch>
    if (argc < 8) {
        return 2;
    }
    KvShape shape;
    shape.blocks = static_cast<uint32_t>(std::atoi(argv[4]));
    shape.layers = static_cast<uint32_t>(std::atoi(argv[5]));
    shape.layer_bytes = std::strtoull(argv[6], nullptr, 10);
    shape.batch = static_cast<uint32_t>(std::atoi(argv[7]));
    KvClient client(shape);
    const int32_t status = client.Start(argv[2], argv[3]);
    // The first line out is "ready <status>", which the parent waits for before sending commands;
    // stdout is a pipe, so without the flush the line would stay buffered.
    std::printf("ready %d\n", status);
    std::fflush(stdout);
    char line[256];
    // Each input line is one command and gets exactly one answer line; fgets keeps the newline, so
    // commands are matched by prefix with rfind(..., 0).
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string command(line);
        std::string answer = "unknown";
        if (command.rfind("write", 0) == 0) {
            answer = client.Write();
        } else if (command.rfind("read", 0) == 0) {
            answer = client.Read();
        } else if (command.rfind("quit", 0) == 0) {
            // quit answers with Close's status and then ends the loop, so the process exits 0
            // whatever Close returned.
            answer = std::to_string(client.Close());
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
        if (command.rfind("quit", 0) == 0) {
            break;
        }
    }
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: hoard_kv_demo [--protocol host_shm|host_tcp] [--blocks N] [--layers N] "
                 "[--layer-kib N] [--batch N]\n");
    return 2;
}

// Options come in flag-value pairs; a flag without a value, or an unknown flag, prints usage and
// returns 2.
int RunDemo(int argc, char** argv)
{
    std::string protocol = "host_shm";
    KvShape shape;
    // Only blocks gets a default here; layers, layer_bytes and batch keep KvShape's own defaults.
    shape.blocks = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* value = argv[++i];
        if (arg == "--protocol") {
            protocol = value;
        } else if (arg == "--blocks") {
            shape.blocks = static_cast<uint32_t>(std::atoi(value));
        } else if (arg == "--layers") {
            shape.layers = static_cast<uint32_t>(std::atoi(value));
        } else if (arg == "--layer-kib") {
            // KiB to bytes: --layer-kib 256 gives 256 << 10 = 262144.
            shape.layer_bytes = std::strtoull(value, nullptr, 10) << 10;
        } else if (arg == "--batch") {
            shape.batch = static_cast<uint32_t>(std::atoi(value));
        } else {
            return Usage();
        }
    }
    // atoi and strtoull give 0 for text that is not a number, so such values are rejected here
    // too.
    if (shape.blocks == 0 || shape.layers == 0 || shape.layer_bytes == 0 || shape.batch == 0) {
        return Usage();
    }
    // The children re-run this same binary in its meta or client role; readlink adds no
    // terminator, so the zeroed buffer and the size - 1 limit keep path terminated.
    const std::string self = "/proc/self/exe";
    char path[4096] = {};
    if (readlink(self.c_str(), path, sizeof path - 1) <= 0) {
        return 1;
    }
    // The port was free when probed; the meta service binds it later, and both clients get the
    // same port for the service URL.
    const std::string port = std::to_string(FreePort());
    const std::vector<std::string> client_args{"client", port, protocol, std::to_string(shape.blocks),
                                               std::to_string(shape.layers), std::to_string(shape.layer_bytes),
                                               std::to_string(shape.batch)};
    const bool tcp = protocol == "host_tcp";
    // The meta service's standard output is discarded and its standard error kept, since nothing
    // is ever asked of it.
    ChildProcess meta(path, {"meta", port}, {}, /*output_path=*/"/dev/null", /*keep_stderr=*/true);
    // Under host_tcp each client gets its own HOARD_HOST_ID, replacing any inherited value, so the
    // two appear to be on different hosts.
    ChildProcess writer(path, client_args, tcp ? std::vector<std::string>{"HOARD_HOST_ID=demo-host-a"}
                                               : std::vector<std::string>{});
    ChildProcess reader(path, client_args, tcp ? std::vector<std::string>{"HOARD_HOST_ID=demo-host-b"}
                                               : std::vector<std::string>{});
    std::printf("hoard KV demo: meta service on 127.0.0.1:%s, protocol %s, %u blocks x %u layers x %llu KiB\n",
                port.c_str(), protocol.c_str(), shape.blocks, shape.layers,
                static_cast<unsigned long long>(shape.layer_bytes >> 10));
    // "TIMEOUT", "EOF" or a nonzero status from Start all fail this check.
    const std::string writer_ready = writer.ReadLine(kAnswerTimeoutMs);
    const std::string reader_ready = reader.ReadLine(kAnswerTimeoutMs);
    if (writer_ready != "ready 0" || reader_ready != "ready 0") {
        std::printf("clients did not start: writer '%s', reader '%s'\n", writer_ready.c_str(), reader_ready.c_str());
        return 1;
    }
    // The write completes and answers before the read is sent, so every block is stored before the
    // reader asks for it.
    const std::string wrote = writer.Ask("write", kAnswerTimeoutMs);
    const std::string read = reader.Ask("read", kAnswerTimeoutMs);
    std::istringstream w(wrote);
    std::istringstream r(read);
    std::string w_head;
    std::string r_head;
    double put = 0, put_from = 0, put_layers = 0, get = 0, get_into = 0, get_layers = 0;
    // Each answer is a head word followed by three rates; a "fail ..." answer makes ok false
    // however the rest parses.
    w >> w_head >> put >> put_from >> put_layers;
    r >> r_head >> get >> get_into >> get_layers;
    const bool ok = w_head == "ok" && r_head == "ok";
    if (ok) {
        std::printf("  %-40s %8.0f MiB/s\n", "writer: put (whole blocks)", put);
        std::printf("  %-40s %8.0f MiB/s\n", "writer: batch_put_from (zero-copy)", put_from);
        std::printf("  %-40s %8.0f MiB/s\n", "writer: batch_put_from_layers", put_layers);
        std::printf("  %-40s %8.0f MiB/s\n", "reader: get", get);
        std::printf("  %-40s %8.0f MiB/s\n", "reader: batch_get_into (zero-copy)", get_into);
        std::printf("  %-40s %8.0f MiB/s\n", "reader: batch_get_into_layers", get_layers);
        std::printf("every byte verified\n");
    } else {
        std::printf("demo failed: writer '%s', reader '%s'\n", wrote.c_str(), read.c_str());
    }
    // The answers to quit are not checked; only the meta service's exit status joins ok in the
    // result.
    reader.Ask("quit", kAnswerTimeoutMs);
    writer.Ask("quit", kAnswerTimeoutMs);
    // Kill waits for the meta service to end after SIGTERM, and any nonzero exit or death by
    // signal makes the demo return 1; the client processes are reaped with SIGKILL by the
    // destructors at scope end.
    const int meta_exit = meta.Kill(SIGTERM);
    return ok && meta_exit == 0 ? 0 : 1;
}

}  // namespace

// One binary plays three roles chosen by argv[1]: "meta" with a port, "client" with its arguments,
// and otherwise the demo itself.
int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "meta") == 0) {
        return RunMeta(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "client") == 0) {
        return RunClient(argc, argv);
    }
    return RunDemo(argc, argv);
}
