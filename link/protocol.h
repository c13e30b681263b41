// The link protocol shared by the server and the terminal side: datagram
// layout, key derivation, sealing and opening, the replay window, drop
// counters and the address settings. No sockets and no threads here, so every
// piece is tested on bytes alone. guide/link-protocol.md describes the wire.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NUV_link_server.h"

namespace nuv::link {

// ---- sizes ----------------------------------------------------------------
constexpr size_t kKeySize = 16;            // site key, terminal key and agent key
constexpr size_t kRecordSize = 128;        // LinkDeviceRecord
constexpr size_t kMaxMessage = 1400;       // one application message
constexpr size_t kHeaderSize = 4;          // magic, version, kind
constexpr size_t kPreHeadSize = 8;         // header, dev_id in the clear
constexpr size_t kPreNonceSize = 24;       // XChaCha20-Poly1305 nonce
constexpr size_t kTagSize = 16;            // Poly1305 tag
constexpr size_t kSessionHeaderSize = 16;  // header, session id, counter
constexpr size_t kPublicSize = 32;         // X25519 public key
constexpr size_t kCookieSize = 16;         // retry token
constexpr size_t kNonceSize = 16;          // search nonce, unlinked-delivery challenge
constexpr size_t kChallengeSize = kNonceSize;
constexpr size_t kMaxDatagram = kSessionHeaderSize + 4 + kMaxMessage + kTagSize;  // 1436
constexpr uint16_t kDiscoveryPort = 3350;

constexpr uint8_t kMagic0 = 0x4E;  // 'N'
constexpr uint8_t kMagic1 = 0x4C;  // 'L'
constexpr uint8_t kVersion = 2;

// Datagram kinds (byte 3). Below 16: before a link (most sealed under the
// terminal's pre-link key, the handshake under its own keys, the search in
// the clear). From 16: sealed under a link's keys with a counter nonce.
enum class Kind : uint8_t {
    kSearch = 1,
    kAnswer = 2,
    kInvite = 3,
    kHello = 4,
    kChallenge = 5,
    kNolinkRequest = 6,
    kNolinkChallenge = 7,
    kNolinkMessage = 8,
    kNolinkAck = 9,
    kRetry = 10,
    kConfirm = 16,
    kLinked = 17,
    kData = 18,
    kClose = 19,
    kPing = 20,
    kRecord = 21,
};
inline bool is_session_kind(uint8_t kind) {
    return kind >= 16 && kind <= 21;
}
inline bool is_prelink_kind(uint8_t kind) {
    return kind >= 1 && kind <= 10;
}
// Pre-link kinds in the common sealed layout: header, dev_id, nonce, sealed.
inline bool is_sealed_prelink_kind(uint8_t kind) {
    return kind == 2 || kind == 3 || (kind >= 6 && kind <= 9);
}

// Whole datagram sizes of the pre-link kinds. Nothing a peer that has not
// proven a key can send draws a bigger datagram back: search = answer,
// hello = retry >= challenge, invite >= three hellos, nolink request =
// nolink challenge.
constexpr size_t kSealedOverhead = kPreHeadSize + kPreNonceSize + kTagSize;  // 48
constexpr size_t kAnswerPlain = kNonceSize + kRecordSize;                     // search nonce, record
constexpr size_t kAnswerSize = kSealedOverhead + kAnswerPlain;                // 192
constexpr size_t kSearchSize = kAnswerSize;                                   // header, nonce, zero padding
constexpr size_t kHelloSealedPlain = 56;                                      // timestamp, zero padding
constexpr size_t kHelloSize = kPreHeadSize + kPublicSize + kCookieSize + kHelloSealedPlain + kTagSize;  // 128
constexpr size_t kRetrySize = kHelloSize;                          // header, dev_id, echo, cookie, padding
constexpr size_t kChallengePlain = 1 + 32;                         // agent flag, agent proof
constexpr size_t kChallengeHead = kPreHeadSize + 4 + kPublicSize;  // header, dev_id, session id, Es
constexpr size_t kChallengeDatagram = kChallengeHead + kChallengePlain + kTagSize;  // 93
constexpr size_t kHellosPerInvite = 3;
constexpr size_t kInvitePlain = kHellosPerInvite * kHelloSize - kSealedOverhead;  // 336: zero padding
constexpr size_t kNolinkChallengePlain = 8 + kChallengeSize;                      // request id, challenge
constexpr size_t kNolinkRequestPlain = kNolinkChallengePlain;                     // request id, padding
constexpr size_t kNolinkAckPlain = kNolinkChallengePlain;
constexpr size_t kNolinkMessageHead = 8 + kChallengeSize + 2;

// ---- drop counters --------------------------------------------------------
// Why a datagram was dropped. The order is the order of vanto_server_counters.
enum class Drop : int {
    kTooShort = 0,    // shorter than its header and tag
    kTooLong,         // longer than any datagram of the protocol
    kBadHeader,       // wrong magic, version or unknown kind
    kAuthFailed,      // did not open: wrong key, changed or cut on the way
    kUnknownSession,  // session id not (or no longer) linked: killed or earlier link
    kReplayed,        // counter already seen or older than the replay window
    kUnexpected,      // authentic but not asked for (stale answer, wrong device, no pending handshake)
    kMalformed,       // authentic but its content has the wrong size or values
    kNotEnabled,      // arrived before vanto_server_enable(1)
    kAgentRefused,    // terminal side: the server did not prove the agent key
    kTableFull,       // no room for another device, handshake or queued message
    kSendFailed,      // the system refused an outgoing datagram (counted, not received)
    kRateLimited,     // handshake work refused: its source, its dev_id or the host is over budget
    kStale,           // authentic but old: a hello not newer than the last, an answer after its search
    kCount
};
constexpr int kDropCount = static_cast<int>(Drop::kCount);

class DropCounters {
  public:
    void add(Drop reason) { counts_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t get(Drop reason) const {
        return counts_[static_cast<int>(reason)].load(std::memory_order_relaxed);
    }
    uint64_t total_received_drops() const;  // every reason but kSendFailed

  private:
    std::array<std::atomic<uint64_t>, kDropCount> counts_{};
};

// ---- little-endian helpers -------------------------------------------------
inline void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t *p) {
    return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32;
}

// ---- keys -----------------------------------------------------------------
using Key32 = std::array<uint8_t, 32>;
using TerminalKey = std::array<uint8_t, kKeySize>;

// Starts libsodium once; false if it cannot start (the link server refuses to run).
bool crypto_ready();

// The key of one terminal, from the site key and its dev_id. A terminal holds
// only its own, so a key taken from one terminal speaks for that dev_id alone.
TerminalKey derive_terminal_key(const uint8_t site_key[kKeySize], uint32_t dev_id);
// Seals the pre-link datagrams of that terminal (both directions).
Key32 prelink_key(const TerminalKey &terminal_key);

// The two keys of one link. Wiped when destroyed.
struct SessionKeys {
    Key32 server_to_terminal{};
    Key32 terminal_to_server{};
    SessionKeys() = default;
    SessionKeys(const SessionKeys &) = default;
    SessionKeys &operator=(const SessionKeys &) = default;
    ~SessionKeys();
};

// One ephemeral X25519 key pair; the secret is wiped when destroyed.
struct Ephemeral {
    std::array<uint8_t, kPublicSize> public_key{};
    std::array<uint8_t, 32> secret{};
    static Ephemeral generate();
    ~Ephemeral();
};
// X25519 of our secret and their public key; false for a low-order public
// key (an all-zero result), which no honest peer sends.
bool shared_secret(const Ephemeral &ours, const uint8_t theirs[kPublicSize], Key32 &out);

// What both sides compute from one handshake: the hash of what it said, the
// base that only holders of the terminal key and one ephemeral secret know,
// the key that seals the challenge.
struct HandshakeSecrets {
    Key32 transcript{};
    Key32 base{};
    Key32 challenge_key{};
    ~HandshakeSecrets();
};
HandshakeSecrets derive_handshake(const TerminalKey &terminal_key, uint32_t dev_id, uint32_t session_id,
                           const uint8_t terminal_public[kPublicSize], const uint8_t server_public[kPublicSize],
                           const Key32 &dh);
// Proof that the server holds the agent key, bound to one handshake's transcript.
Key32 agent_proof(const uint8_t agent_key[kKeySize], const Key32 &transcript);
bool agent_key_set(const uint8_t agent_key[kKeySize]);
// The link's keys: from the base and, when the agent flag is set, the proof,
// so a relay that cannot make the proof cannot use the link either.
SessionKeys derive_link_keys(const HandshakeSecrets &handshake, bool agent_flag, const uint8_t proof[32]);

void random_bytes(uint8_t *out, size_t n);
uint32_t random_u32();
uint64_t random_u64();
void wipe(void *p, size_t n);
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n);  // constant time

