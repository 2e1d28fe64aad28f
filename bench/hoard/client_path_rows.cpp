// hoard_bench client-path: the client data path's rows. One meta service and one segment owner
// (child processes of this program) per plane; this process moves batches with clients of
// different settings:
//   - host_tcp batch_get_into of 8 objects of 4 KiB and of 64 KiB, against the plain loopback
//     socket loop (reference_loops.h) moving messages of the same size;
//   - the copy thread pools (read_thread_pool_size / write_thread_pool_size of 1, 2 and 4) for
//     batches of 64 KiB and 1 MiB objects, on host_shm and host_tcp, against 1 thread;
//   - aggregate_io (aggregate_num 16) for batches of 4 KiB and 64 KiB objects over host_tcp,
//     against one request per object;
//   - a single 4 KiB get against is_exist (the meta service round trip alone), per plane.
// Each figure is the median over the rounds; each ratio the median of the rounds' ratios, printed
// with every round's value and the load average.
#include "bench_support.h"
#include "client_path_rows.h"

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
#include <string>
#include <vector>

#include "../../tools/common/piped_child.h"
#include "inner/client_api.h"
#include "reference_loops.h"

using namespace hoard::client;

namespace hoard_bench {
namespace {

// The registered area every batch reads from and writes into: 64 MiB holds the biggest batches
// here, 64 × 64 KiB = 4 MiB and 16 × 1 MiB = 16 MiB, and is a multiple of the 4096 alignment that
// aligned_alloc requires.
constexpr uint64_t kAreaBytes = 64 << 20;

// Elapsed seconds on the steady clock, which wall-clock adjustments cannot move during a
// measurement.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The 1, 5 and 15 minute averages, the first three fields of /proc/loadavg; if the file cannot be
// read the strings stay empty and the result is two spaces.
std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Copied by Mover::Start into local_config: Settings{} is the plain client, {n, n, 0} pools of n
// threads each way, {0, 0, 16} aggregation.
struct Settings {
    uint32_t read_threads = 0;
    uint32_t write_threads = 0;
    uint32_t aggregate_num = 0;  // 0: aggregate_io off
};

// A client without a segment, with registered memory.
class Mover {
public:
    // Each Mover owns one client and one 4096-aligned area of kAreaBytes, released together in the
    // destructor.
    Mover() : client_(CreateClient()), area_(static_cast<uint8_t*>(std::aligned_alloc(4096, kAreaBytes))) {}
    // The client is destroyed before the memory registered with it is freed.
    ~Mover()
    {
        DestroyClient(client_);
        std::free(area_);
    }
    // A copy would destroy the same client and free the same area a second time.
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Setup, init and buffer registration run in that order, each only if the step before returned
    // HRD_OK; the first failing status is returned, so callers compare against HRD_OK alone.
    int32_t Start(const std::string& port, const char* protocol, const Settings& settings)
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%s", port.c_str());
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol);
        std::snprintf(config.dram_size, sizeof config.dram_size, "1GB");
        config.read_thread_pool_size = settings.read_threads;
        config.write_thread_pool_size = settings.write_threads;
        config.aggregate_io = settings.aggregate_num > 0;
        // With aggregation off the config still carries aggregate_num 16; only aggregate_io is
        // false.
        config.aggregate_num = settings.aggregate_num > 0 ? settings.aggregate_num : 16;
        int32_t status = ClientSetup(client_, &config);
        status = status == HRD_OK ? ClientInit(client_, 0, false) : status;
        // Every byte is set to 1 before registration, so puts send defined contents; this runs
        // even when setup failed.
        std::memset(area_, 1, kAreaBytes);
        return status == HRD_OK ? ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(area_), kAreaBytes)
                                : status;
    }
    ClientCore* get() { return client_; }
    uint8_t* area() { return area_; }

private:
    ClientCore* client_;
    uint8_t* area_;
};

// count objects of size bytes under prefix, each at area + i * size.
struct Batch {
    // keys point into these strings and pieces into addresses and sizes, so none of the vectors
    // may grow after construction, and a copied Batch would still point into the original.
    std::vector<std::string> names;
    std::vector<KeyView> keys;
    std::vector<void*> addresses;
    std::vector<uint64_t> sizes;
    std::vector<PiecesView> pieces;

