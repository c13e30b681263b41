/*
 * Turns link messages into datagrams and back on plain byte buffers, derives the keys for that,
 * and reads the network settings. A received datagram goes through peek, which sorts it by its
 * clear header, then through the opener for its kind, which authenticates it; a session counter
 * enters the ReplayWindow after that. In a handshake both sides feed the X25519 result into
 * derive_handshake, exchange the challenge under the key it yields, and split the link keys from
 * the same secrets. The functions keep no shared state but the one-time libsodium start, so
 * crypto_ready has to succeed before the rest is used.
 */
#include "link/protocol.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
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
constexpr char kTerminalKeyContext[] = "NUV link v2 terminal key";
// Both ends hash these exact bytes, so a change to one string gives different keys and the peer's
// tags stop matching.
constexpr char kPrelinkContext[] = "NUV link v2 pre-link key";
constexpr char kHelloContext[] = "NUV link v2 hello";
constexpr char kTranscriptContext[] = "NUV link v2 transcript";
constexpr char kHandshakeContext[] = "NUV link v2 handshake";
constexpr char kChallengeContext[] = "NUV link v2 challenge";
constexpr char kLinkKeysContext[] = "NUV link v2 link keys";
constexpr char kServerToTerminal[] = "NUV link v2 server to terminal";
constexpr char kTerminalToServer[] = "NUV link v2 terminal to server";
constexpr char kAgentContext[] = "NUV link v2 agent proof";

// BLAKE2b with a 32-byte output over context text, its zero byte, then parts.
struct Part {
    // Borrowed, not copied: the bytes must stay alive until the hash call returns.
    const uint8_t *data;
    size_t length;
};
// The parts are joined without their lengths, so two different splits of the same bytes would hash
// alike. The callers here avoid that by passing parts of fixed size, such as 8 + 32 + 32 bytes for
// the transcript; a part of variable length would need its length hashed too.
void keyed_hash(uint8_t *out, size_t out_length, const uint8_t *key, size_t key_length, const char *context,
                std::initializer_list<Part> parts) {
    crypto_generichash_state state;
    // A null key with length 0 gives the plain unkeyed hash, which the transcript uses. The output
    // length is itself an input of BLAKE2b, so a 16-byte result is not the front half of the
    // 32-byte one.
    crypto_generichash_init(&state, key, key_length, out_length);
    // The + 1 takes in the terminating zero, which marks where the context ends, so a context that
    // is the start of a longer one cannot run on into the parts.
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t *>(context), std::strlen(context) + 1);
    for (const Part &p : parts) crypto_generichash_update(&state, p.data, p.length);
    crypto_generichash_final(&state, out, out_length);
    // The state still holds data that depends on the key, so it must not stay on the stack.
    sodium_memzero(&state, sizeof state);
}
Key32 hash32(const uint8_t *key, size_t key_length, const char *context, std::initializer_list<Part> parts) {
    Key32 out;
    keyed_hash(out.data(), out.size(), key, key_length, context, parts);
    return out;
}

void put_header(uint8_t *p, Kind kind) {
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = static_cast<uint8_t>(kind);
}

// The AEAD with a fixed zero nonce, for keys that seal exactly one plaintext
// (a hello's key is new with each Et, a challenge's with each handshake).
bool seal_once(uint8_t *out, const uint8_t *plain, size_t length, const uint8_t *ad, size_t ad_length,
               const Key32 &key) {
    const uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    unsigned long long sealed = 0;
    // Writes length + kTagSize bytes to out, the tag following the ciphertext; the caller provides
    // the room.
    return crypto_aead_chacha20poly1305_ietf_encrypt(out, &sealed, plain, length, ad, ad_length, nullptr, nonce,
                                                     key.data()) == 0;
}
bool open_once(uint8_t *plain, const uint8_t *sealed, size_t sealed_length, const uint8_t *ad, size_t ad_length,
               const Key32 &key) {
#ifdef NUV_FUZZ_NO_AUTH
    (void)ad;
    (void)ad_length;
    (void)key;
    // Leaves off the last kTagSize bytes, so the plaintext is as long as a real opening would make
    // it.
    if (sealed_length > kTagSize) std::memcpy(plain, sealed, sealed_length - kTagSize);
    return true;
#endif
    const uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    unsigned long long opened = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(plain, &opened, nullptr, sealed, sealed_length, ad,
                                                     ad_length, nonce, key.data()) == 0;
}

