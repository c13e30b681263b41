// Rows of nuv_bench loss. Each row runs one download of NUV_BENCH_LOSS_MB
// through its own relay and terminal, and checks the size of what arrived.
// The clean row with the same delay is the yardstick of the lossy ones: with
// one window of 10 blocks in flight, a round trip of twice the delay bounds
// the rate however fast the two ends are. A last row repeats the 5% case
// with the fixed resend interval terminals used before the timer measured
// the round trip, to show what the recovery gains. The simulated terminal
// (tessel-sim's behaviour) then runs its three transfers, download, document
// and upload, clean and at 5% loss with the same delay.
#include "loss_rows.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "NUV_link_api.h"
#include "bench_terminal.h"
#include "lossy_relay.h"
#include "raw.h"
#include "table.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

namespace nuv::bench {
namespace {

constexpr int64_t kDelayUs = 5000;

struct Outcome {
    bool ok = false;
    double mbps = 0;
    uint64_t resends = 0;
    std::string error;
};

// Waits up to `seconds` for dev to report its link (the handshake crosses
// the same lossy path, and the terminal repeats it).
bool came_online(uint32_t dev, double seconds) {
    const double end = now_s() + seconds;
    int32_t id = 0;
    while (now_s() < end)
        if (Tessel_get_wait_online(&id, 200) == TESSEL_OK && id == static_cast<int32_t>(dev)) return true;
    return false;
}

// One download of `bytes` through a relay with `loss` each way and the delay.
// fixed_us > 0: the terminal resends every fixed_us, unmeasured.
Outcome download(uint16_t server_port, uint32_t ip, uint32_t dev, double loss, uint64_t bytes,
                 int64_t fixed_us, const std::filesystem::path &dir) {
    Outcome out;
    LossyRelay relay({server_port, loss, kDelayUs, 0x5EED0000u + dev});
    if (!relay.start(out.error)) return out;
    BenchTerminal term(dev, ip, relay.port());
    if (fixed_us > 0) term.set_download_retry(fixed_us, fixed_us);
    term.set_download_size(bytes);
    if (!term.start(out.error)) return out;
    if (!came_online(dev, 20)) {
        out.error = "the terminal did not link";
        return out;
    }
    auto local = dir / ("loss" + std::to_string(dev) + ".bin");
    double t0 = now_s();
    int32_t r = Tessel_file_get(static_cast<int32_t>(dev), "/bench/image.bin", local.string().c_str(), 5000);
    double t = now_s() - t0;
    std::error_code ec;
    uint64_t got = std::filesystem::file_size(local, ec);
    if (ec) got = 0;
    std::filesystem::remove(local, ec);
    out.ok = r == TESSEL_OK && got == bytes;
    out.mbps = t > 0 ? static_cast<double>(bytes) / 1e6 / t : 0;
    out.resends = term.download_resends();
    if (!out.ok) out.error = "result " + std::to_string(r) + ", " + std::to_string(got) + " B";
    term.stop();
    Tessel_disconnect_dev(static_cast<int32_t>(dev));
    return out;
}

enum class Work { kDownload, kDocument, kUpload };

// One transfer of `bytes` between the library and a simulated terminal
// through a relay; its rate in MB/s.
Outcome sim_transfer(uint16_t server_port, uint32_t ip, uint32_t dev, double loss, Work work, uint64_t bytes,
                     const std::filesystem::path &dir) {
    Outcome out;
    LossyRelay relay({server_port, loss, kDelayUs, 0x51A00000u + dev});
    if (!relay.start(out.error)) return out;
    nuv::sim::TerminalSettings s;
    s.dev_id = dev;
    s.serial = "LOSS" + std::to_string(dev);
    s.ip = ip;
    s.port = link::kDiscoveryPort;
    s.server_ip = 0x7F000001u;
    s.server_port = relay.port();
    std::copy(kKeyBytes.begin(), kKeyBytes.end(), s.key.begin());
    s.directory = dir / ("sim" + std::to_string(dev));
    s.timing.document_window = 10;
    std::error_code ec;
    std::filesystem::create_directories(s.directory / "bench", ec);
    std::vector<char> data(static_cast<size_t>(bytes));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    auto host_file = dir / ("host" + std::to_string(dev) + ".bin");
    {
        std::ofstream f(work == Work::kDownload ? s.directory / "bench" / "image.bin" : host_file, std::ios::binary);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    nuv::sim::SimTerminal term(s, nullptr, nullptr);
    if (!term.start(out.error)) return out;
    if (!came_online(dev, 20)) {
        out.error = "the terminal did not link";
        return out;
    }
    const int32_t d = static_cast<int32_t>(dev);
    double t0 = now_s();
    int32_t r = -1;
    uint64_t got = 0;
    switch (work) {
        case Work::kDownload:
            r = Tessel_file_get(d, "/bench/image.bin", host_file.string().c_str(), 5000);
            got = std::filesystem::file_size(host_file, ec);
            break;
        case Work::kDocument:
            r = Tessel_send_docfile(d, 1, "/bench/doc.bin", host_file.string().c_str(), 5000);
            got = std::filesystem::file_size(s.directory / "bench" / "doc.bin", ec);
            break;
        case Work::kUpload:
            r = Tessel_file_send(d, host_file.string().c_str(), "/bench/up.bin", 5000);
            got = std::filesystem::file_size(s.directory / "bench" / "up.bin", ec);
            break;
    }
    double t = now_s() - t0;
    if (ec) got = 0;
    // The host's call ends when it has served the last piece; the terminal
    // stores the file once that piece has crossed the delay.
    const auto stored = work == Work::kDocument ? s.directory / "bench" / "doc.bin" : s.directory / "bench" / "up.bin";
    for (double until = now_s() + 3; work != Work::kDownload && r == TESSEL_OK && got != bytes && now_s() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = std::filesystem::file_size(stored, ec);
        if (ec) got = 0;
    }
    out.ok = r == TESSEL_OK && got == bytes;
    out.mbps = t > 0 ? static_cast<double>(bytes) / 1e6 / t : 0;
    if (!out.ok) out.error = "result " + std::to_string(r) + ", " + std::to_string(got) + " B";
    term.stop();
    Tessel_disconnect_dev(d);
    std::filesystem::remove(host_file, ec);
    std::filesystem::remove_all(s.directory, ec);
    return out;
}

}  // namespace

int run_loss(const std::function<uint16_t()> &start_library) {
    const uint64_t bytes = static_cast<uint64_t>(env_long("NUV_BENCH_LOSS_MB", 4)) << 20;
    uint16_t port = start_library();
    uint32_t block = nuv::test::free_address_block(10, link::kDiscoveryPort);
    if (block == 0) {
        std::fprintf(stderr, "nuv_bench: no free block of loopback addresses\n");
        return 1;
    }
    auto dir = std::filesystem::temp_directory_path() / ("nuv_bench_loss." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int failures = 0;
    auto failed = [&](const Outcome &o) {
        ++failures;
        return "FAILED (" + o.error + ")";
    };

    // One window of 10 × 1100 B per round trip of twice the delay.
    const double bound = 11000.0 / 1e6 / (2 * kDelayUs * 1e-6);
    Outcome clean = download(port, block, 5201, 0, bytes, 0, dir);
    row("download, 5 ms delay each way (`Tessel_file_get`, \"*W\" windows of 10 × 1100 B)",
        clean.ok ? fmt("%.2f MB/s", clean.mbps) : failed(clean),
        fmt("%.2f MB/s (one window per 10 ms round trip)", bound), fmt("×%.2f", clean.mbps / bound), "-");
    if (!clean.ok) {
        std::filesystem::remove_all(dir);
        return 1;
    }
    struct Case {
        const char *work;
        double loss;
        int64_t fixed_us;
        uint64_t bytes;
        const char *target;
    };
    const Case cases[] = {
        {"download, 5% loss and 5 ms delay each way", 0.05, 0, bytes, "≥ ×0.5"},
        {"download, 20% loss and 5 ms delay each way (information)", 0.20, 0, bytes / 2, "-"},
        {"download, 5% loss and 5 ms delay, fixed 150 ms resend (the old timer, information)", 0.05, 150000,
         bytes / 4, "-"},
    };
    uint32_t dev = 5202, ip = block + 1;
    for (const Case &c : cases) {
        Outcome o = download(port, ip++, dev++, c.loss, c.bytes, c.fixed_us, dir);
        row(c.work, o.ok ? fmt2("%.2f MB/s, %.0f windows resent", o.mbps, static_cast<double>(o.resends)) : failed(o),
            fmt("%.2f MB/s clean, same delay", clean.mbps), fmt("×%.2f", o.mbps / clean.mbps), c.target);
    }

    // The simulated terminal: each transfer clean, then at 5% loss.
    struct SimCase {
        const char *work;
        Work kind;
        uint64_t bytes;
    };
    const SimCase sim_cases[] = {
        {"tessel-sim download (stream windows of 10), 5% loss and 5 ms delay each way", Work::kDownload, bytes / 2},
        {"tessel-sim document (windows of 10 packets), 5% loss and 5 ms delay each way", Work::kDocument, bytes / 2},
        {"tessel-sim upload (one 1024 B pull per round trip), 5% loss and 5 ms delay each way", Work::kUpload,
         bytes / 16},
    };
    for (const SimCase &c : sim_cases) {
        Outcome base = sim_transfer(port, ip++, dev++, 0, c.kind, c.bytes, dir);
        Outcome lossy = sim_transfer(port, ip++, dev++, 0.05, c.kind, c.bytes, dir);
        row(c.work, lossy.ok ? fmt("%.2f MB/s", lossy.mbps) : failed(lossy),
            base.ok ? fmt("%.2f MB/s clean, same delay", base.mbps) : failed(base),
            fmt("×%.2f", base.mbps > 0 ? lossy.mbps / base.mbps : 0), "-");
    }
    std::filesystem::remove_all(dir);
    return failures == 0 ? 0 : 1;
}

}  // namespace nuv::bench
