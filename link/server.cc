#include "link/server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <queue>
#include <unordered_set>

#include <sodium.h>

namespace nuv::link {
namespace {

// Bounds on what unauthenticated or merely authentic traffic can make us keep.
constexpr size_t kMaxDevices = 1 << 18;
constexpr size_t kMaxQueued = 512;   // messages waiting for one device's callback
constexpr size_t kMaxSearches = 32;  // searches whose answers are still taken
constexpr size_t kMaxNolinks = 16;   // unlinked deliveries waiting at once
constexpr int kPollMs = 50;          // how often a receive thread looks at the stop flag
// How long the receiver may spend on one datagram (its callbacks included)
// before a standby thread takes the socket over; also how often standbys look.
constexpr auto kTakeover = std::chrono::milliseconds(10);
// Traffic this recent keeps the receiver's spin on (receive_loop).
constexpr auto kSpinRecent = std::chrono::milliseconds(10);

// Handshake budgets. A source address may start this many handshakes at once
// and so many a second after (a NAT puts a site's terminals behind one); a
// dev_id may have its key exchange done this often (only a holder of its
// terminal key gets that far); the host sends at most this many retries. The
// host's key exchanges for all dev_ids together (about 60 µs each) are the
// setting NUV_LINK_HANDSHAKE_RATE, 500 a second by default.
constexpr double kSourceBurst = 64, kSourceRate = 32;
constexpr double kDeviceBurst = 8, kDeviceRate = 2;
constexpr double kRetryBurst = 20000, kRetryRate = 20000;
constexpr size_t kMaxSources = 16384;
// A cookie is good for one to two of these: long enough for the round trip,
// short enough that a recorded hello's cookie is soon worthless.
constexpr auto kCookieLife = std::chrono::seconds(10);
constexpr char kCookieContext[] = "NUV link v2 cookie";
// The goodbye goes out this many times, each copy sealed afresh: one lost
// close would leave its terminal waiting out the whole host time-out. The
// copies go back to back: a pause between them keeps a dying host on the
// wire just when its terminals come back to look for the next one.
constexpr int kGoodbyeCopies = 3;

using Clock = std::chrono::steady_clock;

void put_cookie(uint8_t out[kCookieSize], const Key32 &secret, net::Endpoint from) {
    uint8_t in[sizeof kCookieContext + 6];
    std::memcpy(in, kCookieContext, sizeof kCookieContext);
    put_u32(in + sizeof kCookieContext, from.ip);
    put_u16(in + sizeof kCookieContext + 4, from.port);
    crypto_generichash(out, kCookieSize, in, sizeof in, secret.data(), secret.size());
}

}  // namespace

struct Server::Session {
    uint32_t id = 0;
    uint32_t dev_id = 0;
    SessionKeys keys;  // constant after creation
    std::array<uint8_t, kPublicSize> terminal_public{};
    std::vector<uint8_t> challenge;  // the challenge datagram, resent for a repeated hello
    // Guarded by its shard's lock.
    net::Endpoint peer;
    ReplayWindow window;
    uint64_t send_counter = 0;
    Clock::time_point last_sent{};
    int32_t send_number = 0;
    bool confirmed = false;
};

struct Server::Delivery {
    uint32_t session_id = 0;
    bool is_link = false;
    int32_t number = 0;
    std::vector<uint8_t> message;  // a data message: its 4-byte number, then the message
};

// Guarded by its shard's lock, except record, which the link callback's user
// reads and writes without our lock (the record's address is the contract).
struct Server::Device {
    uint32_t dev_id = 0;
    uint8_t record[kRecordSize] = {};
    bool seen = false;
    net::Endpoint last_seen;  // where its last link completed
    uint64_t hello_time = 0;  // timestamp of the newest hello taken: older ones are replays
    TokenBucket exchanges;
    std::shared_ptr<Session> linked;   // confirmed link
    std::shared_ptr<Session> pending;  // handshake under way
    // Messages of one device reach the callbacks one at a time and in arrival
    // order: the receiver drops a number lower than one it has accepted, so a
    // reorder between two receive threads would lose messages.
    std::deque<Delivery> queue;
    bool delivering = false;
};

struct Server::Shard {
    struct PingDue {
        Clock::time_point due;
        uint32_t dev_id, session_id;
        bool operator>(const PingDue &other) const { return due > other.due; }
    };
    std::mutex mutex;
    std::unordered_map<uint32_t, std::unique_ptr<Device>> devices;    // never erased
    std::unordered_map<uint32_t, std::shared_ptr<Session>> sessions;  // linked or handshaking
    // When each link is next looked at by the keep-alive: one entry per link,
    // put back when it is looked at; entries of links that ended are dropped then.
    std::priority_queue<PingDue, std::vector<PingDue>, std::greater<>> pings;
};

struct Server::Search {
    std::array<uint8_t, kNonceSize> nonce{};
    SearchCallback callback;
    Clock::time_point expires;
    bool directed = false;
    uint32_t target = 0;                   // directed: answers only from here
    std::unordered_set<uint32_t> answered;  // one answer per dev_id
};

struct Server::Nolink {
    uint64_t id = 0;
    uint32_t dev_id = 0;
    std::vector<uint8_t> message;
    bool challenged = false;
    std::array<uint8_t, kChallengeSize> challenge{};
    bool acked = false;
};

std::unique_ptr<Server> Server::start(const ServerConfig &config, ServerCallbacks callbacks,
                                      std::string &error) {
    if (!crypto_ready()) {
        error = "libsodium did not start";
        return nullptr;
    }
    std::unique_ptr<Server> server(new Server());
    server->site_key_ = config.key;
    server->agent_key_ = config.agent_key;
    server->goodbye_on_stop_ = config.goodbye_on_stop;
    server->network_ = config.network;
    if (net::processors_available() < 2) server->network_.spin_us = 0;
    server->callbacks_ = std::move(callbacks);
    const auto now = Clock::now();
    server->retry_budget_ = TokenBucket(kRetryBurst, kRetryRate, now);
    const double exchanges = config.network.handshakes_per_s;
    server->key_exchanges_ = TokenBucket(exchanges, exchanges, now);
    random_bytes(server->cookie_secret_.data(), server->cookie_secret_.size());
    random_bytes(server->cookie_previous_.data(), server->cookie_previous_.size());
    server->cookie_rotated_ = now;
    for (auto &shard : server->shards_) shard = std::make_unique<Shard>();
    if (!server->socket_.open(config.bind, true, error)) return nullptr;
    int threads = config.receive_threads < 2 ? 2 : config.receive_threads;
    for (int i = 0; i < threads; ++i)
        server->threads_.emplace_back([s = server.get()] { s->receive_loop(); });
    server->keepalive_ = std::thread([s = server.get()] { s->keepalive_loop(); });
    return server;
}

Server::~Server() {
    if (socket_.is_open() && goodbye_on_stop_) say_goodbye();
    {
        std::lock_guard<std::mutex> guard(rx_mutex_);
        stopping_.store(true);
    }
    rx_changed_.notify_all();
    for (auto &t : threads_) t.join();
    if (keepalive_.joinable()) keepalive_.join();
    socket_.close();
    wipe(site_key_.data(), site_key_.size());
    wipe(cookie_secret_.data(), cookie_secret_.size());
    wipe(cookie_previous_.data(), cookie_previous_.size());
}

void Server::say_goodbye() {
    // Round by round: every terminal gets its first copy before anyone gets a
    // second, so on a big site a burst of loss rarely takes all copies of one.
    std::vector<std::vector<std::pair<std::vector<uint8_t>, net::Endpoint>>> rounds(kGoodbyeCopies);
    going_away_.store(true);
    for (auto &shard : shards_) {
        std::lock_guard<std::mutex> guard(shard->mutex);
        const uint8_t going_away = 1;
        for (auto &[id, device] : shard->devices) {
            if (device->pending) shard->sessions.erase(device->pending->id);
            device->pending.reset();
            if (!device->linked) continue;
            // Each copy has its own counter: the terminal's replay window would drop a repeat.
            for (auto &round : rounds)
                round.emplace_back(seal_for(*device->linked, Kind::kClose, &going_away, 1), device->linked->peer);
            shard->sessions.erase(device->linked->id);
            device->linked.reset();
        }
    }
    for (auto &round : rounds)
        for (auto &[datagram, to] : round) send_datagram(datagram, to);
}

// Keeps every link busy enough that its terminal never takes a live host for
// gone: a link that has carried nothing for keepalive_ms gets a ping. Each
// shard keeps its links in the order they are due, so a turn looks only at
// the links due now instead of every link of the site, and the pings of a
// large site go out spread over the interval rather than in bursts. The
// pings are sealed and sent after the shard's lock is let go.
void Server::keepalive_loop() {
    const auto step = std::chrono::milliseconds(std::clamp(network_.keepalive_ms / 100, 5, 20));
    std::unique_lock<std::mutex> rx(rx_mutex_);
    std::vector<std::pair<std::vector<uint8_t>, net::Endpoint>> out;
    while (!stopping_.load()) {
        rx_changed_.wait_for(rx, step);
        if (stopping_.load()) break;
        rx.unlock();
        const auto now = Clock::now();
        for (auto &shard : shards_) {
            ping_due(*shard, now, out);
            for (auto &[datagram, to] : out) send_datagram(datagram, to);
            out.clear();
        }
        rx.lock();
    }
}

// The pings of the shard's links that are due at now; each link looked at
// goes back into the queue at its next due time.
void Server::ping_due(Shard &shard, Clock::time_point now,
                      std::vector<std::pair<std::vector<uint8_t>, net::Endpoint>> &out) {
    const auto interval = std::chrono::milliseconds(network_.keepalive_ms);
    struct Ping {
        std::shared_ptr<Session> session;
        uint64_t counter;
        net::Endpoint to;
    };
    std::vector<Ping> pings;
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        while (!shard.pings.empty() && shard.pings.top().due <= now) {
            Shard::PingDue due = shard.pings.top();
            shard.pings.pop();
            Device *device = device_locked(shard, due.dev_id, false);
            if (!device || !device->linked || device->linked->id != due.session_id) continue;  // ended
            Session &link = *device->linked;
            if (now - link.last_sent < interval) {
                due.due = link.last_sent + interval;  // it carried something since: not yet
            } else {
                link.last_sent = now;
                pings.push_back({device->linked, ++link.send_counter, link.peer});
                due.due = now + interval;
            }
            shard.pings.push(due);
        }
    }
    for (auto &p : pings)
        out.emplace_back(seal_session(p.session->keys.server_to_terminal, Kind::kPing, p.session->id, p.counter,
                                      nullptr, 0),
                         p.to);
}

