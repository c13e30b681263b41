#include "core/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <string>

#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 7;

// Sends reach the fake link server as usual and then this hook, on the sending
// thread, so a test can answer before the exchange looks at op_state: the
// order of answer and test is then fixed instead of raced.
std::function<void(const SentMessage &, size_t)> g_on_send;
std::atomic<size_t> g_sends{0};
LinkServerApi g_api;

int32_t VANTO_CALL hooked_send(uint32_t dev_id, const uint8_t *message, uint16_t length) {
    int32_t r = FakeLinkServer::instance().api()->server_send(dev_id, message, length);
    size_t n = ++g_sends;
    if (g_on_send) g_on_send(SentMessage{dev_id, Bytes(message, message + length)}, n);
    return r;
}

class RequestTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        g_sends = 0;
        g_on_send = nullptr;
        g_api = *fake().api();
        g_api.server_send = &hooked_send;
        install_link_server(&g_api);
        terminal_ = &linked_terminal(kDev);
    }
    void TearDown() override {
        g_on_send = nullptr;
        install_link_server(fake().api());
        LibraryTest::TearDown();
    }

    DeviceEntry &entry() { return *find_entry(kDev); }

    int32_t run(const RequestSpec &spec, int32_t timeout, Bytes message = Msg(16, 16).text(8, "cmd")) {
        DeviceEntry &e = entry();
        platform::LockGuard guard(e.request_lock);
        return exchange(e, message.data(), static_cast<uint16_t>(message.size()), spec, timeout);
    }

    // The terminal's type 16 answer to a command with the given number.
    void answer(uint32_t number, bool accepted = true) {
        terminal_->send(Msg(16, 8).u8(3, accepted ? 1 : 2).u32(4, number));
    }

    FakeTerminal *terminal_ = nullptr;
};

const RequestSpec kCommand{kOpCommand, true};

TEST(HalfTimeout, TruncatesTowardZeroAndNeverWaitsForNegative) {
    const struct {
        int32_t timeout, half;
    } cases[] = {{0, 0},  {1, 0},  {2, 1},        {3, 1}, {1001, 500}, {INT32_MAX, INT32_MAX / 2},
                 {-1, 0}, {-5, 0}, {INT32_MIN, 0}};
    for (const auto &c : cases) EXPECT_EQ(half_timeout(c.timeout), c.half) << c.timeout;
}

TEST_F(RequestTest, BothSendsCarryOneNumberAndTheNextRequestTheNext) {
    const int32_t before = entry().request_seq.load();
    EXPECT_EQ(run(kCommand, 0), kOpCommand);
    EXPECT_EQ(run(kCommand, 0), kOpCommand);
    auto sent = fake().sent_of_type(kDev, 16);
    ASSERT_EQ(sent.size(), 4u);
    const uint32_t first = static_cast<uint32_t>(before) + 1;
    EXPECT_EQ(sent[0].u32(4), first);
    EXPECT_EQ(sent[1].bytes, sent[0].bytes);  // the resend is the same message, unchanged
    EXPECT_EQ(sent[2].u32(4), first + 1);
    EXPECT_EQ(sent[3].bytes, sent[2].bytes);
    EXPECT_EQ(static_cast<uint32_t>(entry().request_seq.load()), first + 1);
}

TEST_F(RequestTest, NumberWrapsAsA32BitNumber) {
    entry().request_seq = INT32_MAX;
    run(kCommand, 0);
    EXPECT_EQ(fake().sent_of_type(kDev, 16).at(0).u32(4), 0x80000000u);
    EXPECT_EQ(entry().request_seq.load(), INT32_MIN);
}

TEST_F(RequestTest, UnnumberedMessageKeepsItsBytes) {
    const int32_t before = entry().request_seq.load();
    run(RequestSpec{kOpLock, false}, 0, Msg(10, 8).u32(4, 0xDEADBEEF));
    auto sent = fake().sent_of_type(kDev, 10);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].u32(4), 0xDEADBEEFu);
    EXPECT_EQ(sent[1].u32(4), 0xDEADBEEFu);
    EXPECT_EQ(entry().request_seq.load(), before);
}

