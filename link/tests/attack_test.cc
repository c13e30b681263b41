// What an attacker on the network can do to a site, over real UDP on
// loopback, each measured: recorded handshakes sent again, floods of them,
// reflection off terminals and the server, recorded search answers, a key
// taken from one terminal; and hosts that go away and come back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <thread>

#include "link/server.h"
#include "link/terminal.h"
#include "loopback_server.h"
#include "test_support.h"

#if defined(__linux__)
#include <time.h>
#endif

namespace nuv::link {
namespace {

using test::Capture;
using test::kKey;
using test::loopback;
using test::wait_for;
using Clock = std::chrono::steady_clock;

// Floods measure what one core can take: under a sanitizer they measure the sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sends a list of datagrams round and round from its own address until
// stopped, at a given rate (a burst each millisecond), so a flood does not
// starve the other tests that share the machine.
class Replayer {
  public:
    Replayer(uint32_t ip, std::vector<std::vector<uint8_t>> datagrams, net::Endpoint to, int per_second,
             uint16_t port = 0)
        : datagrams_(std::move(datagrams)) {
        std::string error;
        if (!socket_.open({ip, port}, false, error)) throw std::runtime_error(error);
        thread_ = std::thread([this, to, per_second] {
#if defined(__linux__)
            timespec a{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
#endif
            const auto start = Clock::now();
            size_t i = 0;
            while (!stop_.load()) {
                const double due = seconds_since(start) * per_second;
                while (static_cast<double>(i) < due && !stop_.load()) {
                    const auto &d = datagrams_[i++ % datagrams_.size()];
                    if (socket_.send(d.data(), d.size(), to)) ++sent_;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
#if defined(__linux__)
            timespec b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            cpu_ = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
#endif
        });
    }
    ~Replayer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t sent() const { return sent_.load(); }
    double cpu_seconds() const { return cpu_; }  // after stop()

  private:
    std::vector<std::vector<uint8_t>> datagrams_;
    net::UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    double cpu_ = 0;
    std::thread thread_;
};

// CPU seconds the whole process has used.
double process_cpu_seconds() {
#if defined(__linux__)
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#else
    return 0;
#endif
}

class AttackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        network_.has_broadcast = false;
        for (uint32_t i = 1; i <= 8; ++i) network_.search_list.push_back(loopback(3, i));
        port_ = test::free_port(network_.search_list);
        network_.discovery_port = port_;
        network_.keepalive_ms = 100;
        network_.search_window_ms = 400;
        server_port_ = test::free_port();
    }
    void TearDown() override {
        terminals_.clear();
        server_.reset();
    }

    void start_server(bool goodbye = true) {
        ServerCallbacks callbacks;
        callbacks.on_link = [this](uint32_t, uint8_t *record) {
            last_record_ = record;
            ++links_;
        };
        callbacks.on_message = [this](uint32_t, const uint8_t *m, uint32_t n, int32_t) {
            if (n >= 4) last_echo_.store(get_u32(m));
        };
        std::string error;
        server_ = test::start_loopback_server(server_port_, network_, goodbye, std::move(callbacks), error);
        ASSERT_TRUE(server_) << error;
    }

    TerminalConfig terminal_config(uint32_t index, bool to_server = true) {
        TerminalConfig c;
        c.dev_id = 2000 + index;
        c.bind = {loopback(3, index), port_};
        if (to_server) c.server = {loopback(0, 1), server_port_};
        c.key = derive_terminal_key(kKey.data(), c.dev_id);
        c.retry_ms = 20;
        c.host_timeout_ms = 400;
        c.keepalive_ms = 100;
        return c;
    }

    // prepare sets further callbacks: all of them before the terminal starts.
    Terminal &add_terminal(const TerminalConfig &config, Capture *capture = nullptr, bool echo = false,
                           const std::function<void(Terminal &)> &prepare = {}) {
        terminals_.push_back(std::make_unique<Terminal>(config));
        Terminal &t = *terminals_.back();
        if (prepare) prepare(t);
        if (capture)
            t.on_sent = [capture](Kind k, std::vector<uint8_t> &d) {
                capture->add(k, d);
                return true;
            };
        if (echo) t.on_message = [&t](const uint8_t *m, size_t n, int32_t) { t.send(m, n); };
        std::string error;
        EXPECT_TRUE(t.start(error)) << error;
        return t;
    }

    // Commands as a host sends them: one every 5 ms, each answered by the
    // terminal's echo; how many came back in the time given.
    int commands_answered(uint32_t dev_id, double seconds) {
        int answered = 0;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        uint32_t n = 1000000u * static_cast<uint32_t>(++round_);
        while (Clock::now() < end) {
            uint8_t m[8] = {16, 0, 0, 0};
            put_u32(m + 4, ++n);
            put_u32(m, n);
            server_->send(dev_id, m, sizeof m);
            const auto due = Clock::now() + std::chrono::milliseconds(5);
            bool back = false;
            while (Clock::now() < due) {
                if (!back && last_echo_.load() == n) {
                    back = true;
                    ++answered;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return answered;
    }

    uint64_t drops(Drop reason) const { return server_->counters().get(reason); }

    // Declared after what a test's terminals write into (captures, lists):
    // stops the terminals before those go away, also when an assertion ends the test.
    struct TerminalsStop {
        AttackTest *test;
        ~TerminalsStop() { test->terminals_.clear(); }
    };
    TerminalsStop terminals_stop_first() { return TerminalsStop{this}; }

    NetworkSettings network_;
    uint16_t port_ = 0, server_port_ = 0;
    std::atomic<int> links_{0};
    std::atomic<uint8_t *> last_record_{nullptr};
    std::atomic<uint32_t> last_echo_{0};
    int round_ = 0;
    std::unique_ptr<Server> server_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
};

// Every hello a terminal sent while linking, cookie or not.
std::vector<std::vector<uint8_t>> hellos_of(const Capture &capture) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < capture.count(Kind::kHello); ++i) out.push_back(capture.get(Kind::kHello, i));
    return out;
}

TEST_F(AttackTest, ReplayedHellosDoNotKeepARebootedTerminalFromLinking) {
    start_server();
    Capture capture;
    // Several links' worth of recorded hellos, as an observer collects them.
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_unique<Terminal>(terminal_config(1));
        t->on_sent = [&](Kind k, std::vector<uint8_t> &d) {
            capture.add(k, d);
            return true;
        };
        std::string error;
        ASSERT_TRUE(t->start(error)) << error;
        ASSERT_TRUE(wait_for([&] { return t->linked(); }));
    }
    const auto hellos = hellos_of(capture);
    ASSERT_GE(hellos.size(), 6u);
    // The replay runs from three addresses, 45k hellos a second. One of them
    // first fetched a cookie of its own and put it in the recorded hellos:
    // they pass the cookie check, open, and are refused for their age.
    const net::Endpoint server{loopback(0, 1), server_port_};
    const uint16_t smart_port = test::free_port({loopback(0, 253)});
    std::vector<std::vector<uint8_t>> with_cookie = hellos;
    {
        net::UdpSocket probe;
        std::string error;
        ASSERT_TRUE(probe.open({loopback(0, 253), smart_port}, false, error)) << error;
        probe.send(hellos.front().data(), hellos.front().size(), server);
        uint8_t retry[kMaxDatagram + 1];
        net::Endpoint from;
        ASSERT_EQ(probe.receive(retry, kMaxDatagram, from, 1000), static_cast<int>(kRetrySize));
        for (auto &h : with_cookie) std::memcpy(h.data() + kPreHeadSize + kPublicSize, retry + 24, kCookieSize);
    }
    std::vector<std::unique_ptr<Replayer>> replay;
    for (uint32_t ip : {loopback(0, 250), loopback(0, 251)})
        replay.push_back(std::make_unique<Replayer>(ip, hellos, server, 15000));
    replay.push_back(std::make_unique<Replayer>(loopback(0, 253), with_cookie, server, 15000, smart_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The link callback runs on the server's delivery thread, after the
    // terminal may already count itself linked: wait for the three reports.
    ASSERT_TRUE(wait_for([&] { return links_.load() >= 3; }));
    const uint64_t links_before = static_cast<uint64_t>(links_.load());
    const auto rebooted = Clock::now();
    Terminal &t = add_terminal(terminal_config(1), nullptr, true);
    ASSERT_TRUE(wait_for([&] { return t.linked(); }, 2000)) << "linked within 2 s during the replay";
    const double linked_after = seconds_since(rebooted);
    EXPECT_TRUE(wait_for([&] { return static_cast<uint64_t>(links_.load()) >= links_before + 1; }, 1000));
    // One link: no replayed hello made another.
    EXPECT_EQ(static_cast<uint64_t>(links_.load()), links_before + 1);
    // The replay moved nothing: commands reach the terminal and come back.
    EXPECT_GT(commands_answered(2001, 0.2), 10);
    uint64_t sent = 0;
    for (auto &r : replay) {
        r->stop();
        sent += r->sent();
    }
    std::printf("[ figures ] linked %.3f s after reboot under a replay of %llu hellos (%zu distinct); "
                "stale %llu, rate-limited %llu, auth failed %llu\n",
                linked_after, static_cast<unsigned long long>(sent), hellos.size(),
                static_cast<unsigned long long>(drops(Drop::kStale)),
                static_cast<unsigned long long>(drops(Drop::kRateLimited)),
                static_cast<unsigned long long>(drops(Drop::kAuthFailed)));
    EXPECT_GT(drops(Drop::kRateLimited), 100u) << "the replays without a cookie were refused";
    EXPECT_GT(drops(Drop::kStale), 100u) << "the replays with a cookie were refused for their age";
}

TEST_F(AttackTest, HandshakeFloodLeavesCommandsGoing) {
    if (kSanitized) GTEST_SKIP() << "a flood's figures mean nothing under a sanitizer";
    start_server();
    Capture capture;
    const auto stop = terminals_stop_first();
    Terminal &t = add_terminal(terminal_config(1), &capture, true);
    ASSERT_TRUE(wait_for([&] { return t.linked(); }));
    const int clean = commands_answered(2001, 0.5);
    ASSERT_GT(clean, 20);
    // Recorded hellos and fresh-looking ones for many dev_ids (no key: each
    // is sealed under a made-up key), from two addresses, 300k a second; on
    // fewer than four processors from one, 60k a second, since a flood that
    // outruns the one receiving thread's share of the processors overflows
    // the socket whatever the server does with what it reads.
    auto flood = hellos_of(capture);
    for (uint32_t d = 1; d <= 64; ++d) {
        TerminalKey made_up{};
        made_up[0] = static_cast<uint8_t>(d);
        Ephemeral e = Ephemeral::generate();
        uint8_t cookie[kCookieSize] = {};
        flood.push_back(make_hello(made_up, 5000 + d, e.public_key.data(), cookie, d));
    }
    const double cpu_before = process_cpu_seconds();
    const auto started = Clock::now();
    const bool roomy = net::processors_available() >= 4;
    std::vector<std::unique_ptr<Replayer>> flooders;
    for (uint32_t i = 0; i < (roomy ? 2u : 1u); ++i)
        flooders.push_back(std::make_unique<Replayer>(loopback(4, 1 + i), flood,
                                                      net::Endpoint{loopback(0, 1), server_port_},
                                                      roomy ? 150000 : 60000));
    const int flooded = commands_answered(2001, 0.5);
    uint64_t sent = 0;
    double flooder_cpu = 0;
    for (auto &f : flooders) {
        f->stop();
        sent += f->sent();
        flooder_cpu += f->cpu_seconds();
    }
    const double wall = seconds_since(started);
    const double host_share = (process_cpu_seconds() - cpu_before - flooder_cpu) / wall;
    std::printf("[ figures ] commands answered: %d clean, %d under a flood of %.0f hellos/s; host (link "
                "server and terminal) used %.0f%% of a core; rate-limited %llu\n",
                clean, flooded, static_cast<double>(sent) / wall, host_share * 100,
                static_cast<unsigned long long>(drops(Drop::kRateLimited)));
    // Commands must keep going, not keep a figure: on a machine shared with
    // other tests the flood's threads and the terminal compete for the same
    // processors, so only a collapse (under a quarter) fails; bench/ and the
    // figures line above give the rate.
    EXPECT_GE(flooded * 4, clean) << "commands keep going under the flood";
    EXPECT_GT(drops(Drop::kRateLimited), 0u);
    EXPECT_TRUE(t.linked());
}

// Bytes a forged address receives for what was sent in its name.
TEST_F(AttackTest, NothingReflectsMoreBytesThanItGets) {
    start_server();
    Capture terminal_sent;
    std::vector<std::vector<uint8_t>> invites, searches, nolinks;
    std::mutex m;
    const auto stop = terminals_stop_first();
    Terminal &t = add_terminal(terminal_config(1, false), &terminal_sent, false, [&](Terminal &terminal) {
        terminal.on_received = [&](const uint8_t *d, size_t n) {
            std::lock_guard<std::mutex> guard(m);
            if (n < kHeaderSize) return;
            if (d[3] == static_cast<uint8_t>(Kind::kInvite)) invites.emplace_back(d, d + n);
            if (d[3] == static_cast<uint8_t>(Kind::kSearch)) searches.emplace_back(d, d + n);
            if (d[3] == static_cast<uint8_t>(Kind::kNolinkRequest)) nolinks.emplace_back(d, d + n);
        };
    });
    ASSERT_EQ(server_->linkto(2001, loopback(3, 1), port_), 0);
    ASSERT_TRUE(wait_for([&] { return t.linked(); }));
    server_->search(port_, 2, "127.0.3.1", [](uint32_t, const uint8_t *, uint32_t) {});
    server_->nolink_ack(2001, "127.0.3.1", port_, nullptr, 0, 100);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> guard(m);
        return !invites.empty() && !searches.empty() && !nolinks.empty();
    }));
    const auto hellos = hellos_of(terminal_sent);
    ASSERT_FALSE(hellos.empty());