Key32 Server::prelink_key_of(uint32_t dev_id) const {
    TerminalKey terminal = derive_terminal_key(site_key_.data(), dev_id);
    Key32 key = prelink_key(terminal);
    wipe(terminal.data(), terminal.size());
    return key;
}

bool Server::source_allowed(uint32_t ip, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(limits_mutex_);
    auto it = sources_.find(ip);
    if (it == sources_.end()) {
        // A full bucket is the same as none: forget those to make room.
        if (sources_.size() >= kMaxSources) std::erase_if(sources_, [&](auto &e) { return e.second.full(now); });
        if (sources_.size() >= kMaxSources) return false;
        it = sources_.emplace(ip, TokenBucket(kSourceBurst, kSourceRate, now)).first;
    }
    return it->second.take(now);
}

// The cookie proves the sender receives at its address: it came in a retry
// sent there within the last one or two cookie lives. fresh gets the cookie
// for now, for a retry.
bool Server::cookie_valid(const uint8_t *cookie, net::Endpoint from, Clock::time_point now,
                          uint8_t fresh[kCookieSize]) {
#ifdef NUV_FUZZ_NO_AUTH
    // The fuzzer's hellos cannot carry a cookie of this run: let them in.
    std::memset(fresh, 0, kCookieSize);
    (void)cookie;
    (void)from;
    (void)now;
    return true;
#endif
    Key32 current, previous;
    {
        std::lock_guard<std::mutex> guard(limits_mutex_);
        if (now - cookie_rotated_ >= kCookieLife) {
            cookie_previous_ = cookie_secret_;
            random_bytes(cookie_secret_.data(), cookie_secret_.size());
            cookie_rotated_ = now;
        }
        current = cookie_secret_;
        previous = cookie_previous_;
    }
    uint8_t old[kCookieSize];
    put_cookie(fresh, current, from);
    put_cookie(old, previous, from);
    bool ok = equal_secret(cookie, fresh, kCookieSize) || equal_secret(cookie, old, kCookieSize);
    wipe(current.data(), current.size());
    wipe(previous.data(), previous.size());
    return ok;
}

