// The server side of the link protocol: one UDP socket, receive threads,
// the table of devices and links, searches and unlinked deliveries. The
// vanto_* exports (exports.cc) drive one Server; tests start several.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "link/net.h"
#include "link/protocol.h"

namespace nuv::link {

struct ServerConfig {
    net::Endpoint bind;
    std::array<uint8_t, kKeySize> key{};  // the site key
    // 16 bytes owned by the caller that live as long as the server and may be
    // rewritten at any time; read at each handshake. Null: no agent key.
    const uint8_t *agent_key = nullptr;
    NetworkSettings network;
    int receive_threads = 4;
    // Tell the linked terminals when the server stops. Tests turn it off to
    // stand for a host that was killed.
    bool goodbye_on_stop = true;
};

// Called on receive threads, never under a lock of the server; they may call
// back into the server (send, kill, linkto, search).
struct ServerCallbacks {
    // A link completed; record is the device's LinkDeviceRecord, at a stable
    // address for the life of the server.
    std::function<void(uint32_t dev_id, uint8_t *record)> on_link;
    // One application message with the terminal's own number.
    std::function<void(uint32_t dev_id, const uint8_t *message, uint32_t length, int32_t number)> on_message;
};

// One search answer: record valid during the call, ip in host order.
using SearchCallback = std::function<void(uint32_t dev_id, const uint8_t *record, uint32_t ip)>;

class Server {
  public:
    // Binds, starts the threads. Null with a reason when it cannot.
    static std::unique_ptr<Server> start(const ServerConfig &config, ServerCallbacks callbacks,
                                         std::string &error);
    ~Server();  // says goodbye to the linked terminals, stops and joins the threads

    // Sends close (host going away) to every linked terminal and forgets the
    // links, so the terminals link again at once instead of waiting for the
    // host's silence. Safe from any thread, also while the process exits.
    void say_goodbye();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Nothing reaches a callback while disabled (the start state): datagrams are dropped.
    void enable(bool on) { enabled_.store(on); }

    // Results: 0 done; -1 no link / unknown device; -2 bad argument; -3 the
    // system refused the datagram. Never blocks on the network.
    int32_t send(uint32_t dev_id, const uint8_t *message, size_t length);
    // ip 0xFFFFFFFF: the address last seen for dev_id, else every search
    // target on the discovery port. Returns 0 once the invitations are out.
    int32_t linkto(uint32_t dev_id, uint32_t ip, uint16_t port);
    // Ends the link (and a handshake under way); 0, or -1 when none existed.
    int32_t kill(uint32_t dev_id);
    // mode 0: broadcast and search list on port; mode 2: the address text ip.
    // 0 when sent (or nothing to do: port 0 or no callback), -1 bad mode or address.
    int32_t search(uint16_t port, int32_t mode, const char *ip, SearchCallback callback);
    // Delivers message to the unlinked terminal dev_id and waits up to
    // timeout_ms for its acknowledgement: 1 acknowledged, 0 not.
    int32_t nolink_ack(uint32_t dev_id, const char *ip, uint16_t port, const uint8_t *message, size_t length,
                       int32_t timeout_ms);

    const DropCounters &counters() const { return counters_; }
    net::Endpoint local() const { return socket_.local(); }

  private:
    // The datagram decoder's fuzz target feeds handle() directly and clears
    // the tables between inputs; nothing else uses it.
    friend struct ServerFuzzAccess;
    struct Session;
    struct Device;
    struct Shard;
    struct Delivery;
    struct Search;
    struct Nolink;

