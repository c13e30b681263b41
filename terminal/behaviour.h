// One virtual terminal's behaviour over a Transport: every message of the
// terminal's side, the periodic status, the pushers, the file system sandbox,
// fault injection and the trace. The link (link_terminal.h) or a test's fake
// transport feeds it with on_message() and on_link().
//
// Threading: one mutex (mutex_) guards every behaviour; on_message() and
// on_link() may come from any thread; a tick thread of its own, or a Ticker
// shared by many terminals, drives the repeats every kTickPeriod. The
// fault injector's thread sends and delivers without holding mutex_ while it
// sends, and takes it to deliver.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "terminal/control.h"
#include "terminal/documents.h"
#include "terminal/faults.h"
#include "terminal/file_service.h"
#include "terminal/puller.h"
#include "terminal/pushers.h"
#include "terminal/sandbox.h"
#include "terminal/services.h"
#include "terminal/stream_sender.h"
#include "terminal/ticker.h"
#include "terminal/trace.h"
#include "terminal/transport.h"

namespace nuv::sim {

struct TerminalSettings {
    uint32_t dev_id = 1001;
    int32_t device_type = 1;
    std::string serial = "SIM00001001";
    std::string firmware = "tessel-sim 1.0";
    std::array<uint8_t, 6> mac{0x02, 0x53, 0x49, 0x4D, 0x03, 0xE9};
    uint32_t ip = 0x7F000002u;  // host order
    uint16_t port = 3350;
    // Bind 0.0.0.0 instead of ip, so broadcast searches reach it; the record
    // still reports ip.
    bool listen_any = false;
    uint32_t server_ip = 0;  // 0: link only when the server invites
    uint16_t server_port = 0;
    std::array<uint8_t, 16> key{};  // the site key: the link derives this terminal's key from it
    // This terminal's own key (as provisioned by `tessel key derive`); when
    // set, key is not used.
    std::optional<std::array<uint8_t, 16>> terminal_key;
    std::optional<std::array<uint8_t, 16>> agent_key;
    // How long a silent host is waited for before linking again (the link's default when unset).
    std::optional<int> host_timeout_ms;
    std::filesystem::path directory;  // the sandbox root
    Timing timing;
    FaultConfig faults;
};

// Hex pairs (either case), at most 16 bytes, the rest zero.
bool parse_key(const std::string &text, std::array<uint8_t, 16> &out);

class Behaviour {
  public:
    Behaviour(TerminalSettings settings, Transport &transport, std::shared_ptr<Trace> trace,
              std::shared_ptr<const CommandTable> commands);
    ~Behaviour();
    Behaviour(const Behaviour &) = delete;
    Behaviour &operator=(const Behaviour &) = delete;

    // shared_ticker: the repeats run on it (it must outlive stop()) instead
    // of a thread of the behaviour's own.
    bool start(std::string &error, Ticker *shared_ticker = nullptr);
    void stop();
    static constexpr std::chrono::milliseconds kTickPeriod{10};

    // From the link.
    void on_message(const uint8_t *message, size_t length, int32_t number);
    void on_link(bool linked);

    // At run time.
    void add_record(Record r);
    void add_frame(Frame f);

    // What the terminal holds now, for tests and the program's summary.
    struct Summary {
        std::string clock;
        int64_t clock_offset = 0;
        uint8_t lock_state = 0;
        int32_t records_held = 0;
        uint64_t records_delivered = 0;
        int32_t frames_held = 0;
        uint64_t frames_delivered = 0;
        std::vector<ReceivedDocument> documents;
        std::vector<PullResult> pulls;
        uint64_t commands = 0;
        uint64_t file_refusals = 0;
        uint64_t received = 0, sent = 0, duplicates_dropped = 0;
        uint64_t fault_dropped_out = 0, fault_dropped_in = 0;
        FaultInjector::Counts faults;  // both directions
    };
    Summary summary() const;
    const TerminalSettings &settings() const { return settings_; }
    const FileSandbox &sandbox() const { return sandbox_; }
    void note(const std::string &text) const;

  private:
    void deliver(int32_t number, const Bytes &message);
    void handle(const Reader &m);
    bool tick();  // true while a transfer runs
    int32_t send(const Bytes &message);
    void fill_status(uint8_t *message) const;
    static int64_t now_ms();

    // Constant after construction.
    const TerminalSettings settings_;
    Transport &transport_;
    const std::shared_ptr<Trace> trace_;
    const std::shared_ptr<const CommandTable> commands_;
    std::unique_ptr<FaultInjector> faults_;  // set by start(), before any thread runs
    FileSandbox sandbox_;                    // opened by start()

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    Services services_;
    StreamSender stream_;
    Control control_;
    FileService files_;
    DocumentReceiver documents_;
    Puller upload_;
    Puller firmware_;
    RecordPusher records_;
    FramePusher frames_;
    int32_t number_ = 0;  // of the last message sent on this link
    std::set<int32_t> seen_;
    std::deque<int32_t> seen_order_;
    int32_t files_held_ = 0;
    int64_t files_counted_ = 0;
    uint64_t received_ = 0, sent_ = 0, duplicates_ = 0;

    std::atomic<bool> stopping_{false};
    std::thread ticker_;
    // The shared ticker it runs on, set by start() and cleared by stop(), the owner's thread.
    Ticker *shared_ticker_ = nullptr;
    uint64_t ticker_id_ = 0;
};

}  // namespace nuv::sim