// One thread at a time waits on the socket (the receiver) and handles what it
// takes, callbacks included; the others stand by. With every thread in
// recvfrom, a burst of datagrams (a window of a transfer) woke one thread per
// datagram, and they then queued on mutex_ and on the device's delivery
// queue; one receiver takes the burst in turn, at the cost of a lock pair per
// datagram. A standby takes the socket over when the receiver has spent
// kTakeover on one datagram, so a slow or blocking callback (a disk write, an
// unlinked delivery waiting for its acknowledgement) does not hold up the
// other devices for longer than that. Only one standby (the watcher) looks
// that often; the others look every kPollMs, and one of them becomes the
// watcher when the watcher becomes the receiver.
//
// While datagrams come close together (the last gap under twice spin_us),
// the receiver polls the socket for up to spin_us before it blocks again: the
// next datagram then usually arrives within that time, and taking it without
// sleeping saves the wake-up on another processor that costs as much as a
// loopback round trip. Datagrams further apart, or none, and it blocks at once,
// so a spin that would mostly miss is not paid for.
void Server::receive_loop() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    const auto spin = std::chrono::microseconds(network_.spin_us);
    Clock::time_point last_datagram{};
    Clock::duration last_gap = Clock::duration::max();
    std::unique_lock<std::mutex> lock(rx_mutex_);
    bool watcher = false;
    while (!stopping_.load()) {
        const bool stalled = rx_busy_ && Clock::now() - rx_busy_since_ >= kTakeover;
        if (rx_present_ && !stalled) {
            if (!rx_watched_) rx_watched_ = watcher = true;
            rx_changed_.wait_for(lock, watcher ? kTakeover : std::chrono::milliseconds(kPollMs));
            continue;
        }
        if (watcher) rx_watched_ = watcher = false;
        rx_present_ = true;
        rx_busy_ = false;
        const uint64_t turn = ++rx_turn_;
        lock.unlock();
        for (;;) {
            net::Endpoint from;
            int n = 0;
            if (spin.count() > 0 && last_gap < 2 * spin && Clock::now() - last_datagram < kSpinRecent) {
                const auto until = Clock::now() + spin;
                do {
                    n = socket_.receive(buffer.data(), kMaxDatagram, from, 0);
                } while (n == 0 && !stopping_.load() && Clock::now() < until);
            }
            if (n == 0) n = socket_.receive(buffer.data(), kMaxDatagram, from, kPollMs);
            if (stopping_.load()) break;
            if (n <= 0) continue;
            const auto now = Clock::now();
            last_gap = now - last_datagram;
            last_datagram = now;
            {
                std::lock_guard<std::mutex> guard(rx_mutex_);
                rx_busy_ = true;
                rx_busy_since_ = Clock::now();
            }
            handle(buffer.data(), static_cast<size_t>(n), from);
            std::lock_guard<std::mutex> guard(rx_mutex_);
            if (rx_turn_ != turn) break;  // taken over meanwhile: stand by
            rx_busy_ = false;
        }
        lock.lock();
    }
}

