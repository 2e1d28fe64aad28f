// hoard_bench steady: the store at its steady state against Redis (redis_steady.py) in one run.
//
//   hoard_bench steady [--rounds N] [--sizes-kib 4,64] [--procs 1,2,4,8] [--seconds S]
//                      [--flat-objects N] [--memory-objects N]
//
// Per object size, on host_shm: a meta service and a segment owner (child processes) and client
// processes without segments of their own. Each round measures, for the store and Redis alike:
// puts into an empty store and puts while eviction runs (the store filled twice over), one
// existence check and one removal per call, N client processes doing gets and puts 80/20 over
// keys that fit (ops/s, p50/p99) with the server's CPU time per operation, and how many of 64 keys
// read and replaced in turn survive in a store with room for 64 / 0.8 of them. Once per run: meta
// memory per object (64-byte values, 42-character keys) and batch_is_exist(1000) at many objects
// against a few, on the meta store itself. Figures are medians over the rounds with [min..max].
#include "bench_support.h"
#include "steady_state.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/common/piped_child.h"
#include "inner/client_api.h"
#include "log/hrd_log.h"
#include "meta/meta_store.h"

using namespace hoard::client;

namespace hoard_bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds utime and stime from /proc/<pid>/stat and converts clock ticks with sysconf(_SC_CLK_TCK).
// Returns 0 when the file cannot be read or the fields do not parse; callers use the difference of
// two readings.
double CpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // Fields after the command name (which may hold spaces): state, then 10 more, then utime, stime.
    const char* rest = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first field of /proc/loadavg is the one-minute load average; it is 0 if the file is
// unreadable.
double LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// A client on host_shm; with segment_kib > 0 it contributes a segment of that size.
ClientCore* StartClient(const std::string& port, uint64_t segment_kib)
{
    ClientCore* client = CreateClient();
    local_config config = create_default_local_config();
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port.c_str());
    std::snprintf(config.protocol, sizeof config.protocol, "host_shm");
    // dram_size is at least 4 KB, even for clients that contribute no segment: a segment_kib of 0
    // becomes "4KB".
    std::snprintf(config.dram_size, sizeof config.dram_size, "%lluKB",
                  static_cast<unsigned long long>(std::max<uint64_t>(segment_kib, 4)));
    std::snprintf(config.log_level, sizeof config.log_level, "error");
    int32_t status = ClientSetup(client, &config);
    // ClientInit runs only if setup succeeded, and it is told whether this client contributes a
    // segment.
    status = status == HRD_OK ? ClientInit(client, 0, segment_kib > 0) : status;
    // On failure the client is destroyed here and nullptr returned, so callers only need to check
    // for null.
    if (status != HRD_OK) {
        std::printf("client could not start: %d\n", status);
        DestroyClient(client);
        return nullptr;
    }
    return client;
}

// Puts value as one piece in copy mode SMEM_BM_COPY_L2G. status starts as HRD_ERR_INTERNAL and
// keeps that value unless the call overwrites it.
int32_t PutOne(ClientCore* client, const std::string& name, std::vector<uint8_t>& value)
{
    KeyView key{name.data(), name.size()};
    void* address = value.data();
    uint64_t size = value.size();
    PiecesView pieces{&address, 1, &size, 1};
    PolicyView policy{1, nullptr, 0};
    int32_t status = HRD_ERR_INTERNAL;
    ClientPut(client, &key, &pieces, 1, SMEM_BM_COPY_L2G, false, &policy, &status);
    return status;
}

// A successful get whose length differs from the expected size is reported as HRD_ERR_CORRUPT; the
// returned buffer is freed with delete[] in every case.
int32_t GetOne(ClientCore* client, const std::string& name, uint64_t size)
{
    KeyView key{name.data(), name.size()};
    hrd_buffer buffer{};
    int32_t status = HRD_ERR_INTERNAL;
    ClientGet(client, &key, 1, &buffer, &status);
    if (status == HRD_OK && buffer.length != size) {
        status = HRD_ERR_CORRUPT;
    }
    delete[] static_cast<uint8_t*>(buffer.data);
    return status;
}