    struct Case {
        const char *name;
        std::vector<uint8_t> datagram;
        net::Endpoint to;
        int copies;
    };
    const net::Endpoint terminal{loopback(3, 1), port_}, server{loopback(0, 1), server_port_};
    std::vector<Case> cases;
    {
        std::lock_guard<std::mutex> guard(m);  // the terminal goes on receiving (the replays too)
        cases = {
            {"invite to the terminal", invites.front(), terminal, 10},
            {"search to the terminal", searches.front(), terminal, 10},
            {"nolink request to the terminal", nolinks.front(), terminal, 4},
            {"hello to the server", hellos.front(), server, 10},
        };
    }
    for (const auto &c : cases) {
        net::UdpSocket victim;  // the forged address: replies land here
        std::string error;
        ASSERT_TRUE(victim.open({loopback(0, 252), 0}, false, error)) << error;
        size_t in = 0, out = 0;
        for (int i = 0; i < c.copies; ++i) {
            victim.send(c.datagram.data(), c.datagram.size(), c.to);
            in += c.datagram.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        uint8_t buffer[kMaxDatagram + 1];
        const auto until = Clock::now() + std::chrono::milliseconds(600);
        while (Clock::now() < until) {
            net::Endpoint from;
            int n = victim.receive(buffer, sizeof buffer - 1, from, 20);
            if (n > 0) out += static_cast<size_t>(n);
        }
        std::printf("[ figures ] %s: %zu bytes in, %zu bytes out (x%.2f)\n", c.name, in, out,
                    in ? static_cast<double>(out) / static_cast<double>(in) : 0.0);
        EXPECT_LE(out, in) << c.name;
    }
    EXPECT_TRUE(t.linked()) << "the replays left the link alone";
}

TEST_F(AttackTest, RecordedSearchAnswersCountForNothing) {
    start_server();
    Capture capture;
    const auto stop = terminals_stop_first();
    add_terminal(terminal_config(1), &capture);
    add_terminal(terminal_config(2));
    ASSERT_TRUE(wait_for([&] { return links_ == 2; }));
    std::atomic<int> network_answers{0}, directed_answers{0};
    server_->search(port_, 0, nullptr, [&](uint32_t, const uint8_t *, uint32_t) { ++network_answers; });
    ASSERT_TRUE(wait_for([&] { return network_answers == 2 && capture.count(Kind::kAnswer) == 1; }));
    const auto answer = capture.get(Kind::kAnswer, 0);
    test::Injector injector;
    const net::Endpoint server{loopback(0, 1), server_port_};
    struct Step {
        const char *name;
        const std::vector<uint8_t> *datagram;
        Drop reason;
    };
    // Sent again within its search: each terminal answers a search once.
    uint64_t before = drops(Drop::kStale);
    injector.send(answer, server);
    ASSERT_TRUE(wait_for([&] { return drops(Drop::kStale) == before + 1; })) << "again within its search";
    // A directed search (as Tessel_connect_dev makes) takes answers from the
    // address it asked only: a copy sent from elsewhere does not stand for
    // the terminal there, so a connect cannot be made to end another link.
    server_->search(port_, 2, "127.0.3.1", [&](uint32_t, const uint8_t *, uint32_t) { ++directed_answers; });
    ASSERT_TRUE(wait_for([&] { return directed_answers == 1 && capture.count(Kind::kAnswer) == 2; }));
    const auto directed = capture.get(Kind::kAnswer, 1);
    before = drops(Drop::kUnexpected);
    injector.send(directed, server);
    ASSERT_TRUE(wait_for([&] { return drops(Drop::kUnexpected) == before + 1; })) << "from another address";
    // After the searches' time-out, both are worthless.
    std::this_thread::sleep_for(std::chrono::milliseconds(network_.search_window_ms + 50));
    before = drops(Drop::kStale);
    injector.send(answer, server);
    ASSERT_TRUE(wait_for([&] { return drops(Drop::kStale) == before + 1; })) << "after the time-out";
    EXPECT_EQ(network_answers, 2);
    EXPECT_EQ(directed_answers, 1);
    EXPECT_EQ(links_, 2) << "no link ended or was made";
}

TEST_F(AttackTest, AStolenTerminalKeySpeaksForItsOwnDevIdOnly) {
    start_server();
    // The key of 2001 in a terminal that says it is 2002.
    TerminalConfig thief = terminal_config(2);
    thief.key = derive_terminal_key(kKey.data(), 2001);
    Terminal &t = add_terminal(thief);
    EXPECT_TRUE(wait_for([&] { return drops(Drop::kAuthFailed) >= 3; }));
    EXPECT_FALSE(t.linked());
    EXPECT_EQ(links_, 0);
    // The same key under its own dev_id links.
    Terminal &owner = add_terminal(terminal_config(1));
    EXPECT_TRUE(wait_for([&] { return owner.linked(); }));
    EXPECT_FALSE(t.linked());
}

TEST_F(AttackTest, TheLockStateReachesTheHostsRecordAndTheSearches) {
    start_server();
    Terminal &t = add_terminal(terminal_config(1));
    ASSERT_TRUE(wait_for([&] { return links_ == 1 && last_record_.load(); }));
    const uint8_t *record = last_record_.load();
    for (uint8_t state : {uint8_t{2}, uint8_t{0}, uint8_t{1}}) {
        t.set_lock_state(state);
        EXPECT_TRUE(wait_for([&] { return std::atomic_ref<const uint8_t>(record[46]).load() == state; }))
            << "linked: the host's record follows at once, state " << int(state);
        std::atomic<int> answered{-1};
        server_->search(port_, 2, "127.0.3.1",
                        [&](uint32_t, const uint8_t *r, uint32_t) { answered = r[46]; });
        EXPECT_TRUE(wait_for([&] { return answered == state; })) << "search, state " << int(state);
    }
    EXPECT_EQ(get_u32(record), 2001u) << "the record keeps the proven dev_id";
}

// The state changes after the terminal sent its confirm and before the
// host's answer reached it: the host took the confirm's old state, and the
// new one must follow once the link completes.
TEST_F(AttackTest, ALockStateChangedWhileTheLinkCompletesReachesTheHost) {
    start_server();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, state_set = false;
    Terminal &t = add_terminal(terminal_config(1), nullptr, false, [&](Terminal &terminal) {
        terminal.lose_received = [&](const uint8_t *d, size_t n) {
            Peeked head;
            Drop reason;
            if (!peek(d, n, head, reason) || head.kind != static_cast<uint8_t>(Kind::kLinked)) return false;
            std::unique_lock<std::mutex> lock(mutex);
            if (!held) {
                held = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_set; });
            }
            return false;  // delivered, only late
        };
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(2), [&] { return held; }));
    }
    ASSERT_TRUE(wait_for([&] { return links_ == 1 && last_record_.load(); }));
    EXPECT_FALSE(t.linked()) << "the host's answer is still held";
    t.set_lock_state(2);
    {
        std::lock_guard<std::mutex> lock(mutex);
        state_set = true;
    }
    changed.notify_all();
    const uint8_t *record = last_record_.load();
    EXPECT_TRUE(wait_for([&] { return std::atomic_ref<const uint8_t>(record[46]).load() == 2; }));
    EXPECT_TRUE(t.linked());
    EXPECT_EQ(links_, 1);
}

