// What one link handshake costs each side, and what refusing a hello costs
// the server, in microseconds: the figures behind the link server's budgets.
//   nuv_bench_handshake [rounds]
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/protocol.h"

using namespace nuv::link;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f(0) to f(rounds - 1) between two clock readings and returns the mean, so the cost of
// reading the clock is spread over the rounds: 2000 rounds in 100 ms give 50 us. rounds is the
// divisor and must be above zero, which main checks.
template <typename F>
double micros_each(int rounds, F &&f) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) f(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    // atoi gives 0 for text that is not a number, so such an argument ends here too.
    if (rounds <= 0 || !crypto_ready()) {
        std::fprintf(stderr, "usage: nuv_bench_handshake [rounds > 0]\n");
        return 2;
    }
    uint8_t site[kKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t agent[kKeySize] = {9, 9, 9};
    const uint32_t dev_id = 1001, session = 77;
    const TerminalKey key = derive_terminal_key(site, dev_id);
    uint8_t cookie[kCookieSize] = {};
    // Each round folds bytes of its results into this. Writes to a volatile must be carried out,
    // so the compiler cannot drop the timed work as unused.
    volatile uint8_t sink = 0;

    // The terminal: a key pair and a hello; later the challenge opened and its keys.
    Ephemeral terminal = Ephemeral::generate();
    std::vector<uint8_t> hello = make_hello(key, dev_id, terminal.public_key.data(), cookie, 1);
    Ephemeral server = Ephemeral::generate();
    Key32 dh;
    shared_secret(server, terminal.public_key.data(), dh);
    // Built once, outside the timing: the shared secret feeds the handshake secrets, their
    // transcript feeds the proof, and the challenge carries that proof. The terminal's rounds all
    // open this one challenge.
    HandshakeSecrets at_server = derive_handshake(key, dev_id, session, terminal.public_key.data(),
                                                  server.public_key.data(), dh);
    Key32 proof = agent_proof(agent, at_server.transcript);
    std::vector<uint8_t> challenge =
        make_challenge(at_server, dev_id, session, server.public_key.data(), true, proof.data());

    // Each round pays for a new key pair and hello, but the secret comes from the fixed terminal
    // pair: the prepared challenge was made for that pair's public key, and secrets derived from e
    // would not match it.
    const double terminal_side = micros_each(rounds, [&](int i) {
        Ephemeral e = Ephemeral::generate();
        auto h = make_hello(key, dev_id, e.public_key.data(), cookie, static_cast<uint64_t>(i));
        Key32 d;
        shared_secret(terminal, server.public_key.data(), d);
        HandshakeSecrets hs = derive_handshake(key, dev_id, session, terminal.public_key.data(),
                                               server.public_key.data(), d);
        bool flag = false;
        uint8_t got[32];
        open_challenge(hs, challenge.data(), challenge.size(), flag, got);
        Key32 expected = agent_proof(agent, hs.transcript);
        SessionKeys keys = derive_link_keys(hs, flag, got);
        sink = sink ^ h[9] ^ keys.terminal_to_server[0] ^ expected[0];
    });
    // The server's share runs from the terminal key to the finished challenge, with a new server
    // key pair each round. The hello and the terminal's public key were prepared above, so none of
    // the terminal's work is counted.
    const double server_side = micros_each(rounds, [&](int) {
        TerminalKey k = derive_terminal_key(site, dev_id);
        uint64_t time = 0;
        open_hello(k, hello.data(), hello.size(), time);
        Ephemeral e = Ephemeral::generate();
        Key32 d;
        shared_secret(e, terminal.public_key.data(), d);
        HandshakeSecrets hs = derive_handshake(k, dev_id, session, terminal.public_key.data(), e.public_key.data(), d);
        Key32 p = agent_proof(agent, hs.transcript);
        SessionKeys keys = derive_link_keys(hs, true, p.data());
        auto c = make_challenge(hs, dev_id, session, e.public_key.data(), true, p.data());
        sink = sink ^ c[9] ^ keys.server_to_terminal[0];
    });
    // A hello without a good cookie: two cookie MACs and a retry built.
    Key32 secret{};
    // Ten times the rounds, 20000 for the default 2000, give this shorter job a longer run to
    // average over.
    const double refused_cookie = micros_each(rounds * 10, [&](int i) {
        uint8_t in[32] = {static_cast<uint8_t>(i)}, a[kCookieSize], b[kCookieSize];
        crypto_generichash(a, sizeof a, in, sizeof in, secret.data(), secret.size());
        crypto_generichash(b, sizeof b, in, sizeof in, secret.data(), secret.size());
        auto r = make_retry(dev_id, terminal.public_key.data(), a);
        sink = sink ^ r[20] ^ b[0];
    });
    // A recorded hello with a good cookie: the cookie, the terminal key, the seal, then stale.
    const double refused_stale = micros_each(rounds * 10, [&](int) {
        // Derived inside the loop so that its cost counts in the figure.
        TerminalKey k = derive_terminal_key(site, dev_id);
        uint64_t time = 0;
        sink = sink ^ static_cast<uint8_t>(open_hello(k, hello.data(), hello.size(), time));
    });
    std::printf("handshake, terminal side: %.1f us\n", terminal_side);
    std::printf("handshake, server side:   %.1f us\n", server_side);
    std::printf("hello refused for its cookie (retry sent): %.2f us\n", refused_cookie);
    std::printf("hello refused as stale (cookie good):       %.2f us\n", refused_stale);
    (void)sink;
    return 0;
}