// For example, Name("fill", 12) gives "bench/fill/12".
std::string Name(const char* kind, uint64_t i) { return std::string("bench/") + kind + "/" + std::to_string(i); }

// ---- child processes ----------------------------------------------------------------------------

// steady-owner PORT SEGMENT_KIB: contributes the segment, answers "ready <status>", waits for "quit".
int RunOwner(char** argv)
{
    // argv[2] is the port and argv[3] the segment size in KiB.
    ClientCore* owner = StartClient(argv[2], std::strtoull(argv[3], nullptr, 10));
    // Prints a status even on failure, so the parent is not left waiting; Service::Start accepts
    // only the exact line "ready 0".
    std::printf("ready %d\n", owner != nullptr ? HRD_OK : HRD_ERR_INTERNAL);
    std::fflush(stdout);
    char line[64];
    // Blocks on stdin until a line starting with "quit" arrives or stdin closes, keeping the
    // segment alive meanwhile.
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "quit", 4) != 0) {
    }
    if (owner != nullptr) {
        DestroyClient(owner);
    }
    return 0;
}

// steady-worker PORT SIZE KEYS SECONDS SEED: "ready", then on "go" gets and puts 80/20 over the
// keys for SECONDS; answers "done <ops> <p50_us> <p99_us> <errors>".
int RunWorker(char** argv)
{
    const uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const uint64_t keys = std::strtoull(argv[4], nullptr, 10);
    const double seconds = std::strtod(argv[5], nullptr);
    // The seed comes from argv[6]; the parent passes 7 + k, so workers draw different keys but
    // each run repeats.
    std::mt19937_64 rng(std::strtoull(argv[6], nullptr, 10));
    ClientCore* client = StartClient(argv[2], 0);
    std::vector<uint8_t> value(size, 0x5a);
    // Maps the owner's segment: not part of any figure.
    const bool started = client != nullptr && GetOne(client, Name("steady", 0), size) == HRD_OK;
    std::printf("%s\n", started ? "ready" : "failed");
    std::fflush(stdout);
    char line[64];
    // Any line counts as the "go" signal.
    if (!started || std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    std::vector<double> latencies;
    uint64_t errors = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const std::string name = Name("steady", rng() % keys);
        // rng() % 5 != 0 holds for four of five values, which gives 80% gets and 20% puts.
        const int32_t status = rng() % 5 != 0 ? GetOne(client, name, size) : PutOne(client, name, value);
        // A key another worker is writing at the moment may be absent: not an error of the store.
        errors += status != HRD_OK && status != HRD_ERR_NOT_FOUND && status != HRD_ERR_ALREADY_EXISTS ? 1 : 0;
        // Each latency runs from the loop's clock reading to after the call, so it includes
        // building the name.
        latencies.push_back(Since(now));
    }
    std::sort(latencies.begin(), latencies.end());
    const size_t n = latencies.size();
    // The p50 and p99 indices are n/2 and n*99/100, capped at n-1: for n=1000 they are 500 and
    // 990, printed in microseconds; with no operations both are 0.
    std::printf("done %zu %.1f %.1f %llu\n", n, n == 0 ? 0 : latencies[n / 2] * 1e6,
                n == 0 ? 0 : latencies[std::min(n - 1, n * 99 / 100)] * 1e6, static_cast<unsigned long long>(errors));
    std::fflush(stdout);
    DestroyClient(client);
    return 0;
}

// ---- the phases ---------------------------------------------------------------------------------

