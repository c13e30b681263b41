// The terminal's side of the link protocol, for terminals and the simulator.
//
// Threading: start() binds the terminal's socket and starts one thread that
// receives, answers searches, links and retries; every callback runs on that
// thread and may call send() or send_numbered(). send(), link(), linked() and
// the other members may be called from any thread. The destructor (or stop())
// joins the thread; do not call them from inside a callback.
//
//   nuv::link::TerminalConfig c;
//   c.dev_id = 1001; c.bind = {ip, 3350}; c.server = {server_ip, server_port};
//   c.key = key;
//   nuv::link::Terminal t(c);
//   t.on_message = [&](const uint8_t *m, size_t n, int32_t number) { ... };
//   std::string error;
//   if (!t.start(error)) ...;   // links by itself when c.server is set
//   int32_t n = t.send(bytes, size);  // 0 when not linked, else its number
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/net.h"
#include "link/protocol.h"

namespace nuv::link {

struct TerminalConfig {
    uint32_t dev_id = 0;                              // nonzero
    net::Endpoint bind{0x7F000001u, kDiscoveryPort};  // where searches and invitations reach it
    net::Endpoint server{};                           // where it links by itself; ip 0: only when invited
    std::array<uint8_t, kKeySize> key{};
    // When set, the terminal links only to a server that proves this agent key.
    std::optional<std::array<uint8_t, kKeySize>> agent_key;
    bool auto_link = true;  // link at start and again whenever the link ends
    int retry_ms = 100;     // handshake resend interval

    // Fields of the LinkDeviceRecord it reports (addresses in host order).
    int32_t device_type = 0;
    std::string serial;    // up to 32 characters
    std::string firmware;  // up to 32 characters
    std::array<uint8_t, 6> mac{};
    uint32_t ip = 0;  // 0: the bind address
    uint32_t mask = 0xFFFFFF00u;
    uint32_t gateway = 0;
    int32_t server_id = 0;
    uint8_t lock_state = 0;
    uint8_t photo_param = 0;
    uint8_t finger_param = 0;
};

// Builds the 128-byte LinkDeviceRecord of a configuration.
std::array<uint8_t, kRecordSize> make_record(const TerminalConfig &config);

class Terminal {
  public:
    explicit Terminal(TerminalConfig config);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Set before start().
    // One application message from the server, with the server's number.
    std::function<void(const uint8_t *message, size_t length, int32_t number)> on_message;
    // The link came (true) or ended (false: closed by the server, or given up).
    std::function<void(bool linked)> on_link;
    // A message delivered without a link (the address message). Return true
    // to acknowledge it. Unset: a 32-byte address message (byte 0 = 1, new ip,
    // mask and gateway at 2, 6, 10) updates the record and is acknowledged.
    std::function<bool(const uint8_t *message, size_t length)> on_unlinked;
    // Sees every datagram before it is sent and may change it; returning
    // false holds it back (tests record, replay and corrupt datagrams; the
    // simulator injects faults).
    std::function<bool(Kind kind, std::vector<uint8_t> &datagram)> on_sent;
    // Every datagram that reaches this terminal, before any check (tests replay them).
    std::function<void(const uint8_t *data, size_t length)> on_received;

    bool start(std::string &error);
    void stop();

    // Starts a handshake with the configured server now (auto_link does it by itself).
    void link();
    bool linked() const;
    // Sends one message under the next number (1 after each link); returns
    // that number, 0 when not linked, -1 when length is 0 or above 1400.
    int32_t send(const uint8_t *message, size_t length);
    // Sends with a given number: a retransmission keeps its number (0 takes
    // the next number, as send() does). False when
    // not linked or the length is bad.
    bool send_numbered(int32_t number, const uint8_t *message, size_t length);

    std::array<uint8_t, kRecordSize> record() const;
    net::Endpoint local() const { return socket_.local(); }
    const DropCounters &counters() const { return counters_; }

  private:
    enum class Handshake { kNone, kHello, kConfirming };
    struct Challenge {
        uint64_t request_id = 0;
        std::array<uint8_t, kChallengeSize> value{};
        std::chrono::steady_clock::time_point expires;
    };
    struct Out {
        Kind kind;
        std::vector<uint8_t> datagram;
        net::Endpoint to;
    };
    using Outbox = std::vector<Out>;

    void run();
    void handle(const uint8_t *data, size_t length, net::Endpoint from);
    void handle_session(const Peeked &head, const uint8_t *data, size_t length);
    void on_timer();
    void begin_hello_locked(net::Endpoint to, Outbox &out);
    void send_hello_locked(Outbox &out);
    void send_confirm_locked(Outbox &out);
    void flush(Outbox &out);
    int32_t send_message(int32_t number, const uint8_t *message, size_t length);
    bool apply_address(const uint8_t *message, size_t length);

    // Constant after construction.
    TerminalConfig config_;
    KeySet keys_;
    net::UdpSocket socket_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    DropCounters counters_;

    // Guarded by mutex_, which is never held while a callback runs.
    mutable std::mutex mutex_;
    std::array<uint8_t, kRecordSize> record_{};
    // The current link: it stays usable while a new handshake runs.
    bool linked_ = false;
    net::Endpoint link_peer_;
    uint32_t link_session_ = 0;
    SessionKeys link_keys_;
    ReplayWindow link_window_;
    uint64_t link_counter_ = 0;
    int32_t link_number_ = 0;
    // The handshake under way.
    Handshake handshake_ = Handshake::kNone;
    net::Endpoint hs_peer_;
    std::array<uint8_t, kRandomSize> hs_random_{};
    uint32_t hs_session_ = 0;
    SessionKeys hs_keys_;
    ReplayWindow hs_window_;
    uint64_t hs_counter_ = 0;
    int hs_tries_ = 0;
    std::chrono::steady_clock::time_point last_try_{};
    std::vector<Challenge> challenges_;  // open unlinked deliveries, bounded
};

}  // namespace nuv::link