// The receiver computes this key from the public key found in the datagram, before anything is
// proven. A changed public key leads to another key, and the tag then fails.
Key32 hello_key(const TerminalKey &terminal_key, const uint8_t *terminal_public) {
    return hash32(terminal_key.data(), terminal_key.size(), kHelloContext, {{terminal_public, kPublicSize}});
}

// Moves the caller's pointer to the next entry and tells whether there is one. Runs of separators
// count as one, so ", ;" holds no entry at all.
bool skip_separators(const char *&p) {
    while (*p == ',' || *p == ' ' || *p == ';' || *p == '\t' || *p == '\n') ++p;
    return *p != '\0';
}

}  // namespace

// The counters are read one after another while other threads may add, so the sum is not a
// snapshot of one moment.
uint64_t DropCounters::total_received_drops() const {
    uint64_t sum = 0;
    for (int i = 0; i < kDropCount; ++i)
        if (i != static_cast<int>(Drop::kSendFailed)) sum += counts_[i].load(std::memory_order_relaxed);
    return sum;
}

SessionKeys::~SessionKeys() {
    wipe(server_to_terminal.data(), server_to_terminal.size());
    wipe(terminal_to_server.data(), terminal_to_server.size());
}
Ephemeral::~Ephemeral() {
    wipe(secret.data(), secret.size());
}
// The transcript is left as it is: it hashes ids and public keys that cross the wire in the clear.
HandshakeSecrets::~HandshakeSecrets() {
    wipe(base.data(), base.size());
    wipe(challenge_key.data(), challenge_key.size());
}