struct Options {
    uint32_t rounds = 3;
    // 4 KiB and 64 KiB objects.
    std::vector<uint64_t> sizes{4 << 10, 64 << 10};
    std::vector<uint32_t> procs{1, 2, 4, 8};
    double seconds = 1.5;
    // Number of single-key exist calls per round; it also caps the removals and is passed to the
    // Redis script as --calls.
    uint32_t calls = 2000;
    // Objects put into the bare meta store for the memory and batch-exist figures.
    uint64_t flat_objects = 5000000;
    // Passed to the Redis script as --memory-keys, capped at 200000, and only in the first round
    // at the first size.
    uint64_t memory_objects = 1000000;
};

using Figures = std::map<std::string, double>;

// Segment size for objects of this size: a few thousand objects, so that filling it takes seconds.
uint64_t SegmentMib(uint64_t size) { return size <= (4 << 10) ? 32 : 256; }

// Owns the meta service and segment owner child processes for one measurement; Start must succeed
// before port is used. The destructor asks the owner to quit before sending SIGTERM to the meta
// service, so the owner destroys its client while the service is still up.
struct Service {
    std::unique_ptr<trove_tools::PipedChild> meta;
    std::unique_ptr<trove_tools::PipedChild> owner;
    std::string port;

    bool Start(const char* self, uint64_t segment_kib)
    {
        port = FreePort();
        meta = std::make_unique<trove_tools::PipedChild>(self, std::vector<std::string>{"meta", port, "clear"},
                                                         std::vector<std::string>{}, "/dev/null");
        owner = std::make_unique<trove_tools::PipedChild>(
            self, std::vector<std::string>{"steady-owner", port, std::to_string(segment_kib)});
        const std::string ready = owner->ReadLine(60000);
        // Start fails unless the owner's first line is exactly "ready 0", the form RunOwner prints
        // on success.
        if (ready != "ready 0") {
            std::printf("segment owner could not start (%s)\n", ready.c_str());
            return false;
        }
        return true;
    }
    ~Service()
    {
        if (owner) {
            owner->Ask("quit", 10000);
        }
        if (meta) {
            meta->Kill(SIGTERM);
        }
    }
};