void Server::send_datagram(const std::vector<uint8_t> &datagram, net::Endpoint to) {
    if (!socket_.send(datagram.data(), datagram.size(), to)) counters_.add(Drop::kSendFailed);
}

std::vector<net::Endpoint> Server::search_targets(uint16_t port) const {
    std::vector<net::Endpoint> out;
    if (network_.has_broadcast) out.push_back({network_.broadcast, port});
    for (uint32_t ip : network_.search_list) out.push_back({ip, port});
    return out;
}

// The caller holds the shard's lock; dev_id is of that shard.
Server::Device *Server::device_locked(Shard &shard, uint32_t dev_id, bool create) {
    auto it = shard.devices.find(dev_id);
    if (it != shard.devices.end()) return it->second.get();
    if (!create || devices_.load() >= kMaxDevices) return nullptr;
    devices_.fetch_add(1);
    auto device = std::make_unique<Device>();
    device->dev_id = dev_id;
    put_u32(device->record, dev_id);
    device->exchanges = TokenBucket(kDeviceBurst, kDeviceRate, Clock::now());
    Device *raw = device.get();
    shard.devices.emplace(dev_id, std::move(device));
    return raw;
}

// The caller holds the session's shard lock.
std::vector<uint8_t> Server::seal_for(Session &session, Kind kind, const uint8_t *plain, size_t length) {
    session.last_sent = Clock::now();
    return seal_session(session.keys.server_to_terminal, kind, session.id, ++session.send_counter, plain,
                        length);
}

void Server::handle(const uint8_t *data, size_t length, net::Endpoint from) {
    if (!enabled_.load() || going_away_.load()) {
        counters_.add(Drop::kNotEnabled);
        return;
    }
    Peeked head;
    Drop reason;
    if (!peek(data, length, head, reason)) {
        counters_.add(reason);
        return;
    }
    if (is_session_kind(head.kind)) {
        handle_session(head, data, length, from);
        return;
    }
    const Kind kind = static_cast<Kind>(head.kind);
    if (kind == Kind::kHello) {
        handle_hello(head, data, length, from);
        return;
    }
    if (kind != Kind::kAnswer && kind != Kind::kNolinkChallenge && kind != Kind::kNolinkAck) {
        counters_.add(Drop::kUnexpected);  // kinds a server sends, never takes
        return;
    }
    if (head.dev_id == 0) {
        counters_.add(Drop::kMalformed);
        return;
    }
    std::vector<uint8_t> plain;
    Key32 key = prelink_key_of(head.dev_id);
    const bool opened = open_prelink(key, data, length, plain);
    wipe(key.data(), key.size());
    if (!opened) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    if (kind == Kind::kAnswer)
        handle_answer(head.dev_id, plain, from);
    else if (kind == Kind::kNolinkChallenge)
        handle_nolink_challenge(head.dev_id, plain, from);
    else
        handle_nolink_ack(head.dev_id, plain);
}

// The checks run cheapest first, so that a hello without the terminal key,
// or a recorded one, costs a table look-up and a MAC or two and never a key
// exchange: the cookie (else a retry, no bigger than the hello, within the
// source's and the host's budget for retries); the seal under the dev_id's terminal key; the timestamp, which
// must be newer than the last hello taken for that dev_id; only then the
// dev_id's and the host's budget for the exchange.
void Server::handle_hello(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from) {
    const uint32_t dev_id = head.dev_id;
    if (dev_id == 0) {
        counters_.add(Drop::kMalformed);
        return;
    }
    const auto now = Clock::now();
    const uint8_t *terminal_public = data + kPreHeadSize;
    if (!hello_cookie_valid(dev_id, data, from, now)) return;
    TerminalKey terminal_key = derive_terminal_key(site_key_.data(), dev_id);
    uint64_t timestamp = 0;
    if (!open_hello(terminal_key, data, length, timestamp)) {
        wipe(terminal_key.data(), terminal_key.size());
        counters_.add(Drop::kAuthFailed);
        return;
    }
    const uint32_t session_id = reserve_session(dev_id, timestamp, terminal_public, from, now);
    std::shared_ptr<Session> session;
    if (session_id) session = make_session(terminal_key, dev_id, session_id, terminal_public, from);
    wipe(terminal_key.data(), terminal_key.size());
    if (!session) return;
    std::vector<uint8_t> challenge = session->challenge;
    if (install_pending(dev_id, timestamp, session)) send_datagram(challenge, from);
}

