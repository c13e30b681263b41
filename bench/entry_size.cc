// The memory of an idle device entry: entries created by link reports, each
// then sent a status message and its remaining counts, measured as the heap
// they take (glibc's count of allocated bytes) beside sizeof(DeviceEntry).
// Runs the library's core in-process without a link server: nothing is sent.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/dispatch.h"
#include "core/runtime.h"
#include "table.h"

int main(int argc, char **argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 20000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: nuv_bench_entry [COUNT]\n");
        return 2;
    }
    std::vector<uint8_t> records(static_cast<size_t>(count) * 128, 0);
    const size_t before = mallinfo2().uordblks;
    for (long i = 0; i < count; ++i) {
        const uint32_t id = 200000u + static_cast<uint32_t>(i);
        nuv::link_callback(id, 0, records.data() + i * 128);
        uint8_t status[56] = {1};
        nuv::receive_callback(id, 0, status, sizeof status, 1);
        uint8_t counts[12] = {2};
        nuv::receive_callback(id, 0, counts, sizeof counts, 2);
    }
    const size_t after = mallinfo2().uordblks;
    const double per_entry = static_cast<double>(after - before) / static_cast<double>(count);
    char work[96];
    std::snprintf(work, sizeof work, "idle device entry (%ld linked, status and counts received)", count);
    char size[32];
    std::snprintf(size, sizeof size, "%zu", sizeof(nuv::DeviceEntry));
    nuv::bench::row(work, nuv::bench::fmt("%.0f B each (sizeof ", per_entry) + size + " B)", "-", "-", "< 4 KB",
                    {{"KB per entry", per_entry / 1024, "<", 4}});
    return per_entry < 4096 ? 0 : 1;
}