// ---- sealing --------------------------------------------------------------
// Pre-link datagram of one terminal: header, dev_id, random nonce, sealed
// plaintext; associated data the header and dev_id.
std::vector<uint8_t> seal_prelink(const Key32 &key, Kind kind, uint32_t dev_id, const uint8_t *plain,
                                  size_t length);
bool open_prelink(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain);
// Session datagram: header, session id, counter, sealed plaintext.
std::vector<uint8_t> seal_session(const Key32 &key, Kind kind, uint32_t session_id, uint64_t counter,
                                  const uint8_t *plain, size_t length);
bool open_session(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain);

// The search: a nonce in the clear, padded to the size of an answer.
std::vector<uint8_t> make_search(const uint8_t nonce[kNonceSize]);

// The hello: header, dev_id, Et, cookie (zero without one), then the
// timestamp sealed under a key of the terminal key and Et.
std::vector<uint8_t> make_hello(const TerminalKey &terminal_key, uint32_t dev_id,
                                const uint8_t terminal_public[kPublicSize], const uint8_t cookie[kCookieSize],
                                uint64_t timestamp);
// Opens a hello that peek() accepted; false when it does not authenticate.
bool open_hello(const TerminalKey &terminal_key, const uint8_t *data, size_t length, uint64_t &timestamp);

