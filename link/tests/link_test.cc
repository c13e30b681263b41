// Server and terminals over real UDP on loopback, each terminal on its own
// 127.0.x.y address.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "link/server.h"
#include "link/terminal.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::Capture;
using test::Injector;
using test::kKey;
using test::kOtherKey;
using test::loopback;
using test::wait_for;

// The number is the one the sender gave the message. It belongs to the message and not to the
// datagram, so a retransmission arrives with the same number again.
struct Received {
    uint32_t dev_id;
    std::vector<uint8_t> message;
    int32_t number;
};

// What the server's callbacks saw.
class Recorder {
  public:
    // Stores the pointer itself, which lets a test check that a second link of a device reports
    // the same storage. The lock is needed because callbacks can run on two threads at once.
    void link(uint32_t dev_id, uint8_t *record) {
        std::lock_guard<std::mutex> guard(mutex_);
        links_.emplace_back(dev_id, record);
    }
    void message(uint32_t dev_id, const uint8_t *m, uint32_t n, int32_t number) {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back({dev_id, std::vector<uint8_t>(m, m + n), number});
    }
    size_t links() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return links_.size();
    }
    std::pair<uint32_t, uint8_t *> link_at(size_t i) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return links_.at(i);
    }
    // Returns a snapshot, so callers can index it without holding the lock while further messages
    // arrive.
    std::vector<Received> messages() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, uint8_t *>> links_;
    std::vector<Received> messages_;
};

// Each test gets a fresh fixture, and the order of calls matters: network_ is changed first,
// start_server copies it into the configuration, and only then can terminal_config ask the server
// for its address.
class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        network_.has_broadcast = false;  // tests never send beyond loopback
        // The port must be free on all sixty addresses, since every terminal binds the same port
        // on its own address and the server searches on that one discovery port.
        port_ = test::free_port(terminal_addresses());
        network_.discovery_port = port_;
    }

    // Addresses terminals of this test bind: 127.0.1.1 .. 127.0.1.60.
    static std::vector<uint32_t> terminal_addresses() {
        std::vector<uint32_t> out;
        for (uint32_t i = 1; i <= 60; ++i) out.push_back(loopback(1, i));
        return out;
    }

    // Callbacks the test leaves empty go to recorder_, so a test can replace one and still count
    // with the other. With enable false the server runs but drops what terminals send it to link.
    void start_server(ServerCallbacks callbacks = {}, bool enable = true) {
        ServerConfig config;
        // Port 0 lets the system choose; the real port is known afterwards from server_->local().
        config.bind = {loopback(0, 1), 0};
        config.key = kKey;
        // The server goes on reading this array after the start, so a test that rewrites it
        // changes the key used in later handshakes.
        config.agent_key = agent_key_;
        config.network = network_;
        if (!callbacks.on_link) callbacks.on_link = [this](uint32_t d, uint8_t *r) { recorder_.link(d, r); };
        if (!callbacks.on_message)
            callbacks.on_message = [this](uint32_t d, const uint8_t *m, uint32_t n, int32_t s) {
                recorder_.message(d, m, n, s);
            };
        std::string error;
        server_ = Server::start(config, std::move(callbacks), error);
        ASSERT_TRUE(server_) << error;
        server_->enable(enable);
    }

    TerminalConfig terminal_config(uint32_t index, bool to_server = true) {
        TerminalConfig c;
        c.dev_id = 1000 + index;
        c.bind = {loopback(1, index), port_};
        if (to_server) c.server = server_->local();
        c.key = derive_terminal_key(kKey.data(), c.dev_id);
        c.device_type = 7;
        c.serial = "SN-" + std::to_string(index);
        c.firmware = "fw 2.1";
        c.mac = {0, 17, 34, 51, 68, static_cast<uint8_t>(index)};
        c.lock_state = 1;
        c.photo_param = 0x60;
        c.finger_param = 0x61;
        c.retry_ms = 20;
        return c;
    }

    // The hook is installed before start, as the terminal may send its first datagram right away.
    // The terminals are held by pointer, so the returned reference stays valid when the vector
    // grows. Other hooks cannot be set in time through this method; tests that need them build
    // their Terminal themselves.
    Terminal &add_terminal(const TerminalConfig &config, Capture *capture = nullptr) {
        terminals_.push_back(std::make_unique<Terminal>(config));
        Terminal &t = *terminals_.back();
        if (capture)
            t.on_sent = [capture](Kind k, std::vector<uint8_t> &d) {
                // Returning true lets the datagram go out; false would hold it back.
                capture->add(k, d);
                return true;
            };
        std::string error;
        EXPECT_TRUE(t.start(error)) << error;
        return t;
    }

    uint64_t drops(Drop reason) const { return server_->counters().get(reason); }

    NetworkSettings network_;
    uint16_t port_ = 0;
    uint8_t agent_key_[kKeySize] = {};
    Recorder recorder_;
    std::unique_ptr<Server> server_;
    std::vector<std::unique_ptr<Terminal>> terminals_;  // destroyed before the server
    void TearDown() override { terminals_.clear(); }
};