// A terminal whose hello to a host that is gone has just begun (its host
// said goodbye) keeps an invite from a new host and follows it once that
// hello is no longer young and still unanswered.
TEST_F(AttackTest, AnInviteDuringAYoungHelloToAGoneHostIsFollowedAfterIt) {
    start_server();
    TerminalConfig config = terminal_config(1);
    config.server = {loopback(0, 1), test::free_port()};  // nobody there
    config.retry_ms = 1000;                               // young for a second
    std::atomic<int> hellos{0};
    std::atomic<int64_t> first_hello_us{0};
    Terminal &t = add_terminal(config, nullptr, false, [&](Terminal &terminal) {
        terminal.on_sent = [&](Kind kind, std::vector<uint8_t> &) {
            if (kind == Kind::kHello && hellos++ == 0)
                first_hello_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     Clock::now().time_since_epoch()).count();
            return true;
        };
    });
    ASSERT_TRUE(wait_for([&] { return hellos.load() == 1; }));
    server_->linkto(2001, loopback(3, 1), port_);
    ASSERT_TRUE(wait_for([&] { return t.linked() && links_ == 1; }, 3000)) << "followed the invite";
    const double after_hello =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                Clock::now().time_since_epoch()).count() - first_hello_us.load()) / 1e6;
    EXPECT_GE(after_hello, 0.95) << "not while the hello was young";
}

