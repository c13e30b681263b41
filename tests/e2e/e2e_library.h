// The one initialisation of the API library that every suite of e2e_tests
// shares: a second Tessel_init in the process would be refused, and the
// suites may run in any order. The suites' terminals live on one loopback
// block chosen free for this process, so runs side by side never meet; the
// search list covers it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "NUV_link_api.h"
#include "support/loopback.h"
#include "terminal/wire.h"

namespace nuv::test {

constexpr char kE2eKeyText[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr uint8_t kE2eKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// Terminals per suite: e2e_test.cc takes net + 1 .. net + kE2eSlots,
// faults_test.cc the kFaultsSlots after them. One block for both, since two
// blocks probed one after the other could land on the same 127.b.0.0/16.
constexpr uint32_t kE2eSlots = 120;
constexpr uint32_t kFaultsSlots = 40;

// 127.b.0.0 of this process's block, 0 when no free one was found; picked on
// the first call (the function-local static is initialised once, whichever
// thread or suite comes first).
inline uint32_t e2e_net() {
    static const uint32_t net = [] {
        const uint32_t first = free_address_block(kE2eSlots + kFaultsSlots);
        return first == 0 ? 0u : first - 1;
    }();
    return net;
}

// Tessel_init's result, from the first call on; TESSEL_E_STATE without a free
// block, so every case fails instead of reaching someone else's terminals.
inline int32_t init_e2e_library() {
    static const int32_t result = [] {
        const uint32_t net = e2e_net();
        if (net == 0) return static_cast<int32_t>(TESSEL_E_STATE);
        setenv("NUV_LINK_BROADCAST", "off", 1);
        const std::string search =
            nuv::sim::format_ipv4(net + 1) + "-" + std::to_string(kE2eSlots + kFaultsSlots);
        setenv("NUV_LINK_SEARCH", search.c_str(), 1);
        return Tessel_init("127.0.0.1", free_port(), kE2eKeyText);
    }();
    return result;
}

}  // namespace nuv::test
