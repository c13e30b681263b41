// An in-process stand-in for the link server: a table of entry points that
// records every call and message, and lets a test play the terminals by
// calling the library's callbacks, from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NUV_link_server.h"
#include "core/link_server.h"

namespace nuv::test {

using Bytes = std::vector<uint8_t>;

struct SentMessage {
    uint32_t dev_id;
    Bytes bytes;
    uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
    uint32_t u32(size_t off) const;
    uint16_t u16(size_t off) const;
    std::string text(size_t off) const;  // up to the NUL or the end
};

struct LinktoCall {
    uint32_t dev_id;
    uint32_t ip;
    uint16_t port;
};

struct SearchCall {
    uint16_t port;
    int32_t mode;
    std::optional<std::string> ip;  // nullopt for a null text
    vanto_search_cb callback;
};

struct NolinkCall {
    uint32_t dev_id;
    std::string ip;
    uint16_t port;
    Bytes bytes;
    int32_t timeout_ms;
};

struct InitCall {
    std::string ser_ip;
    uint16_t ser_port = 0;
    std::array<uint8_t, 16> key{};
    uint8_t *agent_key = nullptr;
    std::array<int32_t, 5> fixed{};  // the five fixed integer arguments, in order
    vanto_link_cb link_cb = nullptr;
    vanto_receive_cb receive_cb = nullptr;
};

class FakeLinkServer {
public:
    static FakeLinkServer &instance();

    // Forgets every record, setting and responder.
    void reset();
    const LinkServerApi *api() const { return &api_; }

    // Settings.
    void set_init_result(int32_t r);
    void set_nolink_ack_result(int32_t r);

    // What the library did.
    std::vector<SentMessage> sent();
    size_t sent_count();
    // Waits until at least n messages were sent (1-based) and returns the n-th.
    std::optional<SentMessage> wait_sent(size_t n, int timeout_ms = 2000);
    // Sent messages to dev_id of one type.
    std::vector<SentMessage> sent_of_type(uint32_t dev_id, uint8_t type);
    std::vector<LinktoCall> linktos();
    std::vector<uint32_t> kills();
    std::vector<SearchCall> searches();
    std::vector<NolinkCall> nolinks();
    std::optional<InitCall> init_call();
    int enable_calls();

    // Playing the terminal side: each calls the library's callback on the
    // calling thread and returns its result.
    int32_t link(uint32_t dev_id, uint8_t *record);
    int32_t deliver(uint32_t dev_id, const Bytes &message, int32_t sequence);
    // Calls the callback of the latest search call.
    int32_t search_answer(uint32_t dev_id, const uint8_t *record, uint32_t ip);

    // A responder sees every sent message on a worker thread of its own, in
    // order, as a terminal would; it usually calls deliver(). Also runs for
    // linkto calls when set.
    using Responder = std::function<void(const SentMessage &)>;
    using LinktoResponder = std::function<void(const LinktoCall &)>;
    void set_responder(Responder r);
    void set_linkto_responder(LinktoResponder r);
    // A probe sees each sent message on the sending thread, inside the send
    // call (after the fake's own lock is released), to check what the sender
    // holds while it sends.
    void set_send_probe(Responder p);
    // Waits until the worker has handled everything queued so far.
    void drain();

private:
    FakeLinkServer();
    void worker_loop();

    static int32_t VANTO_CALL f_init(const char *, uint16_t, const uint8_t *, uint8_t *, int32_t, int32_t,
                                     vanto_link_cb, vanto_receive_cb, int32_t, int32_t, int32_t);
    static int32_t VANTO_CALL f_send(uint32_t, const uint8_t *, uint16_t);
    static int32_t VANTO_CALL f_linkto(uint32_t, uint32_t, uint16_t);
    static int32_t VANTO_CALL f_kill(uint32_t);
    static int32_t VANTO_CALL f_search(uint16_t, int32_t, const char *, vanto_search_cb);
    static int32_t VANTO_CALL f_enable(int32_t);
    static int32_t VANTO_CALL f_nolink(uint32_t, const char *, uint16_t, const uint8_t *, uint16_t, int32_t);
    static int32_t VANTO_CALL f_unused();