TEST_F(LinkTest, TerminalLinksByItselfAndTheRecordArrivesWhole) {
    start_server();
    TerminalConfig c = terminal_config(1);
    Terminal &t = add_terminal(c);
    ASSERT_TRUE(wait_for([&] { return recorder_.links() == 1 && t.linked(); }));
    auto [dev_id, record] = recorder_.link_at(0);
    EXPECT_EQ(dev_id, 1001u);
    auto expected = make_record(c);
    // Compares the whole record with the one built from the same configuration. The checks after
    // it pin single fields to their offsets, so a layout error shared by both sides would still
    // show: address at 16, port at 36, photo_param at 60 and the serial as a terminated string at
    // 96.
    EXPECT_EQ(std::memcmp(record, expected.data(), kRecordSize), 0);
    EXPECT_EQ(get_u32(record + 16), loopback(1, 1));
    EXPECT_EQ(get_u16(record + 36), port_);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record + 96)), "SN-1");
    EXPECT_EQ(record[60], 0x60);

    // A second link of the same device reports the same record storage.
    ASSERT_EQ(server_->kill(1001), 0);
    // The terminal has a server configured and links again on its own after the kill, so the count
    // goes from 1 to 2 without further help.
    ASSERT_TRUE(wait_for([&] { return recorder_.links() == 2; }));
    EXPECT_EQ(recorder_.link_at(1).second, record);
    EXPECT_EQ(server_->kill(4242), -1) << "no link to end";
}

TEST_F(LinkTest, ServerAsksTerminalsToLink) {
    // Only the third terminal's address is listed, so an invitation by id alone cannot reach the
    // other two by way of the list. It must be set before start_server copies the settings.
    network_.search_list = {loopback(1, 3)};
    start_server();
    TerminalConfig c = terminal_config(1, false);
    Terminal &by_address = add_terminal(c);
    Terminal &by_last_seen = add_terminal(terminal_config(2, false));
    Terminal &by_search_list = add_terminal(terminal_config(3, false));
    // Longer than the 20 ms retry, so a terminal inclined to link unasked would have tried by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(recorder_.links(), 0u) << "no server configured: nobody links unasked";

    EXPECT_EQ(server_->linkto(1001, loopback(1, 1), port_), 0);
    ASSERT_TRUE(wait_for([&] { return by_address.linked() && recorder_.links() == 1; }));
    EXPECT_EQ(recorder_.link_at(0).first, 1001u);

    // A search answer is no link: it leaves the address for an invitation by
    // id alone unknown. Where a link completed is known, and used.
    std::atomic<int> answers{0};
    ASSERT_EQ(server_->search(port_, 2, "127.0.1.2", [&](uint32_t, const uint8_t *, uint32_t) { ++answers; }),
              0);
    ASSERT_TRUE(wait_for([&] { return answers == 1; }));
    EXPECT_EQ(server_->linkto(1002, 0xFFFFFFFFu, 0), 0);
    // That nothing happens cannot be polled for, so the test waits a fixed time before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(by_last_seen.linked()) << "the invitation went to the search list only";
    EXPECT_EQ(server_->linkto(1002, loopback(1, 2), port_), 0);
    ASSERT_TRUE(wait_for([&] { return by_last_seen.linked(); }));
    EXPECT_EQ(server_->kill(1002), 0);
    ASSERT_TRUE(wait_for([&] { return !by_last_seen.linked(); }));
    EXPECT_EQ(server_->linkto(1002, 0xFFFFFFFFu, 0), 0);
    ASSERT_TRUE(wait_for([&] { return by_last_seen.linked(); }));

    // Never seen: the invitation goes to the search list on the discovery port.
    EXPECT_EQ(server_->linkto(1003, 0xFFFFFFFFu, 0), 0);
    // Four links in all: 1001 once, 1002 twice because of the kill, and 1003 once.
    ASSERT_TRUE(wait_for([&] { return by_search_list.linked() && recorder_.links() == 4; }));
    // A dev_id of 0 names no terminal and is refused with -2.
    EXPECT_EQ(server_->linkto(0, 0xFFFFFFFFu, 0), -2);
}

