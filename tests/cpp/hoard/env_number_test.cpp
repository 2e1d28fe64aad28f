// EnvNumber: a setting is taken only when its text is a whole number in range; anything else
// (a sign, an overflow, trailing text) falls back to the default instead of wrapping around.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>

#include "ha/high_availability.h"
#include "support/env_number.h"

namespace {

TEST(EnvNumber, TakesOnlyWholeNumbersInRange)
{
    constexpr const char* kName = "HOARD_TEST_ENV_NUMBER";
    constexpr uint64_t kFallback = 7;
    const struct {
        const char* text;
        uint64_t maximum;
        uint64_t expected;
    } cases[] = {
        {"", UINT64_MAX, kFallback},
        {"250", UINT64_MAX, 250},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, kFallback},  // one past the largest
        {"99999999999999999999999", UINT64_MAX, kFallback},
        {"-1", UINT64_MAX, kFallback},
        {" -1", UINT64_MAX, kFallback},  // strtoull reads past the blank and negates
        {"\t-200", UINT64_MAX, kFallback},
        {"12ms", UINT64_MAX, kFallback},
        {"99", 50, kFallback},
        {"5", UINT64_MAX, kFallback},  // below the minimum of 10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(setenv(kName, c.text, 1), 0);
        EXPECT_EQ(hoard::EnvNumber(kName, kFallback, 10, c.maximum), c.expected);
    }
    unsetenv(kName);
    EXPECT_EQ(hoard::EnvNumber(kName, kFallback, 10), kFallback);
}

// A setting kept in 32 bits refuses a number past them instead of keeping its low bits
// (4294967346 would have become a 50 ms time-out).
TEST(EnvNumber, ThirtyTwoBitSettingRefusesLargerNumbers)
{
    ASSERT_EQ(setenv("HOARD_CONFIG_STORE_TIMEOUT_MS", "4294967346", 1), 0);
    const hrd_meta_service_config_t config{};
    EXPECT_EQ(hoard::ha::ConfigStoreFrom(config).timeout_ms, 2000u);
    unsetenv("HOARD_CONFIG_STORE_TIMEOUT_MS");
}

}  // namespace
