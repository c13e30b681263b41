// The one initialisation of the API library that every suite of e2e_tests
// shares: a second Tessel_init in the process would be refused, and the
// suites may run in any order. The search list covers each suite's own
// address range.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "NUV_link_api.h"
#include "support/loopback.h"

namespace nuv::test {

constexpr char kE2eKeyText[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr uint8_t kE2eKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// The suites' terminal addresses: one loopback block found free for this run,
// e2e_test.cc's from its base, faults_test.cc's from base + 512.
inline uint32_t e2e_net() { return free_net(1024); }
constexpr uint32_t kFaultsOffset = 512;

// Tessel_init's result, from the first call on; the function-local static is
// initialised once even when suites call this from several threads.
inline int32_t init_e2e_library() {
    static const int32_t result = [] {
        setenv("NUV_LINK_BROADCAST", "off", 1);
        const uint32_t net = e2e_net();
        const std::string search = ipv4_text(net + 1) + "-" + ipv4_text(net + 120) + "," +
                                   ipv4_text(net + kFaultsOffset + 1) + "-" + ipv4_text(net + kFaultsOffset + 40);
        setenv("NUV_LINK_SEARCH", search.c_str(), 1);
        return Tessel_init("127.0.0.1", free_port(), kE2eKeyText);
    }();
    return result;
}

}  // namespace nuv::test
