// CopyPool: a part that throws (an allocation failing in a copy, say) must not end the process on
// a pool thread nor leave the pool's threads running parts of a batch whose caller has returned:
// Run returns only once every part is over, and then hands the first exception to its caller,
// as a batch without the pool would.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "client/copy_pool.h"

namespace {

TEST(CopyPool, APartThatThrowsReachesTheCallerAfterEveryPartIsOver)
{
    hoard::client::CopyPool pool(4);
    for (size_t throwing : {size_t{0}, size_t{5}, size_t{11}}) {
        SCOPED_TRACE(testing::Message() << "part " << throwing << " throws");
        constexpr size_t kParts = 12;
        std::vector<std::atomic<int>> ran(kParts);
        std::atomic<size_t> running{0};
        bool thrown = false;
        try {
            pool.Run(kParts, [&](size_t part) {
                running.fetch_add(1);
                ran[part].fetch_add(1);
                running.fetch_sub(1);
                if (part == throwing) {
                    throw std::runtime_error("copy failed");
                }
            });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        // Nothing of the batch runs after Run: every part ran exactly once, and none is still on.
        EXPECT_EQ(running.load(), 0u);
        for (size_t part = 0; part < kParts; ++part) {
            EXPECT_EQ(ran[part].load(), 1) << "part " << part;
        }
    }
    // The pool still shares batches afterwards.
    std::atomic<size_t> sum{0};
    pool.Run(8, [&](size_t part) { sum.fetch_add(part + 1); });
    EXPECT_EQ(sum.load(), 36u);
}

}  // namespace
