// The meta service's run loop: one gRPC server on meta_service_url, serving until the caller's
// stop descriptor becomes readable.
#include <grpcpp/grpcpp.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "hoard_meta.grpc.pb.h"
#include "inner/meta_service_api.h"
#include "records/endpoint_url.h"

namespace {

// Carries the caller's hook table through the run loop so that std::string text crosses the C
// boundary as C strings. The table is borrowed and must stay valid until the run returns.
class Reporter {
public:
    explicit Reporter(const hrd_inner_meta_hooks* hooks) : hooks_(hooks) {}
    void Log(int32_t level, const std::string& line) const {
        hooks_->log(hooks_->ctx, level, line.c_str());
    }
    void Ready(const std::string& address) const { hooks_->ready(hooks_->ctx, address.c_str()); }

private:
    const hrd_inner_meta_hooks* hooks_;
};

// The only service this loop registers: it answers Health with SERVING and the library's version
// and keeps no state between calls.
class HealthService final : public vor::hrd::meta::MetaService::Service {
public:
    grpc::Status Health(grpc::ServerContext*, const vor::hrd::meta::HealthRequest*,
                        vor::hrd::meta::HealthReply* reply) override {
        reply->set_status(vor::hrd::meta::HealthReply::SERVING);
        reply->set_version(HOARD_VERSION);
        return grpc::Status::OK;
    }
};

// Reads the file in binary mode into out, replacing its contents. Returns false when the file
// cannot be opened, leaving out untouched.
bool ReadWholeFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return bool(in) || in.eof();
}

// TLS from the certificate and key files; with a CA file, clients must present a certificate
// it signed.
std::shared_ptr<grpc::ServerCredentials> MakeCredentials(const hrd_meta_service_config_t& c,
                                                         const Reporter& report) {
    // Without tls_enable the listener is plain TCP and none of the TLS paths is read.
    if (!c.tls_enable) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    // The reads are chained with ||, so a failed certificate read skips the key, and one message
    // names both files.
    if (!ReadWholeFile(c.tls_cert_path, pair.cert_chain) ||
        !ReadWholeFile(c.tls_key_path, pair.private_key)) {
        report.Log(HRD_LOG_ERROR, std::string("meta service: cannot read TLS certificate '") +
                                      c.tls_cert_path + "' or key '" + c.tls_key_path + "'");
        return nullptr;
    }
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(std::move(pair));
    // With an empty CA path, clients are not required to present a certificate.
    if (c.tls_ca_path[0] != '\0') {
        if (!ReadWholeFile(c.tls_ca_path, options.pem_root_certs)) {
            report.Log(HRD_LOG_ERROR,
                       std::string("meta service: cannot read TLS CA '") + c.tls_ca_path + "'");
            return nullptr;
        }
        options.client_certificate_request =
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    return grpc::SslServerCredentials(options);
}

// Waits in bounded steps so that a stop request is seen within a second even if a wake-up is lost.
int32_t WaitForStop(int stop_fd, const Reporter& report) {
    for (;;) {
        pollfd p{stop_fd, POLLIN, 0};
        // Any returned event ends the wait, so a hang-up or error on the descriptor also counts as
        // a stop. A timeout (r == 0) or EINTR goes round the loop again.
        int r = poll(&p, 1, 1000);
        if (r > 0) return HRD_OK;
        if (r < 0 && errno != EINTR) {
            report.Log(HRD_LOG_ERROR,
                       std::string("meta service: waiting for stop failed: ") + strerror(errno));
            return HRD_ERR_IO;
        }
    }
}

int32_t Run(const hrd_meta_service_config_t& config, int stop_fd, const Reporter& report) {
    char host[1024];
    uint16_t port = 0;
    // A URL that does not split under the "tcp" scheme is a configuration error, not an I/O one.
    if (hrd_split_endpoint(config.meta_service_url, "tcp", host, sizeof host, &port) != HRD_OK) {
        report.Log(HRD_LOG_ERROR,
                   std::string("meta service: bad meta_service_url '") +
                       std::string(config.meta_service_url,
                                   strnlen(config.meta_service_url, sizeof config.meta_service_url)) +
                       "'");
        return HRD_ERR_INVALID_ARGUMENT;
    }
    auto credentials = MakeCredentials(config, report);
    if (!credentials) return HRD_ERR_INVALID_ARGUMENT;

    const std::string listen = std::string(host) + ":" + std::to_string(port);
    HealthService health;
    grpc::ServerBuilder builder;
    // gRPC shares ports by default: a second service on a taken address would start and split
    // the clients with the first. One address, one service.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // BuildAndStart fills bound_port, which stays 0 when the address could not be bound. That and
    // a null server both count as a failed listen.
    int bound_port = 0;
    builder.AddListeningPort(listen, credentials, &bound_port);
    builder.RegisterService(&health);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        report.Log(HRD_LOG_ERROR, "meta service: cannot listen on " + listen);
        return HRD_ERR_IO;
    }
    // Ready reports the bound port rather than the configured one, so a URL with port 0 yields the
    // port the system chose.
    report.Ready(std::string(host) + ":" + std::to_string(bound_port));

    // A failed wait still shuts the server down, and its HRD_ERR_IO becomes the run's result.
    int32_t status = WaitForStop(stop_fd, report);
    // Requests in flight get two seconds to finish; later ones are cancelled.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // health is declared before server and so outlives it, keeping the registered service alive
    // while the server is torn down.
    server->Wait();
    return status;
}

}  // namespace

extern "C" int32_t hrd_inner_run_meta_service(const hrd_meta_service_config_t* config,
                                              int stop_fd, const hrd_inner_meta_hooks* hooks) {
    if (config == nullptr || hooks == nullptr) return HRD_ERR_INVALID_ARGUMENT;
    Reporter report(hooks);
    try {
        return Run(*config, stop_fd, report);
    } catch (const std::bad_alloc&) {
        report.Log(HRD_LOG_ERROR, "meta service: out of memory");
        return HRD_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        report.Log(HRD_LOG_ERROR, std::string("meta service: ") + e.what());
        return HRD_ERR_INTERNAL;
    }
}
