// Configuration texts that the client refuses before it touches the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/client_options.h"
#include "hoard_log_capture.h"
#include "inner/client_api.h"

namespace {

using namespace hoard::client;
using hoard_test::LogCapture;

// ParseSizeText writes bytes only for texts it accepts, so bytes is compared only when ok.
// Accepted units ignore case and may carry an "i": "2gib" gives 2147483648. The last two refused
// cases overflow 64 bits: 99999999999999999999 is above 2^64 - 1, and 17179869184GB is 2^34 * 2^30
// = 2^64.
TEST(SizeText, AcceptsBinaryUnitsAndRefusesTheRest)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"0", true, 0},           {"4096", true, 4096},         {"64KB", true, 64u << 10},
        {"512MB", true, 512u << 20}, {"1GB", true, 1ull << 30},  {"2gib", true, 2ull << 30},
        {"3m", true, 3u << 20},   {"1TB", true, 1ull << 40},    {"12B", true, 12},
        {"", false, 0},           {"GB", false, 0},             {"1.5GB", false, 0},
        {"12XB", false, 0},       {"-1MB", false, 0},           {"1 GB", false, 0},
        {"99999999999999999999", false, 0}, {"17179869184GB", false, 0},
    };
    for (const Case& test : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseSizeText(test.text, bytes), test.ok) << test.text;
        if (test.ok) {
            EXPECT_EQ(bytes, test.bytes) << test.text;
        }
    }
}

// snprintf with "%s" copies the text without reading it as a format. It also cuts the text to
// capacity - 1 characters and always ends it with a NUL.
void SetText(char* field, size_t capacity, const std::string& text) { std::snprintf(field, capacity, "%s", text.c_str()); }

// Each case changes one field of the default configuration. It expects setup to fail with the
// listed status, and then every later call on that client to be refused as well. A cap case fails
// because 2GB is above 1GB; a port case fails because 0 and 99999 are outside 1..65535.
TEST(ClientSetup, RefusesBadConfigurationsWithAClearStatus)
{
    struct Case {
        const char* name;
        void (*edit)(local_config&);
        int32_t status;
    };
    const Case cases[] = {
        {"rdma protocol", [](local_config& c) { SetText(c.protocol, sizeof c.protocol, "host_rdma"); },
         HRD_ERR_UNSUPPORTED_PROTOCOL},
        {"unknown protocol", [](local_config& c) { SetText(c.protocol, sizeof c.protocol, "carrier_pigeon"); },
         HRD_ERR_UNSUPPORTED_PROTOCOL},
        {"size without number", [](local_config& c) { SetText(c.dram_size, sizeof c.dram_size, "MB"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"size with bad unit", [](local_config& c) { SetText(c.dram_size, sizeof c.dram_size, "12XB"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"dram above its cap",
         [](local_config& c) {
             SetText(c.dram_size, sizeof c.dram_size, "2GB");
             SetText(c.max_dram_size, sizeof c.max_dram_size, "1GB");
         },
         HRD_ERR_INVALID_ARGUMENT},
        {"hbm above its cap",
         [](local_config& c) {
             SetText(c.hbm_size, sizeof c.hbm_size, "2MB");
             SetText(c.max_hbm_size, sizeof c.max_hbm_size, "1MB");
         },
         HRD_ERR_INVALID_ARGUMENT},
        {"hbm not a size", [](local_config& c) { SetText(c.hbm_size, sizeof c.hbm_size, "lots"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"url without port", [](local_config& c) { SetText(c.meta_service_url, 1024, "localhost"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"url with port 0", [](local_config& c) { SetText(c.meta_service_url, 1024, "tcp://127.0.0.1:0"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"url with huge port", [](local_config& c) { SetText(c.meta_service_url, 1024, "127.0.0.1:99999"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"url with path", [](local_config& c) { SetText(c.meta_service_url, 1024, "http://h/x:80"); },
         HRD_ERR_INVALID_ARGUMENT},
        {"zero timeout", [](local_config& c) { c.client_timeout_seconds = 0; }, HRD_ERR_INVALID_ARGUMENT},
        {"unknown log level", [](local_config& c) { SetText(c.log_level, sizeof c.log_level, "loud"); },
         HRD_ERR_INVALID_ARGUMENT},
    };
    for (const Case& test : cases) {
        local_config config = create_default_local_config();
        test.edit(config);
        ClientCore* client = CreateClient();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(ClientSetup(client, &config), test.status) << test.name;
        // Nothing works on a client whose set-up failed, and the refusal says what to do.
        int32_t status = 0;
        KeyView key{"k", 1};
        LogCapture log;
        ClientIsExist(client, &key, 1, &status);
        EXPECT_EQ(status, HRD_ERR_NOT_CONNECTED) << test.name;
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "IsExist: client not set up"), 1u) << test.name << "\n" << log.All();
        EXPECT_EQ(ClientInit(client, 0, true), HRD_ERR_NOT_CONNECTED) << test.name;
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "Init before a successful Setup"), 1u) << test.name << "\n" << log.All();
        DestroyClient(client);
    }
}

// A meta service that never answers: the ERROR line says how often and how long the client tried,
// not a sum of the time-out and the retry window that it never waited.
TEST(ClientSetup, UnreachableServiceReportsItsAttempts)
{
    // A bound socket that does not listen: connections to its port are refused.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    local_config config = create_default_local_config();
    SetText(config.meta_service_url, sizeof config.meta_service_url, url.c_str());
    // A one-second time-out with no retry window, so the ERROR line is expected to report exactly
    // one attempt.
    config.client_timeout_seconds = 1;
    config.client_retry_milliseconds = 0;
    ClientCore* client = CreateClient();
    ASSERT_NE(client, nullptr);
    LogCapture log;
    // Only failure is required here, not any particular status.
    EXPECT_NE(ClientSetup(client, &config), HRD_OK);
    EXPECT_EQ(log.Count(HRD_LOG_ERROR, "meta service at " + url + " not reachable: 1 attempt(s) in "), 1u)
        << log.All();
    DestroyClient(client);
    close(holder);
}

// ParseClientOptions only parses, so no service needs to be at these addresses. "localhost:1"
// passes because it has a port, while "localhost" alone is refused in the test above. The IPv6
// host must be in brackets.
TEST(ClientSetup, AcceptsBothUrlForms)
{
    for (const char* url : {"127.0.0.1:5000", "tcp://127.0.0.1:5000", "tcp://[::1]:5000", "localhost:1"}) {
        local_config config = create_default_local_config();
        SetText(config.meta_service_url, sizeof config.meta_service_url, url);
        ClientOptions options;
        EXPECT_EQ(ParseClientOptions(config, options), HRD_OK) << url;
    }
}

}  // namespace
