// publish_bench: the round trip of one publish to the meta service, as a plain unary call and on
// the client's publish stream, alternating call by call so that both see the same machine load.
// Back to back, and with a pause of busy work between calls (as a put's copy makes).
//
//   publish_bench [--rounds N] [--pause-us N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/meta_channel.h"
#include "client/registration.h"
#include "inner/meta_service_api.h"

namespace {

// Stop pipe: OnSignal writes one byte into g_stop[1], and the meta service child is handed
// g_stop[0] as its stop descriptor.
int g_stop[2] = {-1, -1};
// Address pipe: Ready writes the bound address into g_ready[1], and main reads it from g_ready[0].
int g_ready[2] = {-1, -1};

// Runs as the SIGTERM handler in the child, so it does nothing but write, and it discards the
// result.
void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(g_stop[1], &byte, 1);
}
// Hook the meta service calls with the address it bound; the terminating NUL is written too, so
// the parent receives a C string.
void Ready(void*, const char* address)
{
    [[maybe_unused]] ssize_t ignored = write(g_ready[1], address, std::strlen(address) + 1);
}

// Runs only in the forked child. Binding to port 0 lets the system pick a free port, which reaches
// the parent only through Ready. The call blocks until SIGTERM puts a byte on g_stop[0], and the
// exit code is 0 only on HRD_OK.
int RunMeta()
{
    signal(SIGTERM, OnSignal);
    hrd_meta_service_config_t config = create_default_meta_config();
    std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:0");
    config.log_level = HRD_LOG_ERROR;
    hrd_inner_meta_hooks hooks{nullptr, &Ready};
    return hrd_inner_run_meta_service(&config, g_stop[0], &hooks) == HRD_OK ? 0 : 1;
}

// Takes its argument by value, so sorting leaves the caller's vector unchanged; an even count
// picks the upper middle element ({1,2,3,4} gives 3), and an empty one gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Spins on steady_clock rather than sleeping, so the CPU stays busy for the whole pause; the
// volatile counter keeps the loop from being optimised away, and a pause of 0 returns after one
// clock read.
void BusyFor(uint32_t us)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) {
        spin = spin + 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t rounds = 2000;
    uint32_t pause_us = 1000;
    // Every option takes a value: a lone last word (--help, or an option without its value) is
    // answered with the usage, not ignored.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) {
            // atoi yields 0 for text that is not a number, so "--rounds x" runs no rounds.
            rounds = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--pause-us") == 0) {
            pause_us = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: publish_bench [--rounds N] [--pause-us N]\n");
            return 2;
        }
    }
    // The meta service in a child forked before this process starts gRPC.
    if (pipe(g_stop) != 0 || pipe(g_ready) != 0) {
        return 1;
    }
    const pid_t meta = fork();
    if (meta == 0) {
        _exit(RunMeta());
    }
    char address[256] = {};
    // Reading at most 255 bytes into a zeroed buffer keeps the address NUL-terminated; a result of
    // 0 or -1 means no address arrived.
    if (read(g_ready[0], address, sizeof address - 1) <= 0) {
        std::printf("meta service did not start\n");
        return 1;
    }
    // Stays 1 unless registration succeeds; a failed publish sets it back to 1, which ends the
    // remaining rounds of the pass.
    int rc = 1;
    {
        using namespace hoard;
        client::ClientOptions options;
        options.timeout_ms = 5000;
        options.retry_ms = 1000;
        if (!ParseEndpoint(address, options.meta, false, "meta")) {
            return 1;
        }
        options.host_id = "publish-bench";
        client::MetaChannel channel;
        meta::RegisterClientReply registered;
        if (channel.Connect(options) != HRD_OK || client::RegisterWithService(channel, options, 0, registered) != HRD_OK) {
            std::printf("client could not register\n");
        } else {
            // The registration reply's run, id and secret are stored on the channel before any
            // publish is sent.
            channel.SetRegistration(registered.service_run(), registered.client_id(), registered.client_secret());
            // One empty request, with only the client id set, is reused for every call.
            meta::PutPublishRequest request;
            request.set_client_id(registered.client_id());
            std::printf("publish_bench: %u rounds, round trip of an empty publish in us (median / mean)\n", rounds);
            rc = 0;
            // Two passes: the first back to back, the second with pause_us of busy work before
            // each call.
            for (const uint32_t pause : {0u, pause_us}) {
                std::vector<double> unary;
                std::vector<double> stream;
                // Even rounds use the unary call and odd rounds the stream, so each list gets half
                // the rounds: 2000 rounds give 1000 each.
                for (uint32_t r = 0; r < rounds && rc == 0; ++r) {
                    BusyFor(pause);
                    meta::PutPublishReply reply;
                    // The clock starts after BusyFor, so the pause is not part of the measured
                    // time.
                    const auto start = std::chrono::steady_clock::now();
                    const int32_t status =
                        r % 2 == 0 ? channel.CallChecked(&meta::MetaService::Stub::PutPublish, request, reply, "PutPublish")
                                   : channel.Publish(request, reply);
                    const double us =
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
                    // Both the transport status and the reply's own status must be HRD_OK; the
                    // failing round's time is still recorded.
                    if (status != HRD_OK || reply.status() != HRD_OK) {
                        std::printf("publish failed: %d / %d\n", status, reply.status());
                        rc = 1;
                    }
                    (r % 2 == 0 ? unary : stream).push_back(us);
                }
                // The divisor is floored at 1e-9, so with zero rounds the ratio prints 0 instead
                // of dividing by zero.
                std::printf("  pause %5u us: unary %7.1f / %7.1f   stream %7.1f / %7.1f   stream/unary (median) %.2f\n",
                            pause, Median(unary), Mean(unary), Median(stream), Mean(stream),
                            Median(stream) / std::max(Median(unary), 1e-9));
            }
        }
    }
    // SIGTERM makes the child's handler write to the stop pipe, so the service returns; waitpid
    // then reaps the child.
    kill(meta, SIGTERM);
    int wstatus = 0;
    waitpid(meta, &wstatus, 0);
    return rc;
}