TEST_F(LinkTest, MessagesTravelIntactBothWaysWithTheirNumbers) {
    start_server();
    std::mutex mutex;
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> at_terminal;
    TerminalConfig c = terminal_config(1);
    // Built by hand and not through add_terminal, which starts the terminal before on_message
    // could be set.
    auto t = std::make_unique<Terminal>(c);
    t->on_message = [&](const uint8_t *m, size_t n, int32_t number) {
        std::lock_guard<std::mutex> guard(mutex);
        at_terminal.emplace_back(std::vector<uint8_t>(m, m + n), number);
    };
    std::string error;
    ASSERT_TRUE(t->start(error)) << error;
    ASSERT_TRUE(wait_for([&] { return t->linked() && recorder_.links() == 1; }));

    std::vector<uint8_t> small = {16, 0, 0, 1, 7, 0, 0, 0};
    std::vector<uint8_t> largest(kMaxMessage);
    // A factor of 31 makes the bytes run 0, 31, 62 and so on, with the tenth wrapping to 279 - 256
    // = 23. Neighbouring bytes differ, so a shifted or cut message would not compare equal.
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(t->send(small.data(), small.size()), 1);
    ASSERT_TRUE(
        wait_for([&] { return recorder_.messages().size() == 1; }));  // keep the order simple to check
    EXPECT_EQ(t->send(largest.data(), largest.size()), 2);
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 2; }));
    // Sent again under the old number but as a new datagram, so it is not taken for a replay. The
    // server delivers it a second time and leaves it to the receiver to notice the repeated
    // number.
    EXPECT_TRUE(t->send_numbered(2, largest.data(), largest.size())) << "a retransmission";
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 3; }));
    std::vector<uint8_t> too_long(kMaxMessage + 1);
    EXPECT_EQ(t->send(too_long.data(), too_long.size()), -1);
    auto got = recorder_.messages();
    EXPECT_EQ(got[0].message, small);
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[1].message, largest);
    EXPECT_EQ(got[1].number, 2);
    EXPECT_EQ(got[2].number, 2) << "the retransmission keeps its number";
    EXPECT_EQ(got[2].dev_id, 1001u);

    EXPECT_EQ(server_->send(1001, small.data(), small.size()), 0);
    EXPECT_EQ(server_->send(1001, largest.data(), largest.size()), 0);
    // The server tells its refusals apart: -2 for a message above kMaxMessage, -1 for a dev_id
    // without a link. The largest size itself still passes.
    EXPECT_EQ(server_->send(1001, too_long.data(), too_long.size()), -2);
    EXPECT_EQ(server_->send(9999, small.data(), small.size()), -1);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return at_terminal.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(at_terminal[0].first, small);
        // Each direction counts for itself: the terminal has already used 1 and 2, yet the
        // server's first message is number 1.
        EXPECT_EQ(at_terminal[0].second, 1);
        EXPECT_EQ(at_terminal[1].first, largest);
        EXPECT_EQ(at_terminal[1].second, 2);
    }

    // Numbering starts again from 1 after a new link.
    server_->kill(1001);
    ASSERT_TRUE(wait_for([&] { return recorder_.links() == 2 && t->linked(); }));
    EXPECT_EQ(t->send(small.data(), small.size()), 1);
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 4; }));
    EXPECT_EQ(recorder_.messages()[3].number, 1);
    t.reset();
}