    LinkServerApi api_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    int32_t init_result_ = 0;
    int32_t nolink_result_ = 1;
    std::optional<InitCall> init_;
    int enables_ = 0;
    std::vector<SentMessage> sent_;
    std::vector<LinktoCall> linktos_;
    std::vector<uint32_t> kills_;
    std::vector<SearchCall> searches_;
    std::vector<NolinkCall> nolinks_;
    Responder responder_;
    Responder send_probe_;
    LinktoResponder linkto_responder_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    std::thread worker_;
};

// A 128-byte LinkDeviceRecord built by field.
class DeviceRecord {
public:
    explicit DeviceRecord(uint32_t dev_id = 0, int32_t device_type = 1);
    DeviceRecord &ip(uint32_t v) { return put32(16, v); }
    DeviceRecord &mask(uint32_t v) { return put32(20, v); }
    DeviceRecord &gateway(uint32_t v) { return put32(24, v); }
    DeviceRecord &server_ip(uint32_t v) { return put32(28, v); }
    DeviceRecord &server_id(int32_t v) { return put32(32, static_cast<uint32_t>(v)); }
    DeviceRecord &device_port(uint16_t v);
    DeviceRecord &server_port(uint16_t v);
    DeviceRecord &mac(std::array<uint8_t, 6> v);
    DeviceRecord &lock_state(uint8_t v);
    DeviceRecord &device_type(int32_t v) { return put32(48, static_cast<uint32_t>(v)); }
    DeviceRecord &photo_param(uint8_t v);
    DeviceRecord &finger_param(uint8_t v);
    DeviceRecord &firmware(const std::string &v) { return put_text(64, v); }
    DeviceRecord &serial(const std::string &v) { return put_text(96, v); }
    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }

private:
    DeviceRecord &put32(size_t off, uint32_t v);
    DeviceRecord &put_text(size_t off, const std::string &v);
    std::array<uint8_t, 128> bytes_{};
};

// Builds one application message.
class Msg {
public:
    explicit Msg(uint8_t type, size_t length = 8) : b_(length, 0) { b_[0] = type; }
    Msg &u8(size_t off, uint8_t v);
    Msg &u16(size_t off, uint16_t v);
    Msg &u32(size_t off, uint32_t v);
    Msg &i32(size_t off, int32_t v) { return u32(off, static_cast<uint32_t>(v)); }
    // Writes the text and its NUL, growing the message to hold them.
    Msg &text(size_t off, const std::string &s);
    Msg &raw(size_t off, const Bytes &bytes);
    Msg &resize(size_t length);
    operator const Bytes &() const { return b_; }
    const Bytes &bytes() const { return b_; }

private:
    void grow(size_t end) {
        if (b_.size() < end) b_.resize(end, 0);
    }
    Bytes b_;
};

// One terminal: its record, and the numbering of its messages, which restarts
// from 1 after each link as the real link server's terminals do.
class FakeTerminal {
public:
    explicit FakeTerminal(uint32_t dev_id, int32_t device_type = 1);
    DeviceRecord &record() { return record_; }
    uint32_t dev_id() const { return dev_id_; }
    void link();
    // Sends with the next number; returns that number.
    int32_t send(const Bytes &message);
    // A retransmission: the given number.
    void send_as(int32_t sequence, const Bytes &message);

private:
    uint32_t dev_id_;
    DeviceRecord record_;
    std::mutex mu_;
    int32_t next_seq_ = 1;
};

// A hand-driven tick source for the whole process.
struct TestClock {
    static void install(uint32_t start = 1000);
    static void uninstall();
    static void set(uint32_t now);
    static void advance(uint32_t ms);
    static uint32_t now();
};

}  // namespace nuv::test
