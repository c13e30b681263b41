/*
 * Parses the spin setting strictly and stores it only once it has passed.
 */
#include "core/spin.h"

#include <cstdlib>

namespace nuv {

bool SpinPolicy::configure(const char *text) {
    if (!text || !*text) {
        set_budget(kDefaultUs);
        return true;
    }
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // strtol alone would accept " 50" or "+50"; on overflow it gives LONG_MAX, which the range
    // test rejects.
    if (*end != '\0' || text[0] < '0' || text[0] > '9' || n > kMaxUs) return false;
    set_budget(static_cast<int32_t>(n));
    return true;
}

}  // namespace nuv
