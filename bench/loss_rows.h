// The download under loss and delay (nuv_bench loss): the library and one
// scripted terminal with a lossy relay between them (lossy_relay.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace nuv::bench {

// The table's row printer and the library's start, both from bench_main.cc.
using RowPrinter = std::function<void(const char *work, const std::string &lib, const std::string &raw,
                                      const std::string &ratio, const char *target)>;
int run_loss(const RowPrinter &row, const std::function<uint16_t()> &start_library);

}  // namespace nuv::bench