TEST_F(AttackTest, AnIdleLinkOutlivesTheHostTimeout) {
    start_server();
    Terminal &t = add_terminal(terminal_config(1));
    ASSERT_TRUE(wait_for([&] { return t.linked(); }));
    // Nothing but keep-alives for three host time-outs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(t.linked());
    EXPECT_EQ(links_, 1) << "never taken for gone, never linked again";
}

TEST_F(AttackTest, TerminalsComeBackAfterTheHostRestarts) {
    struct Case {
        const char *name;
        bool goodbye;
        int down_ms;
    };
    for (const Case c : {Case{"killed", false, 300}, Case{"shut down", true, 300}, Case{"long gone", false, 2500}}) {
        SCOPED_TRACE(c.name);
        start_server(c.goodbye);
        std::vector<Terminal *> site;
        for (uint32_t i = 1; i <= 4; ++i) site.push_back(&add_terminal(terminal_config(i, i % 2 == 1)));
        // Half link by themselves, half only when invited.
        for (uint32_t i = 2; i <= 4; i += 2) server_->linkto(2000 + i, loopback(3, i), port_);
        ASSERT_TRUE(wait_for([&] { return links_ == 4; }));
        const auto stopped = Clock::now();
        server_.reset();
        if (c.goodbye) {
            EXPECT_TRUE(wait_for([&] {
                for (auto *t : site)
                    if (t->linked()) return false;
                return true;
            }, 200)) << "told at once";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.down_ms) - (Clock::now() - stopped));
        links_ = 0;
        start_server(c.goodbye);
        const auto back = Clock::now();
        ASSERT_TRUE(wait_for([&] { return links_ == 4; }, 8000));
        const double took = seconds_since(back);
        std::printf("[ figures ] host %s for %d ms: all terminals back %.3f s after it returned\n", c.name,
                    c.down_ms, took);
        EXPECT_LT(took, c.goodbye ? 1.5 : 6.0);
        terminals_.clear();
        server_.reset();
        links_ = 0;
    }
}

