// The terminal's side of the link protocol, for terminals and the simulator.
//
// Threading: start() binds the terminal's socket and starts one thread that
// receives, answers searches, links and retries; every callback runs on that
// thread and may call send() or send_numbered(). send(), link(), linked() and
// the other members may be called from any thread. The destructor (or stop())
// joins the thread; do not call them from inside a callback. start(pool)
// runs the same work on a TerminalPool's thread instead (terminal_pool.h):
// the callbacks then run on that thread, still one at a time and never under
// the terminal's lock.
//
//   nuv::link::TerminalConfig c;
//   c.dev_id = 1001; c.bind = {ip, 3350}; c.server = {server_ip, server_port};
//   c.key = terminal_key;  // vanto_derive_terminal_key(site key, 1001)
//   nuv::link::Terminal t(c);
//   t.on_message = [&](const uint8_t *m, size_t n, int32_t number) { ... };
//   std::string error;
//   if (!t.start(error)) ...;   // links by itself when c.server is set
//   int32_t n = t.send(bytes, size);  // 0 when not linked, else its number
#pragma once

#include <algorithm>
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
    TerminalKey key{};                                // this terminal's own key, never the site key
    // When set, the terminal links only to a server that proves this agent key.
    std::optional<std::array<uint8_t, kKeySize>> agent_key;
    bool auto_link = true;  // link at start and again whenever the link ends
    int retry_ms = 100;     // first handshake resend; each further one waits twice as long
    // A link that has brought nothing for this long counts as lost (the host
    // went away without a word) and the terminal links again, with jittered
    // backoff, to the server or, when none is configured, to the host it was
    // linked to. 0: never.
    int host_timeout_ms = 10000;
    // A link on which it has sent nothing for this long gets a ping, which
    // keeps a NAT's mapping and tells the host the terminal lives. 0: never.
    int keepalive_ms = 2500;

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

