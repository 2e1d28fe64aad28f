// Default records, their text forms, endpoint syntax and status names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "records/endpoint_url.h"

namespace {

// Sizes the text with a first call given a null buffer and size 0, which returns the whole length,
// then formats into a string of exactly that length. Passing size() + 1 lets the terminating NUL
// land in the byte std::string already keeps after its last character, so nothing is cut.
std::string LocalText(const local_config& c) {
    std::string text(hrd_local_config_format(&c, nullptr, 0), '\0');
    hrd_local_config_format(&c, text.data(), text.size() + 1);
    return text;
}

// Splits at each '\n' and drops the breaks. For "a\nb\n" the loop pushes "a" and "b" and leaves
// start at 4, the text's size.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    // start reaches the size only when the text ends with a break. For "a\nb", start stops at 2,
    // the check fails, and "b" is never returned.
    EXPECT_EQ(start, text.size()) << "text must end with a line break";
    return lines;
}

// The local and meta defaults must name the same meta service url, keep the eviction thresholds
// ordered and no higher than 100, and start with zeroed reserved bytes.
TEST(HoardRecords, DefaultsFitTogether) {
    const local_config local = create_default_local_config();
    const hrd_meta_service_config_t meta = create_default_meta_config();
    EXPECT_STREQ(local.meta_service_url, meta.meta_service_url);
    EXPECT_STREQ(local.protocol, "host_shm");
    EXPECT_FALSE(meta.kv_events_enable);
    EXPECT_TRUE(meta.kv_events_hash_as_int);
    EXPECT_LT(meta.evict_threshold_low, meta.evict_threshold_high);
    EXPECT_LE(meta.evict_threshold_high, 100);
    EXPECT_EQ(meta.log_output_target, HRD_LOG_TARGET_SCREEN);
    // ASSERT stops at the first nonzero reserved byte rather than reporting every one.
    for (uint8_t b : local.reserved_head) ASSERT_EQ(b, 0);
    for (uint8_t b : meta.reserved_mid) ASSERT_EQ(b, 0);
}

// The formatter behaves like snprintf. It returns the full length whatever the buffer size and
// writes at most size - 1 characters plus a terminator, so the 16-byte buffer holds the first 15
// characters.
TEST(HoardRecords, FormatReportsWholeLengthAndCutsSafely) {
    local_config c = create_default_local_config();
    const std::string whole = LocalText(c);
    char small[16];
    EXPECT_EQ(hrd_local_config_format(&c, small, sizeof small), whole.size());
    EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
    // A null record gives length 0 and still leaves an empty string in the buffer.
    EXPECT_EQ(hrd_local_config_format(nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

TEST(HoardRecords, TextFieldWithoutTerminatorIsReadUpToItsCapacity) {
    local_config c = create_default_local_config();
    // Every byte of protocol is filled, so the formatter can only stop at the field's capacity.
    std::memset(c.protocol, 'p', sizeof c.protocol);  // no NUL: must not run into the next field
    // The expected line holds exactly sizeof protocol letters. Any byte read from the next field
    // would make the line longer and fail the match.
    std::string expected = "protocol: " + std::string(sizeof c.protocol, 'p');
    const auto lines = Lines(LocalText(c));
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
}

TEST(HoardRecords, MetaTextShowsNamesForCodes) {
    hrd_meta_service_config_t c = create_default_meta_config();
    c.log_level = HRD_LOG_TRACE;
    c.log_output_target = HRD_LOG_TARGET_BOTH;
    // Uses the same two-pass sizing as LocalText, here for the meta record.
    std::string text(hrd_meta_config_format(&c, nullptr, 0), '\0');
    hrd_meta_config_format(&c, text.data(), text.size() + 1);
    const auto lines = Lines(text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log_level: trace"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log_output_target: both"), lines.end());
    // The count pins how many lines the meta text has. Adding or removing a printed field changes
    // it.
    EXPECT_EQ(lines.size(), 35u);
}

// One table row: the url, the scheme passed to the split (nullptr for none), whether the split
// must succeed, and the host and port expected when it does.
struct EndpointCase {
    const char* url;
    const char* scheme;
    bool ok;
    const char* host;
    uint16_t port;
};

TEST(HoardRecords, EndpointSyntax) {
    const EndpointCase cases[] = {
        {"127.0.0.1:50088", "tcp", true, "127.0.0.1", 50088},
        {"tcp://meta-0.svc:1", "tcp", true, "meta-0.svc", 1},
        {"[::1]:0", "tcp", true, "[::1]", 0},
        {"http://h:65535", "http", true, "h", 65535},
        {"http://h:80", "tcp", false, "", 0},
        {"tcp://h:80", nullptr, false, "", 0},
        {"h:65536", "tcp", false, "", 0},
        {"h:", "tcp", false, "", 0},
        {":80", "tcp", false, "", 0},
        {"h", "tcp", false, "", 0},
        {"h:8a", "tcp", false, "", 0},
        {"a b:1", "tcp", false, "", 0},
        {"[::1:80", "tcp", false, "", 0},
        {"[]:80", "tcp", false, "", 0},
        {"h:000080", "tcp", false, "", 0},
        {"", "tcp", false, "", 0},
    };
    // Per the table, a bare host:port takes the given scheme, and an explicit scheme must match
    // it. A bracketed IPv6 host keeps its brackets. Ports above 65535, missing or non-digit ports,
    // the padded "000080", an empty host, a space in the host, an unclosed bracket and empty
    // brackets are all refused.
    for (const auto& c : cases) {
        // Both outputs start with sentinels so a failed split can be shown to write neither.
        char host[64] = "untouched";
        uint16_t port = 7;
        const int32_t status = hrd_split_endpoint(c.url, c.scheme, host, sizeof host, &port);
        EXPECT_EQ(status == HRD_OK, c.ok) << c.url;
        if (c.ok) {
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        } else {
            EXPECT_EQ(status, HRD_ERR_INVALID_ARGUMENT) << c.url;
            // A refused url leaves host and port exactly as they were, with not even a partial
            // host written.
            EXPECT_STREQ(host, "untouched") << c.url;
            EXPECT_EQ(port, 7) << c.url;
        }
    }
    // "hostname" plus its terminator needs 9 bytes but only 4 are given. The split is refused as
    // an invalid argument rather than truncated, and here the port pointer is null.
    char tiny[4];
    EXPECT_EQ(hrd_split_endpoint("hostname:1", nullptr, tiny, sizeof tiny, nullptr),
              HRD_ERR_INVALID_ARGUMENT);
}

TEST(HoardRecords, EveryStatusHasItsOwnName) {
    std::set<std::string> names;
    // Walks every code from HRD_ERR_DEVICE up to HRD_OK. Each must have a name of its own, not the
    // fallback, and the set insert catches any name used twice.
    for (int32_t s = HRD_ERR_DEVICE; s <= HRD_OK; ++s) {
        const std::string name = hrd_status_name(s);
        EXPECT_NE(name, "HRD_ERR_UNKNOWN") << s;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // The first code below the range falls back to the unknown name.
    EXPECT_STREQ(hrd_status_name(HRD_ERR_DEVICE - 1), "HRD_ERR_UNKNOWN");
}

}  // namespace
