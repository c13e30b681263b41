#include "link/protocol.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "link/net.h"

// NUV_FUZZ_NO_AUTH takes every sealed datagram as opened, its sealed bytes
// as the plaintext, so a fuzzer reaches the handlers behind the tag check.
// Only a separate copy of this file in the fuzz build is compiled with it.
#if defined(NUV_FUZZ_NO_AUTH) && defined(NUV_LINK_SERVER_BUILD)
#error "NUV_FUZZ_NO_AUTH is for the fuzz build only"
#endif

namespace nuv::link {
namespace {

// Context strings: each derived key has its own, so no key is ever used for
// two purposes.
constexpr char kPrelinkContext[] = "NUV link v1 pre-link key";
constexpr char kSessionContext[] = "NUV link v1 session base";
constexpr char kServerToTerminal[] = "NUV link v1 server to terminal";
constexpr char kTerminalToServer[] = "NUV link v1 terminal to server";
constexpr char kAgentContext[] = "NUV link v1 agent proof";
constexpr char kTerminalKeyContext[] = "NUV link v2 terminal key";

void keyed_hash(Key32 &out, const uint8_t *key, size_t key_length, const std::vector<uint8_t> &input) {
    crypto_generichash(out.data(), out.size(), input.data(), input.size(), key, key_length);
}

std::vector<uint8_t> context_input(const char *context) {
    return std::vector<uint8_t>(context, context + std::strlen(context) + 1);
}

std::vector<uint8_t> handshake_input(const char *context, uint32_t dev_id, uint32_t session_id,
                                     const uint8_t *tr, const uint8_t *sr) {
    std::vector<uint8_t> in = context_input(context);
    size_t at = in.size();
    in.resize(at + 8 + 2 * kRandomSize);
    put_u32(&in[at], dev_id);
    put_u32(&in[at + 4], session_id);
    std::memcpy(&in[at + 8], tr, kRandomSize);
    std::memcpy(&in[at + 8 + kRandomSize], sr, kRandomSize);
    return in;
}

void put_header(uint8_t *p, Kind kind) {
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = static_cast<uint8_t>(kind);
}

bool skip_separators(const char *&p) {
    while (*p == ',' || *p == ' ' || *p == ';' || *p == '\t' || *p == '\n') ++p;
    return *p != '\0';
}

}  // namespace

uint64_t DropCounters::total_received_drops() const {
    uint64_t sum = 0;
    for (int i = 0; i < kDropCount; ++i)
        if (i != static_cast<int>(Drop::kSendFailed)) sum += counts_[i].load(std::memory_order_relaxed);
    return sum;
}

KeySet::~KeySet() {
    wipe(prelink.data(), prelink.size());
    wipe(session.data(), session.size());
}
SessionKeys::~SessionKeys() {
    wipe(server_to_terminal.data(), server_to_terminal.size());
    wipe(terminal_to_server.data(), terminal_to_server.size());
}

bool crypto_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::array<uint8_t, kKeySize> derive_terminal_key(const uint8_t site_key[kKeySize], uint32_t dev_id) {
    auto input = context_input(kTerminalKeyContext);
    const uint8_t id[4] = {static_cast<uint8_t>(dev_id), static_cast<uint8_t>(dev_id >> 8),
                           static_cast<uint8_t>(dev_id >> 16), static_cast<uint8_t>(dev_id >> 24)};
    input.insert(input.end(), id, id + 4);
    std::array<uint8_t, kKeySize> out{};
    crypto_generichash(out.data(), out.size(), input.data(), input.size(), site_key, kKeySize);
    return out;
}

KeySet derive_keys(const uint8_t key[kKeySize]) {
    KeySet keys;
    keyed_hash(keys.prelink, key, kKeySize, context_input(kPrelinkContext));
    keyed_hash(keys.session, key, kKeySize, context_input(kSessionContext));
    return keys;
}

SessionKeys derive_session_keys(const KeySet &keys, uint32_t dev_id, uint32_t session_id,
                                const uint8_t terminal_random[kRandomSize],
                                const uint8_t server_random[kRandomSize]) {
    SessionKeys out;
    keyed_hash(out.server_to_terminal, keys.session.data(), keys.session.size(),
               handshake_input(kServerToTerminal, dev_id, session_id, terminal_random, server_random));
    keyed_hash(out.terminal_to_server, keys.session.data(), keys.session.size(),
               handshake_input(kTerminalToServer, dev_id, session_id, terminal_random, server_random));
    return out;
}

Key32 agent_proof(const uint8_t agent_key[kKeySize], uint32_t dev_id, uint32_t session_id,
                  const uint8_t terminal_random[kRandomSize], const uint8_t server_random[kRandomSize]) {
    Key32 out;
    keyed_hash(out, agent_key, kKeySize,
               handshake_input(kAgentContext, dev_id, session_id, terminal_random, server_random));
    return out;
}

bool agent_key_set(const uint8_t agent_key[kKeySize]) {
    uint8_t any = 0;
    for (size_t i = 0; i < kKeySize; ++i) any |= agent_key[i];
    return any != 0;
}

void random_bytes(uint8_t *out, size_t n) {
    randombytes_buf(out, n);
}
uint32_t random_u32() {
    return randombytes_random();
}
uint64_t random_u64() {
    uint64_t v;
    randombytes_buf(&v, sizeof v);
    return v;
}
void wipe(void *p, size_t n) {
    sodium_memzero(p, n);
}
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n) {
    return sodium_memcmp(a, b, n) == 0;
}

