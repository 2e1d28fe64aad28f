// No exception leaves the library: each becomes a status and one ERROR line naming the call.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "hoard_log_capture.h"
#include "log/call_barrier.h"

namespace {

TEST(CallBarrier, EveryExceptionBecomesAStatusAndAnErrorLine)
{
    struct Case {
        const char* name;
        std::function<int32_t()> body;
        int32_t status;
        const char* line;  // part of the ERROR line, or nullptr for none
    };
    const Case cases[] = {
        {"returns", [] { return static_cast<int32_t>(HRD_ERR_NOT_FOUND); }, HRD_ERR_NOT_FOUND, nullptr},
        {"bad_alloc", []() -> int32_t { throw std::bad_alloc(); }, HRD_ERR_OUT_OF_MEMORY, "bad_alloc: out of memory"},
        {"runtime_error", []() -> int32_t { throw std::runtime_error("disk on fire"); }, HRD_ERR_INTERNAL,
         "runtime_error: disk on fire"},
        {"int", []() -> int32_t { throw 7; }, HRD_ERR_INTERNAL, "int: unknown exception"},
    };
    for (const Case& c : cases) {
        hoard_test::LogCapture log;
        EXPECT_EQ(hoard::CallBarrier(c.name, c.body), c.status) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(HRD_LOG_ERROR, c.line), 1u) << log.All();
        } else {
            EXPECT_EQ(log.Count(HRD_LOG_ERROR, ""), 0u) << log.All();
        }
    }
}

}  // namespace
