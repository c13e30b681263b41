#include "link/terminal.h"

#include "link/terminal_pool.h"

#include <algorithm>
#include <cstring>

namespace nuv::link {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 10;
constexpr int kPoolBatch = 16;  // datagrams a pool turn takes from one socket
// Hellos of one handshake: no more than an invite's size pays for.
constexpr int kMaxHellos = static_cast<int>(kHellosPerInvite);
constexpr int kMaxConfirms = 3;
constexpr int kMaxRetries = 2;        // retries taken per handshake, each answered by one hello
constexpr size_t kMaxChallenges = 4;  // open unlinked deliveries
constexpr auto kChallengeLife = std::chrono::seconds(5);
// Backoff between failed handshakes: from kBackoffFirstMs doubling up to
// kBackoffMaxMs, each wait drawn from half to one and a half of that, so a
// site's terminals do not come back in step.
constexpr int kBackoffFirstMs = 250;
constexpr int kBackoffMaxMs = 4000;
constexpr int kSilenceJitterMs = 500;  // relinking after the host fell silent
constexpr int kGoodbyeJitterMs = 100;  // ... and after it said goodbye
constexpr double kAnswerBurst = 10, kAnswerRate = 5;

int jitter_ms(int within) {
    return within <= 0 ? 0 : static_cast<int>(random_u32() % static_cast<uint32_t>(within + 1));
}

uint64_t wall_microseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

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
    prelink_ = prelink_key(config_.key);
    record_ = make_record(config_);
    answers_ = TokenBucket(kAnswerBurst, kAnswerRate, Clock::now());
}

Terminal::~Terminal() {
    stop();
    wipe(config_.key.data(), config_.key.size());
    wipe(prelink_.data(), prelink_.size());
    if (config_.agent_key) wipe(config_.agent_key->data(), kKeySize);
}

bool Terminal::open_for_start(std::string &error) {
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
    return true;
}

bool Terminal::start(std::string &error) {
    if (thread_.joinable() || attached_) return true;
    if (!open_for_start(error)) return false;
    if (config_.auto_link && config_.server.ip != 0) link();
    thread_ = std::thread([this] { run(); });
    return true;
}

bool Terminal::start(TerminalPool &pool, std::string &error) {
    if (!TerminalPool::shared_threads()) return start(error);
    if (thread_.joinable() || attached_) return true;
    if (!open_for_start(error)) return false;
    pool_ = &pool;
    if (!pool.attach(*this, error)) {
        socket_.close();
        return false;
    }
    attached_ = true;
    if (config_.auto_link && config_.server.ip != 0) link();
    reschedule();
    return true;
}

void Terminal::request_stop() {
    stopping_.store(true);
}

void Terminal::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (attached_) {
        pool_->detach(*this);  // no pool thread runs anything of ours after this
        attached_ = false;
    }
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
    if (attached_) reschedule();  // the hello's resend is due before anything else
}

bool Terminal::linked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return linked_;
}

std::array<uint8_t, kRecordSize> Terminal::record() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return record_;
}

void Terminal::set_lock_state(uint8_t state) {
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        record_[46] = state;
        if (linked_) send_session_locked(Kind::kRecord, record_.data(), record_.size(), out);
        // A confirm already sent carries the old state, and the server may
        // take that one: the new state follows once the link completes.
        if (handshake_ == Handshake::kConfirming) record_after_confirm_ = true;
    }
    flush(out);
}

void Terminal::begin_hello_locked(net::Endpoint to, Outbox &out) {
    handshake_ = Handshake::kHello;
    hs_peer_ = to;
    hs_ephemeral_ = Ephemeral::generate();
    // Newer than every earlier hello of this terminal: the server takes a
    // hello only when its time is above the last one it took.
    hs_time_ = std::max(wall_microseconds(), last_time_ + 1);
    last_time_ = hs_time_;
    hs_sent_ = 0;
    hs_retries_ = 0;
    hs_started_ = Clock::now();
    next_target_ = {};
    send_hello_locked(out);
}