// False when the hello has no valid cookie: it is then answered with a
// retry, or dropped when retries are over budget.
bool Server::hello_cookie_valid(uint32_t dev_id, const uint8_t *data, net::Endpoint from, Clock::time_point now) {
    uint8_t cookie[kCookieSize];
    if (cookie_valid(data + kPreHeadSize + kPublicSize, from, now, cookie)) return true;
    // Only retries count against the source: a hello with a good cookie
    // comes from an address that receives, and many terminals may share
    // one behind a NAT.
    bool allowed = source_allowed(from.ip, now);
    if (allowed) {
        std::lock_guard<std::mutex> guard(limits_mutex_);
        allowed = retry_budget_.take(now);
    }
    if (!allowed) {
        counters_.add(Drop::kRateLimited);
        return false;
    }
    send_datagram(make_retry(dev_id, data + kPreHeadSize, cookie), from);
    return false;
}

// Takes the hello's timestamp and a fresh session id for it; 0 when the hello
// is refused (or was a repeat, answered here with its earlier challenge).
uint32_t Server::reserve_session(uint32_t dev_id, uint64_t timestamp, const uint8_t *terminal_public,
                                 net::Endpoint from, Clock::time_point now) {
    Shard &shard = shard_for(dev_id);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Device *device = device_locked(shard, dev_id, true);
    if (!device) {
        counters_.add(Drop::kTableFull);
        return 0;
    }
    if (timestamp <= device->hello_time) {
        // The terminal repeats its hello when the challenge was lost: the
        // same challenge again, no new work.
        if (timestamp == device->hello_time && device->pending &&
            std::memcmp(device->pending->terminal_public.data(), terminal_public, kPublicSize) == 0 &&
            !device->pending->challenge.empty()) {
            send_datagram(device->pending->challenge, from);  // never blocks, so the lock is not held long
        } else {
            counters_.add(Drop::kStale);
        }
        return 0;
    }
    bool allowed = device->exchanges.take(now);
    if (allowed) {
        std::lock_guard<std::mutex> limits(limits_mutex_);
        allowed = key_exchanges_.take(now);
    }
    if (!allowed) {
        counters_.add(Drop::kRateLimited);
        return 0;
    }
    device->hello_time = timestamp;
    // In the device's residue, so the id names the shard.
    uint32_t session_id = 0;
    do {
        session_id = random_u32() / kShards * kShards + dev_id % kShards;
    } while (session_id == 0 || shard.sessions.count(session_id));
    return session_id;
}

// The agent key is read now, at each handshake: the host may have
// rewritten it since the last one. False when none is set.
bool Server::agent_proof_now(const HandshakeSecrets &handshake, Key32 &proof) const {
    uint8_t agent[kKeySize] = {};
    if (agent_key_) {
        for (size_t i = 0; i < kKeySize; ++i)
            agent[i] = std::atomic_ref<const uint8_t>(agent_key_[i]).load(std::memory_order_relaxed);
    }
    const bool flag = agent_key_set(agent);
    if (flag) proof = agent_proof(agent, handshake.transcript);
    wipe(agent, sizeof agent);
    return flag;
}

// Our half of the key exchange and the challenge that answers the hello;
// empty when the terminal's public key is unusable.
std::shared_ptr<Server::Session> Server::make_session(const TerminalKey &terminal_key, uint32_t dev_id,
                                                      uint32_t session_id, const uint8_t *terminal_public,
                                                      net::Endpoint from) {
    Ephemeral ours = Ephemeral::generate();
    Key32 dh;
    if (!shared_secret(ours, terminal_public, dh)) {
        counters_.add(Drop::kMalformed);
        return nullptr;
    }
    HandshakeSecrets handshake = derive_handshake(terminal_key, dev_id, session_id, terminal_public,
                                           ours.public_key.data(), dh);
    wipe(dh.data(), dh.size());
    Key32 proof{};
    const bool flag = agent_proof_now(handshake, proof);
    auto session = std::make_shared<Session>();
    session->id = session_id;
    session->dev_id = dev_id;
    session->keys = derive_link_keys(handshake, flag, proof.data());
    std::memcpy(session->terminal_public.data(), terminal_public, kPublicSize);
    session->challenge = make_challenge(handshake, dev_id, session_id, ours.public_key.data(), flag, proof.data());
    wipe(proof.data(), proof.size());
    session->peer = from;
    return session;
}

// The new session becomes the device's handshake under way, replacing an
// older one; false when a newer hello was taken meanwhile.
bool Server::install_pending(uint32_t dev_id, uint64_t timestamp, const std::shared_ptr<Session> &session) {
    Shard &shard = shard_for(dev_id);
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (going_away_.load()) {  // the goodbye went out while this hello was worked on
        counters_.add(Drop::kNotEnabled);
        return false;
    }
    Device *device = device_locked(shard, dev_id, false);
    // A newer hello of this terminal was taken meanwhile: it wins.
    if (!device || device->hello_time != timestamp || shard.sessions.count(session->id)) {
        counters_.add(Drop::kStale);
        return false;
    }
    if (device->pending) shard.sessions.erase(device->pending->id);
    shard.sessions[session->id] = session;
    device->pending = session;
    return true;
}

// The session a datagram names, when its counter may still be new.
std::shared_ptr<Server::Session> Server::session_of(const Peeked &head) {
    Shard &shard = shard_for(head.session_id);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.sessions.find(head.session_id);
    if (it == shard.sessions.end()) {
        counters_.add(Drop::kUnknownSession);
        return nullptr;
    }
    if (!it->second->window.check(head.counter)) {
        counters_.add(Drop::kReplayed);
        return nullptr;
    }
    return it->second;
}