// A shutdown's close lost on the way in is made up by its copies: the
// terminal hears of the goodbye at once instead of after its host time-out.
TEST_F(AttackTest, AGoodbyeSurvivesLostCloses) {
    for (const int lost : {1, 2}) {
        SCOPED_TRACE(std::to_string(lost) + " closes lost");
        start_server();
        TerminalConfig config = terminal_config(1);
        config.host_timeout_ms = 10000;  // the wait a terminal has without any close
        std::atomic<int> closes{0};
        Terminal &t = add_terminal(config, nullptr, false, [&](Terminal &terminal) {
            terminal.lose_received = [&closes, lost](const uint8_t *d, size_t n) {
                Peeked head;
                Drop reason;
                if (!peek(d, n, head, reason) || head.kind != static_cast<uint8_t>(Kind::kClose)) return false;
                return ++closes <= lost;
            };
        });
        ASSERT_TRUE(wait_for([&] { return t.linked(); }));
        server_.reset();
        EXPECT_TRUE(wait_for([&] { return !t.linked(); }, 500)) << "told despite the loss";
        EXPECT_TRUE(wait_for([&] { return closes.load() == 3; }, 500)) << "every copy went out";
        links_ = 0;
        start_server();
        const auto back = Clock::now();
        EXPECT_TRUE(wait_for([&] { return links_ == 1 && t.linked(); }, 3000));
        std::printf("[ figures ] %d of 3 closes lost: linked again %.3f s after the host returned\n", lost,
                    seconds_since(back));
        terminals_.clear();
        server_.reset();
        links_ = 0;
    }
}

// A host that said goodbye but whose threads still run (a process exiting)
// lets no terminal link again: that link would end without any close.
TEST_F(AttackTest, NoLinkAfterTheGoodbye) {
    start_server();
    Terminal &t = add_terminal(terminal_config(1));
    ASSERT_TRUE(wait_for([&] { return t.linked() && links_ == 1; }));
    const uint64_t refused = server_->counters().get(Drop::kNotEnabled);
    server_->say_goodbye();
    ASSERT_TRUE(wait_for([&] { return !t.linked(); }, 500));
    // It comes back within 100 ms and keeps trying.
    EXPECT_TRUE(wait_for([&] { return server_->counters().get(Drop::kNotEnabled) > refused; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(t.linked());
    EXPECT_EQ(links_, 1);
}

}  // namespace
}  // namespace nuv::link
