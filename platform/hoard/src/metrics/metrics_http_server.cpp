#include "metrics/metrics_http_server.h"

#include <httplib.h>

#include <chrono>
#include <utility>

#include "support/endpoint.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::metrics {
namespace {

// Scrapes are rare and small: two workers are plenty, and keep the service's thread count low.
constexpr size_t kWorkers = 2;
constexpr char kPrometheusText[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

MetricsHttpServer::MetricsHttpServer(std::function<std::string()> render, std::function<HealthReport()> health,
                                     const ServingState& state)
    : render_(std::move(render)), health_(std::move(health)), state_(state)
{
}

MetricsHttpServer::~MetricsHttpServer() { Stop(); }

int32_t MetricsHttpServer::Start(const std::string& url)
{
    std::string host_port = url;
    if (host_port.rfind("http://", 0) == 0) {
        host_port.erase(0, 7);
    }
    Endpoint endpoint;
    if (host_port.find("://") != std::string::npos || !ParseEndpoint(host_port, endpoint, true, "metrics_url")) {
        HLOG_ERROR("metrics_url '%s' is not http://host:port or host:port", url.c_str());
        return HRD_ERR_INVALID_ARGUMENT;
    }
    server_ = std::make_unique<httplib::Server>();
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(render_(), kPrometheusText);
    });
    server_->Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        // One look at the role decides status and body: asked twice, an election in between
        // would make them disagree.
        const HealthReport report = health_();
        response.status = report.serving ? 200 : 503;
        response.set_content(HealthJson(report), "application/json");
    });
    int port = endpoint.port;
    bool bound = false;
    if (port == 0) {
        port = server_->bind_to_any_port(endpoint.host);
        bound = port > 0;
    } else {
        bound = server_->bind_to_port(endpoint.host, port);
    }
    if (!bound) {
        HLOG_ERROR("cannot listen for metrics on %s (address in use or not local)", endpoint.HostPort().c_str());
        server_.reset();
        return HRD_ERR_IO;
    }
    Endpoint actual = endpoint;
    actual.port = static_cast<uint16_t>(port);
    address_ = actual.HostPort();
    listening_.store(true);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listening_.store(false);
    });
    HLOG_INFO("metrics and health on http://%s", address_.c_str());
    return HRD_OK;
}

void MetricsHttpServer::Stop()
{
    if (server_) {
        // stop() is lost on a server that has not entered its accept loop yet: wait (bounded)
        // until it has, or has given up.
        for (int i = 0; i < 5000 && listening_.load() && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

}  // namespace hoard::metrics
