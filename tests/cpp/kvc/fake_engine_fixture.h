// Fixture for tests that run libtrove_kvc against the scriptable stand-in engine: the binding is
// pointed at the stand-in, every singleton is brought back to its initial state before and after
// each test, and log reports are captured.
#ifndef FAKE_ENGINE_FIXTURE_H
#define FAKE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/fake_cask.h"
#include "kvc/dl_casksdk_api.h"
#include "kvc/kv_operation.h"
#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_kvc_operation.h"
#include "kvc_test_support.h"
#include "trove_kvc.h"

namespace trove_test {

class FakeEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLibrary();
        Fake().FakeCaskReset();
        vor::trove::DlCaskSdkApi::gCaskSdkLibName = FakeCaskPath();
        capture_ = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        capture_.reset();
        ResetLibrary();
        Fake().FakeCaskReset();
        vor::trove::DlCaskSdkApi::gCaskSdkLibName = "libcask_sdk.so";
    }

    // Stops everything the library may have started and unloads the engine binding.
    static void ResetLibrary()
    {
        vor::trove::KvcExit();
        vor::trove::DlCaskSdkApi::CleanupLibrary();
    }

    static FakeCask &Fake() { return FakeCask::Get(); }
    LogCapture &Log() { return *capture_; }

    // Starts the library without an accelerator; fails the test when it does not start.
    void InitLibrary() { ASSERT_EQ(TroveKvCacheInit(-1), 0); }

private:
    std::unique_ptr<LogCapture> capture_;
};

}  // namespace trove_test

#endif  // FAKE_ENGINE_FIXTURE_H
