// The site the browser test drives: the collector (SQLite in a temporary
// folder) with two virtual terminals holding records and a frame, and its
// HTTP side on a free port. Prints one JSON line
// {"url":..., "token_file":...} when ready, then answers commands on stdin
// about the terminals' own state, read through the library and the
// simulator:
//   lock <dev_id>          -> the lock state the terminal reports (0/1)
//   photo <dev_id> <user>  -> bytes of that user's photo the terminal holds (0: none)
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>

#include "../http_test_site.h"

namespace {

// A 64x48 24-bit BMP with a gradient, so the gallery shows a real picture.
nuv::sim::Bytes bmp(uint8_t tint) {
    const int w = 64, h = 48, row = w * 3, size = 54 + row * h;
    nuv::sim::Bytes b(static_cast<size_t>(size), 0);
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    b[26] = 1;
    b[28] = 24;
    put32(34, static_cast<uint32_t>(row * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t p = static_cast<size_t>(54 + y * row + x * 3);
            b[p] = static_cast<uint8_t>(x * 4);
            b[p + 1] = static_cast<uint8_t>(y * 5);
            b[p + 2] = tint;
        }
    return b;
}

}  // namespace

int main() {
    using namespace nuv::collect::http;
    TestSite site;
    TestSite::Options o;
    std::string error;
    if (!site.start(o, error)) {
        std::fprintf(stderr, "dashboard site: %s\n", error.c_str());
        return 1;
    }
    const char *lines[] = {"2345,2026-12-24 07:58:12,in", "2346,2026-12-24 08:01:40,in", "2347,2026-12-24 08:03:05,in"};
    for (const char *l : lines) site.terminal(0).behaviour().add_record(nuv::sim::make_record(1, l));
    site.terminal(1).behaviour().add_record(nuv::sim::make_record(1, "2345,2026-12-24 08:15:44,out"));
    site.terminal(0).behaviour().add_frame(nuv::sim::Frame{"cam:1001/2026-12-24/door.bmp", bmp(40)});
    site.terminal(1).behaviour().add_frame(nuv::sim::Frame{"cam:1002/2026-12-24/gate.bmp", bmp(200)});

    std::printf("{\"url\":\"http://127.0.0.1:%u/\",\"token_file\":\"%s\"}\n", site.server->port(),
                site.token_file.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") break;
        uint32_t dev = 0;
        in >> dev;
        int index = -1;
        for (size_t i = 0; i < site.terminals.size(); ++i)
            if (site.dev_id(i) == dev) index = static_cast<int>(i);
        if (index < 0) {
            std::printf("error no such terminal\n");
        } else if (cmd == "lock") {
            // Asks the terminal itself (mode 1), through the library.
            DeviceInfo info{};
            const int32_t r = Tessel_get_online(static_cast<int32_t>(dev), 1, &info, 2000);
            std::printf("%d\n", r == 1 ? info.lock_state : -1);
        } else if (cmd == "photo") {
            int user = 0;
            in >> user;
            uint32_t size = 0;
            for (const auto &d : site.terminal(static_cast<size_t>(index)).behaviour().summary().documents)
                if (d.device_path.find("/" + std::to_string(user) + ".jpg") != std::string::npos) size = d.received_size;
            std::printf("%u\n", size);
        } else {
            std::printf("error unknown command\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
