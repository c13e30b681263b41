// The link server's datagram decoder: a script of datagrams from a few
// senders, with server calls (send, kill, linkto, search) between them, into
// one server. Built twice: with real crypto (fuzz_link_datagram), where only
// the seeds, real datagrams under the test key, get past the tag check; and
// with NUV_FUZZ_NO_AUTH (fuzz_link_datagram_noauth), where every datagram
// opens and the fuzzer reaches the handshake, the session and the search
// handlers. The tables are cleared between inputs, so an input replays alone.
//
// Input layout, repeated: control (1 byte), length (2 bytes LE), the bytes.
// control bits 0-1: which of four senders; bit 2: put a live session's id in
// a session datagram (bits 3-4 pick which), and the newest search's id in an
// answer (and, without authentication, every hello's cookie holds); bits 5-7 = 7: a server call instead of a datagram (the bytes say
// which and for which device).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// The server's own source, so the types it keeps private are complete here;
// this target links the protocol library (or its copy without authentication)
// and nothing else of the link server.
#include "link/server.cc"

namespace nuv::link {

struct ServerFuzzAccess {
    static void handle(Server &s, const uint8_t *data, size_t length, net::Endpoint from) {
        s.handle(data, length, from);
    }
    static void clear(Server &s) {
        for (auto &shard : s.shards_) {
            std::lock_guard<std::mutex> guard(shard->mutex);
            shard->sessions.clear();
            shard->devices.clear();
            shard->pings = {};
        }
        s.devices_.store(0);
        std::lock_guard<std::mutex> guard(s.mutex_);
        s.searches_.clear();
    }
    static uint32_t session_id(Server &s, size_t pick) {
        std::vector<uint32_t> ids;
        for (auto &shard : s.shards_) {
            std::lock_guard<std::mutex> guard(shard->mutex);
            for (auto &entry : shard->sessions) ids.push_back(entry.first);
        }
        if (ids.empty()) return 0;
        std::sort(ids.begin(), ids.end());  // the same pick for the same input
        return ids[pick % ids.size()];
    }
    static std::array<uint8_t, kNonceSize> newest_search(Server &s) {
        std::lock_guard<std::mutex> guard(s.mutex_);
        return s.searches_.empty() ? std::array<uint8_t, kNonceSize>{} : s.searches_.back()->nonce;
    }
};

}  // namespace nuv::link

using namespace nuv::link;

namespace {

// The key of the end-to-end tests, so their datagrams in the seed corpus authenticate.
constexpr uint8_t kKey[kKeySize] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                    0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
// Set, so every handshake also computes the agent proof. Read by the server only.
constexpr uint8_t kAgent[kKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Replies go to loopback ports where nothing listens, and are lost there.
constexpr net::Endpoint kSenders[4] = {
    {0x7F000001u, 1}, {0x7F000001u, 2}, {0x7F0A0001u, 3350}, {0x7F0A0002u, 3350}};

// The one server of the process, started by the first input; the fuzzer's
// thread is the only one that calls it (its receive threads see no traffic).
Server *server() {
    static Server *s = [] {
        ServerConfig config;
        config.bind = {0x7F000001u, 0};
        std::memcpy(config.key.data(), kKey, kKeySize);
        config.agent_key = kAgent;
        config.network.has_broadcast = false;
        config.receive_threads = 2;
        ServerCallbacks callbacks;
        // Touch what the callbacks are given, so the sanitizer checks its bounds.
        callbacks.on_link = [](uint32_t, uint8_t *record) {
            volatile uint8_t x = record[0] ^ record[kRecordSize - 1];
            (void)x;
        };
        callbacks.on_message = [](uint32_t, const uint8_t *m, uint32_t n, int32_t) {
            volatile uint8_t x = n ? m[0] ^ m[n - 1] : 0;
            (void)x;
        };
        std::string error;
        auto started = Server::start(config, std::move(callbacks), error);
        if (!started) __builtin_trap();
        started->enable(true);
        return started.release();
    }();
    return s;
}

uint32_t device_of(const uint8_t *p, size_t n) {
    return n ? 1000u + p[0] % 4 : 1000u;
}

void call(Server &s, const uint8_t *p, size_t n) {
    uint8_t which = n ? p[0] % 4 : 0;
    uint32_t dev = device_of(n > 1 ? p + 1 : nullptr, n > 1 ? 1 : 0);
    switch (which) {
        case 0: {
            size_t len = n > 2 ? n - 2 : 0;
            s.send(dev, len ? p + 2 : nullptr, len);
            break;
        }
        case 1:
            s.kill(dev);
            break;
        case 2:
            s.linkto(dev, 0x7F000001u, 1);
            break;
        case 3:
            s.search(3, 2, "127.0.0.1", [](uint32_t, const uint8_t *record, uint32_t) {
                volatile uint8_t x = record[kRecordSize - 1];
                (void)x;
            });
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Server &s = *server();
    ServerFuzzAccess::clear(s);
    size_t pos = 0;
    while (pos + 3 <= size) {
        uint8_t control = data[pos];
        size_t len = data[pos + 1] | (data[pos + 2] << 8);
        pos += 3;
        if (len > size - pos) len = size - pos;
        // The exact length, so the sanitizer sees any read past the end.
        std::vector<uint8_t> datagram(data + pos, data + pos + len);
        pos += len;
        if ((control >> 5) == 7) {
            call(s, datagram.data(), datagram.size());
            continue;
        }
        if (control & 4) {
            if (datagram.size() >= kSessionHeaderSize && is_session_kind(datagram[3]))
                put_u32(&datagram[4], ServerFuzzAccess::session_id(s, (control >> 3) & 3));
            if (datagram.size() >= kPreHeadSize + kPreNonceSize + kNonceSize &&
                datagram[3] == static_cast<uint8_t>(Kind::kAnswer)) {
                auto nonce = ServerFuzzAccess::newest_search(s);
                std::memcpy(&datagram[kPreHeadSize + kPreNonceSize], nonce.data(), kNonceSize);
            }
        }
        ServerFuzzAccess::handle(s, datagram.data(), datagram.size(), kSenders[control & 3]);
    }
    return 0;
}
