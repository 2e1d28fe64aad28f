// MetricsHttpServer: the meta service's HTTP face for operators and load balancers.
//   GET /metrics  Prometheus text exposition format (version 0.0.4)
//   GET /health   JSON (metrics/health_report.h): 200 while the service serves; 503 while it
//                 starts, stops, or is not the leader of a highly available group. Status and
//                 body come from one report, so they never disagree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "metrics/health_report.h"
#include "metrics/serving_state.h"

namespace httplib {
class Server;
}

namespace hoard::metrics {

class MetricsHttpServer {
public:
    // render builds the /metrics text, health the report /health answers; they and state must
    // outlive the server.
    MetricsHttpServer(std::function<std::string()> render, std::function<HealthReport()> health,
                      const ServingState& state);
    ~MetricsHttpServer();
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    // Listens on url (http://host:port or host:port; port 0 picks a free one). HRD_ERR_INVALID_ARGUMENT
    // for a url that is neither, HRD_ERR_IO when the address cannot be bound; an ERROR line
    // either way.
    int32_t Start(const std::string& url);
    void Stop();

    // host:port as bound.
    const std::string& address() const { return address_; }

private:
    std::function<std::string()> render_;
    std::function<HealthReport()> health_;
    const ServingState& state_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listening_{false};  // from Start until the accept loop ends
    std::string address_;
};

}  // namespace hoard::metrics