    // Example: prefix "r0/pipe/4KiB", count 8, size 4096 gives names r0/pipe/4KiB/0 to /7 at area,
    // area + 4096, up to area + 28672.
    Batch(const std::string& prefix, uint32_t count, uint64_t size, uint8_t* area)
    {
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(prefix + "/" + std::to_string(i));
            addresses.push_back(area + uint64_t{i} * size);
            sizes.push_back(size);
        }
        // Pointers are taken in a second pass because push_back in the first may reallocate and
        // move strings and elements, leaving earlier pointers dangling.
        for (uint32_t i = 0; i < count; ++i) {
            keys.push_back({names[i].data(), names[i].size()});
            pieces.push_back({&addresses[i], 1, &sizes[i], 1});
        }
    }
};

// True for an empty vector too; any status other than HRD_OK makes it false.
bool AllOk(const std::vector<int32_t>& statuses)
{
    return std::all_of(statuses.begin(), statuses.end(), [](int32_t s) { return s == HRD_OK; });
}

// Repeats call until budget seconds or max_calls passed (at least 3 calls): seconds a call.
template <typename Call>
double PerCall(Call call, double budget, uint32_t max_calls)
{
    // Untimed, and its result is not checked; only the loop's calls count.
    call();  // warm: connections, mappings
    uint32_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    // At least 3 timed calls even past the budget, then stops at max_calls or budget: with 0.1 ms
    // calls, budget 0.3 and max_calls 2000 it ends at 2000 calls after about 0.2 s and returns
    // about 100 us.
    while (calls < 3 || (calls < max_calls && Seconds(start) < budget)) {
        // One failing call discards the measurement; 0 is the failure value every caller tests
        // for.
        if (!call()) {
            return 0;
        }
        ++calls;
    }
    return Seconds(start) / calls;
}

// Seconds a batch_get_into of count objects of size takes (written first by the same client).
double GetIntoSeconds(Mover& mover, const std::string& prefix, uint32_t count, uint64_t size)
{
    // The batch is written once from the area and then read back into the same addresses on every
    // call, so only the get is timed.
    Batch batch(prefix, count, size, mover.area());
    PolicyView policy{1, nullptr, 0};
    std::vector<int32_t> statuses(count);
    ClientPut(mover.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_L2G, true, &policy,
              statuses.data());
    // Returning 0 reports the failure the same way a failing PerCall does.
    if (!AllOk(statuses)) {
        std::printf("  put of %s failed: %d\n", prefix.c_str(), statuses[0]);
        return 0;
    }
    return PerCall(
        [&] {
            ClientGetInto(mover.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_G2L, true,
                          statuses.data());
            return AllOk(statuses);
        },
        0.3, 2000);
}

// Seconds a batch_put_from of count new objects of size takes (removed after each call, untimed).
double PutFromSeconds(Mover& mover, const std::string& prefix, uint32_t count, uint64_t size)
{
    PolicyView policy{1, nullptr, 0};
    std::vector<int32_t> statuses(count);
    double seconds = 0;
    uint32_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    // At least 4 rounds, then rounds while under 0.6 s since start, a span that includes the
    // untimed removes, capped at 400; each round has its own prefix, so every put is of new names.
    for (uint32_t round = 0; round < 400 && (round < 4 || Seconds(start) < 0.6); ++round) {
        Batch batch(prefix + "/" + std::to_string(round), count, size, mover.area());
        const auto call = std::chrono::steady_clock::now();
        ClientPut(mover.get(), batch.keys.data(), batch.pieces.data(), count, SMEM_BM_COPY_L2G, true, &policy,
                  statuses.data());
        if (round > 0) {  // the first call warms
            // With the minimum of 4 rounds, 3 calls are timed.
            seconds += Seconds(call);
            ++calls;
        }
        if (!AllOk(statuses)) {
            std::printf("  put of %s failed: %d\n", prefix.c_str(), statuses[0]);
            return 0;
        }
        // Removes the batch before the next round; these statuses are overwritten by the next put
        // without being checked.
        ClientRemove(mover.get(), batch.keys.data(), count, statuses.data());
    }
    return calls > 0 ? seconds / calls : 0;
}