bool crypto_ready() {
    // A function-local static is initialised once even when threads race here. sodium_init gives 0
    // on the first start and 1 when already started, so both count as ready; -1 is failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The id is hashed in little-endian order, so hosts of either byte order agree: dev_id 258 becomes
// 02 01 00 00.
TerminalKey derive_terminal_key(const uint8_t site_key[kKeySize], uint32_t dev_id) {
    uint8_t id[4];
    put_u32(id, dev_id);
    TerminalKey out{};
    keyed_hash(out.data(), out.size(), site_key, kKeySize, kTerminalKeyContext, {{id, 4}});
    return out;
}

// No parts are needed: the context alone keeps this key apart from the hello key, which comes from
// the same terminal key.
Key32 prelink_key(const TerminalKey &terminal_key) {
    return hash32(terminal_key.data(), terminal_key.size(), kPrelinkContext, {});
}

Ephemeral Ephemeral::generate() {
    Ephemeral e;
    // A crypto_box key pair is an X25519 pair, so crypto_scalarmult in shared_secret can use it
    // directly.
    crypto_box_keypair(e.public_key.data(), e.secret.data());
    return e;
}

bool shared_secret(const Ephemeral &ours, const uint8_t theirs[kPublicSize], Key32 &out) {
    // The raw result goes to the caller's plain array, which does not wipe itself. On false it
    // must not be used as a key.
    return crypto_scalarmult(out.data(), ours.secret.data(), theirs) == 0;
}

// Both sides must pass the same ids and the two public keys in the same roles, terminal first; dh
// comes out equal on either side. Any difference changes the transcript, and through it the base,
// the challenge key and the link keys.
HandshakeSecrets derive_handshake(const TerminalKey &terminal_key, uint32_t dev_id, uint32_t session_id,
                           const uint8_t terminal_public[kPublicSize], const uint8_t server_public[kPublicSize],
                           const Key32 &dh) {
    uint8_t ids[8];
    put_u32(ids, dev_id);
    put_u32(ids + 4, session_id);
    HandshakeSecrets h;
    h.transcript = hash32(nullptr, 0, kTranscriptContext,
                          {{ids, 8}, {terminal_public, kPublicSize}, {server_public, kPublicSize}});
    // Keyed by the terminal key and fed with dh, so neither a stolen terminal key nor one
    // ephemeral secret is enough alone to compute it.
    h.base = hash32(terminal_key.data(), terminal_key.size(), kHandshakeContext,
                    {{h.transcript.data(), 32}, {dh.data(), 32}});
    h.challenge_key = hash32(h.base.data(), h.base.size(), kChallengeContext, {});
    return h;
}

Key32 agent_proof(const uint8_t agent_key[kKeySize], const Key32 &transcript) {
    return hash32(agent_key, kKeySize, kAgentContext, {{transcript.data(), transcript.size()}});
}

bool agent_key_set(const uint8_t agent_key[kKeySize]) {
    uint8_t any = 0;
    // Gathers the bits of all bytes without leaving early, so the time taken does not depend on
    // where a set byte stands.
    for (size_t i = 0; i < kKeySize; ++i) any |= agent_key[i];
    return any != 0;
}

SessionKeys derive_link_keys(const HandshakeSecrets &handshake, bool agent_flag, const uint8_t proof[32]) {
    const uint8_t flag = agent_flag ? 1 : 0;
    uint8_t zero[32] = {};
    // The flag is hashed as well as the proof, so a link without an agent differs even from one
    // whose proof were 32 zero bytes. Without the flag, proof is not read.
    Key32 chain = hash32(handshake.base.data(), handshake.base.size(), kLinkKeysContext,
                         {{&flag, 1}, {agent_flag ? proof : zero, 32}});
    SessionKeys out;
    // One key for each direction: both directions use the counter as nonce and start at 1, so a
    // shared key would repeat nonces.
    out.server_to_terminal = hash32(chain.data(), chain.size(), kServerToTerminal, {});
    out.terminal_to_server = hash32(chain.data(), chain.size(), kTerminalToServer, {});
    wipe(chain.data(), chain.size());
    return out;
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
    // A plain memset just before memory goes out of use may be optimised away; sodium_memzero is
    // not.
    sodium_memzero(p, n);
}
bool equal_secret(const uint8_t *a, const uint8_t *b, size_t n) {
    return sodium_memcmp(a, b, n) == 0;
}

std::vector<uint8_t> seal_prelink(const Key32 &key, Kind kind, uint32_t dev_id, const uint8_t *plain,
                                  size_t length) {
    // Room for 8 bytes of head, 24 of nonce, the ciphertext and 16 of tag: the 144-byte plaintext
    // of an answer makes 192 bytes.
    std::vector<uint8_t> out(kSealedOverhead + length);
    // Header and dev_id must be in place before the sealing call below, which reads them from out
    // as associated data.
    put_header(out.data(), kind);
    put_u32(out.data() + kHeaderSize, dev_id);
    uint8_t *nonce = out.data() + kPreHeadSize;
    // 192-bit random nonces: a repeat under one key is not a practical event.
    random_bytes(nonce, kPreNonceSize);
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kPreHeadSize + kPreNonceSize, &sealed, plain, length,
                                               out.data(), kPreHeadSize, nullptr, nonce, key.data());
    return out;
}

bool open_prelink(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain) {
    const size_t head = kPreHeadSize + kPreNonceSize;
    // Also keeps the subtraction below from wrapping around. Exactly 48 bytes is valid and gives
    // an empty plaintext.
    if (length < head + kTagSize) return false;
    plain.resize(length - head - kTagSize);
#ifdef NUV_FUZZ_NO_AUTH
    (void)key;
    if (!plain.empty()) std::memcpy(plain.data(), data + head, plain.size());
    return true;
#endif
    unsigned long long opened = 0;
    // The clear dev_id is covered by the tag, so a datagram relabelled for another terminal does
    // not open. plain has been resized even when this fails, so its content counts only on true.
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, data + head, length - head,
                                                      data, kPreHeadSize, data + kPreHeadSize, key.data()) == 0;
}

