/*
 * Stands in for the link server on both sides of the library. The library calls the static entry
 * points held in api_, which log each call under mu_; sends and linkto calls also queue the test's
 * responder for a single worker thread. In the other direction, link, deliver and search_answer
 * run the library's recorded callbacks on the caller's thread with mu_ released, so a callback is
 * free to send. link and deliver return -1 until an init call has been recorded. The builders
 * further down lay out device records and messages little-endian, and the clock feeds the library
 * hand-set ticks.
 */
#include "support/fake_link_server.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/platform.h"

namespace nuv::test {

// Little-endian: bytes 78 56 34 12 give 0x12345678. A message too short for the field also gives
// 0, so a test that expects zero should check the size as well.
uint32_t SentMessage::u32(size_t off) const {
    if (off + 4 > bytes.size()) return 0;
    return static_cast<uint32_t>(bytes[off]) | (static_cast<uint32_t>(bytes[off + 1]) << 8) |
           (static_cast<uint32_t>(bytes[off + 2]) << 16) | (static_cast<uint32_t>(bytes[off + 3]) << 24);
}

uint16_t SentMessage::u16(size_t off) const {
    if (off + 2 > bytes.size()) return 0;
    return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
}

std::string SentMessage::text(size_t off) const {
    std::string s;
    for (size_t i = off; i < bytes.size() && bytes[i]; ++i) s.push_back(static_cast<char>(bytes[i]));
    return s;
}

FakeLinkServer &FakeLinkServer::instance() {
    // Never deleted, because the detached worker goes on using the mutex and queue until the
    // process exits.
    static FakeLinkServer *server = new FakeLinkServer();  // lives for the test process
    return *server;
}

FakeLinkServer::FakeLinkServer() {
    api_.server_init = &f_init;
    api_.server_send = &f_send;
    api_.server_linkto = &f_linkto;
    api_.kill_dev = &f_kill;
    api_.search_dev = &f_search;
    api_.server_enable = &f_enable;
    api_.server_nolink_ack = &f_nolink;
    api_.server_link_proxy = &f_unused;
    api_.proxy_state = &f_unused;
    api_.server_sendack = &f_unused;
    api_.server_set = &f_unused;
    worker_ = std::thread([this] { worker_loop(); });
    worker_.detach();
}

void FakeLinkServer::worker_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return !work_.empty(); });
        auto job = std::move(work_.front());
        work_.pop_front();
        // Set in the same locked stretch as the pop, so drain cannot see an empty queue while a
        // job is still about to run.
        busy_ = true;
        // The job runs unlocked because it usually calls deliver, and the library's answer comes
        // back through f_send, which takes mu_ itself.
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        // The condition variable is shared by the worker, drain and wait_sent, so all waiters are
        // woken to test their own condition.
        cv_.notify_all();
    }
}