TEST_F(LinkTest, ServerSendsFromInsideItsCallback) {
    ServerCallbacks callbacks;
    // Calls back into the server from its own callback thread. This works only as long as the
    // server holds no lock around the callback that send needs as well. Links are still recorded,
    // since on_link is left to the fixture.
    callbacks.on_message = [this](uint32_t dev_id, const uint8_t *m, uint32_t n, int32_t number) {
        recorder_.message(dev_id, m, n, number);
        server_->send(dev_id, m, n);  // echo
    };
    start_server(std::move(callbacks));
    std::atomic<int> echoes{0};
    auto t = std::make_unique<Terminal>(terminal_config(1));
    t->on_message = [&](const uint8_t *, size_t, int32_t) { ++echoes; };
    std::string error;
    ASSERT_TRUE(t->start(error));
    ASSERT_TRUE(wait_for([&] { return t->linked(); }));
    uint8_t m[] = {2, 0, 0, 0};
    for (int i = 0; i < 5; ++i) t->send(m, sizeof m);
    EXPECT_TRUE(wait_for([&] { return echoes == 5; }));
    t.reset();
}

// Each forged datagram is dropped, counted under its reason, and never delivered.
TEST_F(LinkTest, ForgedAndReplayedDatagramsAreDroppedAndCounted) {
    start_server();
    Capture capture;
    std::atomic<bool> hold{false};
    auto t = std::make_unique<Terminal>(terminal_config(1));
    // Records first and decides afterwards, so a held datagram can still be fetched from capture
    // though the server has not seen it. It must be in place before start, because the hello and
    // confirm of the handshake are replayed at the end.
    t->on_sent = [&](Kind k, std::vector<uint8_t> &d) {
        capture.add(k, d);
        return !(k == Kind::kData && hold.load());
    };
    std::string error;
    ASSERT_TRUE(t->start(error));
    ASSERT_TRUE(wait_for([&] { return t->linked() && recorder_.links() == 1; }));
    uint8_t m[] = {2, 0, 0, 0, 1, 2, 3};
    ASSERT_EQ(t->send(m, sizeof m), 1);
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 1; }));
    const std::vector<uint8_t> delivered = capture.get(Kind::kData, 0);
    // The second message is held back: its counter is fresh, so only the
    // seal can refuse its altered copies.
    hold = true;
    ASSERT_EQ(t->send(m, sizeof m), 2);
    const std::vector<uint8_t> fresh = capture.get(Kind::kData, 1);
    ASSERT_FALSE(fresh.empty());

    Injector injector;
    struct Case {
        const char *name;
        std::function<std::vector<uint8_t>()> make;
        Drop reason;
    };
    // Each entry builds its datagram when its turn comes and names the check that must refuse it.
    // The reasons also fix the order of the checks: an altered copy of a delivered datagram counts
    // as replayed, so the counter is looked at before the seal, and an oversized one counts as too
    // long though its header is wrong as well.
    const Case cases[] = {
        {"replayed", [&] { return delivered; }, Drop::kReplayed},
        {"replayed and altered",
         [&] {
             auto d = delivered;
             // Alters the first byte after the header and leaves the counter alone, so this copy
             // differs from the plain replay only in its sealed part.
             d[kSessionHeaderSize] ^= 1;
             return d;
         },
         Drop::kReplayed},
        {"flipped byte in the ciphertext",
         [&] {
             auto d = fresh;
             d[kSessionHeaderSize + 2] ^= 0x80;
             return d;
         },
         Drop::kAuthFailed},
        {"flipped byte in the counter",
         [&] {
             auto d = fresh;
             // The counter travels in the open header but is covered by the seal: a changed value
             // fails authentication and does not pass as another fresh datagram.
             d[12] ^= 0x01;
             return d;
         },
         Drop::kAuthFailed},
        {"flipped kind",
         [&] {
             auto d = fresh;
             // Byte 3 holds the kind. It is sealed in too, so a data datagram cannot be relabelled
             // as a confirm.
             d[3] = static_cast<uint8_t>(Kind::kConfirm);
             return d;
         },
         Drop::kAuthFailed},
        {"flipped tag",
         [&] {
             auto d = fresh;
             d.back() ^= 0x01;
             return d;
         },
         Drop::kAuthFailed},
        {"truncated",
         [&] {
             auto d = fresh;
             // Three bytes fewer still leave enough to be looked at, so the seal refuses it. The
             // next case keeps only 10 bytes, which ends before the counter at byte 12, and is
             // refused for its length.
             d.resize(d.size() - 3);
             return d;
         },
         Drop::kAuthFailed},
        {"cut to the header",
         [&] {
             auto d = fresh;
             d.resize(10);
             return d;
         },
         Drop::kTooShort},
        {"not ours", [] { return std::vector<uint8_t>(40, 0xAB); }, Drop::kBadHeader},
        {"other session id",
         [&] {
             auto d = fresh;
             // Byte 4 belongs to the session id. With no session found there is no key to check
             // the seal with, so the reason is the unknown session and not a failed seal.
             d[4] ^= 0x01;
             return d;
         },
         Drop::kUnknownSession},
        {"oversized", [] { return std::vector<uint8_t>(kMaxDatagram + 20, 0); }, Drop::kTooLong},
        {"wrong key",
         [&] {
             // A well-formed answer for a real dev_id, sealed with a key derived from a different
             // master key. The server derives its own key for 1001 and the seal does not open.
             Key32 wrong = prelink_key(derive_terminal_key(kOtherKey.data(), 1001));
             std::vector<uint8_t> plain(kAnswerPlain, 0);
             return seal_prelink(wrong, Kind::kAnswer, 1001, plain.data(), plain.size());
         },
         Drop::kAuthFailed},
    };
    for (const auto &c : cases) {
        // Cases go one at a time, and each waits for exactly one more drop under its reason before
        // the next is sent. Several cases share a reason, so overlapping them would blur which one
        // was counted.
        uint64_t before = drops(c.reason);
        injector.send(c.make(), server_->local());
        EXPECT_TRUE(wait_for([&] { return drops(c.reason) == before + 1; })) << c.name;
    }
    EXPECT_EQ(recorder_.messages().size(), 1u);
    // The untouched original still counts: the copies did not use up its counter.
    injector.send(fresh, server_->local());
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 2; }));
    EXPECT_EQ(recorder_.messages()[1].number, 2);

    // The handshake replayed: the old hello draws a challenge nobody can
    // answer, the old confirm's counter is used up; the link stays.
    size_t links = recorder_.links();
    uint64_t replayed = drops(Drop::kReplayed);
    injector.send(capture.get(Kind::kHello), server_->local());
    injector.send(capture.get(Kind::kConfirm), server_->local());
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kReplayed) == replayed + 1; }));
    EXPECT_EQ(recorder_.links(), links);
    hold = false;
    // The held message used up number 2 at the terminal even though it was not sent, so this one
    // is 3.
    EXPECT_EQ(t->send(m, sizeof m), 3);
    EXPECT_TRUE(wait_for([&] { return recorder_.messages().size() == 3; })) << "the link was not disturbed";
    t.reset();
}