void Terminal::send_hello_locked(Outbox &out) {
    out.push_back({Kind::kHello,
                   make_hello(config_.key, config_.dev_id, hs_ephemeral_.public_key.data(), hs_cookie_.data(),
                              hs_time_),
                   hs_peer_});
    last_try_ = Clock::now();
    ++hs_sent_;
}

void Terminal::send_confirm_locked(Outbox &out) {
    out.push_back({Kind::kConfirm,
                   seal_session(hs_keys_.terminal_to_server, Kind::kConfirm, hs_session_, ++hs_counter_,
                                record_.data(), record_.size()),
                   hs_peer_});
    last_try_ = Clock::now();
    ++hs_sent_;
}

void Terminal::send_session_locked(Kind kind, const uint8_t *plain, size_t length, Outbox &out) {
    out.push_back(
        {kind, seal_session(link_keys_.terminal_to_server, kind, link_session_, ++link_counter_, plain, length),
         link_peer_});
    last_sent_ = Clock::now();
}

// A handshake got no answer: try again later, backing off, when the terminal
// links by itself.
void Terminal::attempt_failed_locked(Clock::time_point now) {
    handshake_ = Handshake::kNone;
    const net::Endpoint target = config_.auto_link && config_.server.ip ? config_.server : relink_target_;
    if (target.port == 0 || linked_) return;
    ++failures_;
    int wait = kBackoffFirstMs << std::min(failures_ - 1, 5);
    wait = std::min(wait, kBackoffMaxMs);
    relink_soon_locked(now, target, 0);
    next_attempt_ = now + std::chrono::milliseconds(wait / 2 + jitter_ms(wait));
}

void Terminal::relink_soon_locked(Clock::time_point now, net::Endpoint target, int within_ms) {
    next_target_ = target;
    next_attempt_ = now + std::chrono::milliseconds(jitter_ms(within_ms));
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
        send_session_locked(Kind::kData, plain.data(), plain.size(), out);
    }
    flush(out);
    return number;
}

void Terminal::run() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    while (!stopping_.load()) {
        net::Endpoint from;
        int n = socket_.receive(buffer.data(), kMaxDatagram, from, kPollMs);
        if (n > 0) take(buffer.data(), static_cast<size_t>(n), from);
        on_timer();
    }
}

void Terminal::take(const uint8_t *data, size_t length, net::Endpoint from) {
    if (on_received) on_received(data, length);
    if (!lose_received || !lose_received(data, length)) handle(data, length, from);
}

Terminal::Clock::time_point Terminal::pool_work(bool readable, uint8_t *buffer, size_t capacity) {
    const bool stopping = stopping_.load();
    if (readable) {
        // A few at a time: the loop's other terminals wait meanwhile, and a
        // socket still readable is reported again at once. Once told to
        // stop, what arrives is read and dropped, or it would be reported
        // again and again until stop().
        for (int i = 0; i < kPoolBatch; ++i) {
            net::Endpoint from;
            int n = socket_.receive(buffer, capacity - 1, from, 0);
            if (n <= 0) break;
            if (!stopping) take(buffer, static_cast<size_t>(n), from);
        }
    } else if (!stopping) {
        on_timer();
    }
    if (stopping) return Clock::time_point::max();
    std::lock_guard<std::mutex> guard(mutex_);
    return next_deadline_locked();
}

