// The date parser: anything it accepts is a real calendar date and time.
#include <cstdint>
#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    nuv::platform::DateTime d{};
    if (nuv::platform::parse_date(text.c_str(), d)) {
        static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days[d.month - 1] || d.hour < 0 || d.hour > 23 ||
            d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 59)
            __builtin_trap();
    }
    return 0;
}