void FakeLinkServer::drain() {
    std::unique_lock<std::mutex> lock(mu_);
    // A message sent during a job is queued before busy_ falls, so a chain of answers is waited
    // for as a whole. A responder must not call this: its own job keeps busy_ true.
    cv_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void FakeLinkServer::reset() {
    // Has to come before the guard below, since drain locks mu_ too. Jobs still queued then run
    // against the old state and their records are cleared with the rest.
    drain();
    std::lock_guard<std::mutex> guard(mu_);
    init_result_ = 0;
    nolink_result_ = 1;
    init_.reset();
    enables_ = 0;
    sent_.clear();
    linktos_.clear();
    kills_.clear();
    searches_.clear();
    nolinks_.clear();
    responder_ = nullptr;
    linkto_responder_ = nullptr;
    send_probe_ = nullptr;
}

void FakeLinkServer::set_init_result(int32_t r) {
    std::lock_guard<std::mutex> guard(mu_);
    init_result_ = r;
}
void FakeLinkServer::set_nolink_ack_result(int32_t r) {
    std::lock_guard<std::mutex> guard(mu_);
    nolink_result_ = r;
}
void FakeLinkServer::set_responder(Responder r) {
    std::lock_guard<std::mutex> guard(mu_);
    responder_ = std::move(r);
}
void FakeLinkServer::set_send_probe(Responder p) {
    std::lock_guard<std::mutex> guard(mu_);
    send_probe_ = std::move(p);
}
void FakeLinkServer::set_linkto_responder(LinktoResponder r) {
    std::lock_guard<std::mutex> guard(mu_);
    linkto_responder_ = std::move(r);
}

std::vector<SentMessage> FakeLinkServer::sent() {
    std::lock_guard<std::mutex> guard(mu_);
    return sent_;
}
size_t FakeLinkServer::sent_count() {
    std::lock_guard<std::mutex> guard(mu_);
    return sent_.size();
}
std::optional<SentMessage> FakeLinkServer::wait_sent(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // n counts messages to all terminals since the last reset and must be at least 1, as n - 1 is
    // the index.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return sent_.size() >= n; }))
        return std::nullopt;
    return sent_[n - 1];
}
std::vector<SentMessage> FakeLinkServer::sent_of_type(uint32_t dev_id, uint8_t type) {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<SentMessage> out;
    for (const auto &m : sent_)
        if (m.dev_id == dev_id && m.type() == type) out.push_back(m);
    return out;
}
std::vector<LinktoCall> FakeLinkServer::linktos() {
    std::lock_guard<std::mutex> guard(mu_);
    return linktos_;
}
std::vector<uint32_t> FakeLinkServer::kills() {
    std::lock_guard<std::mutex> guard(mu_);
    return kills_;
}
std::vector<SearchCall> FakeLinkServer::searches() {
    std::lock_guard<std::mutex> guard(mu_);
    return searches_;
}
std::vector<NolinkCall> FakeLinkServer::nolinks() {
    std::lock_guard<std::mutex> guard(mu_);
    return nolinks_;
}
std::optional<InitCall> FakeLinkServer::init_call() {
    std::lock_guard<std::mutex> guard(mu_);
    return init_;
}
int FakeLinkServer::enable_calls() {
    std::lock_guard<std::mutex> guard(mu_);
    return enables_;
}

int32_t FakeLinkServer::link(uint32_t dev_id, uint8_t *record) {
    vanto_link_cb cb;
    {
        std::lock_guard<std::mutex> guard(mu_);
        // The callback is copied out and called after the lock is dropped; calling it under mu_
        // would deadlock as soon as the library sent something from inside it.
        cb = init_ ? init_->link_cb : nullptr;
    }
    return cb ? cb(dev_id, 0, record) : -1;
}

int32_t FakeLinkServer::deliver(uint32_t dev_id, const Bytes &message, int32_t sequence) {
    vanto_receive_cb cb;
    {
        std::lock_guard<std::mutex> guard(mu_);
        cb = init_ ? init_->receive_cb : nullptr;
    }
    return cb ? cb(dev_id, 0, message.data(), static_cast<uint32_t>(message.size()), sequence) : -1;
}

int32_t FakeLinkServer::search_answer(uint32_t dev_id, const uint8_t *record, uint32_t ip) {
    vanto_search_cb cb = nullptr;
    {
        std::lock_guard<std::mutex> guard(mu_);
        // Goes from the newest search backwards and stops at the first callback that is not null,
        // so a later search without a callback does not hide an earlier one.
        for (auto it = searches_.rbegin(); it != searches_.rend() && !cb; ++it) cb = it->callback;
    }
    return cb ? cb(dev_id, record, ip, 0, 0) : -1;
}

// The call is recorded even when the configured result is a failure. key must point to 16 readable
// bytes; agent_key is only stored as a pointer.
int32_t VANTO_CALL FakeLinkServer::f_init(const char *ip, uint16_t port, const uint8_t *key, uint8_t *agent_key,
                                          int32_t a, int32_t b, vanto_link_cb link_cb, vanto_receive_cb recv_cb,
                                          int32_t c, int32_t d, int32_t e) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    InitCall call;
    call.ser_ip = ip ? ip : "";
    call.ser_port = port;
    std::memcpy(call.key.data(), key, 16);
    call.agent_key = agent_key;
    call.fixed = {a, b, c, d, e};
    call.link_cb = link_cb;
    call.receive_cb = recv_cb;
    self.init_ = call;
    return self.init_result_;
}

