#include "link/server.h"

#include <chrono>
#include <cstring>

namespace nuv::link {
namespace {

// Bounds on what unauthenticated or merely authentic traffic can make us keep.
constexpr size_t kMaxDevices = 65536;
constexpr size_t kMaxQueued = 512;   // messages waiting for one device's callback
constexpr size_t kMaxSearches = 32;  // searches whose answers are still taken
constexpr size_t kMaxNolinks = 16;   // unlinked deliveries waiting at once
constexpr int kPollMs = 50;          // how often a receive thread looks at the stop flag
// How long the receiver may spend on one datagram (its callbacks included)
// before a standby thread takes the socket over; also how often standbys look.
constexpr auto kTakeover = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

}  // namespace

struct Server::Session {
    uint32_t id = 0;
    uint32_t dev_id = 0;
    SessionKeys keys;  // constant after creation
    std::array<uint8_t, kRandomSize> terminal_random{};
    std::vector<uint8_t> challenge;  // plaintext of the challenge, resent for a repeated hello
    // Guarded by Server::mutex_.
    net::Endpoint peer;
    ReplayWindow window;
    uint64_t send_counter = 0;
    int32_t send_number = 0;
    bool confirmed = false;
};

struct Server::Delivery {
    uint32_t session_id = 0;
    bool is_link = false;
    int32_t number = 0;
    std::vector<uint8_t> message;  // a data message: its 4-byte number, then the message
};

// Guarded by Server::mutex_, except record, which the link callback's user
// reads and writes without our lock (the record's address is the contract).
struct Server::Device {
    uint32_t dev_id = 0;
    uint8_t record[kRecordSize] = {};
    bool seen = false;
    net::Endpoint last_seen;
    std::shared_ptr<Session> linked;   // confirmed link
    std::shared_ptr<Session> pending;  // handshake under way
    // Messages of one device reach the callbacks one at a time and in arrival
    // order: the receiver drops a number lower than one it has accepted, so a
    // reorder between two receive threads would lose messages.
    std::deque<Delivery> queue;
    bool delivering = false;
};

struct Server::Search {
    uint64_t id = 0;
    SearchCallback callback;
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
    server->keys_ = derive_keys(config.key.data());
    server->agent_key_ = config.agent_key;
    server->network_ = config.network;
    server->callbacks_ = std::move(callbacks);
    if (!server->socket_.open(config.bind, true, error)) return nullptr;
    int threads = config.receive_threads < 2 ? 2 : config.receive_threads;
    for (int i = 0; i < threads; ++i)
        server->threads_.emplace_back([s = server.get()] { s->receive_loop(); });
    return server;
}

Server::~Server() {
    {
        std::lock_guard<std::mutex> guard(rx_mutex_);
        stopping_.store(true);
    }
    rx_changed_.notify_all();
    for (auto &t : threads_) t.join();
    socket_.close();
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
void Server::receive_loop() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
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
            int n = socket_.receive(buffer.data(), kMaxDatagram, from, kPollMs);
            if (stopping_.load()) break;
            if (n <= 0) continue;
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

Server::Device *Server::device_locked(uint32_t dev_id, bool create) {
    auto it = devices_.find(dev_id);
    if (it != devices_.end()) return it->second.get();
    if (!create || devices_.size() >= kMaxDevices) return nullptr;
    auto device = std::make_unique<Device>();
    device->dev_id = dev_id;
    put_u32(device->record, dev_id);
    Device *raw = device.get();
    devices_.emplace(dev_id, std::move(device));
    return raw;
}

// The caller holds mutex_ and has reserved the counter in session.
std::vector<uint8_t> Server::seal_for(Session &session, Kind kind, const uint8_t *plain, size_t length) {
    return seal_session(session.keys.server_to_terminal, kind, session.id, ++session.send_counter, plain,
                        length);
}

void Server::handle(const uint8_t *data, size_t length, net::Endpoint from) {
    if (!enabled_.load()) {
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
    std::vector<uint8_t> plain;
    if (!open_prelink(keys_, data, length, plain)) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    switch (static_cast<Kind>(head.kind)) {
        case Kind::kHello:
            handle_hello(plain, from);
            break;
        case Kind::kAnswer:
            handle_answer(plain, from);
            break;
        case Kind::kNolinkChallenge:
            handle_nolink_challenge(plain, from);
            break;
        case Kind::kNolinkAck:
            handle_nolink_ack(plain);
            break;
        default:
            counters_.add(Drop::kUnexpected);
            break;  // kinds a server sends, never takes
    }
}

void Server::handle_hello(const std::vector<uint8_t> &plain, net::Endpoint from) {
    if (plain.size() != kHelloPlain || get_u32(plain.data()) == 0) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint32_t dev_id = get_u32(plain.data());
    const uint8_t *terminal_random = plain.data() + 4;
    std::vector<uint8_t> challenge;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Device *device = device_locked(dev_id, true);
        if (!device) {
            counters_.add(Drop::kTableFull);
            return;
        }
        device->seen = true;
        device->last_seen = from;
        // A repeated hello (its challenge was lost) gets the same challenge again.
        if (device->pending &&
            std::memcmp(device->pending->terminal_random.data(), terminal_random, kRandomSize) == 0) {
            device->pending->peer = from;
            challenge = device->pending->challenge;
        } else {
            if (device->pending) sessions_.erase(device->pending->id);
            auto session = std::make_shared<Session>();
            do {
                session->id = random_u32();
            } while (session->id == 0 || sessions_.count(session->id));
            session->dev_id = dev_id;
            session->peer = from;
            std::memcpy(session->terminal_random.data(), terminal_random, kRandomSize);
            uint8_t server_random[kRandomSize];
            random_bytes(server_random, kRandomSize);
            session->keys = derive_session_keys(keys_, dev_id, session->id, terminal_random, server_random);
            challenge.assign(kChallengePlain, 0);
            put_u32(&challenge[0], dev_id);
            put_u32(&challenge[4], session->id);
            std::memcpy(&challenge[8], terminal_random, kRandomSize);
            std::memcpy(&challenge[8 + kRandomSize], server_random, kRandomSize);
            // The agent key is read now, at each handshake: the host may have
            // rewritten it since the last one.
            uint8_t agent[kKeySize] = {};
            if (agent_key_) {
                for (size_t i = 0; i < kKeySize; ++i)
                    agent[i] = std::atomic_ref<const uint8_t>(agent_key_[i]).load(std::memory_order_relaxed);
            }
            if (agent_key_set(agent)) {
                challenge[8 + 2 * kRandomSize] = 1;
                Key32 proof = agent_proof(agent, dev_id, session->id, terminal_random, server_random);
                std::memcpy(&challenge[9 + 2 * kRandomSize], proof.data(), proof.size());
                wipe(proof.data(), proof.size());
            }
            wipe(agent, sizeof agent);
            wipe(server_random, sizeof server_random);
            session->challenge = challenge;
            sessions_[session->id] = session;
            device->pending = session;
        }
    }
    send_datagram(seal_prelink(keys_, Kind::kChallenge, challenge.data(), challenge.size()), from);
    wipe(challenge.data(), challenge.size());
}

void Server::handle_session(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = sessions_.find(head.session_id);
        if (it == sessions_.end()) {
            counters_.add(Drop::kUnknownSession);
            return;
        }
        session = it->second;
        if (!session->window.check(head.counter)) {
            counters_.add(Drop::kReplayed);
            return;
        }
    }
    std::vector<uint8_t> plain;
    if (!open_session(session->keys.terminal_to_server, data, length, plain)) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    std::vector<uint8_t> reply;
    net::Endpoint reply_to;
    Device *to_drain = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = sessions_.find(head.session_id);
        if (it == sessions_.end() || it->second != session) {
            counters_.add(Drop::kUnknownSession);  // killed while it was being opened
            return;
        }
        // Checked again under the lock: two threads may have opened copies of one datagram.
        if (!session->window.check_and_accept(head.counter)) {
            counters_.add(Drop::kReplayed);
            return;
        }
        session->peer = from;
        Device *device = device_locked(session->dev_id, false);
        if (!device) {
            counters_.add(Drop::kUnexpected);
            return;
        }
        device->last_seen = from;
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kConfirm: {
                if (plain.size() != kRecordSize) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                if (!session->confirmed) {
                    if (device->pending != session) {
                        counters_.add(Drop::kUnexpected);
                        return;
                    }
                    if (device->linked) sessions_.erase(device->linked->id);
                    device->linked = session;
                    device->pending.reset();
                    session->confirmed = true;
                    std::memcpy(device->record, plain.data(), kRecordSize);
                    put_u32(device->record, session->dev_id);  // the id is the one the handshake proved
                    Delivery item;
                    item.session_id = session->id;
                    item.is_link = true;
                    if (enqueue_locked(*device, std::move(item))) to_drain = device;
                }
                // Also for a repeated confirm: its linked answer was lost.
                reply = seal_for(*session, Kind::kLinked, nullptr, 0);
                reply_to = from;
                break;
            }
            case Kind::kData: {
                if (!session->confirmed) {
                    counters_.add(Drop::kUnexpected);
                    return;
                }
                if (plain.size() < 4 || plain.size() > 4 + kMaxMessage) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                Delivery item;
                item.session_id = session->id;
                item.number = static_cast<int32_t>(get_u32(plain.data()));
                item.message = std::move(plain);  // the message starts after the number
                if (enqueue_locked(*device, std::move(item))) to_drain = device;
                break;
            }
            default:
                counters_.add(Drop::kUnexpected);
                return;  // linked and close go to terminals only
        }
    }
    if (!reply.empty()) send_datagram(reply, reply_to);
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
    for (;;) {
        Delivery item;
        bool current = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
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

void Server::handle_answer(const std::vector<uint8_t> &plain, net::Endpoint from) {
    if (plain.size() != kAnswerPlain || get_u32(plain.data() + 8) == 0) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint64_t id = get_u64(plain.data());
    uint32_t dev_id = get_u32(plain.data() + 8);
    SearchCallback callback;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto &s : searches_)
            if (s->id == id) callback = s->callback;
        if (!callback) {
            counters_.add(Drop::kUnexpected);
            return;
        }
        if (Device *device = device_locked(dev_id, true)) {
            device->seen = true;
            device->last_seen = from;
        }
    }
    uint8_t record[kRecordSize];
    std::memcpy(record, plain.data() + 12, kRecordSize);
    put_u32(record, dev_id);
    callback(dev_id, record, from.ip);
}

