// The request exchange under loss, swept: each of the first datagrams of a
// request and its answer (request, answer, resent request, its answer) is
// dropped in turn and in pairs. One loss is recovered by the single resend;
// two give the no-answer result, after the full time-out; answers that come
// late, after their request gave up, change nothing for the next request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/op_state.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr int32_t kTimeout = 400;  // the resend goes at 200 ms; answers come in well under that
constexpr uint32_t kDev = 61;

// Datagrams of one exchange, in the order they would travel.
enum Datagram : unsigned { kRequest1 = 1, kAnswer1 = 2, kRequest2 = 4, kAnswer2 = 8 };

struct RequestKind {
    const char *name;
    uint8_t type;       // of the request
    int32_t no_answer;  // its result when no answer comes
    // Makes the request; a text answer goes to text, written only on success.
    std::function<int32_t(int32_t timeout, std::string &text)> call;
    std::function<Bytes(const SentMessage &, const std::string &text)> answer;
};

const std::vector<RequestKind> &kinds() {
    static const std::vector<RequestKind> all = {
        {"command", 16, TESSEL_E_TIMEOUT,
         [](int32_t t, std::string &) { return Tessel_send_cmd(static_cast<int32_t>(kDev), "beep", t); },
         [](const SentMessage &m, const std::string &) {
             return Bytes(Msg(16, 8).u8(3, 1).u32(4, m.u32(4)));
         }},
        {"command_ret", 5, TESSEL_E_REFUSED,
         [](int32_t t, std::string &out) {
             int32_t value = 0;
             char text[TESSEL_REPLY_TEXT_SIZE] = {};
             std::strncpy(text, out.c_str(), sizeof text - 1);
             int32_t r = Tessel_send_cmd_ret(static_cast<int32_t>(kDev), "echo", &value, text, t);
             out = text;
             return r;
         },
         [](const SentMessage &m, const std::string &text) {
             return Bytes(Msg(6, 12).u32(4, m.u32(4)).i32(8, 5).text(12, text));
         }},
    };
    return all;
}

class LossSweepTest : public LibraryTest {
  protected:
    DeviceEntry &entry() { return *runtime().table.find(kDev); }

    // Plays the terminal behind a lossy network: the k-th request of the
    // exchange and its answer are dropped as drops says; answers that are
    // not dropped but held go to held_ instead of the host.
    void play(FakeTerminal &t, const RequestKind &kind, unsigned drops, bool hold = false) {
        auto count = std::make_shared<std::atomic<int>>(0);
        fake().set_responder([this, &t, &kind, drops, hold, count](const SentMessage &m) {
            if (m.type() != kind.type) return;
            int k = ++*count;  // 1: the request, 2: its resend
            unsigned request = k == 1 ? kRequest1 : kRequest2, answer = k == 1 ? kAnswer1 : kAnswer2;
            if (k > 2 || (drops & request)) return;
            Bytes reply = kind.answer(m, "answer " + std::to_string(k));
            if (drops & answer) return;
            if (hold) {
                std::lock_guard<std::mutex> guard(held_mutex_);
                held_.push_back(reply);
                return;
            }
            t.send(reply);
        });
    }

    std::mutex held_mutex_;
    std::vector<Bytes> held_;  // guarded by held_mutex_
};

TEST_F(LossSweepTest, OneLossIsRecoveredTwoGiveNoAnswerAfterTheFullTimeOut) {
    FakeTerminal &t = linked_terminal(kDev);
    const struct {
        const char *name;
        unsigned drops;
        bool answered;
        size_t sends;
    } cases[] = {
        {"none", 0, true, 1},
        {"request", kRequest1, true, 2},
        {"answer", kAnswer1, true, 2},
        {"request_and_resend", kRequest1 | kRequest2, false, 2},
        {"request_and_second_answer", kRequest1 | kAnswer2, false, 2},
        {"answer_and_resend", kAnswer1 | kRequest2, false, 2},
        {"both_answers", kAnswer1 | kAnswer2, false, 2},
    };
    for (const RequestKind &kind : kinds()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(kind.name) + "/" + c.name);
            play(t, kind, c.drops);
            fake().drain();
            const size_t before = fake().sent_of_type(kDev, kind.type).size();
            const auto start = std::chrono::steady_clock::now();
            std::string text;
            EXPECT_EQ(kind.call(kTimeout, text), c.answered ? 0 : kind.no_answer);
            const auto waited = std::chrono::steady_clock::now() - start;
            fake().drain();
            EXPECT_EQ(fake().sent_of_type(kDev, kind.type).size() - before, c.sends);
            if (c.answered) {
                EXPECT_EQ(entry().op_state.load(), kOpIdle);
                // The answer that came is the one to the request that reached the terminal.
                if (kind.type == 5) {
                    EXPECT_EQ(text, c.drops & (kRequest1 | kAnswer1) ? "answer 2" : "answer 1");
                }
            }
            // No answer is decided only once both halves of the time-out have run out.
            if (!c.answered) {
                EXPECT_GE(waited, std::chrono::milliseconds(kTimeout - 10));
            }
        }
    }
    fake().set_responder(nullptr);
}

TEST_F(LossSweepTest, LateAnswersChangeNothing) {
    FakeTerminal &t = linked_terminal(kDev);
    for (const RequestKind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        {
            std::lock_guard<std::mutex> guard(held_mutex_);
            held_.clear();
        }
        // Both answers are held back past the time-out.
        play(t, kind, 0, true);
        std::string text;
        EXPECT_EQ(kind.call(kTimeout, text), kind.no_answer);
        fake().drain();
        std::vector<Bytes> late;
        {
            std::lock_guard<std::mutex> guard(held_mutex_);
            late = held_;
        }
        ASSERT_EQ(late.size(), 2u);
        for (const Bytes &b : late) t.send(b);
        // They arrive again during the next request, which gets no answer of
        // its own: they carry the old number and do not stand in for it, and
        // the host's output is not written.
        auto count = std::make_shared<std::atomic<int>>(0);
        fake().set_responder([&t, &kind, late, count](const SentMessage &m) {
            if (m.type() == kind.type && ++*count == 1)
                for (const Bytes &b : late) t.send(b);
        });
        text = "untouched";
        EXPECT_EQ(kind.call(kTimeout, text), kind.no_answer);
        EXPECT_EQ(text, "untouched");
        fake().drain();
        // A fresh answer still completes the request after.
        play(t, kind, 0);
        EXPECT_EQ(kind.call(kTimeout, text), 0);
        if (kind.type == 5) {
            EXPECT_EQ(text, "answer 1");
        }
    }
    fake().set_responder(nullptr);
}

}  // namespace
}  // namespace nuv::test
