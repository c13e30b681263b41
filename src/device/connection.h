// Connecting by address or by id, dropping a link, and the callback through
// which the link server hands over every search answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NUV_link_server.h"

namespace nuv {

// Dotted IPv4 text to a host-order address (first part in the most
// significant byte). Callers see its quirks, so they are kept: null or fewer
// than three '.' give 0; each part skips leading blanks and takes the digits
// up to the first other character (none: 0), with no sign, range or overflow
// check; the parts are joined by shift and OR without masking, so a part above
// 255 overlaps the part before it ("192.168.1.300" gives 0xC0A8012C).
uint32_t parse_ipv4_text(const char *text);

// Called by the link server, on its own threads, with every search answer:
// during a network-wide search the answer joins the results; otherwise it
// wakes the connect waiting on the reported address (ip, host order), if any.
// record is valid only for the call. Always returns 0.
int32_t VANTO_CALL search_callback(uint32_t dev_id, const uint8_t *record, uint32_t ip, uintptr_t unused1,
                                   uintptr_t unused2);


}  // namespace nuv