// The caller must pass a counter not used before under this key; nothing here remembers the last
// one.
std::vector<uint8_t> seal_session(const Key32 &key, Kind kind, uint32_t session_id, uint64_t counter,
                                  const uint8_t *plain, size_t length) {
    std::vector<uint8_t> out(kSessionHeaderSize + length + kTagSize);
    put_header(out.data(), kind);
    put_u32(out.data() + 4, session_id);
    put_u64(out.data() + 8, counter);
    // Each direction of each link has its own key and counts up from 1, so the
    // counter nonce never repeats under a key.
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    // Fills the first 8 of the 12 nonce bytes and leaves the last 4 zero: counter 1 gives 01 and
    // eleven zeros.
    put_u64(nonce, counter);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kSessionHeaderSize, &sealed, plain, length,
                                              out.data(), kSessionHeaderSize, nullptr, nonce, key.data());
    return out;
}

bool open_session(const Key32 &key, const uint8_t *data, size_t length, std::vector<uint8_t> &plain) {
    // The least is 32 bytes: a 16-byte header and the tag around an empty plaintext.
    if (length < kSessionHeaderSize + kTagSize) return false;
    plain.resize(length - kSessionHeaderSize - kTagSize);
#ifdef NUV_FUZZ_NO_AUTH
    (void)key;
    if (!plain.empty()) std::memcpy(plain.data(), data + kSessionHeaderSize, plain.size());
    return true;
#endif
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    // The counter lies at offset 8 in the same little-endian form that seal_session puts in the
    // nonce, so the bytes are copied as they are.
    std::memcpy(nonce, data + 8, 8);
    unsigned long long opened = 0;
    // Kind, session id and counter are covered by the tag. The replay window should take the
    // counter after this returns true; otherwise a forged high counter would push genuine ones out
    // of the window.
    return crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr,
                                                     data + kSessionHeaderSize, length - kSessionHeaderSize,
                                                     data, kSessionHeaderSize, nonce, key.data()) == 0;
}

std::vector<uint8_t> make_search(const uint8_t nonce[kNonceSize]) {
    std::vector<uint8_t> out(kSearchSize, 0);
    put_header(out.data(), Kind::kSearch);
    std::memcpy(out.data() + kHeaderSize, nonce, kNonceSize);
    return out;
}

// The fields lie at 4 (dev_id), 8 (public key), 40 (cookie) and 56 (72 sealed bytes), 128 in all.
// A new timestamp needs a new terminal_public: the sealing key depends on that and the nonce is
// fixed, so two timestamps with one public key would be sealed under the same key and nonce.
std::vector<uint8_t> make_hello(const TerminalKey &terminal_key, uint32_t dev_id,
                                const uint8_t terminal_public[kPublicSize], const uint8_t cookie[kCookieSize],
                                uint64_t timestamp) {
    std::vector<uint8_t> out(kHelloSize, 0);
    put_header(out.data(), Kind::kHello);
    put_u32(out.data() + kHeaderSize, dev_id);
    std::memcpy(out.data() + kPreHeadSize, terminal_public, kPublicSize);
    std::memcpy(out.data() + kPreHeadSize + kPublicSize, cookie, kCookieSize);
    uint8_t plain[kHelloSealedPlain] = {};
    put_u64(plain, timestamp);
    // The cookie stays outside the seal: the terminal puts the one it got in
    // without sealing anew, and the same hello seals the same bytes each time.
    Key32 key = hello_key(terminal_key, terminal_public);
    // The associated data ends at byte 40, just before the cookie, which is what allows the cookie
    // to be replaced. open_hello must use the same bound.
    seal_once(out.data() + kPreHeadSize + kPublicSize + kCookieSize, plain, sizeof plain, out.data(),
              kPreHeadSize + kPublicSize, key);
    wipe(key.data(), key.size());
    return out;
}