// One round for one object size, using two fresh services. The first covers the fill/evict puts,
// exist, remove and the mixed worker phase; the second is a small segment for the live-keys check.
// Figures go into f under names prefixed by label, and false means a start or worker failure.
bool StoreRound(const Options& o, const char* self, uint64_t size, const std::string& label, Figures& f)
{
    const uint64_t segment_mib = SegmentMib(size);
    // Objects that fit the segment: 32 MiB / 4 KiB = 8192, and 256 MiB / 64 KiB = 4096.
    const uint64_t capacity = (segment_mib << 20) / size;
    std::vector<uint8_t> value(size, 0x5a);
    {
        Service service;
        // Start takes KiB, hence MiB << 10.
        if (!service.Start(self, segment_mib << 10)) {
            return false;
        }
        // The benchmark client contributes no segment, so all data lands in the owner's.
        ClientCore* client = StartClient(service.port, 0);
        if (client == nullptr) {
            return false;
        }
        const uint64_t half = capacity / 2;
        // Puts keys kind/from to kind/(to-1), stopping and returning false at the first failing
        // put.
        auto put_range = [&](const char* kind, uint64_t from, uint64_t to) {
            for (uint64_t i = from; i < to; ++i) {
                const int32_t status = PutOne(client, Name(kind, i), value);
                if (status != HRD_OK) {
                    std::printf("put failed: %d\n", status);
                    return false;
                }
            }
            return true;
        };
        // The first put maps the segment, so mapping cost stays out of the timed figures; its
        // status is ignored.
        PutOne(client, "bench/warm", value);  // maps the segment
        auto start = Clock::now();
        if (!put_range("fill", 0, half)) {
            DestroyClient(client);
            return false;
        }
        f[label + " put empty ops"] = static_cast<double>(half) / Since(start);
        // Untimed puts up to key 2*capacity-1 fill the store twice over, so eviction is running by
        // the timed stretch: 16384 puts in all for 4 KiB objects.
        bool ok = put_range("fill", half, 2 * capacity);
        start = Clock::now();
        // The timed stretch puts another half keys, 2*capacity to 2*capacity+half-1, all while
        // evicting.
        ok = ok && put_range("fill", 2 * capacity, 2 * capacity + half);
        f[label + " put full ops"] = static_cast<double>(half) / Since(start);
        // One key per call, on keys that are there.
        start = Clock::now();
        for (uint32_t i = 0; i < o.calls; ++i) {
            // i % half keeps every call within the half just put, newest first: i=0 asks for key
            // 2*capacity+half-1. The result is ignored and only time is measured.
            const std::string name = Name("fill", 2 * capacity + half - 1 - i % half);
            KeyView key{name.data(), name.size()};
            int32_t present = 0;
            ClientIsExist(client, &key, 1, &present);
        }
        f[label + " exist us"] = Since(start) / o.calls * 1e6;
        // Capping at half makes each removal a distinct key among those just put, newest first.
        const uint64_t removals = std::min<uint64_t>(o.calls, half);
        start = Clock::now();
        for (uint64_t i = 0; i < removals; ++i) {
            const std::string name = Name("fill", 2 * capacity + half - 1 - i);
            KeyView key{name.data(), name.size()};
            int32_t status = 0;
            ClientRemove(client, &key, 1, &status);
        }
        f[label + " remove us"] = Since(start) / static_cast<double>(removals) * 1e6;

        // Mixed 80/20 over keys that fit, N worker processes at once.
        const uint64_t keys = std::max<uint64_t>(1, capacity * 6 / 10);
        ok = ok && put_range("steady", 0, keys);
        DestroyClient(client);
        double cpu = 0;
        double ops_total = 0;
        // Each process count gets fresh workers with seeds 7, 8, and so on; cpu and ops_total add
        // up over all counts.
        for (uint32_t n : o.procs) {
            std::vector<std::unique_ptr<trove_tools::PipedChild>> workers;
            for (uint32_t k = 0; k < n; ++k) {
                workers.push_back(std::make_unique<trove_tools::PipedChild>(
                    self, std::vector<std::string>{"steady-worker", service.port, std::to_string(size),
                                                   std::to_string(keys), std::to_string(o.seconds),
                                                   std::to_string(7 + k)}));
            }
            bool ready = true;
            for (auto& w : workers) {
                // ReadLine comes first in the expression, so every worker's line is read even
                // after one has failed.
                ready = w->ReadLine(60000) == "ready" && ready;
            }
            if (!ready) {
                std::printf("a worker could not start\n");
                return false;
            }
            const double cpu_before = CpuSeconds(service.meta->pid());
            for (auto& w : workers) {
                // Sends "go" without waiting for the answer; the "done" line is read below, with a
                // timeout of the run length plus 60000.
                w->Ask("go", 1);  // the answer comes at the end
            }
            std::vector<double> p50, p99;
            double ops = 0;
            uint64_t errors = 0;
            for (auto& w : workers) {
                const std::string line = w->ReadLine(static_cast<int>(o.seconds * 1000) + 60000);
                unsigned long long count = 0, failed = 0;
                double a = 0, b = 0;
                if (std::sscanf(line.c_str(), "done %llu %lf %lf %llu", &count, &a, &b, &failed) != 4) {
                    std::printf("a worker failed: %s\n", line.c_str());
                    return false;
                }
                ops += static_cast<double>(count);
                errors += failed;
                p50.push_back(a);
                p99.push_back(b);
            }
            cpu += CpuSeconds(service.meta->pid()) - cpu_before;
            ops_total += ops;
            if (errors > 0) {
                std::printf("%s, %u processes: %llu calls failed\n", label.c_str(), n,
                            static_cast<unsigned long long>(errors));
            }
            const std::string name = label + " mixed " + std::to_string(n);
            // Assumes every worker ran for o.seconds: the operations of all workers are summed,
            // then divided by that length.
            f[name + " ops"] = ops / o.seconds;
            // The reported p50 and p99 are the worst values of any worker, not percentiles of the
            // merged latencies.
            f[name + " p50 us"] = *std::max_element(p50.begin(), p50.end());
            f[name + " p99 us"] = *std::max_element(p99.begin(), p99.end());
        }
        // Meta service CPU per operation in microseconds: 3 s of CPU over 1e6 operations gives 3
        // us.
        f[label + " cpu per op us"] = ops_total > 0 ? cpu / ops_total * 1e6 : 0;
        // ok is checked only here, so the mixed figures are still recorded; returning skips the
        // live-keys phase.
        if (!ok) {
            return false;
        }
    }
    // 64 keys read and replaced in turn, in a segment with room for 64 / 0.8 of them.
    {
        Service service;
        // The shift binds after the arithmetic: for 4 KiB objects, 64*4096*100/80 = 327680 bytes,
        // which is 320 KiB; for 64 KiB objects, 5120 KiB.
        const uint64_t segment_kib = 64 * size * 100 / 80 >> 10;
        if (!service.Start(self, segment_kib)) {
            return false;
        }
        ClientCore* client = StartClient(service.port, 0);
        if (client == nullptr) {
            return false;
        }
        const uint64_t live = 64;
        for (uint64_t i = 0; i < live; ++i) {
            PutOne(client, Name("live", i), value);
        }
        // Four passes over the 64 keys, each reading a key and then putting it again; statuses are
        // ignored.
        for (uint64_t r = 0; r < 4 * live; ++r) {
            GetOne(client, Name("live", r % live), size);
            PutOne(client, Name("live", r % live), value);
        }
        uint64_t kept = 0;
        // Counts keys still present afterwards, where present == 1.
        for (uint64_t i = 0; i < live; ++i) {
            const std::string name = Name("live", i);
            KeyView key{name.data(), name.size()};
            int32_t present = 0;
            ClientIsExist(client, &key, 1, &present);
            kept += present == 1 ? 1 : 0;
        }
        f[label + " live keys"] = static_cast<double>(kept);
        DestroyClient(client);
    }
    return true;
}