// The terminal's side of a table case.
struct Reply {
    FakeTerminal &terminal;
    void command(uint32_t number, bool accepted) {
        terminal.send(Msg(16, 8).u8(3, accepted ? 1 : 2).u32(4, number));
    }
    void lock() { terminal.send(Msg(10, 8).u8(2, 1)); }
};

// Answers given through the send hook, at a fixed point of the exchange.
struct AnswerCase {
    const char *name;
    int32_t timeout;
    // Called with the number of the request and the 1-based count of sends.
    std::function<void(Reply &, uint32_t number, size_t n)> on_send;
    size_t sends;
    int32_t final_state;
    int32_t result;  // under the usual mapping (commands map 9 to -3 themselves)
};

class AnswerTable : public RequestTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, FinalStateAndSends) {
    const AnswerCase &c = GetParam();
    Reply reply{*terminal_};
    g_on_send = [&](const SentMessage &m, size_t n) {
        if (c.on_send) c.on_send(reply, m.u32(4), n);
    };
    const int32_t final_state = run(kCommand, c.timeout);
    EXPECT_EQ(final_state, c.final_state);
    EXPECT_EQ(answered_or_timeout(final_state), c.result);
    EXPECT_EQ(fake().sent_of_type(kDev, 16).size(), c.sends);
    EXPECT_EQ(entry().op_state.load(), c.final_state);
}

const AnswerCase kAnswerCases[] = {
    {"AnsweredAtOnce", 40, [](Reply &r, uint32_t no, size_t) { r.command(no, true); }, 1, kOpIdle, 0},
    // A refusal is not idle, so the resend test holds; the answer to the
    // resend finds 9, not 7, and the refusal stands.
    {"Refused", 40, [](Reply &r, uint32_t no, size_t) { r.command(no, false); }, 2, kOpRefused, -2},
    {"Unanswered", 40, nullptr, 2, kOpCommand, -2},
    {"AnsweredAfterTheResend", 40,
     [](Reply &r, uint32_t no, size_t n) {
         if (n == 2) r.command(no, true);
     },
     2, kOpIdle, 0},
    {"AnswerWithAnotherNumber", 40, [](Reply &r, uint32_t no, size_t) { r.command(no + 1, true); }, 2,
     kOpCommand, -2},
    {"AnswerOfAnotherKind", 40, [](Reply &r, uint32_t, size_t) { r.lock(); }, 2, kOpCommand, -2},
    // First answer accepts, the answer to the resend refuses: it finds 0 and
    // changes nothing.
    {"SecondAnswerChangesNothing", 40,
     [](Reply &r, uint32_t no, size_t n) {
         if (n == 2) {
             r.command(no, true);
             r.command(no, false);
         }
     },
     2, kOpIdle, 0},
    {"ZeroAnsweredBeforeTheFirstTest", 0, [](Reply &r, uint32_t no, size_t) { r.command(no, true); }, 1,
     kOpIdle, 0},
    {"ZeroAnsweredBeforeTheSecondTest", 0,
     [](Reply &r, uint32_t no, size_t n) {
         if (n == 2) r.command(no, true);
     },
     2, kOpIdle, 0},
    {"ZeroUnanswered", 0, nullptr, 2, kOpCommand, -2},
    {"OneUnanswered", 1, nullptr, 2, kOpCommand, -2},
    {"NegativeUnanswered", -5, nullptr, 2, kOpCommand, -2},
    {"MostNegativeUnanswered", INT32_MIN, nullptr, 2, kOpCommand, -2},
};

