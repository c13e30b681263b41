// The terminal side's datagram decoder: a script of datagrams from a few
// senders into one terminal, with the terminal's own calls (link, send, a
// lock state) between them. Built twice, like the server's decoder: with real
// crypto, where only the seeds (what a server sent to a terminal of dev_id
// 4242 under the test key) get past the seals, and with NUV_FUZZ_NO_AUTH,
// where every seal opens and the fuzzer reaches the handshake, the link and
// the unlinked delivery. The state is reset between inputs.
//
// Input layout, repeated: control (1 byte), length (2 bytes LE), the bytes.
// control bits 0-1: which of four senders; bits 5-7 = 7: a call instead of a
// datagram (the first byte says which).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The terminal's own source, so the types it keeps private are complete here.
#include "link/terminal.cc"

namespace nuv::link {

struct TerminalFuzzAccess {
    static void handle(Terminal &t, const uint8_t *data, size_t length, net::Endpoint from) {
        t.handle(data, length, from);
    }
    static void reset(Terminal &t) {
        std::lock_guard<std::mutex> guard(t.mutex_);
        t.linked_ = false;
        t.link_session_ = 0;
        t.handshake_ = Terminal::Handshake::kNone;
        t.hs_retries_ = 0;
        t.hs_cookie_ = {};
        t.next_target_ = {};
        t.challenges_.clear();
        t.answers_ = TokenBucket(1e9, 1e9, Clock::now());  // never rations the fuzzer's searches
    }
    static void begin(Terminal &t, net::Endpoint to) {
        Terminal::Outbox out;
        std::lock_guard<std::mutex> guard(t.mutex_);
        t.begin_hello_locked(to, out);  // not sent: the fuzzer's peers are imaginary
    }
};

}  // namespace nuv::link

using namespace nuv::link;

namespace {

// The key of the corpus' terminal (tests/e2e/make_corpus.cc).
constexpr uint8_t kSiteKey[kKeySize] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                        0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
constexpr uint32_t kDevId = 4242;
constexpr net::Endpoint kSenders[4] = {
    {0x7F000001u, 1}, {0x7F000001u, 2}, {0x7F0A0001u, 3350}, {0x7F0A0002u, 3350}};

// The one terminal of the process; only the fuzzer's thread feeds it (its
// own thread sees no traffic on its socket).
Terminal *terminal() {
    static Terminal *t = [] {
        TerminalConfig c;
        c.dev_id = kDevId;
        c.bind = {0x7F000001u, 0};
        c.key = derive_terminal_key(kSiteKey, kDevId);
        c.agent_key = std::array<uint8_t, kKeySize>{1, 2, 3};
        c.auto_link = false;
        c.host_timeout_ms = 0;
        c.keepalive_ms = 0;
        auto *made = new Terminal(c);
        // Replies are dropped before the socket: the senders are not real.
        made->on_sent = [](Kind, std::vector<uint8_t> &d) {
            volatile uint8_t x = d.empty() ? 0 : d[0] ^ d.back();
            (void)x;
            return false;
        };
        made->on_message = [](const uint8_t *m, size_t n, int32_t) {
            volatile uint8_t x = n ? m[0] ^ m[n - 1] : 0;
            (void)x;
        };
        made->on_unlinked = [](const uint8_t *m, size_t n) {
            volatile uint8_t x = n ? m[0] ^ m[n - 1] : 0;
            (void)x;
            return n > 0;
        };
        std::string error;
        if (!made->start(error)) __builtin_trap();
        return made;
    }();
    return t;
}

void call(Terminal &t, const uint8_t *p, size_t n) {
    switch (n ? p[0] % 3 : 0) {
        case 0:
            TerminalFuzzAccess::begin(t, kSenders[n > 1 ? p[1] % 4 : 0]);
            break;
        case 1:
            t.send(n > 1 ? p + 1 : p, n > 1 ? n - 1 : 0);
            break;
        case 2:
            t.set_lock_state(n > 1 ? p[1] : 0);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Terminal &t = *terminal();
    TerminalFuzzAccess::reset(t);
    size_t pos = 0;
    while (pos + 3 <= size) {
        uint8_t control = data[pos];
        size_t len = data[pos + 1] | (data[pos + 2] << 8);
        pos += 3;
        if (len > size - pos) len = size - pos;
        // The exact length, so the sanitizer sees any read past the end.
        std::vector<uint8_t> datagram(data + pos, data + pos + len);
        pos += len;
        if ((control >> 5) == 7)
            call(t, datagram.data(), datagram.size());
        else
            TerminalFuzzAccess::handle(t, datagram.data(), datagram.size(), kSenders[control & 3]);
    }
    return 0;
}
