// The API library over the real link server (loaded by the library from its
// own folder) to scripted terminals on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <time.h>

#include "NUV_link_api.h"
#include "link/terminal.h"
#include "support/loopback.h"
#include "test_support.h"

namespace nuv::link {
namespace {

using test::wait_for;

constexpr char kKeyText[] = "00112233445566778899AABBCCDDEEFF";  // the library reads upper case only
constexpr std::array<uint8_t, kKeySize> kKeyBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Searches of the library go to port 3350, so the terminals differ by address:
// a block picked free for this process, so runs side by side never meet.
// Slots: 0 and 1 for the first test's pair, 2 for nobody, 3 and 4 for the
// replay test's pair, 5 for the idle test's terminal.
constexpr uint32_t kSlots = 6;
uint32_t first_address() {
    static const uint32_t first = nuv::test::free_address_block(kSlots, kDiscoveryPort);
    return first;
}
uint32_t slot(uint32_t i) {
    return first_address() + i;
}
std::string slot_text(uint32_t i) {
    return nuv::test::ipv4_text(slot(i));
}

// A terminal that carries out every type 16 command (or refuses them all).
class ScriptedTerminal {
  public:
    ScriptedTerminal(uint32_t dev_id, uint32_t ip, bool accept) {
        TerminalConfig c;
        c.dev_id = dev_id;
        c.bind = {ip, kDiscoveryPort};
        c.key = derive_terminal_key(kKeyBytes.data(), dev_id);
        c.device_type = 3;
        c.serial = "E2E-" + std::to_string(dev_id);
        c.retry_ms = 20;
        terminal_ = std::make_unique<Terminal>(c);
        terminal_->on_link = [this](bool linked) {
            if (!linked) ++unlinks_;
        };
        terminal_->on_message = [this, accept](const uint8_t *m, size_t n, int32_t) {
            if (n < 8 || m[0] != 16) return;
            uint8_t answer[8] = {16, 0, 0, static_cast<uint8_t>(accept ? 1 : 0)};
            std::memcpy(answer + 4, m + 4, 4);
            // Counted before the answer goes out: the host's call may return
            // as soon as it arrives.
            ++commands_;
            terminal_->send(answer, sizeof answer);
        };
    }
    bool start() {
        std::string error;
        bool ok = terminal_->start(error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    Terminal &terminal() { return *terminal_; }
    int commands() const { return commands_; }
    // Times its link ended since it started.
    int unlinks() const { return unlinks_; }

  private:
    std::unique_ptr<Terminal> terminal_;
    std::atomic<int> commands_{0};
    std::atomic<int> unlinks_{0};
};

class E2eApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (first_address() == 0) return;  // init_result_ stays unset: every test fails
        setenv("NUV_LINK_BROADCAST", "off", 1);
        const std::string search = slot_text(0) + "-" + slot_text(kSlots - 1);
        setenv("NUV_LINK_SEARCH", search.c_str(), 1);
        // Short, so that a search is closed soon after it was answered.
        setenv("NUV_LINK_SEARCH_WINDOW_MS", "300", 1);
        port_ = test::free_port();
        init_result_ = Tessel_init("127.0.0.1", port_, kKeyText);
    }
    static inline uint16_t port_ = 0;
    static inline int32_t init_result_ = -99;
};

TEST_F(E2eApi, InitStartsTheRealLinkServer) {
    EXPECT_EQ(init_result_, TESSEL_OK);
    EXPECT_EQ(Tessel_init("127.0.0.1", port_, kKeyText), TESSEL_E_ALREADY);
}

TEST_F(E2eApi, ConnectSendCommandAndSearch) {
    ASSERT_EQ(init_result_, TESSEL_OK);
    ScriptedTerminal accepting(7001, slot(0), true), refusing(7002, slot(1), false);
    ASSERT_TRUE(accepting.start() && refusing.start());

    int32_t dev = Tessel_connect_dev(slot_text(0).c_str(), kDiscoveryPort, 1000);
    ASSERT_EQ(dev, 7001);
    // The server reports the link on the confirm; the terminal may still be marking its side.
    EXPECT_TRUE(wait_for([&] { return accepting.terminal().linked(); }));
    EXPECT_EQ(Tessel_send_cmd(dev, "beep", 1000), TESSEL_OK);
    EXPECT_EQ(accepting.commands(), 1);

    int32_t other = Tessel_connect_dev(slot_text(1).c_str(), kDiscoveryPort, 1000);
    ASSERT_EQ(other, 7002);
    EXPECT_EQ(Tessel_send_cmd(other, "beep", 1000), TESSEL_E_REFUSED);

    EXPECT_EQ(Tessel_search_go(300), 2);
    int32_t id = 0, type = 0;
    DeviceInfo info{};
    std::vector<int32_t> found;
    while (Tessel_search_get(&id, &type, &info) == 0) {
        found.push_back(id);
        EXPECT_EQ(type, 3);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int32_t>{7001, 7002}));
    EXPECT_EQ(Tessel_connect_dev(slot_text(2).c_str(), kDiscoveryPort, 100), TESSEL_E_NO_DEVICE) << "nobody there";
}

// A search answer recorded on the wire and sent again later, from the address
// a connect is searching, must not count as that connect's answer: taken for
// one, it would make the library kill the recorded terminal's live link and
// send its invitation to where it is not.
TEST_F(E2eApi, ReplayedSearchAnswerCannotTakeOverAConnect) {
    ASSERT_EQ(init_result_, TESSEL_OK);
    ScriptedTerminal a(7011, slot(3), true), b(7012, slot(4), true);
    std::mutex mutex;  // guards recorded
    std::vector<uint8_t> recorded;  // A's first answer
    // The address whose terminal's next answer is replaced by the recorded
    // one, sent from a socket of that address; 0 for none.
    std::atomic<uint32_t> replay_from{0};
    std::atomic<int> replayed{0};
    const net::Endpoint host{0x7F000001u, port_};
    auto answers_of = [&](uint32_t address, bool record) {
        return [&, address, record](Kind kind, std::vector<uint8_t> &datagram) {
            if (kind != Kind::kAnswer) return true;
            std::vector<uint8_t> copy;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (record && recorded.empty()) recorded = datagram;
                copy = recorded;
            }
            uint32_t expected = address;
            if (!replay_from.compare_exchange_strong(expected, 0)) return true;
            net::UdpSocket socket;
            std::string error;
            EXPECT_TRUE(socket.open({address, 0}, false, error)) << error;
            EXPECT_TRUE(socket.send(copy.data(), copy.size(), host));
            ++replayed;
            return false;  // the real answer is lost: only the replay can answer this search
        };
    };
    a.terminal().on_sent = answers_of(slot(3), true);
    b.terminal().on_sent = answers_of(slot(4), false);
    ASSERT_TRUE(a.start() && b.start());