INSTANTIATE_TEST_SUITE_P(Exchange, AnswerTable, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(RequestTest, NegativeTimeOutDoesNotWait) {
    // A wait of half a negative time-out would be an endless wait: run the
    // exchange aside and rescue it with an answer if it hangs.
    auto done = std::async(std::launch::async, [this] { return run(kCommand, -1000); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        answer(static_cast<uint32_t>(entry().request_seq.load()));
        done.wait();
        FAIL() << "a negative time-out waited";
    }
    EXPECT_EQ(done.get(), kOpCommand);
    EXPECT_EQ(fake().sent_of_type(kDev, 16).size(), 2u);
}

TEST_F(RequestTest, AnswerDuringTheSecondWaitEndsWithSuccess) {
    // The terminal only answers the resend, on its own thread.
    std::atomic<int> seen{0};
    fake().set_responder([&](const SentMessage &m) {
        if (m.type() == 16 && ++seen == 2) answer(m.u32(4));
    });
    EXPECT_EQ(run(kCommand, 160), kOpIdle);
    EXPECT_EQ(fake().sent_of_type(kDev, 16).size(), 2u);
}

TEST_F(RequestTest, LateAnswerToThePreviousRequestChangesNothing) {
    EXPECT_EQ(run(kCommand, 0), kOpCommand);
    const uint32_t old_number = static_cast<uint32_t>(entry().request_seq.load());
    // The old request's answer arrives while the next one waits.
    g_on_send = [&](const SentMessage &, size_t n) {
        if (n == 3) answer(old_number);
    };
    EXPECT_EQ(run(kCommand, 20), kOpCommand);
    EXPECT_EQ(entry().control_seq, 1);  // it was received, and dropped by its number
}

TEST_F(RequestTest, LateAnswerOfAnotherKindFindsAnotherCode) {
    // A clock answer for an earlier clock setting arrives during a command.
    g_on_send = [&](const SentMessage &, size_t n) {
        if (n == 1) terminal_->send(Msg(15, 8));
    };
    EXPECT_EQ(run(kCommand, 0), kOpCommand);
}

struct ResendCase {
    const char *name;
    RequestSpec spec;
    int32_t moved_to;  // what a handler makes of the code during the first wait
    size_t sends;
};

class ResendTest : public RequestTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(ResendTest, ResendTestFollowsTheOperation) {
    const ResendCase &c = GetParam();
    g_on_send = [&](const SentMessage &, size_t n) {
        if (n == 1) {
            entry().op_state = c.moved_to;
            entry().op_event.set();
        }
    };
    EXPECT_EQ(run(c.spec, 40, Msg(2, 16)), c.moved_to);
    EXPECT_EQ(fake().sent_of_type(kDev, 2).size(), c.sends);
}

const ResendCase kResendCases[] = {
    // The document start resends only while still 5; a running transfer is not disturbed.
    {"DocumentStartRunning", {kOpDocStart, false, Resend::kWhileStillCode}, kOpDocRunning, 1},
    {"DocumentStartEnded", {kOpDocStart, false, Resend::kWhileStillCode}, kOpIdle, 1},
    {"DocumentStartUnanswered", {kOpDocStart, false, Resend::kWhileStillCode}, kOpDocStart, 2},
    // Every other operation resends whenever op_state is not 0, a running phase included.
    {"FileRequestAnswering", {kOpFileRequest, true}, kOpFileReply, 2},
    {"FileRequestDone", {kOpFileRequest, true}, kOpIdle, 1},
};

INSTANTIATE_TEST_SUITE_P(Exchange, ResendTest, ::testing::ValuesIn(kResendCases),
                         [](const ::testing::TestParamInfo<ResendCase> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(RequestTest, ResetsTheEventBeforeSending) {
    // A signalled event left from before must not end the first wait: with
    // no answer, the resend happens only after a real wait, so an answer to
    // the first send that comes during it prevents the resend.
    entry().op_event.set();
    fake().set_responder([&](const SentMessage &m) {
        if (m.type() == 16) answer(m.u32(4));
    });
    EXPECT_EQ(run(kCommand, 4000), kOpIdle);
    EXPECT_EQ(fake().sent_of_type(kDev, 16).size(), 1u);
}

}  // namespace
}  // namespace nuv::test