TEST_F(LinkTest, WrongKeyCannotLinkOrInject) {
    start_server();
    TerminalConfig c = terminal_config(1);
    // Only the master key differs; the dev_id and everything else are what the server would
    // accept.
    c.key = derive_terminal_key(kOtherKey.data(), c.dev_id);
    Terminal &t = add_terminal(c);
    // Two failures show that the terminal tried again after the first refusal and got no further.
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kAuthFailed) >= 2; }));
    EXPECT_FALSE(t.linked());
    EXPECT_EQ(recorder_.links(), 0u);

    // And its answers mean nothing to the server: a search finds no such terminal.
    std::atomic<int> answers{0};
    const uint64_t before = drops(Drop::kAuthFailed);
    server_->search(port_, 2, "127.0.1.1", [&](uint32_t, const uint8_t *, uint32_t) { ++answers; });
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kAuthFailed) > before; }));
    EXPECT_EQ(answers, 0);
}

TEST_F(LinkTest, KilledLinkDropsTheOldSessionsDatagrams) {
    start_server();
    Capture capture;
    std::atomic<int> ups{0}, downs{0};
    TerminalConfig c = terminal_config(1);
    // Without this the terminal would link again right after the kill, and the unlinked state
    // checked below could be missed. Each link of this test is therefore asked for with link().
    c.auto_link = false;
    auto t = std::make_unique<Terminal>(c);
    t->on_sent = [&](Kind k, std::vector<uint8_t> &d) {
        capture.add(k, d);
        return true;
    };
    t->on_link = [&](bool up) { ++(up ? ups : downs); };
    std::string error;
    ASSERT_TRUE(t->start(error));
    t->link();
    ASSERT_TRUE(wait_for([&] { return t->linked() && recorder_.links() == 1; }));
    uint8_t m[] = {2, 0, 0, 0};
    ASSERT_EQ(t->send(m, sizeof m), 1);
    ASSERT_TRUE(wait_for([&] { return recorder_.messages().size() == 1; }));
    const auto first_link_data = capture.get(Kind::kData);

    ASSERT_EQ(server_->kill(1001), 0);
    ASSERT_TRUE(wait_for([&] { return downs == 1 && !t->linked(); })) << "the terminal learns the link ended";
    // The server gives up its side at the kill, so a send finds no link.
    EXPECT_EQ(server_->send(1001, m, sizeof m), -1);

    Injector injector;
    uint64_t before = drops(Drop::kUnknownSession);
    injector.send(first_link_data, server_->local());
    // The session ended with its link, so the old datagram is refused for its session id. A new
    // link gets a new session, which is why the same reason is expected again after linking a
    // second time.
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kUnknownSession) == before + 1; }));

    // Linked again: the first link's datagram is still refused.
    t->link();
    ASSERT_TRUE(wait_for([&] { return t->linked() && recorder_.links() == 2; }));
    before = drops(Drop::kUnknownSession);
    injector.send(first_link_data, server_->local());
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kUnknownSession) == before + 1; }));
    EXPECT_EQ(recorder_.messages().size(), 1u);
    t.reset();
}

