#include "link/terminal.h"

#include <algorithm>
#include <cstring>

namespace nuv::link {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 10;
constexpr int kMaxTries = 30;         // handshake resends before it is given up
constexpr size_t kMaxChallenges = 4;  // open unlinked deliveries
constexpr auto kChallengeLife = std::chrono::seconds(5);

void put_text(uint8_t *field, const std::string &text) {
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), 32));
}

}  // namespace

std::array<uint8_t, kRecordSize> make_record(const TerminalConfig &c) {
    std::array<uint8_t, kRecordSize> r{};
    put_u32(&r[0], c.dev_id);
    put_u32(&r[16], c.ip ? c.ip : c.bind.ip);
    put_u32(&r[20], c.mask);
    put_u32(&r[24], c.gateway);
    put_u32(&r[28], c.server.ip);
    put_u32(&r[32], static_cast<uint32_t>(c.server_id));
    put_u16(&r[36], c.bind.port);
    put_u16(&r[38], c.server.port);
    std::memcpy(&r[40], c.mac.data(), 6);
    r[46] = c.lock_state;
    put_u32(&r[48], static_cast<uint32_t>(c.device_type));
    r[60] = c.photo_param;
    r[61] = c.finger_param;
    put_text(&r[64], c.firmware);
    put_text(&r[96], c.serial);
    return r;
}

Terminal::Terminal(TerminalConfig config) : config_(std::move(config)) {
    crypto_ready();
    keys_ = derive_keys(config_.key.data());
    record_ = make_record(config_);
}

Terminal::~Terminal() {
    stop();
    wipe(config_.key.data(), config_.key.size());
    if (config_.agent_key) wipe(config_.agent_key->data(), kKeySize);
}

bool Terminal::start(std::string &error) {
    if (thread_.joinable()) return true;
    if (!crypto_ready()) {
        error = "libsodium did not start";
        return false;
    }
    if (config_.dev_id == 0) {
        error = "dev_id 0 names no terminal";
        return false;
    }
    if (!socket_.open(config_.bind, false, error)) return false;
    stopping_.store(false);
    if (config_.auto_link && config_.server.ip != 0) link();
    thread_ = std::thread([this] { run(); });
    return true;
}

void Terminal::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    socket_.close();
}

void Terminal::flush(Outbox &out) {
    for (auto &o : out) {
        if (on_sent && !on_sent(o.kind, o.datagram)) continue;
        if (!socket_.send(o.datagram.data(), o.datagram.size(), o.to)) counters_.add(Drop::kSendFailed);
    }
    out.clear();
}

void Terminal::link() {
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (config_.server.ip == 0) return;
        begin_hello_locked(config_.server, out);
    }
    flush(out);
}

bool Terminal::linked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return linked_;
}

std::array<uint8_t, kRecordSize> Terminal::record() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return record_;
}

void Terminal::begin_hello_locked(net::Endpoint to, Outbox &out) {
    handshake_ = Handshake::kHello;
    hs_peer_ = to;
    random_bytes(hs_random_.data(), hs_random_.size());
    hs_tries_ = 0;
    send_hello_locked(out);
}

void Terminal::send_hello_locked(Outbox &out) {
    std::vector<uint8_t> plain(kHelloPlain, 0);
    put_u32(plain.data(), config_.dev_id);
    std::memcpy(plain.data() + 4, hs_random_.data(), kRandomSize);
    out.push_back({Kind::kHello, seal_prelink(keys_, Kind::kHello, plain.data(), plain.size()), hs_peer_});
    last_try_ = Clock::now();
    ++hs_tries_;
}

void Terminal::send_confirm_locked(Outbox &out) {
    out.push_back({Kind::kConfirm,
                   seal_session(hs_keys_.terminal_to_server, Kind::kConfirm, hs_session_, ++hs_counter_,
                                record_.data(), record_.size()),
                   hs_peer_});
    last_try_ = Clock::now();
    ++hs_tries_;
}

int32_t Terminal::send(const uint8_t *message, size_t length) {
    if (!message || length == 0 || length > kMaxMessage) return -1;
    return send_message(0, message, length);
}

bool Terminal::send_numbered(int32_t number, const uint8_t *message, size_t length) {
    if (!message || length == 0 || length > kMaxMessage) return false;
    return send_message(number, message, length) != 0;
}

// number 0: the next number of the link. The number and the counter are taken
// under one lock, so a relink in between cannot mix two links.
int32_t Terminal::send_message(int32_t number, const uint8_t *message, size_t length) {
    std::vector<uint8_t> plain(4 + length);
    std::memcpy(plain.data() + 4, message, length);
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!linked_) return 0;
        if (number == 0) number = ++link_number_;
        put_u32(plain.data(), static_cast<uint32_t>(number));
        out.push_back({Kind::kData,
                       seal_session(link_keys_.terminal_to_server, Kind::kData, link_session_,
                                    ++link_counter_, plain.data(), plain.size()),
                       link_peer_});
    }
    flush(out);
    return number;
}