// The caller holds mutex_. Each term is one of on_timer()'s conditions, so
// the pool wakes it exactly when one of them comes true.
Terminal::Clock::time_point Terminal::next_deadline_locked() const {
    auto due = Clock::time_point::max();
    for (const Challenge &c : challenges_) due = std::min(due, c.expires + std::chrono::nanoseconds(1));
    if (linked_ && config_.host_timeout_ms > 0)
        due = std::min(due, last_heard_ + std::chrono::milliseconds(config_.host_timeout_ms));
    if (linked_ && config_.keepalive_ms > 0)
        due = std::min(due, last_sent_ + std::chrono::milliseconds(config_.keepalive_ms));
    if (handshake_ != Handshake::kNone)
        due = std::min(due, last_try_ + std::chrono::milliseconds(static_cast<int64_t>(config_.retry_ms)
                                                                  << std::clamp(hs_sent_ - 1, 0, 4)));
    if (handshake_ == Handshake::kNone && !linked_ && next_target_.port != 0) due = std::min(due, next_attempt_);
    if (deferred_invite_.port != 0) due = std::min(due, deferred_at_);
    return due;
}

void Terminal::reschedule() {
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        due = next_deadline_locked();
    }
    pool_->schedule(*this, due);
}

void Terminal::on_timer() {
    Outbox out;
    bool lost = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto now = Clock::now();
        std::erase_if(challenges_, [&](const Challenge &c) { return c.expires < now; });
        if (linked_ && config_.host_timeout_ms > 0 &&
            now - last_heard_ >= std::chrono::milliseconds(config_.host_timeout_ms)) {
            // The host went away without a word (killed, restarted, cut off).
            linked_ = false;
            link_session_ = 0;
            lost = true;
            failures_ = 0;
            relink_soon_locked(now, config_.auto_link && config_.server.ip ? config_.server : link_peer_,
                               kSilenceJitterMs);
        }
        if (linked_ && config_.keepalive_ms > 0 &&
            now - last_sent_ >= std::chrono::milliseconds(config_.keepalive_ms))
            send_session_locked(Kind::kPing, nullptr, 0, out);
        const auto pace =
            std::chrono::milliseconds(static_cast<int64_t>(config_.retry_ms) << std::clamp(hs_sent_ - 1, 0, 4));
        if (handshake_ != Handshake::kNone && now - last_try_ >= pace) {
            const int most = handshake_ == Handshake::kHello ? kMaxHellos : kMaxConfirms;
            if (hs_sent_ >= most)
                attempt_failed_locked(now);
            else if (handshake_ == Handshake::kHello)
                send_hello_locked(out);
            else
                send_confirm_locked(out);
        }
        if (deferred_invite_.port != 0 && now >= deferred_at_) {
            // Taken only over the same hello, still unanswered.
            if (handshake_ == Handshake::kHello && hs_retries_ == 0 && hs_started_ + young_handshake() <= now)
                begin_hello_locked(deferred_invite_, out);
            deferred_invite_ = {};
        }
        if (handshake_ == Handshake::kNone && !linked_ && next_target_.port != 0 && now >= next_attempt_) {
            relink_target_ = next_target_;  // where to try again should this one fail
            begin_hello_locked(next_target_, out);
        }
    }
    flush(out);
    if (lost && on_link) on_link(false);
}

bool Terminal::apply_address(const uint8_t *message, size_t length) {
    if (length < 14 || message[0] != 1) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    std::memcpy(&record_[16], message + 2, 12);  // ip, mask, gateway: same form in both
    return true;
}