    ASSERT_EQ(Tessel_connect_dev(slot_text(3).c_str(), kDiscoveryPort, 1000), 7011);
    ASSERT_TRUE(wait_for([&] { return a.terminal().linked(); }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_FALSE(recorded.empty());
    }
    // Past the search window: the search that answer belonged to is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(Tessel_send_cmd(7011, "beep", 1000), TESSEL_OK);

    // B's first answer is swapped for A's old one from B's address; its
    // second, to the connect's second search, is B's own.
    replay_from = slot(4);
    EXPECT_EQ(Tessel_connect_dev(slot_text(4).c_str(), kDiscoveryPort, 1000), 7012);
    EXPECT_EQ(replayed.load(), 1);
    EXPECT_TRUE(wait_for([&] { return b.terminal().linked(); }));
    EXPECT_TRUE(a.terminal().linked());
    EXPECT_EQ(a.unlinks(), 0) << "the replay ended A's link";
    EXPECT_EQ(Tessel_send_cmd(7011, "beep", 1000), TESSEL_OK) << "A still answers over its link";
    EXPECT_EQ(Tessel_send_cmd(7012, "beep", 1000), TESSEL_OK);

    // A connect of A itself with A's old answer in front: A's own answer
    // decides, and A is linked again where it is.
    replay_from = slot(3);
    EXPECT_EQ(Tessel_connect_dev(slot_text(3).c_str(), kDiscoveryPort, 1000), 7011);
    EXPECT_EQ(replayed.load(), 2);
    EXPECT_TRUE(wait_for([&] { return a.terminal().linked(); }));
    EXPECT_EQ(Tessel_send_cmd(7011, "beep", 1000), TESSEL_OK);
    EXPECT_TRUE(b.terminal().linked());
    EXPECT_EQ(b.unlinks(), 0);
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The spin before blocking is on only while traffic is recent: after a burst
// of commands, a host with a linked terminal, a receiver on the socket and a
// host thread waiting for records spends next to no CPU in an idle second.
TEST_F(E2eApi, IdleHostDoesNotSpin) {
    ASSERT_EQ(init_result_, TESSEL_OK);
    ScriptedTerminal terminal(7021, slot(5), true);
    ASSERT_TRUE(terminal.start());
    ASSERT_EQ(Tessel_connect_dev(slot_text(5).c_str(), kDiscoveryPort, 1000), 7021);
    ASSERT_TRUE(wait_for([&] { return terminal.terminal().linked(); }));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Tessel_send_cmd(7021, "beep", 1000), TESSEL_OK);

    std::thread waiting([] {
        int32_t id = 0;
        EXPECT_EQ(Tessel_select_record(&id, 1500), TESSEL_E_TIMEOUT);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past "recent"
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double spent = process_cpu_seconds() - before;
    waiting.join();
    // One thread spinning would spend the whole second; keep-alives and the
    // threads' periodic looks cost a few milliseconds.
    EXPECT_LT(spent, 0.1) << "CPU seconds in an idle second";
    EXPECT_EQ(Tessel_send_cmd(7021, "beep", 1000), TESSEL_OK);
}

}  // namespace
}  // namespace nuv::link
