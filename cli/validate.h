// Checks of arguments made before anything is sent, so a typo is an error
// naming the argument instead of a request the terminal misreads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessel_cli {

// A dotted IPv4 address: four decimal parts 0-255, nothing else (no IPv6,
// host names, leading zeros that would read as octal elsewhere, or blanks).
// Host order.
std::optional<uint32_t> parse_ipv4(const std::string &text);
std::string ipv4_text(uint32_t host_order);

// A mask is contiguous: ones from the top, then zeros only.
bool contiguous_mask(uint32_t mask);

// The address, mask and gateway for set-ip; the reason when they do not fit
// together, empty when they do.
std::string check_address_plan(const std::string &ip, const std::string &mask, const std::string &gateway);

// A whole decimal number within lo..hi.
std::optional<int64_t> parse_number(const std::string &text, int64_t lo, int64_t hi);

// A date the terminal's clock takes: yyyy-mm-dd hh:mm:ss, yyyy-mm-dd hh:mm,
// yyyy-mm-dd, or the same with '/', each field in range (days per month,
// leap years). Returns the text as it is to be sent, or nullopt.
std::optional<std::string> parse_clock_text(const std::string &text);

}  // namespace tessel_cli
