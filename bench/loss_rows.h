// The download under loss and delay (nuv_bench loss): the library and one
// scripted terminal with a lossy relay between them (lossy_relay.h).
#pragma once

#include <cstdint>
#include <functional>

namespace nuv::bench {

// start_library: the library's start, from bench_main.cc.
int run_loss(const std::function<uint16_t()> &start_library);

}  // namespace nuv::bench