TEST_F(LinkTest, NetworkSearchFindsFiftyTerminalsThroughTheSearchList) {
    for (uint32_t i = 1; i <= 55; ++i)
        network_.search_list.push_back(loopback(1, i));  // five addresses unused
    start_server();
    for (uint32_t i = 1; i <= 50; ++i) add_terminal(terminal_config(i, false));
    std::mutex mutex;
    std::map<uint32_t, uint32_t> found;  // dev_id -> address
    auto callback = [&](uint32_t dev_id, const uint8_t *record, uint32_t ip) {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(get_u32(record), dev_id);
        // emplace keeps the first entry for a dev_id, so a terminal that answers twice does not
        // raise the size, and 50 means fifty different terminals.
        found.emplace(dev_id, ip);
    };
    // Mode 0 with no address asks the whole search list; mode 2 further down asks the one address
    // given.
    ASSERT_EQ(server_->search(port_, 0, nullptr, callback), 0);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return found.size() == 50;
    }));
    for (uint32_t i = 1; i <= 50; ++i) EXPECT_EQ(found[1000 + i], loopback(1, i));

    // Directed: one answer, from that address.
    std::atomic<int> answers{0};
    std::atomic<uint32_t> from{0}, dev{0};
    ASSERT_EQ(server_->search(port_, 2, "127.0.1.17",
                              [&](uint32_t d, const uint8_t *, uint32_t ip) {
                                  dev = d;
                                  from = ip;
                                  // Raised last, after dev and from are stored, so a test thread
                                  // that sees the count also sees the values that belong to it.
                                  ++answers;
                              }),
              0);
    ASSERT_TRUE(wait_for([&] { return answers >= 1; }));
    // The wait above ends at the first answer; this pause gives an unwanted second one time to
    // arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(dev, 1017u);
    EXPECT_EQ(from, loopback(1, 17));

    // An address of three parts is refused, and so is mode 1 with no address. A search without
    // port or callback is accepted and does nothing.
    EXPECT_EQ(server_->search(port_, 2, "127.0.1", callback), -1);
    EXPECT_EQ(server_->search(port_, 1, nullptr, callback), -1);
    EXPECT_EQ(server_->search(0, 0, nullptr, nullptr), 0) << "nothing to do";
}