void Terminal::run() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    while (!stopping_.load()) {
        net::Endpoint from;
        int n = socket_.receive(buffer.data(), kMaxDatagram, from, kPollMs);
        if (n > 0) {
            if (on_received) on_received(buffer.data(), static_cast<size_t>(n));
            handle(buffer.data(), static_cast<size_t>(n), from);
        }
        on_timer();
    }
}

void Terminal::on_timer() {
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto now = Clock::now();
        std::erase_if(challenges_, [&](const Challenge &c) { return c.expires < now; });
        bool due = now - last_try_ >= std::chrono::milliseconds(config_.retry_ms);
        if (due) {
            if (handshake_ != Handshake::kNone && hs_tries_ >= kMaxTries) {
                handshake_ = Handshake::kNone;  // given up; auto_link starts afresh below
            } else if (handshake_ == Handshake::kHello) {
                send_hello_locked(out);
            } else if (handshake_ == Handshake::kConfirming) {
                send_confirm_locked(out);
            } else if (!linked_ && config_.auto_link && config_.server.ip != 0) {
                begin_hello_locked(config_.server, out);
            }
        }
    }
    flush(out);
}

bool Terminal::apply_address(const uint8_t *message, size_t length) {
    if (length < 14 || message[0] != 1) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    std::memcpy(&record_[16], message + 2, 12);  // ip, mask, gateway: same form in both
    return true;
}

void Terminal::handle(const uint8_t *data, size_t length, net::Endpoint from) {
    Peeked head;
    Drop reason;
    if (!peek(data, length, head, reason)) {
        counters_.add(reason);
        return;
    }
    if (is_session_kind(head.kind)) {
        handle_session(head, data, length);
        return;
    }
    std::vector<uint8_t> plain;
    if (!open_prelink(keys_, data, length, plain)) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    Outbox out;
    std::vector<uint8_t> unlinked;  // message to apply, outside the lock
    uint64_t unlinked_request = 0;
    std::array<uint8_t, kChallengeSize> unlinked_challenge{};
    {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kSearch: {
                if (plain.size() != kSearchPlain) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                std::vector<uint8_t> answer(kAnswerPlain, 0);
                std::memcpy(answer.data(), plain.data(), 8);
                put_u32(&answer[8], config_.dev_id);
                std::memcpy(&answer[12], record_.data(), kRecordSize);
                out.push_back(
                    {Kind::kAnswer, seal_prelink(keys_, Kind::kAnswer, answer.data(), answer.size()), from});
                break;
            }
            case Kind::kInvite: {
                if (plain.size() != kInvitePlain) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                if (get_u32(plain.data()) != config_.dev_id) {
                    counters_.add(Drop::kUnexpected);
                    return;
                }
                // An invitation repeated while its handshake runs does not restart it.
                if (handshake_ != Handshake::kNone && hs_peer_ == from &&
                    Clock::now() - last_try_ < std::chrono::milliseconds(config_.retry_ms))
                    return;
                begin_hello_locked(from, out);
                break;
            }
            case Kind::kChallenge: {
                if (plain.size() != kChallengePlain) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                if (handshake_ != Handshake::kHello || get_u32(plain.data()) != config_.dev_id ||
                    !equal_secret(plain.data() + 8, hs_random_.data(), kRandomSize)) {
                    counters_.add(Drop::kUnexpected);
                    return;
                }
                uint32_t session = get_u32(plain.data() + 4);
                const uint8_t *server_random = plain.data() + 8 + kRandomSize;
                if (config_.agent_key) {
                    Key32 expected = agent_proof(config_.agent_key->data(), config_.dev_id, session,
                                                 hs_random_.data(), server_random);
                    bool proven = plain[8 + 2 * kRandomSize] == 1 &&
                                  equal_secret(expected.data(), plain.data() + 9 + 2 * kRandomSize, 32);
                    wipe(expected.data(), expected.size());
                    if (!proven) {
                        // A fresh hello is needed to get a proof of the server's current agent key.
                        counters_.add(Drop::kAgentRefused);
                        handshake_ = Handshake::kNone;
                        last_try_ = Clock::now();
                        return;
                    }
                }
                hs_session_ = session;
                hs_keys_ =
                    derive_session_keys(keys_, config_.dev_id, session, hs_random_.data(), server_random);
                hs_window_ = ReplayWindow();
                hs_counter_ = 0;
                hs_tries_ = 0;
                hs_peer_ = from;
                handshake_ = Handshake::kConfirming;
                send_confirm_locked(out);
                break;
            }
            case Kind::kNolinkRequest: {
                if (plain.size() != kNolinkRequestPlain) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                if (get_u32(plain.data()) != config_.dev_id) {
                    counters_.add(Drop::kUnexpected);
                    return;
                }
                Challenge c;
                c.request_id = get_u64(plain.data() + 4);
                random_bytes(c.value.data(), c.value.size());
                c.expires = Clock::now() + kChallengeLife;
                if (challenges_.size() >= kMaxChallenges) challenges_.erase(challenges_.begin());
                challenges_.push_back(c);
                std::vector<uint8_t> answer(kNolinkChallengePlain, 0);
                std::memcpy(answer.data(), plain.data(), 12);
                std::memcpy(&answer[12], c.value.data(), kChallengeSize);
                out.push_back({Kind::kNolinkChallenge,
                               seal_prelink(keys_, Kind::kNolinkChallenge, answer.data(), answer.size()),
                               from});
                break;
            }
            case Kind::kNolinkMessage: {
                if (plain.size() < kNolinkMessageHead ||
                    get_u16(&plain[12 + kChallengeSize]) != plain.size() - kNolinkMessageHead) {
                    counters_.add(Drop::kMalformed);
                    return;
                }
                uint64_t request = get_u64(plain.data() + 4);
                auto it = std::find_if(challenges_.begin(), challenges_.end(), [&](const Challenge &c) {
                    return c.request_id == request &&
                           equal_secret(c.value.data(), plain.data() + 12, kChallengeSize);
                });
                if (get_u32(plain.data()) != config_.dev_id || it == challenges_.end()) {
                    counters_.add(Drop::kUnexpected);  // a replay finds its challenge used up
                    return;
                }
                unlinked_request = request;
                unlinked_challenge = it->value;
                challenges_.erase(it);  // each challenge admits one message
                unlinked.assign(plain.begin() + kNolinkMessageHead, plain.end());
                break;
            }
            default:
                counters_.add(Drop::kUnexpected);
                return;
        }
    }
    flush(out);
    if (unlinked_request) {
        bool applied = on_unlinked ? on_unlinked(unlinked.data(), unlinked.size())
                                   : apply_address(unlinked.data(), unlinked.size());
        if (applied) {
            std::vector<uint8_t> ack(kNolinkAckPlain, 0);
            put_u32(ack.data(), config_.dev_id);
            put_u64(&ack[4], unlinked_request);
            std::memcpy(&ack[12], unlinked_challenge.data(), kChallengeSize);
            out.push_back(
                {Kind::kNolinkAck, seal_prelink(keys_, Kind::kNolinkAck, ack.data(), ack.size()), from});
            flush(out);
        }
    }
}