std::vector<uint8_t> seal_prelink(const KeySet &keys, Kind kind, const uint8_t *plain, size_t length) {
    std::vector<uint8_t> out(kHeaderSize + kPreNonceSize + length + kTagSize);
    put_header(out.data(), kind);
    uint8_t *nonce = out.data() + kHeaderSize;
    // 192-bit random nonces: a repeat under one key is not a practical event.
    random_bytes(nonce, kPreNonceSize);
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kHeaderSize + kPreNonceSize, &sealed, plain,
                                               length, out.data(), kHeaderSize, nullptr, nonce,
                                               keys.prelink.data());
    return out;
}

std::vector<uint8_t> seal_session(const Key32 &key, Kind kind, uint32_t session_id, uint64_t counter,
                                  const uint8_t *plain, size_t length) {
    std::vector<uint8_t> out(kSessionHeaderSize + length + kTagSize);
    put_header(out.data(), kind);
    put_u32(out.data() + 4, session_id);
    put_u64(out.data() + 8, counter);
    // Each direction of each link has its own key and counts up from 1, so the
    // counter nonce never repeats under a key.
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    put_u64(nonce, counter);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kSessionHeaderSize, &sealed, plain, length,
                                              out.data(), kSessionHeaderSize, nullptr, nonce, key.data());
    return out;
}

bool peek(const uint8_t *data, size_t length, Peeked &out, Drop &reason) {
    if (length > kMaxDatagram) {
        reason = Drop::kTooLong;
        return false;
    }
    if (length < kHeaderSize) {
        reason = Drop::kTooShort;
        return false;
    }
    if (data[0] != kMagic0 || data[1] != kMagic1 || data[2] != kVersion ||
        !(is_prelink_kind(data[3]) || is_session_kind(data[3]))) {
        reason = Drop::kBadHeader;
        return false;
    }
    out.kind = data[3];
    size_t minimum =
        is_session_kind(data[3]) ? kSessionHeaderSize + kTagSize : kHeaderSize + kPreNonceSize + kTagSize;
    if (length < minimum) {
        reason = Drop::kTooShort;
        return false;
    }
    if (is_session_kind(data[3])) {
        out.session_id = get_u32(data + 4);
        out.counter = get_u64(data + 8);
    }
    return true;
}

bool open_prelink(const KeySet &keys, const uint8_t *data, size_t length, std::vector<uint8_t> &plain) {
    size_t head = kHeaderSize + kPreNonceSize;
    if (length < head + kTagSize) return false;
    plain.resize(length - head - kTagSize);
#ifdef NUV_FUZZ_NO_AUTH
    (void)keys;
    if (!plain.empty()) std::memcpy(plain.data(), data + head, plain.size());
    return true;
#endif
    unsigned long long opened = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, data + head,
                                                      length - head, data, kHeaderSize, data + kHeaderSize,
                                                      keys.prelink.data()) == 0;
}