    Server() = default;
    void receive_loop();
    void handle(const uint8_t *data, size_t length, net::Endpoint from);
    void handle_session(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from);
    void handle_hello(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from);
    bool hello_cookie_valid(uint32_t dev_id, const uint8_t *data, net::Endpoint from,
                            std::chrono::steady_clock::time_point now);
    uint32_t reserve_session(uint32_t dev_id, uint64_t timestamp, const uint8_t *terminal_public, net::Endpoint from,
                             std::chrono::steady_clock::time_point now);
    bool agent_proof_now(const HandshakeSecrets &handshake, Key32 &proof) const;
    std::shared_ptr<Session> make_session(const TerminalKey &terminal_key, uint32_t dev_id, uint32_t session_id,
                                          const uint8_t *terminal_public, net::Endpoint from);
    bool install_pending(uint32_t dev_id, uint64_t timestamp, const std::shared_ptr<Session> &session);
    std::shared_ptr<Session> session_of(const Peeked &head);
    Device *accept_session_locked(Shard &shard, const Peeked &head, const std::shared_ptr<Session> &session,
                                  net::Endpoint from);
    bool confirm_locked(Shard &shard, const std::shared_ptr<Session> &session, Device &device,
                        const std::vector<uint8_t> &plain, net::Endpoint from, std::vector<uint8_t> &reply);
    bool data_locked(const Session &session, Device &device, std::vector<uint8_t> &plain);
    void record_locked(const Session &session, Device &device, const std::vector<uint8_t> &plain);
    static void update_record(Device &device, const uint8_t *record);
    void handle_answer(uint32_t dev_id, const std::vector<uint8_t> &plain, net::Endpoint from);
    void handle_nolink_challenge(uint32_t dev_id, const std::vector<uint8_t> &plain, net::Endpoint from);
    void handle_nolink_ack(uint32_t dev_id, const std::vector<uint8_t> &plain);
    void keepalive_loop();
    void ping_due(Shard &shard, std::chrono::steady_clock::time_point now,
                  std::vector<std::pair<std::vector<uint8_t>, net::Endpoint>> &out);
    Key32 prelink_key_of(uint32_t dev_id) const;
    bool source_allowed(uint32_t ip, std::chrono::steady_clock::time_point now);
    bool cookie_valid(const uint8_t *cookie, net::Endpoint from, std::chrono::steady_clock::time_point now,
                      uint8_t fresh[kCookieSize]);
    Shard &shard_for(uint32_t dev_or_session_id) const { return *shards_[dev_or_session_id % kShards]; }
    Device *device_locked(Shard &shard, uint32_t dev_id, bool create);
    bool enqueue_locked(Device &device, Delivery item);
    void drain(Device &device);
    std::vector<net::Endpoint> search_targets(uint16_t port) const;
    void send_datagram(const std::vector<uint8_t> &datagram, net::Endpoint to);
    std::vector<uint8_t> seal_for(Session &session, Kind kind, const uint8_t *plain, size_t length);

    // Constant after start.
    std::array<uint8_t, kKeySize> site_key_{};  // wiped by the destructor
    const uint8_t *agent_key_ = nullptr;
    bool goodbye_on_stop_ = true;
    NetworkSettings network_;
    ServerCallbacks callbacks_;
    net::UdpSocket socket_;
    std::vector<std::thread> threads_;
    std::thread keepalive_;

    std::atomic<bool> enabled_{false};
    // Set by say_goodbye before it takes any shard's lock, and never cleared:
    // a host that said goodbye takes no datagram and starts no handshake
    // after it (install_pending looks under the shard's lock), so no terminal
    // links to a host about to vanish without a close.
    std::atomic<bool> going_away_{false};
    std::atomic<bool> stopping_{false};

    // Which receive thread waits on the socket (receive_loop); guarded by rx_mutex_.
    std::mutex rx_mutex_;
    std::condition_variable rx_changed_;  // stopping_ was set
    bool rx_present_ = false;             // a thread is the receiver
    bool rx_busy_ = false;                // ... and is handling a datagram
    bool rx_watched_ = false;             // a standby looks every kTakeover
    std::chrono::steady_clock::time_point rx_busy_since_{};
    uint64_t rx_turn_ = 0;  // one more each time a thread becomes the receiver
    DropCounters counters_;

    // What unauthenticated handshake traffic may cost: a bucket per source
    // address, one for all retries, and the rotating cookie secrets (the
    // current one and the one before). Guarded by limits_mutex_.
    std::mutex limits_mutex_;
    std::unordered_map<uint32_t, TokenBucket> sources_;
    TokenBucket retry_budget_;
    Key32 cookie_secret_{}, cookie_previous_{};
    std::chrono::steady_clock::time_point cookie_rotated_{};

    TokenBucket key_exchanges_;  // every handshake's DH work, all devices together; limits_mutex_

    // The link state (devices, their links and handshakes) in shards by
    // dev_id, each under its own lock, so that terminals on different shards
    // never wait for each other. A session id is drawn in its device's
    // residue modulo kShards, so a datagram's session id names its shard.
    // The shards themselves are created by start() and constant after.
    static constexpr uint32_t kShards = 32;
    std::array<std::unique_ptr<Shard>, kShards> shards_;
    std::atomic<size_t> devices_{0};  // in all shards together, bounded

    // Searches and unlinked deliveries, guarded by mutex_.
    // Lock order (outermost first): a shard's lock or mutex_ (never both),
    // then limits_mutex_; rx_mutex_ alone. None is held while a callback runs.
    std::mutex mutex_;
    std::condition_variable nolink_changed_;
    std::deque<std::shared_ptr<Search>> searches_;                     // newest last, bounded
    std::vector<std::shared_ptr<Nolink>> nolinks_;                     // waiting deliveries
};

}  // namespace nuv::link