bool open_hello(const TerminalKey &terminal_key, const uint8_t *data, size_t length, uint64_t &timestamp) {
    // The exact length is what makes the sealed part 72 bytes, so its 56 bytes of plaintext fit
    // the buffer below.
    if (length != kHelloSize) return false;
    Key32 key = hello_key(terminal_key, data + kPreHeadSize);
    uint8_t plain[kHelloSealedPlain];
    const size_t at = kPreHeadSize + kPublicSize + kCookieSize;
    bool ok = open_once(plain, data + at, length - at, data, kPreHeadSize + kPublicSize, key);
    wipe(key.data(), key.size());
    // The caller's timestamp stays untouched when the hello does not open.
    if (ok) timestamp = get_u64(plain);
    return ok;
}

std::vector<uint8_t> make_retry(uint32_t dev_id, const uint8_t terminal_public[kPublicSize],
                                const uint8_t cookie[kCookieSize]) {
    std::vector<uint8_t> out(kRetrySize, 0);
    put_header(out.data(), Kind::kRetry);
    put_u32(out.data() + kHeaderSize, dev_id);
    // The echo takes bytes 8 to 23 and the cookie 24 to 39; the rest stays zero. The retry has no
    // tag, so it can be built without the terminal key.
    std::memcpy(out.data() + kPreHeadSize, terminal_public, 16);
    std::memcpy(out.data() + kPreHeadSize + 16, cookie, kCookieSize);
    return out;
}

// session_id and server_public must be the ones given to derive_handshake, since the terminal
// derives its challenge key from the values it reads here.
std::vector<uint8_t> make_challenge(const HandshakeSecrets &handshake, uint32_t dev_id, uint32_t session_id,
                                    const uint8_t server_public[kPublicSize], bool agent_flag,
                                    const uint8_t proof[32]) {
    std::vector<uint8_t> out(kChallengeDatagram, 0);
    put_header(out.data(), Kind::kChallenge);
    put_u32(out.data() + kHeaderSize, dev_id);
    put_u32(out.data() + kPreHeadSize, session_id);
    std::memcpy(out.data() + kPreHeadSize + 4, server_public, kPublicSize);
    uint8_t plain[kChallengePlain] = {};
    plain[0] = agent_flag ? 1 : 0;
    // Without the flag the proof bytes stay zero and proof is not read; the datagram has the same
    // size in both cases.
    if (agent_flag) std::memcpy(plain + 1, proof, 32);
    seal_once(out.data() + kChallengeHead, plain, sizeof plain, out.data(), kChallengeHead,
              handshake.challenge_key);
    wipe(plain, sizeof plain);
    return out;
}

// The handshake secrets have to exist first: the terminal takes the session id and the server's
// public key from the clear head, computes them, and then opens. Success shows that the sender
// derived the same challenge key.
bool open_challenge(const HandshakeSecrets &handshake, const uint8_t *data, size_t length, bool &agent_flag,
                    uint8_t proof[32]) {
    if (length != kChallengeDatagram) return false;
    uint8_t plain[kChallengePlain];
    if (!open_once(plain, data + kChallengeHead, length - kChallengeHead, data, kChallengeHead,
                   handshake.challenge_key))
        return false;
    // An authentic flag other than 0 or 1 is refused. agent_flag and proof are written even then,
    // so they count only on true: a flag of 7 leaves agent_flag false and returns false.
    const bool known_flag = plain[0] <= 1;
    agent_flag = plain[0] == 1;
    std::memcpy(proof, plain + 1, 32);
    wipe(plain, sizeof plain);
    return known_flag;
}