// The caller holds the shard's lock. After the datagram opened: its device,
// or null when the datagram is to be dropped.
Server::Device *Server::accept_session_locked(Shard &shard, const Peeked &head,
                                              const std::shared_ptr<Session> &session, net::Endpoint from) {
    auto it = shard.sessions.find(head.session_id);
    if (it == shard.sessions.end() || it->second != session) {
        counters_.add(Drop::kUnknownSession);  // killed while it was being opened
        return nullptr;
    }
    // Checked again under the lock: two threads may have opened copies of one datagram.
    if (!session->window.check_and_accept(head.counter)) {
        counters_.add(Drop::kReplayed);
        return nullptr;
    }
    // Only an authentic datagram of the link moves its address.
    session->peer = from;
    Device *device = device_locked(shard, session->dev_id, false);
    if (!device) counters_.add(Drop::kUnexpected);
    return device;
}

// The caller holds the shard's lock. True when the caller is to drain the device.
bool Server::confirm_locked(Shard &shard, const std::shared_ptr<Session> &session, Device &device,
                            const std::vector<uint8_t> &plain, net::Endpoint from, std::vector<uint8_t> &reply) {
    if (plain.size() != kRecordSize) {
        counters_.add(Drop::kMalformed);
        return false;
    }
    bool to_drain = false;
    if (!session->confirmed) {
        if (device.pending != session) {
            counters_.add(Drop::kUnexpected);
            return false;
        }
        if (device.linked) shard.sessions.erase(device.linked->id);
        device.linked = session;
        device.pending.reset();
        session->confirmed = true;
        shard.pings.push({Clock::now() + std::chrono::milliseconds(network_.keepalive_ms), device.dev_id, session->id});
        device.seen = true;
        device.last_seen = from;
        uint8_t record[kRecordSize];
        std::memcpy(record, plain.data(), kRecordSize);
        put_u32(record, session->dev_id);  // the id is the one the handshake proved
        update_record(device, record);
        Delivery item;
        item.session_id = session->id;
        item.is_link = true;
        to_drain = enqueue_locked(device, std::move(item));
    }
    // Also for a repeated confirm: its linked answer was lost.
    reply = seal_for(*session, Kind::kLinked, nullptr, 0);
    return to_drain;
}

// The caller holds the shard's lock. True when the caller is to drain the device.
bool Server::data_locked(const Session &session, Device &device, std::vector<uint8_t> &plain) {
    if (!session.confirmed) {
        counters_.add(Drop::kUnexpected);
        return false;
    }
    if (plain.size() < 4 || plain.size() > 4 + kMaxMessage) {
        counters_.add(Drop::kMalformed);
        return false;
    }
    Delivery item;
    item.session_id = session.id;
    item.number = static_cast<int32_t>(get_u32(plain.data()));
    item.message = std::move(plain);  // the message starts after the number
    return enqueue_locked(device, std::move(item));
}

// The caller holds the shard's lock.
void Server::record_locked(const Session &session, Device &device, const std::vector<uint8_t> &plain) {
    if (!session.confirmed) {
        counters_.add(Drop::kUnexpected);
        return;
    }
    if (plain.size() != kRecordSize) {
        counters_.add(Drop::kMalformed);
        return;
    }
    // What the terminal reports changed (its lock state): the
    // record the host reads follows, its dev_id the proven one.
    uint8_t record[kRecordSize];
    std::memcpy(record, plain.data(), kRecordSize);
    put_u32(record, session.dev_id);
    update_record(device, record);
}

// The host reads the record without our lock (through the pointer its link
// report gave it): bytes are written one by one, and only those that changed.
void Server::update_record(Device &device, const uint8_t *record) {
    for (size_t i = 0; i < kRecordSize; ++i)
        if (std::atomic_ref<uint8_t>(device.record[i]).load(std::memory_order_relaxed) != record[i])
            std::atomic_ref<uint8_t>(device.record[i]).store(record[i], std::memory_order_relaxed);
}

void Server::handle_session(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from) {
    std::shared_ptr<Session> session = session_of(head);
    if (!session) return;
    std::vector<uint8_t> plain;
    if (!open_session(session->keys.terminal_to_server, data, length, plain)) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    std::vector<uint8_t> reply;
    Device *to_drain = nullptr;
    {
        Shard &shard = shard_for(head.session_id);
        std::lock_guard<std::mutex> guard(shard.mutex);
        Device *device = accept_session_locked(shard, head, session, from);
        if (!device) return;
        bool drain_it = false;
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kConfirm:
                drain_it = confirm_locked(shard, session, *device, plain, from, reply);
                break;
            case Kind::kData:
                drain_it = data_locked(*session, *device, plain);
                break;
            case Kind::kPing:
                if (!session->confirmed) counters_.add(Drop::kUnexpected);
                break;  // it has moved the address and told us the link lives
            case Kind::kRecord:
                record_locked(*session, *device, plain);
                break;
            default:
                counters_.add(Drop::kUnexpected);
                return;  // linked and close go to terminals only
        }
        if (drain_it) to_drain = device;
    }
    if (!reply.empty()) send_datagram(reply, from);
    if (to_drain) drain(*to_drain);
}