int32_t VANTO_CALL FakeLinkServer::f_send(uint32_t dev_id, const uint8_t *message, uint16_t length) {
    auto &self = instance();
    SentMessage m{dev_id, Bytes(message, message + length)};
    Responder probe;
    {
        std::lock_guard<std::mutex> guard(self.mu_);
        // Recording and queueing happen under one lock, so the responder sees messages in the
        // order of sent_.
        self.sent_.push_back(m);
        if (self.responder_) {
            // The job owns copies of the responder and the message, so clearing the responder
            // later does not stop jobs already queued; drain waits for those.
            auto r = self.responder_;
            self.work_.push_back([r, m] { r(m); });
        }
        probe = self.send_probe_;
        self.cv_.notify_all();
    }
    if (probe) probe(m);
    return 0;
}

int32_t VANTO_CALL FakeLinkServer::f_linkto(uint32_t dev_id, uint32_t ip, uint16_t port) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    LinktoCall call{dev_id, ip, port};
    self.linktos_.push_back(call);
    if (self.linkto_responder_) {
        auto r = self.linkto_responder_;
        self.work_.push_back([r, call] { r(call); });
    }
    self.cv_.notify_all();
    return 0;
}

int32_t VANTO_CALL FakeLinkServer::f_kill(uint32_t dev_id) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    self.kills_.push_back(dev_id);
    return 0;
}

int32_t VANTO_CALL FakeLinkServer::f_search(uint16_t port, int32_t mode, const char *ip, vanto_search_cb cb) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    // A null ip stays distinct from an empty one, so a test can tell which the library passed.
    self.searches_.push_back({port, mode, ip ? std::optional<std::string>(ip) : std::nullopt, cb});
    self.cv_.notify_all();
    return 0;
}

int32_t VANTO_CALL FakeLinkServer::f_enable(int32_t) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    ++self.enables_;
    return 0;
}

int32_t VANTO_CALL FakeLinkServer::f_nolink(uint32_t dev_id, const char *ip, uint16_t port, const uint8_t *message,
                                            uint16_t length, int32_t timeout_ms) {
    auto &self = instance();
    std::lock_guard<std::mutex> guard(self.mu_);
    self.nolinks_.push_back({dev_id, ip ? ip : "", port, Bytes(message, message + length), timeout_ms});
    return self.nolink_result_;
}

int32_t VANTO_CALL FakeLinkServer::f_unused() { return -1; }

DeviceRecord::DeviceRecord(uint32_t dev_id, int32_t device_type) {
    put32(0, dev_id);
    put32(48, static_cast<uint32_t>(device_type));
}
DeviceRecord &DeviceRecord::put32(size_t off, uint32_t v) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
}
DeviceRecord &DeviceRecord::device_port(uint16_t v) {
    bytes_[36] = static_cast<uint8_t>(v);
    bytes_[37] = static_cast<uint8_t>(v >> 8);
    return *this;
}
DeviceRecord &DeviceRecord::server_port(uint16_t v) {
    bytes_[38] = static_cast<uint8_t>(v);
    bytes_[39] = static_cast<uint8_t>(v >> 8);
    return *this;
}
DeviceRecord &DeviceRecord::mac(std::array<uint8_t, 6> v) {
    std::memcpy(&bytes_[40], v.data(), 6);
    return *this;
}
DeviceRecord &DeviceRecord::lock_state(uint8_t v) {
    bytes_[46] = v;
    return *this;
}
DeviceRecord &DeviceRecord::photo_param(uint8_t v) {
    bytes_[60] = v;
    return *this;
}
DeviceRecord &DeviceRecord::finger_param(uint8_t v) {
    bytes_[61] = v;
    return *this;
}
DeviceRecord &DeviceRecord::put_text(size_t off, const std::string &v) {
    // The whole 32-byte field is cleared first so a shorter text leaves no tail of an earlier one.
    // Text of 32 bytes or more is cut to 32 and has no NUL.
    std::memset(&bytes_[off], 0, 32);
    std::memcpy(&bytes_[off], v.data(), v.size() < 32 ? v.size() : 32);
    return *this;
}