// Works without any key, so unusable datagrams are dropped before costly work. The fields it fills
// are claims until the datagram has been opened.
bool peek(const uint8_t *data, size_t length, Peeked &out, Drop &reason) {
    if (length > kMaxDatagram) {
        reason = Drop::kTooLong;
        return false;
    }
    // Must come before the header bytes are read.
    if (length < kHeaderSize) {
        reason = Drop::kTooShort;
        return false;
    }
    const uint8_t kind = data[3];
    if (data[0] != kMagic0 || data[1] != kMagic1 || data[2] != kVersion ||
        !(is_prelink_kind(kind) || is_session_kind(kind))) {
        reason = Drop::kBadHeader;
        return false;
    }
    // Clears what an earlier datagram left, so fields that this kind does not carry read as 0.
    out = Peeked{};
    out.kind = kind;
    if (is_session_kind(kind)) {
        if (length < kSessionHeaderSize + kTagSize) {
            reason = Drop::kTooShort;
            return false;
        }
        out.session_id = get_u32(data + 4);
        out.counter = get_u64(data + 8);
        return true;
    }
    // The kinds of fixed size: shorter is cut, longer is not of this protocol.
    size_t fixed = 0;
    switch (static_cast<Kind>(kind)) {
        case Kind::kSearch: fixed = kSearchSize; break;
        case Kind::kHello: fixed = kHelloSize; break;
        case Kind::kRetry: fixed = kRetrySize; break;
        case Kind::kChallenge: fixed = kChallengeDatagram; break;
        default: break;
    }
    // Kinds without a fixed size need room for at least head, nonce and tag, 48 bytes; the size of
    // their content is not judged here.
    const size_t minimum = fixed ? fixed : kSealedOverhead;
    if (length < minimum) {
        reason = Drop::kTooShort;
        return false;
    }
    // A hello of 127 bytes is too short, one of 129 is malformed.
    if (fixed && length > fixed) {
        reason = Drop::kMalformed;
        return false;
    }
    // A search carries its nonce in this place, so reading a dev_id there would yield random
    // bytes.
    if (kind != static_cast<uint8_t>(Kind::kSearch)) out.dev_id = get_u32(data + kHeaderSize);
    if (kind == static_cast<uint8_t>(Kind::kChallenge)) out.session_id = get_u32(data + kPreHeadSize);
    return true;
}

// Refills on demand from the time passed, with no timer. With burst 10, rate 5 and an empty
// bucket, half a second adds 2.5 tokens: two calls succeed and the third finds 0.5 and is refused.
// A default-made bucket has burst 0 and refuses every call.
bool TokenBucket::take(std::chrono::steady_clock::time_point now) {
    // A time at or before the last one adds nothing; without this test an earlier time would take
    // tokens away.
    if (now > at_) {
        tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - at_).count());
        at_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

// Works out the refill without storing it, so asking does not change the bucket.
bool TokenBucket::full(std::chrono::steady_clock::time_point now) const {
    double t = tokens_;
    if (now > at_) t += rate_ * std::chrono::duration<double>(now - at_).count();
    return t >= burst_;
}

// With highest_ at 100, counter 98 is 2 behind and looks at bit 2. Counter 37 is 63 behind, the
// oldest still judged; 36 is refused whether seen or not.
bool ReplayWindow::check(uint64_t counter) const {
    if (counter == 0) return false;
    if (counter > highest_) return true;
    uint64_t behind = highest_ - counter;
    if (behind >= 64) return false;
    return (seen_ >> behind & 1u) == 0;
}

// Expects a counter that check has just passed, under the same lock. A counter 64 or more behind
// would make the shift in the else branch undefined.
void ReplayWindow::accept(uint64_t counter) {
    if (counter > highest_) {
        uint64_t shift = counter - highest_;
        // Moves the history along: from 100 to 103 the bit of 100 goes from 0 to 3, and bit 0 then
        // stands for 103. A jump of 64 or more leaves no old counter in the window, and shifting a
        // 64-bit value that far is undefined, so the history is set to zero.
        seen_ = shift >= 64 ? 0 : seen_ << shift;
        seen_ |= 1u;
        highest_ = counter;
    } else {
        seen_ |= uint64_t{1} << (highest_ - counter);
    }
}