void Server::handle_nolink_challenge(const std::vector<uint8_t> &plain, net::Endpoint from) {
    if (plain.size() != kNolinkChallengePlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint32_t dev_id = get_u32(plain.data());
    uint64_t id = get_u64(plain.data() + 4);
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
        std::memcpy(found->challenge.data(), plain.data() + 12, kChallengeSize);
        out.assign(kNolinkMessageHead + found->message.size(), 0);
        std::memcpy(out.data(), plain.data(), 12 + kChallengeSize);
        put_u16(&out[12 + kChallengeSize], static_cast<uint16_t>(found->message.size()));
        if (!found->message.empty())
            std::memcpy(&out[kNolinkMessageHead], found->message.data(), found->message.size());
        nolink_changed_.notify_all();
    }
    send_datagram(seal_prelink(keys_, Kind::kNolinkMessage, out.data(), out.size()), from);
}

void Server::handle_nolink_ack(const std::vector<uint8_t> &plain) {
    if (plain.size() != kNolinkAckPlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint32_t dev_id = get_u32(plain.data());
    uint64_t id = get_u64(plain.data() + 4);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &n : nolinks_) {
        if (n->id == id && n->dev_id == dev_id && n->challenged &&
            equal_secret(n->challenge.data(), plain.data() + 12, kChallengeSize)) {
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
        std::lock_guard<std::mutex> guard(mutex_);
        Device *device = device_locked(dev_id, false);
        if (!device || !device->linked) return -1;
        session = device->linked;
        counter = ++session->send_counter;
        number = ++session->send_number;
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
        std::lock_guard<std::mutex> guard(mutex_);
        Device *device = device_locked(dev_id, false);
        if (device && device->seen) targets.push_back(device->last_seen);
    }
    if (targets.empty()) targets = search_targets(network_.discovery_port);
    std::vector<uint8_t> plain(kInvitePlain, 0);
    put_u32(plain.data(), dev_id);
    for (const auto &to : targets)
        send_datagram(seal_prelink(keys_, Kind::kInvite, plain.data(), plain.size()), to);
    return 0;
}

int32_t Server::kill(uint32_t dev_id) {
    std::vector<uint8_t> close;
    net::Endpoint to;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Device *device = device_locked(dev_id, false);
        if (!device || (!device->linked && !device->pending)) return -1;
        if (device->pending) sessions_.erase(device->pending->id);
        device->pending.reset();
        if (device->linked) {
            // Tell the terminal, so it does not keep sending into a link that is gone.
            close = seal_for(*device->linked, Kind::kClose, nullptr, 0);
            to = device->linked->peer;
            sessions_.erase(device->linked->id);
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
    entry->id = random_u64();
    entry->callback = std::move(callback);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        searches_.push_back(entry);
        if (searches_.size() > kMaxSearches) searches_.pop_front();
    }
    std::vector<uint8_t> plain(kSearchPlain, 0);
    put_u64(plain.data(), entry->id);
    for (const auto &to : targets)
        send_datagram(seal_prelink(keys_, Kind::kSearch, plain.data(), plain.size()), to);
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
    std::vector<uint8_t> plain(kNolinkRequestPlain, 0);
    put_u32(plain.data(), dev_id);
    put_u64(plain.data() + 4, entry->id);
    auto send_request = [&] {
        for (const auto &to : targets)
            send_datagram(seal_prelink(keys_, Kind::kNolinkRequest, plain.data(), plain.size()), to);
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
    return acked ? 1 : 0;
}

}  // namespace nuv::link