// Builds the 32-byte set-address message: type 1 in byte 0, then three 4-byte fields at 2, 6 and
// 10, and the port at 14. The bytes not written stay zero.
std::vector<uint8_t> address_message(uint32_t ip, uint32_t mask, uint32_t gateway) {
    std::vector<uint8_t> m(32, 0);
    m[0] = 1;
    put_u32(&m[2], ip);
    put_u32(&m[6], mask);
    put_u32(&m[10], gateway);
    put_u16(&m[14], 3350);
    return m;
}

TEST_F(LinkTest, UnlinkedSetAddressIsAcknowledgedOnceAndItsReplayChangesNothing) {
    network_.search_list = {loopback(1, 1), loopback(1, 2)};
    start_server();
    Terminal &t = add_terminal(terminal_config(1, false));
    std::atomic<int> applied{0};
    auto other = std::make_unique<Terminal>(terminal_config(2, false));
    Capture at_other;
    other->on_received = [&](const uint8_t *d, size_t n) {
        // The kind is read from byte 3, so shorter datagrams are skipped before the access.
        if (n > 3) at_other.add(static_cast<Kind>(d[3]), std::vector<uint8_t>(d, d + n));
    };
    // Takes the place of the terminal's own handling: it counts the message and returns true to
    // have it acknowledged.
    other->on_unlinked = [&](const uint8_t *, size_t) {
        ++applied;
        return true;
    };
    std::string error;
    ASSERT_TRUE(other->start(error));

    Injector injector;
    auto m = address_message(0x0A000063u, 0xFFFF0000u, 0x0A000001u);
    EXPECT_EQ(server_->nolink_ack(1001, "0.0.0.0", port_, m.data(), m.size(), 500), 1);
    auto record = t.record();
    EXPECT_EQ(get_u32(&record[16]), 0x0A000063u);
    EXPECT_EQ(get_u32(&record[20]), 0xFFFF0000u);
    EXPECT_EQ(get_u32(&record[24]), 0x0A000001u);
    EXPECT_EQ(applied, 0) << "another dev_id's terminal ignores it";

    // Directed at one address, recorded on the way in and replayed later.
    EXPECT_EQ(server_->nolink_ack(1002, "127.0.1.2", port_, m.data(), m.size(), 500), 1);
    EXPECT_EQ(applied, 1);
    auto recorded = at_other.get(Kind::kNolinkMessage);
    ASSERT_FALSE(recorded.empty());
    uint64_t unexpected = other->counters().get(Drop::kUnexpected);
    // No request is open at this point, so the message alone is unexpected whatever its content.
    injector.send(recorded, other->local());
    EXPECT_TRUE(wait_for([&] { return other->counters().get(Drop::kUnexpected) == unexpected + 1; }));
    // Even with a new request open, the old message does not match its challenge.
    injector.send(at_other.get(Kind::kNolinkRequest, 1), other->local());
    injector.send(recorded, other->local());
    EXPECT_TRUE(wait_for([&] { return other->counters().get(Drop::kUnexpected) == unexpected + 2; }));
    EXPECT_EQ(applied, 1) << "the replay changed nothing";

    // Nobody with that dev_id: not acknowledged within the time-out.
    EXPECT_EQ(server_->nolink_ack(4242, "0.0.0.0", port_, m.data(), m.size(), 60), 0);
    EXPECT_EQ(server_->nolink_ack(1001, "not an address", port_, m.data(), m.size(), 60), 0);
    other.reset();
}

