// Shared fixture of the runtime simulator tests: every test runs with device 0 current, no faults
// armed, and must give back every allocation and stream it made.
#pragma once

#include <gtest/gtest.h>

#include "acl_runtime.h"

class AclTest : public ::testing::Test {
protected:
    void SetUp() override {
        aclsimClearFaults();
        ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
        allocationsBefore_ = aclsimLiveAllocations();
        streamsBefore_ = aclsimLiveStreams();
    }

    void TearDown() override {
        aclsimClearFaults();
        EXPECT_EQ(aclsimLiveAllocations(), allocationsBefore_) << "device memory leaked";
        EXPECT_EQ(aclsimLiveStreams(), streamsBefore_) << "stream leaked";
    }

    void *DeviceAlloc(size_t size) {
        void *ptr = nullptr;
        EXPECT_EQ(aclrtMalloc(&ptr, size, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
        return ptr;
    }

    aclrtStream NewStream() {
        aclrtStream stream = nullptr;
        EXPECT_EQ(aclrtCreateStream(&stream), ACL_SUCCESS);
        return stream;
    }

private:
    size_t allocationsBefore_ = 0;
    size_t streamsBefore_ = 0;
};