// The caller holds mutex_. False when the challenge is not taken.
bool Terminal::handle_challenge(const uint8_t *data, size_t length, net::Endpoint from, Outbox &out) {
    if (handshake_ != Handshake::kHello) {
        counters_.add(Drop::kUnexpected);
        return false;
    }
    const uint32_t session = get_u32(data + kPreHeadSize);
    const uint8_t *server_public = data + kPreHeadSize + 4;
    Key32 dh;
    if (!shared_secret(hs_ephemeral_, server_public, dh)) {
        counters_.add(Drop::kMalformed);
        return false;
    }
    HandshakeSecrets handshake = derive_handshake(config_.key, config_.dev_id, session,
                                           hs_ephemeral_.public_key.data(), server_public, dh);
    wipe(dh.data(), dh.size());
    bool flag = false;
    uint8_t proof[32];
    if (!open_challenge(handshake, data, length, flag, proof)) {
        counters_.add(Drop::kAuthFailed);  // not from the holder of our key, or not to this hello
        return false;
    }
    if (config_.agent_key) {
        Key32 expected = agent_proof(config_.agent_key->data(), handshake.transcript);
        bool proven = flag && equal_secret(expected.data(), proof, 32);
        wipe(expected.data(), expected.size());
        if (!proven) {
            // A fresh hello is needed to get a proof of the server's current agent key.
            wipe(proof, sizeof proof);
            counters_.add(Drop::kAgentRefused);
            attempt_failed_locked(Clock::now());
            return false;
        }
    }
    hs_session_ = session;
    hs_keys_ = derive_link_keys(handshake, flag, proof);
    wipe(proof, sizeof proof);
    hs_ephemeral_ = Ephemeral{};  // forward secrecy: the secret is needed no more
    hs_window_ = ReplayWindow();
    hs_counter_ = 0;
    hs_sent_ = 0;
    hs_peer_ = from;
    handshake_ = Handshake::kConfirming;
    record_after_confirm_ = false;
    send_confirm_locked(out);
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
    const Kind kind = static_cast<Kind>(head.kind);
    if (kind == Kind::kSearch) {
        handle_search(data, from);
        return;
    }
    if (head.dev_id != config_.dev_id) {
        counters_.add(Drop::kUnexpected);  // for another terminal (or a forgery): nothing to open
        return;
    }
    if (kind == Kind::kRetry || kind == Kind::kChallenge) {
        Outbox out;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (kind == Kind::kChallenge)
                handle_challenge(data, length, from, out);
            else
                handle_retry_locked(data, out);
        }
        flush(out);
        return;
    }
    handle_prelink(head, data, length, from);
}

void Terminal::handle_search(const uint8_t *data, net::Endpoint from) {
    // Anyone can send a search; the answer is no bigger, sealed, and rationed.
    std::vector<uint8_t> answer(kAnswerPlain, 0);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!answers_.take(Clock::now())) {
            counters_.add(Drop::kRateLimited);
            return;
        }
        std::memcpy(answer.data(), data + kHeaderSize, kNonceSize);
        std::memcpy(&answer[kNonceSize], record_.data(), kRecordSize);
    }
    Outbox out;
    out.push_back({Kind::kAnswer, seal_prelink(prelink_, Kind::kAnswer, config_.dev_id, answer.data(), answer.size()),
                   from});
    flush(out);
}

void Terminal::handle_retry_locked(const uint8_t *data, Outbox &out) {
    if (handshake_ != Handshake::kHello ||
        std::memcmp(data + kPreHeadSize, hs_ephemeral_.public_key.data(), 16) != 0 || hs_retries_ >= kMaxRetries) {
        counters_.add(Drop::kUnexpected);  // a retry to no hello of ours
        return;
    }
    // One hello for one retry, same size: the cookie the server asked for.
    ++hs_retries_;
    std::memcpy(hs_cookie_.data(), data + kPreHeadSize + 16, kCookieSize);
    out.push_back({Kind::kHello,
                   make_hello(config_.key, config_.dev_id, hs_ephemeral_.public_key.data(), hs_cookie_.data(),
                              hs_time_),
                   hs_peer_});
    last_try_ = Clock::now();
}