// True when the caller is to deliver (it found nobody delivering for this device).
bool Server::enqueue_locked(Device &device, Delivery item) {
    if (device.queue.size() >= kMaxQueued) {
        counters_.add(Drop::kTableFull);
        return false;
    }
    device.queue.push_back(std::move(item));
    if (device.delivering) return false;
    device.delivering = true;
    return true;
}

void Server::drain(Device &device) {
    Shard &shard = shard_for(device.dev_id);
    for (;;) {
        Delivery item;
        bool current = false;
        {
            std::lock_guard<std::mutex> guard(shard.mutex);
            if (device.queue.empty()) {
                device.delivering = false;
                return;
            }
            item = std::move(device.queue.front());
            device.queue.pop_front();
            current = device.linked && device.linked->id == item.session_id;
        }
        if (!current) {
            counters_.add(Drop::kUnknownSession);  // the link ended while this waited
            continue;
        }
        if (item.is_link) {
            if (callbacks_.on_link) callbacks_.on_link(device.dev_id, device.record);
        } else if (callbacks_.on_message) {
            callbacks_.on_message(device.dev_id, item.message.data() + 4,
                                  static_cast<uint32_t>(item.message.size() - 4), item.number);
        }
    }
}

// An answer counts only for a search still open, and from the address a
// directed search went to; each terminal answers a search once. So a
// recorded answer is worthless after its search, and cannot stand for
// another terminal's address.
void Server::handle_answer(uint32_t dev_id, const std::vector<uint8_t> &plain, net::Endpoint from) {
    if (plain.size() != kAnswerPlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    SearchCallback callback;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        std::shared_ptr<Search> found;
        for (auto &entry : searches_)
            if (std::memcmp(entry->nonce.data(), plain.data(), kNonceSize) == 0) found = entry;
        if (!found) {
            counters_.add(Drop::kUnexpected);
            return;
        }
        if (found->directed && from.ip != found->target) {
            counters_.add(Drop::kUnexpected);
            return;
        }
        if (now >= found->expires || found->answered.count(dev_id)) {
            counters_.add(Drop::kStale);
            return;
        }
        found->answered.insert(dev_id);
        callback = found->callback;
    }
    uint8_t record[kRecordSize];
    std::memcpy(record, plain.data() + kNonceSize, kRecordSize);
    put_u32(record, dev_id);
    callback(dev_id, record, from.ip);
}

void Server::handle_nolink_challenge(uint32_t dev_id, const std::vector<uint8_t> &plain, net::Endpoint from) {
    if (plain.size() != kNolinkChallengePlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint64_t id = get_u64(plain.data());
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::shared_ptr<Nolink> found;
        for (auto &n : nolinks_)
            if (n->id == id && n->dev_id == dev_id && !n->acked) found = n;
        if (!found) {
            counters_.add(Drop::kUnexpected);
            return;
        }
        found->challenged = true;
        std::memcpy(found->challenge.data(), plain.data() + 8, kChallengeSize);
        out.assign(kNolinkMessageHead + found->message.size(), 0);
        std::memcpy(out.data(), plain.data(), 8 + kChallengeSize);
        put_u16(&out[8 + kChallengeSize], static_cast<uint16_t>(found->message.size()));
        if (!found->message.empty())
            std::memcpy(&out[kNolinkMessageHead], found->message.data(), found->message.size());
        nolink_changed_.notify_all();
    }
    Key32 key = prelink_key_of(dev_id);
    send_datagram(seal_prelink(key, Kind::kNolinkMessage, dev_id, out.data(), out.size()), from);
    wipe(key.data(), key.size());
}

void Server::handle_nolink_ack(uint32_t dev_id, const std::vector<uint8_t> &plain) {
    if (plain.size() != kNolinkAckPlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint64_t id = get_u64(plain.data());
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &n : nolinks_) {
        if (n->id == id && n->dev_id == dev_id && n->challenged &&
            equal_secret(n->challenge.data(), plain.data() + 8, kChallengeSize)) {
            n->acked = true;
            nolink_changed_.notify_all();
            return;
        }
    }
    counters_.add(Drop::kUnexpected);
}

int32_t Server::send(uint32_t dev_id, const uint8_t *message, size_t length) {
    if (!message || length == 0 || length > kMaxMessage) return -2;
    std::shared_ptr<Session> session;
    uint64_t counter = 0;
    int32_t number = 0;
    net::Endpoint to;
    {
        Shard &shard = shard_for(dev_id);
        std::lock_guard<std::mutex> guard(shard.mutex);
        Device *device = device_locked(shard, dev_id, false);
        if (!device || !device->linked) return -1;
        session = device->linked;
        counter = ++session->send_counter;
        number = ++session->send_number;
        session->last_sent = Clock::now();
        to = session->peer;
    }
    std::vector<uint8_t> plain(4 + length);
    put_u32(plain.data(), static_cast<uint32_t>(number));
    std::memcpy(plain.data() + 4, message, length);
    auto datagram = seal_session(session->keys.server_to_terminal, Kind::kData, session->id, counter,
                                 plain.data(), plain.size());
    if (!socket_.send(datagram.data(), datagram.size(), to)) {
        counters_.add(Drop::kSendFailed);
        return -3;
    }
    return 0;
}