bool open_session(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain) {
    if (length < kSessionHeaderSize + kTagSize) return false;
    plain.resize(length - kSessionHeaderSize - kTagSize);
#ifdef NUV_FUZZ_NO_AUTH
    (void)key;
    if (!plain.empty()) std::memcpy(plain.data(), data + kSessionHeaderSize, plain.size());
    return true;
#endif
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    std::memcpy(nonce, data + 8, 8);
    unsigned long long opened = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr,
                                                     data + kSessionHeaderSize, length - kSessionHeaderSize,
                                                     data, kSessionHeaderSize, nonce, key.data()) == 0;
}

bool ReplayWindow::check(uint64_t counter) const {
    if (counter == 0) return false;
    if (counter > highest_) return true;
    uint64_t behind = highest_ - counter;
    if (behind >= 64) return false;
    return (seen_ >> behind & 1u) == 0;
}

void ReplayWindow::accept(uint64_t counter) {
    if (counter > highest_) {
        uint64_t shift = counter - highest_;
        seen_ = shift >= 64 ? 0 : seen_ << shift;
        seen_ |= 1u;
        highest_ = counter;
    } else {
        seen_ |= uint64_t{1} << (highest_ - counter);
    }
}

bool parse_search_list(const char *text, std::vector<uint32_t> &out, std::string &error) {
    out.clear();
    if (!text) return true;
    const char *p = text;
    while (skip_separators(p)) {
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != ';' && *p != '\t' && *p != '\n') ++p;
        std::string item(start, p);
        size_t dash = item.find('-');
        uint32_t first = 0, last = 0;
        bool ok = false;
        if (dash == std::string::npos) {
            ok = net::parse_ipv4(item.c_str(), first);
            last = first;
        } else {
            std::string a = item.substr(0, dash), b = item.substr(dash + 1);
            ok = net::parse_ipv4(a.c_str(), first);
            if (ok && b.find('.') == std::string::npos) {
                char *end = nullptr;
                unsigned long n = b.empty() ? 256 : std::strtoul(b.c_str(), &end, 10);
                ok = !b.empty() && *end == '\0' && n <= 255 && b.size() <= 3;
                last = (first & 0xFFFFFF00u) | static_cast<uint32_t>(n);
            } else if (ok) {
                ok = net::parse_ipv4(b.c_str(), last);
            }
            ok = ok && last >= first;
        }
        if (!ok) {
            error = "bad search list entry \"" + item + "\"";
            return false;
        }
        if (last - first >= kMaxSearchTargets || out.size() + (last - first + 1) > kMaxSearchTargets) {
            error = "search list holds more than " + std::to_string(kMaxSearchTargets) + " addresses";
            return false;
        }
        for (uint64_t ip = first; ip <= last; ++ip) out.push_back(static_cast<uint32_t>(ip));
    }
    return true;
}

bool parse_broadcast(const char *text, bool &has, uint32_t &ip, std::string &error) {
    if (!text || !*text) {
        has = true;
        ip = 0xFFFFFFFFu;
        return true;
    }
    if (std::strcmp(text, "off") == 0) {
        has = false;
        return true;
    }
    uint32_t value = 0;
    if (!net::parse_ipv4(text, value)) {
        error = std::string("bad broadcast address \"") + text + "\" (an address or \"off\")";
        return false;
    }
    has = true;
    ip = value;
    return true;
}

bool settings_from_environment(NetworkSettings &out, std::string &error) {
    NetworkSettings s;
    if (!parse_search_list(std::getenv("NUV_LINK_SEARCH"), s.search_list, error)) {
        error = "NUV_LINK_SEARCH: " + error;
        return false;
    }
    if (!parse_broadcast(std::getenv("NUV_LINK_BROADCAST"), s.has_broadcast, s.broadcast, error)) {
        error = "NUV_LINK_BROADCAST: " + error;
        return false;
    }
    if (const char *port = std::getenv("NUV_LINK_DISCOVERY_PORT"); port && *port) {
        char *end = nullptr;
        unsigned long n = std::strtoul(port, &end, 10);
        if (*end != '\0' || n == 0 || n > 65535 || port[0] == '-' || port[0] == '+') {
            error = std::string("NUV_LINK_DISCOVERY_PORT: bad port \"") + port + "\"";
            return false;
        }
        s.discovery_port = static_cast<uint16_t>(n);
    }
    out = std::move(s);
    return true;
}

}  // namespace nuv::link
