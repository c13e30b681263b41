// A host program in C++ against an installed NUV link, built through
// find_package(NUVLink): searches for the terminal, links it by its dev_id,
// locks and unlocks it, and derives a terminal key with the link server.
//   consumer_cxx SERVER_PORT KEY_FILE DEV_IP DEV_PORT
#include <NUV_link_api.h>
#include <NUV_link_server.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int failures = 0;

void check(const std::string &what, bool ok, int32_t result) {
    std::printf("%s %s -> %d\n", ok ? "ok  " : "FAIL", what.c_str(), static_cast<int>(result));
    // Only counted, so the later steps still run and one run reports all failures.
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: consumer_cxx SERVER_PORT KEY_FILE DEV_IP DEV_PORT\n");
        return 2;
    }
    std::string key;
    if (!(std::ifstream(argv[2]) >> key)) {
        std::fprintf(stderr, "consumer_cxx: cannot read %s\n", argv[2]);
        return 2;
    }
    const std::string dev_ip = argv[3];
    const int dev_port = std::atoi(argv[4]);

    int32_t r = Tessel_init("127.0.0.1", std::atoi(argv[1]), key.c_str());
    check("Tessel_init", r == 0, r);

    r = Tessel_search_go(500);
    int32_t dev = 0, type = 0;
    std::array<char, TESSEL_INFO_TEXT_SIZE> line{};
    // Takes one found terminal per call until none is left. dev is set back to 0 after each line
    // that does not match, so a search that runs out ends with 0 and fails the check below.
    while (Tessel_search_get_Ex(&dev, &type, line.data()) == 0) {
        if (std::string(line.data()).find("," + dev_ip + ",") != std::string::npos) break;
        dev = 0;
    }
    check("Tessel_search_go finds " + dev_ip, dev > 0, r);
    if (dev <= 0) return 1;

    // Connects by dev_id alone, without an address; success returns that dev_id, not 0.
    r = Tessel_connect_noip(dev, dev_port, 3000);
    check("Tessel_connect_noip", r == dev, r);
    r = Tessel_lock_dev(dev, 1, 3000);
    check("Tessel_lock_dev(1)", r == 0, r);
    r = Tessel_lock_dev(dev, 0, 3000);
    check("Tessel_lock_dev(0)", r == 0, r);

    std::array<uint8_t, 16> site{}, a{}, b{};
    // Bytes 0x00, 0x11 up to 0xFF, as 15 * 17 = 255 still fits.
    for (size_t i = 0; i < site.size(); ++i) site[i] = static_cast<uint8_t>(i * 17);
    r = vanto_derive_terminal_key(site.data(), static_cast<uint32_t>(dev), a.data());
    int32_t r2 = vanto_derive_terminal_key(site.data(), static_cast<uint32_t>(dev) + 1, b.data());
    // Both outputs start as zeros, so a call that reports success without writing its key fails
    // here too.
    check("vanto_derive_terminal_key", r == 0 && r2 == 0 && a != b && a != std::array<uint8_t, 16>{}, r);

    r = Tessel_disconnect_dev(dev);
    check("Tessel_disconnect_dev", r == 0, r);
    return failures == 0 ? 0 : 1;
}