// Runs the HOARD_REDIS_STEADY script with python3 through popen, passing the same size, the
// segment size in bytes, the process counts, the seconds and the calls. Each "name value" line is
// stored as label + " redis " + name, with underscores turned into spaces; bytes_per_key is stored
// once without a label, and any other line is echoed. If popen fails, f is left unchanged.
void RedisRound(const Options& o, uint64_t size, const std::string& label, bool memory, Figures& f)
{
    std::string procs;
    for (uint32_t n : o.procs) {
        // For example, {1,2,4,8} becomes "1,2,4,8".
        procs += (procs.empty() ? "" : ",") + std::to_string(n);
    }
    char command[1024];
    std::snprintf(command, sizeof command,
                  "python3 %s --size %llu --segment %llu --procs %s --seconds %.2f --calls %u --memory-keys %llu",
                  HOARD_REDIS_STEADY, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(SegmentMib(size) << 20), procs.c_str(), o.seconds, o.calls,
                  static_cast<unsigned long long>(memory ? std::min<uint64_t>(o.memory_objects, 200000) : 0));
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char name[128];
        double value = 0;
        // %127s keeps the name inside the 128-byte buffer.
        if (std::sscanf(line, "%127s %lf", name, &value) == 2) {
            std::string key = name;
            if (key == "bytes_per_key") {
                f["redis bytes per key"] = value;
                continue;
            }
            for (char& c : key) {
                // "put_full_ops" becomes label + " redis put full ops", matching the store's
                // figure names, so ratio_of can pair them.
                c = c == '_' ? ' ' : c;
            }
            f[label + " redis " + key] = value;
        } else {
            std::printf("%s", line);
        }
    }
    pclose(pipe);
}

