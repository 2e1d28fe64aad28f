// failover_bench: how long a highly available store is without a writable leader, and what it
// keeps. A real etcd and two meta services on loopback (the test cluster of ha_cluster.h), one
// client writing a 4 KiB object every 10 ms. Each round kills (SIGKILL) or pauses (SIGSTOP, SIGCONT
// once writes resumed elsewhere) the leader and measures from that moment: a new leader serving,
// the first acknowledged put. A fresh client then reads every acknowledged object: wrong bytes,
// and objects lost although acknowledged at least the window before the fault, must be 0.
// Also: the first put of a fresh cluster after the client's setup, and the cost of puts answered
// once on record (HOARD_HA_SYNC_PUTS=1) against the default, in the same run.
//
//   failover_bench [--rounds N] [--lease-s N] [--client-timeout-s N] [--window-ms N] [--puts N]
//                  [--faults kill,pause]
//
// Client logs go to standard error; the figures to standard output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ha_cluster.h"

namespace {

using hoard::NowMs;
using namespace hoard_test;

struct Options {
    int rounds = 10;
    int lease_s = 5;
    uint32_t client_timeout_s = 5;
    uint64_t window_ms = 100;
    int puts = 300;
    std::string faults = "kill,pause";
};

struct Figures {
    std::vector<double> elected_s;
    std::vector<double> writable_s;
    size_t acknowledged = 0;
    size_t wrong = 0;
    size_t lost = 0;
    size_t lost_in_window = 0;
    int failed_rounds = 0;
};

void Summary(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("  %-34s no figures\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-34s median %6.2f s  worst %6.2f s  best %6.2f s  (%zu rounds)\n", what, v[v.size() / 2],
                v.back(), v.front(), v.size());
}

// The defaults of a deployment: client time-out 5 s, etcd deadline 2 s; the lease as asked.
std::vector<std::string> MetaEnv(const Options& o, bool sync)
{
    std::vector<std::string> env{"HOARD_CLIENT_TTL_MS=5000", "HOARD_CONFIG_STORE_TIMEOUT_MS=2000",
                                 "HOARD_HA_LEASE_TTL_S=" + std::to_string(o.lease_s)};
    if (sync) {
        env.push_back("HOARD_HA_SYNC_PUTS=1");
    }
    return env;
}

// Rounds of one fault (kill or pause) on a cluster of its own.
Figures Rounds(const Options& o, bool pause)
{
    Figures f;
    EtcdServer etcd;
    if (!etcd.Start()) {
        std::fprintf(stderr, "etcd did not start\n");
        f.failed_rounds = o.rounds;
        return f;
    }
    std::vector<MetaNode> nodes;
    nodes.push_back(StartMeta(etcd, 5000, {}, MetaEnv(o, false)));
    nodes.push_back(StartMeta(etcd, 5000, {}, MetaEnv(o, false)));
    std::string leader = AwaitLeader(etcd, "", 30000);
    HaClient writer;
    if (leader.empty() || writer.Start(etcd.Url(), 3000, "64MB", o.client_timeout_s) != HRD_OK) {
        std::fprintf(stderr, "no leader, or the writer could not start\n");
        f.failed_rounds = o.rounds;
        return f;
    }
    const uint64_t bound_ms = 30000 + 4000ull * static_cast<uint64_t>(o.lease_s);
    for (int round = 0; round < o.rounds; ++round) {
        // A put every 10 ms, as an inference worker's steady offload would be.
        WriteLoop loop(writer, std::string(pause ? "p" : "k") + std::to_string(round) + "-", 4096, 5000, bound_ms, 10);
        const uint64_t warm = NowMs();
        while (loop.Acknowledged() < 50 && NowMs() - warm < 20000) {
            usleep(10 * 1000);
        }
        auto victim = std::find_if(nodes.begin(), nodes.end(), [&](const MetaNode& n) { return n.Address() == leader; });
        if (victim == nodes.end() || loop.Acknowledged() < 50) {
            ++f.failed_rounds;
            leader = AwaitLeader(etcd, "", 30000);
            continue;
        }
        const uint64_t fault = NowMs();
        if (pause) {
            victim->process->Stop();
        } else {
            victim->process->Kill(SIGKILL);
        }
        const uint64_t in_force = NowMs();  // stopped or reaped: nothing it answers reaches anyone
        const std::string next = AwaitLeader(etcd, leader, bound_ms);
        const uint64_t elected = NowMs();
        const uint64_t writable = loop.AwaitAcknowledgedAfter(in_force, bound_ms);
        loop.Stop();
        if (pause) {
            victim->process->Signal(SIGCONT);  // it finds its lease gone and stands by
        } else {
            *victim = StartMeta(etcd, 5000, {}, MetaEnv(o, false));
        }
        if (next.empty() || writable == 0) {
            ++f.failed_rounds;
            leader = AwaitLeader(etcd, "", 30000);
            continue;
        }
        f.elected_s.push_back(static_cast<double>(elected - fault) / 1000.0);
        f.writable_s.push_back(static_cast<double>(writable - fault) / 1000.0);
        leader = next;
        HaClient reader;
        if (reader.Start(etcd.Url(), 3000, "16MB", o.client_timeout_s) != HRD_OK) {
            ++f.failed_rounds;
            continue;
        }
        const Survey survey = SurveyAcknowledged(reader, loop.Done(), 4096, fault, in_force, o.window_ms, 20000);
        f.acknowledged += survey.checked;
        f.wrong += survey.wrong_bytes;
        f.lost += survey.lost;
        f.lost_in_window += survey.lost_in_window;
        std::fprintf(stderr, "%s round %d: elected after %.2f s, writable after %.2f s, %zu acknowledged, %zu lost\n",
                     pause ? "pause" : "kill", round, static_cast<double>(elected - fault) / 1000.0,
                     static_cast<double>(writable - fault) / 1000.0, survey.checked, survey.lost + survey.lost_in_window);
    }
    return f;
}

// Seconds from a client's setup on a fresh cluster to its first acknowledged put.
double FirstPut(const Options& o)
{
    EtcdServer etcd;
    if (!etcd.Start()) {
        return -1;
    }
    MetaNode a = StartMeta(etcd, 5000, {}, MetaEnv(o, false));
    MetaNode b = StartMeta(etcd, 5000, {}, MetaEnv(o, false));
    if (AwaitLeader(etcd, "", 30000).empty()) {
        return -1;
    }
    HaClient client;
    const uint64_t start = NowMs();
    if (client.Start(etcd.Url(), 3000, "16MB", o.client_timeout_s) != HRD_OK) {
        return -1;
    }
    return client.PutSoon("first", 4096, 1, 30000) == HRD_OK ? static_cast<double>(NowMs() - start) / 1000.0 : -1;
}

// Median microseconds of one 4 KiB put, default against sync puts, alternating the two clusters
// batch by batch so that both see the same machine load.
void PutCost(const Options& o)
{
    EtcdServer etcd_default;
    EtcdServer etcd_sync;
    if (!etcd_default.Start() || !etcd_sync.Start()) {
        std::printf("  put cost: etcd did not start\n");
        return;
    }
    MetaNode plain = StartMeta(etcd_default, 5000, {}, MetaEnv(o, false));
    MetaNode sync = StartMeta(etcd_sync, 5000, {}, MetaEnv(o, true));
    HaClient a;
    HaClient b;
    if (AwaitLeader(etcd_default, "", 30000).empty() || AwaitLeader(etcd_sync, "", 30000).empty() ||
        a.Start(etcd_default.Url(), 3000, "64MB", o.client_timeout_s) != HRD_OK ||
        b.Start(etcd_sync.Url(), 3000, "64MB", o.client_timeout_s) != HRD_OK) {
        std::printf("  put cost: cluster did not start\n");
        return;
    }
    std::vector<double> us_plain;
    std::vector<double> us_sync;
    const int batch = 20;
    for (int i = 0; i < o.puts; i += batch) {
        for (int which = 0; which < 2; ++which) {
            HaClient& client = which == 0 ? a : b;
            for (int j = i; j < i + batch && j < o.puts; ++j) {
                const uint64_t start = hoard::NowUs();
                if (client.PutSoon("cost-" + std::to_string(j), 4096, j, 10000) == HRD_OK) {
                    (which == 0 ? us_plain : us_sync).push_back(static_cast<double>(hoard::NowUs() - start));
                }
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double p = median(us_plain);
    const double s = median(us_sync);
    std::printf("  4 KiB put, default:             median %8.0f us (%zu puts)\n", p, us_plain.size());
    std::printf("  4 KiB put, HOARD_HA_SYNC_PUTS=1: median %8.0f us (%zu puts)  ratio %.2f\n", s, us_sync.size(),
                p > 0 ? s / p : 0);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--rounds") {
            o.rounds = static_cast<int>(std::max(1L, value));
        } else if (flag == "--lease-s") {
            o.lease_s = static_cast<int>(std::max(1L, value));
        } else if (flag == "--client-timeout-s") {
            o.client_timeout_s = static_cast<uint32_t>(std::max(1L, value));
        } else if (flag == "--window-ms") {
            o.window_ms = static_cast<uint64_t>(std::max(0L, value));
        } else if (flag == "--faults") {
            o.faults = argv[i + 1];
        } else if (flag == "--puts") {
            o.puts = static_cast<int>(std::max(1L, value));
        } else {
            std::fprintf(stderr, "usage: failover_bench [--rounds N] [--lease-s N] [--client-timeout-s N] "
                                 "[--window-ms N] [--puts N] [--faults kill,pause]\n");
            return 2;
        }
    }
    if (access(kEtcdBinary, X_OK) != 0) {
        std::fprintf(stderr, "failover_bench: no etcd at %s\n", kEtcdBinary);
        return 2;
    }
    std::printf("failover_bench: election lease %d s, client time-out %u s, window %llu ms, %d rounds each\n",
                o.lease_s, o.client_timeout_s, static_cast<unsigned long long>(o.window_ms), o.rounds);
    std::fflush(stdout);
    const double first = FirstPut(o);
    std::printf("  fresh cluster, setup to first put: %.2f s\n", first);
    std::fflush(stdout);
    int failed = 0;
    for (bool pause : {false, true}) {
        if (o.faults.find(pause ? "pause" : "kill") == std::string::npos) {
            continue;
        }
        const Figures f = Rounds(o, pause);
        std::printf("%s of the leader:\n", pause ? "SIGSTOP" : "SIGKILL");
        Summary("new leader serving after", f.elected_s);
        Summary("writes acknowledged again after", f.writable_s);
        std::printf("  acknowledged %zu, wrong bytes %zu, lost outside the window %zu, lost within it %zu, "
                    "failed rounds %d\n",
                    f.acknowledged, f.wrong, f.lost, f.lost_in_window, f.failed_rounds);
        std::fflush(stdout);
        failed += f.failed_rounds + static_cast<int>(f.wrong + f.lost);
    }
    PutCost(o);
    return failed == 0 && first >= 0 ? 0 : 1;
}