using Figures = std::map<std::string, double>;

// A meta service and a segment owner for one plane: tcp puts the owner on another host id.
class Plane {
public:
    // port_ is set in the initialiser list, before the body starts both children on it, so the
    // meta service, the owner and every Mover of this plane share one port.
    Plane(const char* self, bool tcp) : port_(FreePort())
    {
        // Sets this process's HOARD_HOST_ID; the owner gets bench-owner on the tcp plane and
        // bench-mover otherwise, so only on the tcp plane does its host id differ from this
        // process's.
        setenv("HOARD_HOST_ID", "bench-mover", 1);
        meta_ = std::make_unique<trove_tools::PipedChild>(self, std::vector<std::string>{"meta", port_, "clear"},
                                                          std::vector<std::string>{}, "/dev/null");
        owner_ = std::make_unique<trove_tools::PipedChild>(
            self, std::vector<std::string>{"owner", port_, "host_tcp", "clear"},
            std::vector<std::string>{tcp ? "HOARD_HOST_ID=bench-owner" : "HOARD_HOST_ID=bench-mover"});
        // Ready only when the owner's first line, read within ReadLine's 60000 time-out, is
        // exactly "ready 0"; Round checks ready() before using the plane.
        ready_ = owner_->ReadLine(60000) == "ready 0";
    }
    // The owner is asked to quit first, then the meta service gets SIGTERM.
    ~Plane()
    {
        owner_->Ask("quit", 10000);
        meta_->Kill(SIGTERM);
    }
    bool ready() const { return ready_; }
    const std::string& port() const { return port_; }

private:
    std::string port_;
    std::unique_ptr<trove_tools::PipedChild> meta_;
    std::unique_ptr<trove_tools::PipedChild> owner_;
    bool ready_ = false;
};