// Meta memory per object with 64-byte values and 42-character keys, and batch_is_exist(1000)
// times at `objects` objects against at 1000, on one meta store.
void MetaStoreFigures(uint64_t objects, Figures& f)
{
    using namespace hoard::meta;
    hrd_log_set_sink(nullptr, nullptr, HRD_LOG_ERROR);  // the store's per-client lines
    // The second field of /proc/self/statm is resident pages; multiplied by the page size it gives
    // bytes.
    auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0, rss = 0;
        statm >> pages >> rss;
        return rss * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    };
    // Groups 80 keys per b-number: i=165 gives b00000002/l0005, and keys are 42 characters while
    // i/80 has at most 8 digits.
    auto key = [](uint64_t i) {
        char text[64];
        std::snprintf(text, sizeof text, "llama-70b/9f86d081884c7d65/b%08llu/l%04llu",
                      static_cast<unsigned long long>(i / 80), static_cast<unsigned long long>(i % 80));
        return std::string(text);
    };
    // Sampled before the store exists, so the difference covers the store and all its objects.
    const uint64_t before = resident();
    auto store = std::make_unique<MetaStore>(MetaOptions{});
    RegisterClientRequest hello;
    RegisterClientReply registered;
    // One registered client mounts a 2^39-byte segment, so 64-byte objects do not run out of
    // space: 5e6 of them take 320 MB.
    store->RegisterClient(hello, registered);
    MountSegmentRequest mount;
    mount.set_client_id(registered.client_id());
    mount.mutable_segment()->set_size(uint64_t{1} << 39);
    StatusReply mounted;
    store->MountSegment(mount, mounted);
    // Asks for 1000 keys drawn among the first `stored` with fixed seed 11, and returns the
    // fastest of 50 calls in microseconds.
    auto exist_us = [&](uint64_t stored) {
        std::mt19937_64 rng(11);
        KeyList ask;
        for (int i = 0; i < 1000; ++i) {
            ask.add_keys(key(rng() % stored));
        }
        double best = 1e9;
        for (int r = 0; r < 50; ++r) {
            StatusList reply;
            const auto start = Clock::now();
            store->Exist(ask, reply);
            best = std::min(best, Since(start) * 1e6);
        }
        return best;
    };
    // Batches of 1000 keys: PutStart, then PutFinish with the write ids from the reply; the last
    // batch may be shorter.
    for (uint64_t first = 0; first < objects; first += 1000) {
        PutStartRequest start;
        start.set_client_id(registered.client_id());
        start.set_replica_num(1);
        for (uint64_t i = first; i < std::min(first + 1000, objects); ++i) {
            PutItem* item = start.add_items();
            item->set_key(key(i));
            item->set_size(64);
        }
        PutStartReply slots;
        store->PutStart(start, slots);
        PutFinishRequest finish;
        finish.set_client_id(registered.client_id());
        // Pairs start.items(i) with slots(i) by index, relying on the slots coming back in request
        // order.
        for (int i = 0; i < slots.slots_size(); ++i) {
            FinishItem* item = finish.add_items();
            item->set_key(start.items(i).key());
            item->set_write_id(slots.slots(i).write_id());
            item->add_checks()->set_whole(true);
        }
        StatusList done;
        store->PutFinish(finish, done);
        // After the first batch exactly 1000 keys were put, which is where the 1k figure is taken.
        if (first == 0) {
            f["batch_is_exist(1000) at 1k us"] = exist_us(1000);
        }
    }
    const uint64_t stored = store->GetStats().objects;
    // Divides by the object count from the store's own stats, floored at 1 to avoid dividing by
    // zero.
    f["meta bytes per object"] = static_cast<double>(resident() - before) / static_cast<double>(std::max<uint64_t>(stored, 1));
    f["batch_is_exist(1000) at many us"] = exist_us(stored);
}

// For example, "4,64" with scale 1024 gives {4096, 65536}; an item that is not a number becomes 0.
std::vector<uint64_t> ParseList(const char* text, uint64_t scale)
{
    std::vector<uint64_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(std::strtoull(item.c_str(), nullptr, 10) * scale);
    }
    return out;
}