// A null text is an empty list and succeeds. After a failure out may hold the entries before the
// bad one. Repeated addresses are kept and count towards the limit.
bool parse_search_list(const char *text, std::vector<uint32_t> &out, std::string &error) {
    out.clear();
    if (!text) return true;
    const char *p = text;
    while (skip_separators(p)) {
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != ';' && *p != '\t' && *p != '\n') ++p;
        std::string item(start, p);
        // Blanks end an entry, so a range must be written without blanks around its dash.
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
                // The test for empty text comes first because end is still null in that case.
                ok = !b.empty() && *end == '\0' && n <= 255 && b.size() <= 3;
                last = (first & 0xFFFFFF00u) | static_cast<uint32_t>(n);
            } else if (ok) {
                ok = net::parse_ipv4(b.c_str(), last);
            }
            // Refuses a range that runs backwards, which also keeps last - first from wrapping
            // below.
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
        // ip keeps its former value here, so callers must look at has first.
        has = false;
        return true;
    }
    // Parsed into a local so that has and ip stay unchanged when the text is bad.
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
    // Collected in a local and moved to out at the very end, so a bad variable leaves the caller's
    // settings as they were.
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
        // strtoul accepts a sign and turns negative numbers into large ones, hence the look at the
        // first character. Trailing text such as "3350x" leaves end short of the terminator and is
        // refused.
        if (*end != '\0' || n == 0 || n > 65535 || port[0] == '-' || port[0] == '+') {
            error = std::string("NUV_LINK_DISCOVERY_PORT: bad port \"") + port + "\"";
            return false;
        }
        s.discovery_port = static_cast<uint16_t>(n);
    }
    struct Number {
        const char *name;
        int *value;
        long low, high;
        const char *kind, *what;
    };
    // The rows point into s, so an unset or empty variable leaves the default there. Both bounds
    // are allowed values, and the last two texts of a row serve the error message.
    for (const Number &m : {Number{"NUV_LINK_KEEPALIVE_MS", &s.keepalive_ms, 20, 600000, "time", "milliseconds"},
                            Number{"NUV_LINK_SEARCH_WINDOW_MS", &s.search_window_ms, 100, 600000, "time", "milliseconds"},
                            Number{"NUV_LINK_HANDSHAKE_RATE", &s.handshakes_per_s, 10, 1000000, "rate",
                                   "key exchanges a second"}}) {
        const char *text = std::getenv(m.name);
        if (!text || !*text) continue;
        char *end = nullptr;
        long n = std::strtol(text, &end, 10);
        // A number too large for long comes back as the largest long, which is above the upper
        // bounds here, so it needs no check of its own.
        if (*end != '\0' || text[0] == '+' || text[0] == '-' || n < m.low || n > m.high) {
            error = std::string(m.name) + ": bad " + m.kind + " \"" + text + "\" (" + m.what + ", " +
                    std::to_string(m.low) + " to " + std::to_string(m.high) + ")";
            return false;
        }
        *m.value = static_cast<int>(n);
    }
    if (const char *text = std::getenv("NUV_LINK_SPIN_US"); text && *text) {
        char *end = nullptr;
        long n = std::strtol(text, &end, 10);
        // The first character must be a digit, which rules out signs and leading blanks; n is
        // therefore not negative and needs no lower bound.
        if (*end != '\0' || text[0] < '0' || text[0] > '9' || n > 1000) {
            error = std::string("NUV_LINK_SPIN_US: bad time \"") + text + "\" (microseconds, 0 to 1000; 0 = no spin)";
            return false;
        }
        s.spin_us = static_cast<int>(n);
    }
    out = std::move(s);
    return true;
}

}  // namespace nuv::link