void Terminal::handle_session(const Peeked &head, const uint8_t *data, size_t length) {
    // Pick the keys under the lock, open outside it.
    SessionKeys keys;
    bool of_handshake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (linked_ && head.session_id == link_session_) {
            if (!link_window_.check(head.counter)) {
                counters_.add(Drop::kReplayed);
                return;
            }
            keys = link_keys_;
        } else if (handshake_ == Handshake::kConfirming && head.session_id == hs_session_) {
            if (!hs_window_.check(head.counter)) {
                counters_.add(Drop::kReplayed);
                return;
            }
            keys = hs_keys_;
            of_handshake = true;
        } else {
            counters_.add(Drop::kUnknownSession);
            return;
        }
    }
    std::vector<uint8_t> plain;
    bool opened = open_session(keys.server_to_terminal, data, length, plain);
    if (!opened) {
        counters_.add(Drop::kAuthFailed);
        return;
    }
    bool link_changed = false, now_linked = false;
    bool deliver = false;
    int32_t number = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (of_handshake) {
            if (handshake_ != Handshake::kConfirming || head.session_id != hs_session_ ||
                !hs_window_.check_and_accept(head.counter)) {
                counters_.add(Drop::kReplayed);
                return;
            }
            // The first authentic datagram of the new session completes the link.
            link_session_ = hs_session_;
            link_keys_ = hs_keys_;
            link_window_ = hs_window_;
            link_counter_ = hs_counter_;
            link_number_ = 0;
            link_peer_ = hs_peer_;
            linked_ = true;
            handshake_ = Handshake::kNone;
            link_changed = now_linked = true;
        } else if (!linked_ || head.session_id != link_session_ ||
                   !link_window_.check_and_accept(head.counter)) {
            counters_.add(Drop::kReplayed);
            return;
        }
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kLinked:
                break;
            case Kind::kData:
                if (plain.size() < 4 || plain.size() > 4 + kMaxMessage) {
                    counters_.add(Drop::kMalformed);
                    break;
                }
                number = static_cast<int32_t>(get_u32(plain.data()));
                deliver = true;
                break;
            case Kind::kClose:
                linked_ = false;
                link_session_ = 0;
                link_changed = true;
                now_linked = false;
                last_try_ = Clock::now();
                break;
            default:
                counters_.add(Drop::kUnexpected);
                break;
        }
    }
    if (link_changed && on_link) on_link(now_linked);
    if (deliver && on_message) on_message(plain.data() + 4, plain.size() - 4, number);
}

}  // namespace nuv::link
