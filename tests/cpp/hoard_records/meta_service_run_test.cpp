// The meta service run loop: listens, answers a health request over gRPC, stops when its stop
// descriptor becomes readable, and reports an address it cannot bind.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hoard/hrd_records.h"
#include "hoard_meta.grpc.pb.h"
#include "inner/meta_service_api.h"
#include "log/hrd_log.h"

namespace {

// ERROR lines of the library's log while a test runs.
class MetaServiceRun : public ::testing::Test {
protected:
    // While a test runs, every library log line goes to Sink with this fixture as its context.
    // TearDown removes the sink so no later line reaches a destroyed fixture.
    void SetUp() override { hrd_log_set_sink(&MetaServiceRun::Sink, this, HRD_LOG_INFO); }
    void TearDown() override { hrd_log_set_sink(nullptr, nullptr, HRD_LOG_INFO); }
    // Returns a copy taken under the lock, because the service thread may still be logging.
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    // Runs on whichever thread logs. Only ERROR-level lines are kept, so the tests can count them
    // exactly.
    static void Sink(void* ctx, int32_t level, const char* line) {
        auto* self = static_cast<MetaServiceRun*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (level == HRD_LOG_ERROR) self->errors_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// Starts hrd_inner_run_meta_service on its own thread, with the read end of a pipe as the stop
// signal and a Ready hook that fulfils a promise with the bound address. The destructor calls Stop
// before closing the pipe, so the run has ended before its descriptor goes away.
class ServiceRun {
public:
    explicit ServiceRun(const std::string& url) {
        config_ = create_default_meta_config();
        std::snprintf(config_.meta_service_url, sizeof config_.meta_service_url, "%s",
                      url.c_str());
        // The service watches stop_[0]; one byte written to stop_[1] makes it readable.
        EXPECT_EQ(pipe(stop_), 0);
        hooks_ = {this, &ServiceRun::Ready};
        // std::launch::async forces a separate thread, so the run starts at once and not on the
        // first get().
        result_ = std::async(std::launch::async, [this] {
            return hrd_inner_run_meta_service(&config_, stop_[0], &hooks_);
        });
    }
    ~ServiceRun() {
        Stop();
        close(stop_[0]);
        close(stop_[1]);
    }
    // The bound address once listening, or "" when the run ended first.
    std::string WaitReady() {
        // A promise's future can be taken only once, so WaitReady may be called only once per run.
        auto ready = ready_.get_future();
        // Polls in 50 ms steps. A run that ends without calling Ready, such as on a bad url or a
        // taken port, then returns "" instead of waiting forever.
        while (ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return "";
        }
        return ready.get();
    }
    // Writes the stop byte, then blocks for the run's status. The stopped_ guard makes later
    // calls, including the destructor's, return the stored status without touching the consumed
    // future again.
    int32_t Stop() {
        if (!stopped_) {
            const char byte = 1;
            EXPECT_EQ(write(stop_[1], &byte, 1), 1);
            stopped_ = true;
            status_ = result_.get();
        }
        return status_;
    }
    // For runs that end by themselves, it waits without writing a stop byte. Setting stopped_
    // keeps the destructor from calling get() a second time.
    int32_t Result() {
        stopped_ = true;
        status_ = result_.get();
        return status_;
    }
private:
    // Fulfils the promise with the reported address; a second call would throw, so the service
    // must report readiness once.
    static void Ready(void* ctx, const char* address) {
        static_cast<ServiceRun*>(ctx)->ready_.set_value(address);
    }

    hrd_meta_service_config_t config_;
    int stop_[2] = {-1, -1};
    hrd_inner_meta_hooks hooks_{};
    std::promise<std::string> ready_;
    std::future<int32_t> result_;
    bool stopped_ = false;
    // Stays HRD_ERR_INTERNAL until a result has been collected.
    int32_t status_ = HRD_ERR_INTERNAL;
};

// Builds a new insecure channel for every call. The 10-second deadline turns a service that never
// answers into a failed expectation rather than a hung test.
vor::hrd::meta::HealthReply::Status AskHealth(const std::string& address) {
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    auto stub = vor::hrd::meta::MetaService::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    vor::hrd::meta::HealthRequest request;
    vor::hrd::meta::HealthReply reply;
    const grpc::Status status = stub->Health(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.status();
}

TEST_F(MetaServiceRun, AnswersHealthUntilStopped) {
    ServiceRun run("tcp://127.0.0.1:0");
    const std::string address = run.WaitReady();
    // rfind from position 0 is a prefix test.
    ASSERT_NE(address.rfind("127.0.0.1:", 0), std::string::npos) << address;
    EXPECT_NE(address, "127.0.0.1:0");
    EXPECT_EQ(AskHealth(address), vor::hrd::meta::HealthReply::SERVING);
    EXPECT_EQ(AskHealth(address), vor::hrd::meta::HealthReply::SERVING);
    EXPECT_EQ(run.Stop(), HRD_OK);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(MetaServiceRun, AddressInUseIsReported) {
    ServiceRun first("127.0.0.1:0");
    const std::string address = first.WaitReady();
    ASSERT_FALSE(address.empty());
    // The second run asks for the very port the first one holds.
    ServiceRun second(address);
    EXPECT_EQ(second.WaitReady(), "");
    EXPECT_EQ(second.Result(), HRD_ERR_IO);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // Exactly one ERROR line must name the taken address.
    EXPECT_NE(errors[0].find("cannot listen on " + address + ": the port is taken"), std::string::npos)
        << errors[0];
    EXPECT_EQ(first.Stop(), HRD_OK);
}

TEST_F(MetaServiceRun, BadUrlIsRefused) {
    // The url cannot be parsed, so the run ends with an invalid-argument status and never calls
    // Ready.
    ServiceRun run("not a url");
    EXPECT_EQ(run.WaitReady(), "");
    EXPECT_EQ(run.Result(), HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