int32_t Server::linkto(uint32_t dev_id, uint32_t ip, uint16_t port) {
    if (dev_id == 0) return -2;
    std::vector<net::Endpoint> targets;
    if (ip != 0xFFFFFFFFu) {
        targets.push_back({ip, port ? port : network_.discovery_port});
    } else {
        Shard &shard = shard_for(dev_id);
        std::lock_guard<std::mutex> guard(shard.mutex);
        Device *device = device_locked(shard, dev_id, false);
        if (device && device->seen) targets.push_back(device->last_seen);
    }
    if (targets.empty()) targets = search_targets(network_.discovery_port);
    std::vector<uint8_t> plain(kInvitePlain, 0);  // as big as the hellos it may draw
    Key32 key = prelink_key_of(dev_id);
    for (const auto &to : targets) send_datagram(seal_prelink(key, Kind::kInvite, dev_id, plain.data(), plain.size()), to);
    wipe(key.data(), key.size());
    return 0;
}

int32_t Server::kill(uint32_t dev_id) {
    std::vector<uint8_t> close;
    net::Endpoint to;
    {
        Shard &shard = shard_for(dev_id);
        std::lock_guard<std::mutex> guard(shard.mutex);
        Device *device = device_locked(shard, dev_id, false);
        if (!device || (!device->linked && !device->pending)) return -1;
        if (device->pending) shard.sessions.erase(device->pending->id);
        device->pending.reset();
        if (device->linked) {
            // Tell the terminal, so it does not keep sending into a link that is gone.
            const uint8_t ended = 0;
            close = seal_for(*device->linked, Kind::kClose, &ended, 1);
            to = device->linked->peer;
            shard.sessions.erase(device->linked->id);
            device->linked.reset();
        }
    }
    if (!close.empty()) send_datagram(close, to);
    return 0;
}

int32_t Server::search(uint16_t port, int32_t mode, const char *ip, SearchCallback callback) {
    if (port == 0 || !callback) return 0;
    std::vector<net::Endpoint> targets;
    if (mode == 0) {
        targets = search_targets(port);
    } else if (mode == 2) {
        uint32_t address = 0;
        if (!net::parse_ipv4(ip, address)) return -1;
        targets.push_back({address, port});
    } else {
        return -1;
    }
    auto entry = std::make_shared<Search>();
    random_bytes(entry->nonce.data(), entry->nonce.size());
    entry->callback = std::move(callback);
    const auto now = Clock::now();
    entry->expires = now + std::chrono::milliseconds(network_.search_window_ms);
    entry->directed = mode == 2;
    if (entry->directed) entry->target = targets.front().ip;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(searches_, [&](const std::shared_ptr<Search> &e) { return now >= e->expires; });
        searches_.push_back(entry);
        if (searches_.size() > kMaxSearches) searches_.pop_front();
    }
    const auto datagram = make_search(entry->nonce.data());
    for (const auto &to : targets) send_datagram(datagram, to);
    return 0;
}

int32_t Server::nolink_ack(uint32_t dev_id, const char *ip, uint16_t port, const uint8_t *message,
                           size_t length, int32_t timeout_ms) {
    if (dev_id == 0 || (!message && length > 0) || length > kMaxMessage || port == 0) return 0;
    uint32_t address = 0;
    if (!net::parse_ipv4(ip, address)) return 0;
    std::vector<net::Endpoint> targets;
    if (address == 0)
        targets = search_targets(port);
    else
        targets.push_back({address, port});
    auto entry = std::make_shared<Nolink>();
    entry->id = random_u64();
    entry->dev_id = dev_id;
    if (length) entry->message.assign(message, message + length);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (nolinks_.size() >= kMaxNolinks) {
            counters_.add(Drop::kTableFull);
            return 0;
        }
        nolinks_.push_back(entry);
    }
    std::vector<uint8_t> plain(kNolinkRequestPlain, 0);  // padded to the challenge it draws
    put_u64(plain.data(), entry->id);
    Key32 key = prelink_key_of(dev_id);
    auto send_request = [&] {
        for (const auto &to : targets)
            send_datagram(seal_prelink(key, Kind::kNolinkRequest, dev_id, plain.data(), plain.size()), to);
    };
    send_request();
    int32_t wait = timeout_ms < 0 ? 0 : timeout_ms;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait);
    auto resend_at = Clock::now() + std::chrono::milliseconds(wait / 2);
    bool resent = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!entry->acked) {
        auto until = resent ? deadline : resend_at;
        if (nolink_changed_.wait_until(lock, until, [&] { return entry->acked; })) break;
        if (Clock::now() >= deadline) break;
        if (!resent) {
            resent = true;
            // One resend of the request when nobody has answered it yet.
            if (!entry->challenged) {
                lock.unlock();
                send_request();
                lock.lock();
            }
        }
    }
    bool acked = entry->acked;
    std::erase(nolinks_, entry);
    wipe(key.data(), key.size());
    return acked ? 1 : 0;
}

}  // namespace nuv::link