// Truncating: 4096 gives "4KiB", 65536 "64KiB", 1 << 20 "1MiB"; these strings are part of the
// figure names RunClientPathRows looks up, so both must stay in step.
std::string SizeName(uint64_t size) { return size >= (1 << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB"; }

// host_tcp then host_shm, each on a new Plane torn down at the end of its iteration; a plane or
// client that cannot start ends the round with false at once, leaving its later figures unset, and
// otherwise any figure of 0 makes the result false. tag keeps each round's object names distinct.
bool Round(const char* self, uint32_t round, Figures& f)
{
    bool ok = true;
    const std::string tag = "r" + std::to_string(round);
    for (const bool tcp : {true, false}) {
        const char* plane = tcp ? "host_tcp" : "host_shm";
        Plane owner(self, tcp);
        if (!owner.ready()) {
            std::printf("  %s: segment owner could not start\n", plane);
            return false;
        }
        // Returns null when Start fails, after destroying the half-started client; every caller
        // returns false on null.
        auto start = [&](const Settings& settings) {
            auto mover = std::make_unique<Mover>();
            if (mover->Start(owner.port(), plane, settings) != HRD_OK) {
                std::printf("  %s: client could not start\n", plane);
                mover.reset();
            }
            return mover;
        };
        if (tcp) {
            // Pipelined batches, plain settings, against the socket loop.
            auto plain = start(Settings{});
            if (!plain) {
                return false;
            }
            for (uint64_t size : {uint64_t{4} << 10, uint64_t{64} << 10}) {
                const std::string name = "host_tcp batch_get_into 8x" + SizeName(size);
                const double seconds = GetIntoSeconds(*plain, tag + "/pipe/" + SizeName(size), 8, size);
                ok = ok && seconds > 0;
                // The " us" figure is microseconds per call; the plain name holds bytes per
                // second: 8 × 4096 = 32768 bytes in 20 us gives about 1.64e9.
                f[name + " us"] = seconds * 1e6;
                f[name] = seconds > 0 ? 8.0 * static_cast<double>(size) / seconds : 0;
                f["socket loop " + SizeName(size)] = SocketLoopBytesPerSecond(size, 4000, true);
            }
            // Aggregation: batches of 64 objects, one request per object against 16 per request.
            auto aggregated = start(Settings{0, 0, 16});
            if (!aggregated) {
                return false;
            }
            for (uint64_t size : {uint64_t{4} << 10, uint64_t{64} << 10}) {
                for (const bool on : {false, true}) {
                    // The suffix differs between the two clients, keeping their object names
                    // apart.
                    Mover& mover = on ? *aggregated : *plain;
                    const std::string suffix = std::string(on ? " aggregated" : " plain") + " 64x" + SizeName(size);
                    const double get = GetIntoSeconds(mover, tag + "/agg" + suffix, 64, size);
                    const double put = PutFromSeconds(mover, tag + "/aggput" + suffix, 64, size);
                    ok = ok && get > 0 && put > 0;
                    f["host_tcp batch_get_into" + suffix] = get > 0 ? 64.0 * static_cast<double>(size) / get : 0;
                    f["host_tcp batch_put_from" + suffix] = put > 0 ? 64.0 * static_cast<double>(size) / put : 0;
                }
            }
        }
        {
            // Where a single 4 KiB get's time goes: the whole call against an existence check,
            // which is the same one round trip to the meta service without the copy.
            auto plain = start(Settings{});
            if (!plain) {
                return false;
            }
            // Written once; a failed put shows up as the get loop failing and its figure being 0.
            Batch one(tag + "/single", 1, 4096, plain->area());
            PolicyView policy{1, nullptr, 0};
            int32_t status = HRD_ERR_INTERNAL;
            ClientPut(plain->get(), one.keys.data(), one.pieces.data(), 1, SMEM_BM_COPY_L2G, true, &policy, &status);
            const double get = PerCall(
                [&] {
                    hrd_buffer buffer{};
                    ClientGet(plain->get(), one.keys.data(), 1, &buffer, &status);
                    // The buffer filled by each get is released with delete[] before the next
                    // call, so up to 3000 calls do not pile up memory.
                    delete[] static_cast<uint8_t*>(buffer.data);
                    return status == HRD_OK;
                },
                0.3, 3000);
            const double exist = PerCall(
                [&] {
                    int32_t result = 0;
                    ClientIsExist(plain->get(), one.keys.data(), 1, &result);
                    // 1 means the key was found; anything else fails the measurement.
                    return result == 1;
                },
                0.3, 3000);
            ok = ok && get > 0 && exist > 0;
            f[std::string(plane) + " get 4KiB us"] = get * 1e6;
            f[std::string(plane) + " is_exist us"] = exist * 1e6;
        }
        // Thread pools: 16 objects a batch.
        for (const uint32_t threads : {1u, 2u, 4u}) {
            auto mover = start(Settings{threads, threads, 0});
            if (!mover) {
                return false;
            }
            for (uint64_t size : {uint64_t{64} << 10, uint64_t{1} << 20}) {
                const std::string suffix = " 16x" + SizeName(size) + " threads " + std::to_string(threads);
                const double get = GetIntoSeconds(*mover, tag + "/pool" + suffix, 16, size);
                const double put = PutFromSeconds(*mover, tag + "/poolput" + suffix, 16, size);
                ok = ok && get > 0 && put > 0;
                // Bytes per second of the whole batch: 16 × 1 MiB = 16 MiB per call.
                f[std::string(plane) + " batch_get_into" + suffix] = get > 0 ? 16.0 * static_cast<double>(size) / get : 0;
                f[std::string(plane) + " batch_put_from" + suffix] = put > 0 ? 16.0 * static_cast<double>(size) / put : 0;
            }
        }
    }
    return ok;
}

// For each round holding both figures with a positive denominator, divides name by over; rounds
// lacking either are skipped, and with none left nothing is printed.
void Ratio(const std::vector<Figures>& rounds, const std::string& name, const std::string& over, double aim)
{
    std::vector<double> ratios;
    std::string each;
    for (const Figures& f : rounds) {
        const auto a = f.find(name);
        const auto b = f.find(over);
        if (a == f.end() || b == f.end() || b->second <= 0) {
            continue;
        }
        ratios.push_back(a->second / b->second);
        char text[16];
        // Builds the printed list of each round's ratio, two decimals, space-separated.
        std::snprintf(text, sizeof text, "%s%.2f", each.empty() ? "" : " ", ratios.back());
        each += text;
    }
    if (ratios.empty()) {
        return;
    }
    // The median is over per-round ratios, each pairing two figures of the same round, not a ratio
    // of the two figures' medians; aim > 0 adds met or NOT met.
    if (aim > 0) {
        std::printf("  %-52s / %-36s = %5.2f  (aim >= %.1f: %s; rounds: %s)\n", name.c_str(), over.c_str(),
                    Median(ratios), aim, Median(ratios) >= aim ? "met" : "NOT met", each.c_str());
    } else {
        std::printf("  %-52s / %-36s = %5.2f  (rounds: %s)\n", name.c_str(), over.c_str(), Median(ratios),
                    each.c_str());
    }
}

}  // namespace

int RunClientPathRows(const char* self, uint32_t rounds)
{
    std::printf("hoard_bench client-path: %u rounds; load average before: %s\n", rounds, LoadAverage().c_str());
    std::vector<Figures> figures(rounds);
    bool ok = true;
    for (uint32_t r = 0; r < rounds; ++r) {
        // Round runs before && ok so a failed round does not skip the later ones.
        ok = Round(self, r, figures[r]) && ok;
    }
    std::printf("figures (median of %u rounds):\n", rounds);
    // Values are grouped by name across rounds; a round that stopped early adds none for its
    // missing names, so some medians span fewer rounds.
    std::map<std::string, std::vector<double>> all;
    for (const Figures& f : figures) {
        for (const auto& [name, value] : f) {
            all[name].push_back(value);
        }
    }
    for (const auto& [name, values] : all) {
        // Names ending " us" hold microseconds per call; all others bytes per second, divided by
        // 1e9: 1.64e9 prints as 1.64 GB/s.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, " us") == 0) {
            std::printf("  %-60s %10.1f us a call\n", name.c_str(), Median(values));
        } else {
            std::printf("  %-60s %10.2f GB/s\n", name.c_str(), Median(values) / 1e9);
        }
    }
    std::printf("ratios (median of the rounds' ratios):\n");
    for (const char* plane : {"host_shm", "host_tcp"}) {
        // is_exist over get: 40 us against 50 us gives 0.80, the part of a single get taken by the
        // meta round trip.
        Ratio(figures, std::string(plane) + " is_exist us", std::string(plane) + " get 4KiB us", 0);
    }
    for (const char* size : {"4KiB", "64KiB"}) {
        // Only the 64 KiB rows carry an aim: batch_get_into at least 0.8 of the socket loop's
        // bytes per second.
        Ratio(figures, std::string("host_tcp batch_get_into 8x") + size, std::string("socket loop ") + size,
              std::string(size) == "64KiB" ? 0.8 : 0);
    }
    // Batches of 64: the meta service's round trip spread over more bytes.
    for (const char* size : {"4KiB", "64KiB"}) {
        for (const char* how : {" plain 64x", " aggregated 64x"}) {
            Ratio(figures, std::string("host_tcp batch_get_into") + how + size, std::string("socket loop ") + size,
                  std::string(size) == "64KiB" ? 0.8 : 0);
        }
    }
    // Aggregated over plain, for gets and puts, 64 objects a batch.
    for (const char* size : {"4KiB", "64KiB"}) {
        for (const char* call : {"batch_get_into", "batch_put_from"}) {
            Ratio(figures, std::string("host_tcp ") + call + " aggregated 64x" + size,
                  std::string("host_tcp ") + call + " plain 64x" + size, 0);
        }
    }
    for (const char* plane : {"host_shm", "host_tcp"}) {
        for (const char* size : {"64KiB", "1MiB"}) {
            for (const char* call : {"batch_get_into", "batch_put_from"}) {
                // For example "host_shm batch_get_into 16x64KiB threads " followed by "2" or "4",
                // each over the same base with "1".
                const std::string base = std::string(plane) + " " + call + " 16x" + size + " threads ";
                for (const char* threads : {"2", "4"}) {
                    Ratio(figures, base + threads, base + "1", 0);
                }
            }
        }
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    // 1 when any round reported a failure, including a figure of 0.
    return ok ? 0 : 1;
}

}  // namespace hoard_bench