TEST_F(LinkTest, AgentKeyIsProvenAtEachHandshake) {
    std::array<uint8_t, kKeySize> a{}, b{};
    a.fill(0xA1);
    b.fill(0xB2);
    std::memcpy(agent_key_, a.data(), kKeySize);
    start_server();
    struct Who {
        uint32_t index;
        std::optional<std::array<uint8_t, kKeySize>> agent;
    };
    TerminalConfig with_a = terminal_config(1), with_b = terminal_config(2), without = terminal_config(3);
    with_a.agent_key = a;
    with_b.agent_key = b;
    Terminal &ta = add_terminal(with_a);
    Terminal &tb = add_terminal(with_b);
    Terminal &tn = add_terminal(without);
    ASSERT_TRUE(wait_for([&] { return ta.linked() && tn.linked(); }));
    // The refusal is counted at the terminal, because the terminal is the side that checks the
    // server's proof. The one without an agent key asks for no proof and links.
    ASSERT_TRUE(wait_for([&] { return tb.counters().get(Drop::kAgentRefused) >= 1; }));
    EXPECT_FALSE(tb.linked());

    // The host rewrites the agent key in place; the next handshakes see it.
    for (size_t i = 0; i < kKeySize; ++i) std::atomic_ref<uint8_t>(agent_key_[i]).store(b[i]);
    ASSERT_TRUE(wait_for([&] { return tb.linked(); }));
    uint64_t refused = ta.counters().get(Drop::kAgentRefused);
    // The changed key does not touch a link that is already up. Only the kill forces the first
    // terminal into a new handshake, where it now refuses the server.
    server_->kill(1001);
    ASSERT_TRUE(wait_for([&] { return ta.counters().get(Drop::kAgentRefused) > refused; }));
    EXPECT_FALSE(ta.linked());

    // A server without an agent key does not satisfy a terminal that wants one.
    std::memset(agent_key_, 0, kKeySize);
    // Read afresh because this terminal already counted refusals earlier in the test; only a rise
    // after this point tells something.
    refused = tb.counters().get(Drop::kAgentRefused);
    server_->kill(1002);
    ASSERT_TRUE(wait_for([&] { return tb.counters().get(Drop::kAgentRefused) > refused; }));
    EXPECT_FALSE(tb.linked());
    server_->kill(1003);
    EXPECT_TRUE(wait_for([&] { return tn.linked(); })) << "a terminal without an agent key links anyway";
}

TEST_F(LinkTest, CallbacksRunOnTwoThreadsAtOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0, most = 0;
    std::set<std::thread::id> threads;
    ServerCallbacks callbacks;
    // The waiting callback releases the lock, which lets the second one in. The second raises
    // inside and most to 2 and wakes the first.
    callbacks.on_message = [&](uint32_t, const uint8_t *, uint32_t, int32_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        most = std::max(most, inside);
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        // Hold this callback until a second one runs beside it (bounded).
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return inside >= 2 || most >= 2; });
        --inside;
    };
    start_server(std::move(callbacks));
    Terminal &t1 = add_terminal(terminal_config(1));
    Terminal &t2 = add_terminal(terminal_config(2));
    ASSERT_TRUE(wait_for([&] { return t1.linked() && t2.linked(); }));
    uint8_t m[] = {2, 0, 0, 0};
    t1.send(m, sizeof m);
    t2.send(m, sizeof m);
    // Waiting for inside to return to 0 makes sure both callbacks are done before threads is read.
    // The 3000 ms limit lies above the 2 seconds a lone callback would hold on.
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard<std::mutex> guard(mutex);
            return most >= 2 && inside == 0;
        },
        3000));
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(LinkTest, NothingIsDeliveredBeforeEnable) {
    start_server({}, false);
    Terminal &t = add_terminal(terminal_config(1));
    // Two drops show that the terminal keeps trying. It needs no restart after enable(true), since
    // its next attempt goes through.
    ASSERT_TRUE(wait_for([&] { return drops(Drop::kNotEnabled) >= 2; }));
    EXPECT_EQ(recorder_.links(), 0u);
    EXPECT_FALSE(t.linked());
    server_->enable(true);
    EXPECT_TRUE(wait_for([&] { return t.linked() && recorder_.links() == 1; }));
}

TEST_F(LinkTest, StartFailsWhenThePortIsTaken) {
    start_server();
    ServerConfig config;
    // The running server's actual address, with the port the system chose, so the second start is
    // bound to collide. The failure comes back as a null result with the address named in error.
    config.bind = server_->local();
    config.key = kKey;
    std::string error;
    EXPECT_FALSE(Server::start(config, {}, error));
    EXPECT_NE(error.find("cannot bind 127.0.0.1:"), std::string::npos) << error;
}

}  // namespace
}  // namespace nuv::link
