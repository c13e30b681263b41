// A library initialised against the fake link server, with a test clock, and
// a fresh process state for every test.
#pragma once

#include <gtest/gtest.h>

#include "NUV_link_api.h"
#include "core/runtime.h"
#include "support/fake_link_server.h"
#include "support/scratch_folder.h"

namespace nuv::test {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FakeLinkServer &fake() { return FakeLinkServer::instance(); }
    // A terminal with a device entry: linked once, numbering from 1.
    FakeTerminal &linked_terminal(uint32_t dev_id, int32_t device_type = 1);

    std::vector<std::unique_ptr<FakeTerminal>> terminals_;
    // The files write_temp_file made for this test go with the fixture.
    ScratchFolder scratch_;
};

// The same without Tessel_init, for tests of the state before it.
class UninitialisedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    FakeLinkServer &fake() { return FakeLinkServer::instance(); }
};

}  // namespace nuv::test
