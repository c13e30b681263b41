/*
 * Gives each test a reset fake link server, a fresh runtime and a clock starting at 1000, and
 * quiets the fake's worker before the clock is removed.
 */
#include "support/library_fixture.h"

namespace nuv::test {

namespace {
void fresh_process_state() {
    FakeLinkServer::instance().reset();
    start_fresh_runtime();
    runtime().start_keepalive = false;
    install_link_server(FakeLinkServer::instance().api());
    TestClock::install(1000);
}
}  // namespace

void LibraryTest::SetUp() {
    fresh_process_state();
    ASSERT_EQ(Tessel_init("127.0.0.1", 9000, "00112233445566778899AABBCCDDEEFF"), 0);
}

void LibraryTest::TearDown() {
    // Responders are cleared before the drain, so answers sent by jobs still queued add no further
    // jobs and the drain can finish.
    fake().set_responder(nullptr);
    fake().set_linkto_responder(nullptr);
    fake().drain();
    TestClock::uninstall();
}

FakeTerminal &LibraryTest::linked_terminal(uint32_t dev_id, int32_t device_type) {
    terminals_.push_back(std::make_unique<FakeTerminal>(dev_id, device_type));
    terminals_.back()->link();
    return *terminals_.back();
}

void UninitialisedTest::SetUp() { fresh_process_state(); }
void UninitialisedTest::TearDown() { TestClock::uninstall(); }

}  // namespace nuv::test