void Terminal::handle_prelink(const Peeked &head, const uint8_t *data, size_t length, net::Endpoint from) {
    std::vector<uint8_t> plain;
    if (!is_sealed_prelink_kind(head.kind) || !open_prelink(prelink_, data, length, plain)) {
        counters_.add(is_sealed_prelink_kind(head.kind) ? Drop::kAuthFailed : Drop::kUnexpected);
        return;
    }
    Outbox out;
    Unlinked unlinked;  // to apply outside the lock
    {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kInvite:
                handle_invite_locked(plain, from, out);
                break;
            case Kind::kNolinkRequest:
                handle_nolink_request_locked(plain, from, out);
                break;
            case Kind::kNolinkMessage:
                take_nolink_message_locked(plain, unlinked);
                break;
            default:
                counters_.add(Drop::kUnexpected);
                return;
        }
    }
    flush(out);
    if (unlinked.request) apply_unlinked(unlinked, from);
}

void Terminal::handle_invite_locked(const std::vector<uint8_t> &plain, net::Endpoint from, Outbox &out) {
    if (plain.size() != kInvitePlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    // A recorded invite sent again cannot take over a handshake
    // whose peer answers, nor one just begun; it may take over one
    // that goes unanswered (the host it aims at is gone). An
    // invite pays for the hellos of one handshake only.
    const bool answered = handshake_ == Handshake::kConfirming || hs_retries_ > 0;
    const auto young_until = hs_started_ + young_handshake();
    const bool young = Clock::now() < young_until;
    if (handshake_ != Handshake::kNone && (answered || young)) {
        // A hello just begun towards another address (a host that just said
        // goodbye, say) may go unanswered: the invite is kept and taken if it
        // still does when it is no longer young, so a new host's connect
        // does not fail for arriving at that moment.
        if (!answered && !(from == hs_peer_)) {
            deferred_invite_ = from;
            deferred_at_ = young_until;
        }
        counters_.add(Drop::kUnexpected);
        return;
    }
    deferred_invite_ = {};
    begin_hello_locked(from, out);
}

void Terminal::handle_nolink_request_locked(const std::vector<uint8_t> &plain, net::Endpoint from, Outbox &out) {
    if (plain.size() != kNolinkRequestPlain) {
        counters_.add(Drop::kMalformed);
        return;
    }
    Challenge c;
    c.request_id = get_u64(plain.data());
    random_bytes(c.value.data(), c.value.size());
    c.expires = Clock::now() + kChallengeLife;
    if (challenges_.size() >= kMaxChallenges) challenges_.erase(challenges_.begin());
    challenges_.push_back(c);
    std::vector<uint8_t> answer(kNolinkChallengePlain, 0);
    std::memcpy(answer.data(), plain.data(), 8);
    std::memcpy(&answer[8], c.value.data(), kChallengeSize);
    out.push_back({Kind::kNolinkChallenge,
                   seal_prelink(prelink_, Kind::kNolinkChallenge, config_.dev_id, answer.data(), answer.size()),
                   from});
}

void Terminal::take_nolink_message_locked(const std::vector<uint8_t> &plain, Unlinked &unlinked) {
    if (plain.size() < kNolinkMessageHead ||
        get_u16(&plain[8 + kChallengeSize]) != plain.size() - kNolinkMessageHead) {
        counters_.add(Drop::kMalformed);
        return;
    }
    uint64_t request = get_u64(plain.data());
    auto it = std::find_if(challenges_.begin(), challenges_.end(), [&](const Challenge &c) {
        return c.request_id == request && equal_secret(c.value.data(), plain.data() + 8, kChallengeSize);
    });
    if (it == challenges_.end()) {
        counters_.add(Drop::kUnexpected);  // a replay finds its challenge used up
        return;
    }
    unlinked.request = request;
    unlinked.challenge = it->value;
    challenges_.erase(it);  // each challenge admits one message
    unlinked.message.assign(plain.begin() + kNolinkMessageHead, plain.end());
}

void Terminal::apply_unlinked(const Unlinked &unlinked, net::Endpoint from) {
    bool applied = on_unlinked ? on_unlinked(unlinked.message.data(), unlinked.message.size())
                               : apply_address(unlinked.message.data(), unlinked.message.size());
    if (!applied) return;
    std::vector<uint8_t> ack(kNolinkAckPlain, 0);
    put_u64(ack.data(), unlinked.request);
    std::memcpy(&ack[8], unlinked.challenge.data(), kChallengeSize);
    Outbox out;
    out.push_back({Kind::kNolinkAck, seal_prelink(prelink_, Kind::kNolinkAck, config_.dev_id, ack.data(), ack.size()),
                   from});
    flush(out);
}

// The caller holds mutex_. False when the datagram belongs to neither the
// link nor the handshake, or is a replay.
bool Terminal::session_keys_locked(const Peeked &head, SessionKeys &keys, bool &of_handshake) {
    if (linked_ && head.session_id == link_session_) {
        if (!link_window_.check(head.counter)) {
            counters_.add(Drop::kReplayed);
            return false;
        }
        keys = link_keys_;
        return true;
    }
    if (handshake_ == Handshake::kConfirming && head.session_id == hs_session_) {
        if (!hs_window_.check(head.counter)) {
            counters_.add(Drop::kReplayed);
            return false;
        }
        keys = hs_keys_;
        of_handshake = true;
        return true;
    }
    counters_.add(Drop::kUnknownSession);
    return false;
}

// The caller holds mutex_. The first authentic datagram of the new session
// completes the link.
void Terminal::complete_link_locked(Clock::time_point now) {
    link_session_ = hs_session_;
    link_keys_ = hs_keys_;
    link_window_ = hs_window_;
    link_counter_ = hs_counter_;
    link_number_ = 0;
    link_peer_ = hs_peer_;
    linked_ = true;
    last_sent_ = now;
    handshake_ = Handshake::kNone;
    failures_ = 0;
    next_target_ = {};
    relink_target_ = {};
}

// The caller holds mutex_.
void Terminal::link_closed_locked(const std::vector<uint8_t> &plain, Clock::time_point now) {
    linked_ = false;
    link_session_ = 0;
    last_try_ = now;
    failures_ = 0;
    const bool going_away = !plain.empty() && plain[0] == 1;
    const bool configured = config_.auto_link && config_.server.ip != 0;
    if (going_away)
        // The host is going away: look for the next one at once.
        relink_soon_locked(now, configured ? config_.server : link_peer_, kGoodbyeJitterMs);
    else if (configured)
        relink_soon_locked(now, config_.server, config_.retry_ms);
    else
        relink_target_ = {};  // ended by the host: wait to be invited
}

void Terminal::handle_session(const Peeked &head, const uint8_t *data, size_t length) {
    // Pick the keys under the lock, open outside it.
    SessionKeys keys;
    bool of_handshake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!session_keys_locked(head, keys, of_handshake)) return;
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
    Outbox out;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        // Checked again: the link or the handshake may have moved on while
        // the datagram was opened.
        if (of_handshake) {
            if (handshake_ != Handshake::kConfirming || head.session_id != hs_session_ ||
                !hs_window_.check_and_accept(head.counter)) {
                counters_.add(Drop::kReplayed);
                return;
            }
            complete_link_locked(now);
            link_changed = now_linked = true;
            if (record_after_confirm_) {
                record_after_confirm_ = false;
                send_session_locked(Kind::kRecord, record_.data(), record_.size(), out);
            }
        } else if (!linked_ || head.session_id != link_session_ || !link_window_.check_and_accept(head.counter)) {
            counters_.add(Drop::kReplayed);
            return;
        }
        last_heard_ = now;
        switch (static_cast<Kind>(head.kind)) {
            case Kind::kLinked:
            case Kind::kPing:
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
                link_closed_locked(plain, now);
                link_changed = true;
                now_linked = false;
                break;
            default:
                counters_.add(Drop::kUnexpected);
                break;
        }
    }
    flush(out);
    if (link_changed && on_link) on_link(now_linked);
    if (deliver && on_message) on_message(plain.data() + 4, plain.size() - 4, number);
}

}  // namespace nuv::link