class TerminalPool;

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
    // Returning true loses the datagram as the network would, after
    // on_received saw it (tests and the simulator inject loss on the way in).
    std::function<bool(const uint8_t *data, size_t length)> lose_received;

    bool start(std::string &error);
    // Driven by the pool's threads instead of a thread of its own; the pool
    // must outlive stop(). Where pools have no threads of their own
    // (TerminalPool::shared_threads() false) this is start(error).
    bool start(TerminalPool &pool, std::string &error);
    // Tells its thread to end without waiting for it. To stop many terminals
    // at once call this on each, then stop() on each: the waits overlap.
    void request_stop();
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
    // The lock state it reports changed: the record and, when linked, the
    // host's copy of it follow.
    void set_lock_state(uint8_t state);
    net::Endpoint local() const { return socket_.local(); }
    const DropCounters &counters() const { return counters_; }

  private:
    // The terminal's fuzz target feeds handle() directly and resets the
    // state between inputs; nothing else uses it.
    friend struct TerminalFuzzAccess;
    friend class TerminalPool;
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
    using Clock = std::chrono::steady_clock;

    bool open_for_start(std::string &error);
    void run();
    void take(const uint8_t *data, size_t length, net::Endpoint from);
    // The pool's turn for this terminal: the waiting datagrams (readable) or
    // the timers; returns when it wants its next turn without a datagram.
    Clock::time_point pool_work(bool readable, uint8_t *buffer, size_t capacity);
    // When on_timer() has something to do next; max() when nothing.
    Clock::time_point next_deadline_locked() const;
    void reschedule();
    void handle(const uint8_t *data, size_t length, net::Endpoint from);
    // An unlinked delivery whose challenge checked out, to apply outside the lock.
    struct Unlinked {
        uint64_t request = 0;
        std::array<uint8_t, kChallengeSize> challenge{};
        std::vector<uint8_t> message;
    };
    void handle_search(const uint8_t *data, net::Endpoint from);
    void handle_retry_locked(const uint8_t *data, Outbox &out);
    void handle_prelink(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from);
    void handle_invite_locked(const std::vector<uint8_t> &plain, net::Endpoint from, Outbox &out);
    void handle_nolink_request_locked(const std::vector<uint8_t> &plain, net::Endpoint from, Outbox &out);
    void take_nolink_message_locked(const std::vector<uint8_t> &plain, Unlinked &unlinked);
    void apply_unlinked(const Unlinked &unlinked, net::Endpoint from);
    void handle_session(const Peeked &head, const uint8_t *data, size_t length);
    bool session_keys_locked(const Peeked &head, SessionKeys &keys, bool &of_handshake);
    void complete_link_locked(Clock::time_point now);
    // How long a hello just begun is shielded from invites (recorded ones
    // sent again must not break a handshake whose peer is about to answer).
    std::chrono::milliseconds young_handshake() const {
        return std::chrono::milliseconds(std::max(config_.retry_ms, 20));
    }
    void link_closed_locked(const std::vector<uint8_t> &plain, Clock::time_point now);
    bool handle_challenge(const uint8_t *data, size_t length, net::Endpoint from, Outbox &out);
    void on_timer();
    void begin_hello_locked(net::Endpoint to, Outbox &out);
    void send_hello_locked(Outbox &out);
    void send_confirm_locked(Outbox &out);
    void send_session_locked(Kind kind, const uint8_t *plain, size_t length, Outbox &out);
    void attempt_failed_locked(Clock::time_point now);
    void relink_soon_locked(Clock::time_point now, net::Endpoint target, int within_ms);
    void flush(Outbox &out);
    int32_t send_message(int32_t number, const uint8_t *message, size_t length);
    bool apply_address(const uint8_t *message, size_t length);

    // Constant after construction.
    TerminalConfig config_;
    Key32 prelink_{};
    net::UdpSocket socket_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    DropCounters counters_;
    // The pool that drives it, or null; set by start(pool) before the pool
    // knows it and kept after stop(), so any thread may read it. The loop and
    // slot are the pool's handle on it (written by attach, read by the pool).
    TerminalPool *pool_ = nullptr;
    std::atomic<bool> attached_{false};  // written by start and stop
    size_t pool_loop_ = 0;
    uint32_t pool_slot_ = 0, pool_generation_ = 0;

    // Guarded by mutex_, which is never held while a callback runs.
    mutable std::mutex mutex_;
    std::array<uint8_t, kRecordSize> record_{};
    bool record_after_confirm_ = false;  // the record changed after a confirm went out
    // The current link: it stays usable while a new handshake runs.
    bool linked_ = false;
    net::Endpoint link_peer_;
    uint32_t link_session_ = 0;
    SessionKeys link_keys_;
    ReplayWindow link_window_;
    uint64_t link_counter_ = 0;
    int32_t link_number_ = 0;
    Clock::time_point last_heard_{}, last_sent_{};
    // The handshake under way.
    Handshake handshake_ = Handshake::kNone;
    net::Endpoint hs_peer_;
    Ephemeral hs_ephemeral_;
    uint64_t hs_time_ = 0;
    std::array<uint8_t, kCookieSize> hs_cookie_{};
    uint32_t hs_session_ = 0;
    SessionKeys hs_keys_;
    ReplayWindow hs_window_;
    uint64_t hs_counter_ = 0;
    int hs_sent_ = 0;     // hellos (or confirms) sent by the pacing
    int hs_retries_ = 0;  // retries taken
    Clock::time_point last_try_{}, hs_started_{};
    // An invite that came while a hello to another address was young.
    net::Endpoint deferred_invite_{};
    Clock::time_point deferred_at_{};
    uint64_t last_time_ = 0;  // newest hello timestamp used
    // When to start the next handshake by itself, and where to; none when
    // next_target_ has port 0.
    Clock::time_point next_attempt_{};
    net::Endpoint next_target_{};
    net::Endpoint relink_target_{};  // a relink under way: where a failed one tries again
    int failures_ = 0;  // handshakes failed in a row, for the backoff
    TokenBucket answers_;  // search answers: searches come in the clear
    std::vector<Challenge> challenges_;  // open unlinked deliveries, bounded
};

}  // namespace nuv::link