Msg &Msg::u8(size_t off, uint8_t v) {
    grow(off + 1);
    b_[off] = v;
    return *this;
}
Msg &Msg::u16(size_t off, uint16_t v) {
    grow(off + 2);
    b_[off] = static_cast<uint8_t>(v);
    b_[off + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
}
Msg &Msg::u32(size_t off, uint32_t v) {
    grow(off + 4);
    for (int i = 0; i < 4; ++i) b_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
}
Msg &Msg::text(size_t off, const std::string &s) {
    // One byte extra for the NUL: "abc" at offset 8 of an 8-byte message grows it to 12, with the
    // NUL at index 11.
    grow(off + s.size() + 1);
    std::memcpy(&b_[off], s.data(), s.size());
    b_[off + s.size()] = 0;
    return *this;
}
Msg &Msg::raw(size_t off, const Bytes &bytes) {
    grow(off + bytes.size());
    // With no bytes, off may equal the message size, where b_[off] does not exist.
    if (!bytes.empty()) std::memcpy(&b_[off], bytes.data(), bytes.size());
    return *this;
}
// Unlike the field writers, which only grow the message, this can also cut it short.
Msg &Msg::resize(size_t length) {
    b_.resize(length, 0);
    return *this;
}

FakeTerminal::FakeTerminal(uint32_t dev_id, int32_t device_type) : dev_id_(dev_id), record_(dev_id, device_type) {}

void FakeTerminal::link() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        // Restarted before the link callback runs, so a message sent as soon as the link is up
        // gets number 1.
        next_seq_ = 1;
    }
    FakeLinkServer::instance().link(dev_id_, record_.data());
}

int32_t FakeTerminal::send(const Bytes &message) {
    int32_t seq;
    {
        std::lock_guard<std::mutex> guard(mu_);
        // The lock covers only the numbering, not the delivery, so a responder may send from
        // inside the callback. Concurrent senders get distinct numbers but may arrive in either
        // order.
        seq = next_seq_++;
    }
    FakeLinkServer::instance().deliver(dev_id_, message, seq);
    return seq;
}

// Leaves next_seq_ alone: after send returned 3, send_as(3) repeats that number and the next send
// still uses 4.
void FakeTerminal::send_as(int32_t sequence, const Bytes &message) {
    FakeLinkServer::instance().deliver(dev_id_, message, sequence);
}

namespace {
// Process-wide test clock, read by every library thread through the tick source.
std::atomic<uint32_t> g_now{0};
uint32_t clock_source() { return g_now.load(); }
}  // namespace

void TestClock::install(uint32_t start) {
    // Set before the source is installed, so the library never reads a tick left from an earlier
    // test.
    g_now = start;
    platform::set_tick_source(&clock_source);
}
void TestClock::uninstall() { platform::set_tick_source(nullptr); }
void TestClock::set(uint32_t now) { g_now = now; }
// Wraps as a 32-bit tick count does: 0xFFFFFFF8 advanced by 16 gives 8.
void TestClock::advance(uint32_t ms) { g_now += ms; }
uint32_t TestClock::now() { return g_now.load(); }

}  // namespace nuv::test