struct Range {
    double median = 0, low = 0, high = 0;
};

// An even count takes the upper middle value as the median; an empty list gives all zeros.
Range RangeOf(std::vector<double> values)
{
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

// Dispatches the child roles by argv[1]; the argc checks guarantee the indices each role reads
// (argv[3] for the owner, argv[6] for a worker). -1 means argv names no child role.
int RunSteadyChild(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "steady-owner") == 0) {
        return RunOwner(argv);
    }
    if (argc >= 7 && std::strcmp(argv[1], "steady-worker") == 0) {
        return RunWorker(argv);
    }
    return -1;
}

int RunSteady(int argc, char** argv, const char* self)
{
    Options o;
    // Flags start at argv[2] and come in pairs; a trailing flag without a value is ignored by the
    // loop condition.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") {
            // At least one round: 0 or text that is not a number gives 1.
            o.rounds = static_cast<uint32_t>(std::max(1ul, std::strtoul(argv[i + 1], nullptr, 10)));
        } else if (flag == "--sizes-kib") {
            o.sizes = ParseList(argv[i + 1], 1024);
        } else if (flag == "--procs") {
            o.procs.clear();
            for (uint64_t n : ParseList(argv[i + 1], 1)) {
                o.procs.push_back(static_cast<uint32_t>(n));
            }
        } else if (flag == "--seconds") {
            o.seconds = std::strtod(argv[i + 1], nullptr);
        } else if (flag == "--flat-objects") {
            o.flat_objects = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--memory-objects") {
            o.memory_objects = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::printf("unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    std::vector<Figures> rounds(o.rounds);
    std::vector<double> loads;
    bool ok = true;
    // The load average is sampled before and after each round, and the range over all samples is
    // printed.
    for (uint32_t r = 0; r < o.rounds; ++r) {
        loads.push_back(LoadAverage());
        for (uint64_t size : o.sizes) {
            const std::string label = std::to_string(size >> 10) + "KiB";
            // A failed StoreRound marks the run as failed, but later rounds and the Redis round
            // still run.
            ok = StoreRound(o, self, size, label, rounds[r]) && ok;
            // Memory per key is requested from Redis only in the first round at the first size.
            RedisRound(o, size, label, r == 0 && size == o.sizes.front(), rounds[r]);
        }
        loads.push_back(LoadAverage());
        std::printf("round %u of %u done\n", r + 1, o.rounds);
        std::fflush(stdout);
    }
    Figures once;
    // Meta store figures are taken once, in this process, after all rounds.
    MetaStoreFigures(o.flat_objects, once);

    // Rounds missing the figure are skipped.
    auto range_of = [&](const std::string& name) {
        std::vector<double> v;
        for (const Figures& f : rounds) {
            if (auto it = f.find(name); it != f.end()) {
                v.push_back(it->second);
            }
        }
        return RangeOf(v);
    };
    // Uses only rounds that hold both figures and a positive denominator.
    auto ratio_of = [&](const std::string& a, const std::string& b) {
        std::vector<double> v;
        for (const Figures& f : rounds) {
            auto x = f.find(a);
            auto y = f.find(b);
            if (x != f.end() && y != f.end() && y->second > 0) {
                v.push_back(x->second / y->second);
            }
        }
        return RangeOf(v);
    };
    auto print_ratio = [&](const std::string& what, Range r, const char* aim) {
        std::printf("  %-62s %6.2f [%.2f..%.2f]  aim %s\n", what.c_str(), r.median, r.low, r.high, aim);
    };
    const Range load = RangeOf(loads);
    std::printf("\nsteady state, %u rounds, host_shm, load average %.2f [%.2f..%.2f] (2 cores)\n", o.rounds,
                load.median, load.low, load.high);
    for (uint64_t size : o.sizes) {
        const std::string l = std::to_string(size >> 10) + "KiB";
        std::printf("%s objects (segment %llu MiB):\n", l.c_str(), static_cast<unsigned long long>(SegmentMib(size)));
        print_ratio("put ops while evicting / puts into an empty store", ratio_of(l + " put full ops", l + " put empty ops"), ">= 0.8");
        print_ratio("  Redis (same maxmemory) full / empty", ratio_of(l + " redis put full ops", l + " redis put empty ops"), "-");
        const Range live = range_of(l + " live keys");
        const Range redis_live = range_of(l + " redis live keys");
        std::printf("  %-62s %6.0f [%.0f..%.0f] of 64; Redis %.0f  aim 64\n", "live keys, 64 read and replaced in turn",
                    live.median, live.low, live.high, redis_live.median);
        // Redis time over store time, so a ratio above 1 means the store is faster.
        print_ratio("is_exist / redis-py EXISTS (time per call, Redis over store)", ratio_of(l + " redis exists us", l + " exist us"), ">= 1");
        print_ratio("remove / redis-py DEL (time per call, Redis over store)", ratio_of(l + " redis del us", l + " remove us"), ">= 1");
        for (uint32_t n : o.procs) {
            const std::string m = l + " mixed " + std::to_string(n);
            const Range ops = range_of(m + " ops");
            const Range p50 = range_of(m + " p50 us");
            const Range p99 = range_of(m + " p99 us");
            const Range rops = range_of(l + " redis mixed " + std::to_string(n) + " ops");
            const Range rp50 = range_of(l + " redis mixed " + std::to_string(n) + " p50 us");
            const Range rp99 = range_of(l + " redis mixed " + std::to_string(n) + " p99 us");
            std::printf("  get/put 80/20, %u processes: %.0f ops/s [%.0f..%.0f] p50 %.0f p99 %.0f us; Redis %.0f ops/s p50 %.0f p99 %.0f us\n",
                        n, ops.median, ops.low, ops.high, p50.median, p99.median, rops.median, rp50.median, rp99.median);
            // The aim applies only to 8 processes with 64 KiB objects.
            print_ratio("  ops/s / Redis", ratio_of(m + " ops", l + " redis mixed " + std::to_string(n) + " ops"), n == 8 && size == (64u << 10) ? ">= 1.5" : "-");
        }
        const Range cpu = range_of(l + " cpu per op us");
        const Range rcpu = range_of(l + " redis cpu per op us");
        std::printf("  meta CPU per op %.1f us [%.1f..%.1f]; Redis server %.1f us\n", cpu.median, cpu.low, cpu.high, rcpu.median);
        print_ratio("meta service CPU per op / Redis CPU per op", ratio_of(l + " cpu per op us", l + " redis cpu per op us"), "<= 1");
    }
    // Taken from the first round only, the one round that asked Redis for it.
    const double redis_bytes = rounds.empty() ? 0 : rounds[0].count("redis bytes per key") ? rounds[0]["redis bytes per key"] : 0;
    std::printf("meta memory per object %.0f B (%llu objects, 64 B values, 42-char keys); Redis %.0f B per key: ratio %.2f  aim <= 1\n",
                once["meta bytes per object"], static_cast<unsigned long long>(o.flat_objects), redis_bytes,
                redis_bytes > 0 ? once["meta bytes per object"] / redis_bytes : 0);
    // The divisor is floored at 1e-9, so a missing 1k figure cannot divide by zero.
    std::printf("batch_is_exist(1000): %.0f us at %llu objects / %.0f us at 1k: ratio %.2f  aim <= 1.3\n",
                once["batch_is_exist(1000) at many us"], static_cast<unsigned long long>(o.flat_objects),
                once["batch_is_exist(1000) at 1k us"],
                once["batch_is_exist(1000) at many us"] / std::max(once["batch_is_exist(1000) at 1k us"], 1e-9));
    return ok ? 0 : 1;
}

}  // namespace hoard_bench
