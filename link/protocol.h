// The link protocol shared by the server and the terminal side: datagram
// layout, key derivation, sealing and opening, the replay window, drop
// counters and the address settings. No sockets and no threads here, so every
// piece is tested on bytes alone. guide/link-protocol.md describes the wire.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NUV_link_server.h"

namespace nuv::link {

// ---- sizes ----------------------------------------------------------------
constexpr size_t kKeySize = 16;            // key and agent key handed to the server
constexpr size_t kRecordSize = 128;        // LinkDeviceRecord
constexpr size_t kMaxMessage = 1400;       // one application message
constexpr size_t kHeaderSize = 4;          // magic, version, kind
constexpr size_t kPreNonceSize = 24;       // XChaCha20-Poly1305 nonce
constexpr size_t kTagSize = 16;            // Poly1305 tag
constexpr size_t kSessionHeaderSize = 16;  // header, session id, counter
constexpr size_t kRandomSize = 32;         // handshake randoms
constexpr size_t kChallengeSize = 16;      // unlinked-delivery challenge
constexpr size_t kMaxDatagram = kSessionHeaderSize + 4 + kMaxMessage + kTagSize;  // 1436
constexpr uint16_t kDiscoveryPort = 3350;

constexpr uint8_t kMagic0 = 0x4E;  // 'N'
constexpr uint8_t kMagic1 = 0x4C;  // 'L'
constexpr uint8_t kVersion = 1;

// Datagram kinds (byte 3). Below 16: sealed under the pre-link key with a
// random nonce. From 16: sealed under a session's keys with a counter nonce.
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
    kConfirm = 16,
    kLinked = 17,
    kData = 18,
    kClose = 19,
};
inline bool is_session_kind(uint8_t kind) {
    return kind >= 16 && kind <= 19;
}
inline bool is_prelink_kind(uint8_t kind) {
    return kind >= 1 && kind <= 9;
}

// Plaintext sizes of the pre-link kinds. A request is never smaller than the
// answer it can draw, so a replayed request cannot be used to amplify traffic.
constexpr size_t kSearchPlain = 8 + 4 + kRecordSize;              // padded to the answer
constexpr size_t kAnswerPlain = 8 + 4 + kRecordSize;              // search id, dev id, record
constexpr size_t kHelloPlain = 128;                               // dev id, random, padding
constexpr size_t kInvitePlain = kHelloPlain;                      // dev id, padding to a hello
constexpr size_t kChallengePlain = 4 + 4 + 32 + 32 + 1 + 32;      // 105
constexpr size_t kNolinkRequestPlain = 32;                        // dev id, request id, padding
constexpr size_t kNolinkChallengePlain = 4 + 8 + kChallengeSize;  // 28
constexpr size_t kNolinkAckPlain = kNolinkChallengePlain;
constexpr size_t kNolinkMessageHead = 4 + 8 + kChallengeSize + 2;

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

// Keys derived from the shared 16-byte key. Wiped when destroyed.
struct KeySet {
    Key32 prelink{};  // seals every pre-link datagram
    Key32 session{};  // base of every session's keys
    KeySet() = default;
    KeySet(const KeySet &) = default;
    KeySet &operator=(const KeySet &) = default;
    ~KeySet();
};
// Starts libsodium once; false if it cannot start (the link server refuses to run).
bool crypto_ready();
KeySet derive_keys(const uint8_t key[kKeySize]);

// The two keys of one link, from both handshake randoms.
struct SessionKeys {
    Key32 server_to_terminal{};
    Key32 terminal_to_server{};
    SessionKeys() = default;
    SessionKeys(const SessionKeys &) = default;
    SessionKeys &operator=(const SessionKeys &) = default;
    ~SessionKeys();
};
SessionKeys derive_session_keys(const KeySet &keys, uint32_t dev_id, uint32_t session_id,
                                const uint8_t terminal_random[kRandomSize],
                                const uint8_t server_random[kRandomSize]);

// The key of one terminal, from the site key and its dev_id. A terminal holds
// only its own, so a key taken from one terminal speaks for that dev_id alone.
std::array<uint8_t, kKeySize> derive_terminal_key(const uint8_t site_key[kKeySize], uint32_t dev_id);

// Proof that the server holds the agent key, bound to one handshake.
Key32 agent_proof(const uint8_t agent_key[kKeySize], uint32_t dev_id, uint32_t session_id,
                  const uint8_t terminal_random[kRandomSize], const uint8_t server_random[kRandomSize]);
bool agent_key_set(const uint8_t agent_key[kKeySize]);

void random_bytes(uint8_t *out, size_t n);
uint32_t random_u32();
uint64_t random_u64();
void wipe(void *p, size_t n);
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n);  // constant time

// ---- sealing --------------------------------------------------------------
// Pre-link datagram: header, random nonce, sealed plaintext.
std::vector<uint8_t> seal_prelink(const KeySet &keys, Kind kind, const uint8_t *plain, size_t length);
// Session datagram: header, session id, counter, sealed plaintext.
std::vector<uint8_t> seal_session(const Key32 &key, Kind kind, uint32_t session_id, uint64_t counter,
                                  const uint8_t *plain, size_t length);

// What the header of a received datagram says, before it is opened.
struct Peeked {
    uint8_t kind = 0;
    uint32_t session_id = 0;  // session kinds only
    uint64_t counter = 0;     // session kinds only
};
// Checks length, magic, version and kind. On false, reason says why.
bool peek(const uint8_t *data, size_t length, Peeked &out, Drop &reason);
// Opens a datagram that peek() accepted; false when it does not authenticate.
bool open_prelink(const KeySet &keys, const uint8_t *data, size_t length, std::vector<uint8_t> &plain);
bool open_session(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain);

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
};
// Reads NUV_LINK_SEARCH, NUV_LINK_BROADCAST and NUV_LINK_DISCOVERY_PORT.
bool settings_from_environment(NetworkSettings &out, std::string &error);

}  // namespace nuv::link
