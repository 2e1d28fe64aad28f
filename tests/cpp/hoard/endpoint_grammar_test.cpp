// The client, the data plane and the meta service read endpoints with one grammar: whatever the
// configuration records' check accepts, the parser accepts with the same host and port, and the
// reverse.
#include <gtest/gtest.h>

#include <string>

#include "records/endpoint_url.h"
#include "support/endpoint.h"

namespace {

TEST(EndpointGrammar, TheParserAndTheRecordsCheckAgree)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;  // as Endpoint keeps it (no brackets)
        uint16_t port;
    };
    const Case cases[] = {
        {"meta-0.cluster.local:50051", true, "meta-0.cluster.local", 50051},
        {"tcp://10.0.0.7:9000", true, "10.0.0.7", 9000},
        {"[::1]:5", true, "::1", 5},
        {"tcp://[fe80::2]:65535", true, "fe80::2", 65535},
        {"::1:5", false, "", 0},
        {"a b:1", false, "", 0},
        {"host/x:1", false, "", 0},
        {"http://host:1", false, "", 0},
        {"host:", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:1x", false, "", 0},
        {":1", false, "", 0},
        {"[fe80::1%eth0]:1", false, "", 0},
        {"host\nINFO forged:1", false, "", 0},
    };
    for (const Case& c : cases) {
        hoard::Endpoint endpoint;
        char host[hoard::kMaxEndpointHost + 1] = {};
        uint16_t port = 0;
        const bool checked = hrd_split_endpoint(c.text, "tcp", host, sizeof host, &port) == HRD_OK;
        const bool parsed = hoard::ParseEndpoint(c.text, endpoint, false, "endpoint");
        EXPECT_EQ(checked, c.ok) << c.text;
        EXPECT_EQ(parsed, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(endpoint.host, c.host) << c.text;
            EXPECT_EQ(endpoint.port, c.port) << c.text;
        }
    }
    // Port 0 ("any") only where the caller allows it.
    hoard::Endpoint any;
    EXPECT_FALSE(hoard::ParseEndpoint("127.0.0.1:0", any, false, "endpoint"));
    EXPECT_TRUE(hoard::ParseEndpoint("127.0.0.1:0", any, true, "endpoint"));
    EXPECT_EQ(any.port, 0);
    // A text with a NUL inside is not the text the check saw.
    EXPECT_FALSE(hoard::ParseEndpoint(std::string("host:1\0:2", 9), any, true, "endpoint"));
}

}  // namespace