// The retry: header, dev_id, the first 16 bytes of the hello's Et, the cookie, padding.
std::vector<uint8_t> make_retry(uint32_t dev_id, const uint8_t terminal_public[kPublicSize],
                                const uint8_t cookie[kCookieSize]);

// The challenge: header, dev_id, session id, Es, then agent flag and proof
// sealed under the handshake's challenge key.
std::vector<uint8_t> make_challenge(const HandshakeSecrets &handshake, uint32_t dev_id, uint32_t session_id,
                                    const uint8_t server_public[kPublicSize], bool agent_flag,
                                    const uint8_t proof[32]);
bool open_challenge(const HandshakeSecrets &handshake, const uint8_t *data, size_t length, bool &agent_flag,
                    uint8_t proof[32]);

// What the header of a received datagram says, before it is opened.
struct Peeked {
    uint8_t kind = 0;
    uint32_t dev_id = 0;      // pre-link kinds but the search
    uint32_t session_id = 0;  // session kinds and the challenge
    uint64_t counter = 0;     // session kinds only
};
// Checks length, magic, version and kind, and the fixed sizes of the kinds
// that have one. On false, reason says why.
bool peek(const uint8_t *data, size_t length, Peeked &out, Drop &reason);

// ---- rate limits ----------------------------------------------------------
// A token bucket: burst tokens at most, rate per second added back. Not
// locked: the owner locks.
class TokenBucket {
  public:
    TokenBucket() = default;
    TokenBucket(double burst, double rate, std::chrono::steady_clock::time_point now)
        : burst_(burst), rate_(rate), tokens_(burst), at_(now) {}
    bool take(std::chrono::steady_clock::time_point now);
    // Full again: the same as a new bucket, so a table of buckets may forget it.
    bool full(std::chrono::steady_clock::time_point now) const;

  private:
    double burst_ = 0, rate_ = 0, tokens_ = 0;
    std::chrono::steady_clock::time_point at_{};
};

// ---- replay window --------------------------------------------------------
// Accepts each counter once: above the highest seen, or within the 64 below it
// and not yet seen. Counter 0 is never valid. Not locked: the owner locks.
class ReplayWindow {
  public:
    bool check(uint64_t counter) const;  // would accept
    void accept(uint64_t counter);       // after the datagram authenticated
    bool check_and_accept(uint64_t counter) {
        if (!check(counter)) return false;
        accept(counter);
        return true;
    }

  private:
    uint64_t highest_ = 0;
    uint64_t seen_ = 0;  // bit i: highest_ - i seen
};

// ---- address settings -----------------------------------------------------
// Parses a search list: addresses and ranges separated by commas, blanks or
// semicolons. "a.b.c.d", "a.b.c.d-e.f.g.h", "a.b.c.d-n" (last part up to n).
// At most kMaxSearchTargets addresses in all. False with a reason on bad text.
constexpr size_t kMaxSearchTargets = 4096;
bool parse_search_list(const char *text, std::vector<uint32_t> &out, std::string &error);

// The broadcast setting: null or empty text gives 255.255.255.255; "off"
// disables it (has is false); else one address.
bool parse_broadcast(const char *text, bool &has, uint32_t &ip, std::string &error);

// Settings read from the environment when a server starts.
struct NetworkSettings {
    std::vector<uint32_t> search_list;
    bool has_broadcast = true;
    uint32_t broadcast = 0xFFFFFFFFu;
    uint16_t discovery_port = kDiscoveryPort;
    int keepalive_ms = 2000;      // a link idle this long gets a ping from the server
    int search_window_ms = 15000;  // answers to a search are taken this long
    // While datagrams are arriving, the receiver polls the socket this long
    // before it blocks in the next receive; 0 = never.
    int spin_us = 50;
    // Key exchanges (about 60 µs each) the host does a second for all
    // terminals together, and as many at once: what a flood of authentic
    // hellos may cost, and the pace at which a large site links after a restart.
    int handshakes_per_s = 500;
};
// Reads NUV_LINK_SEARCH, NUV_LINK_BROADCAST, NUV_LINK_DISCOVERY_PORT,
// NUV_LINK_KEEPALIVE_MS, NUV_LINK_SEARCH_WINDOW_MS, NUV_LINK_SPIN_US and
// NUV_LINK_HANDSHAKE_RATE.
bool settings_from_environment(NetworkSettings &out, std::string &error);

}  // namespace nuv::link
