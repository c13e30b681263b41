// A scripted terminal for the benchmarks: a nuv::link::Terminal that speaks
// just the messages the measured work needs, all from its receive thread.
//
// Every reaction happens inside on_message, so a transfer runs at the pace of
// the host's answers. A datagram lost on a busy machine would stall such a
// transfer; the owner calls kick() when progress() has not moved for a while,
// and the terminal repeats the step it waits on. The download is the
// exception: it recovers by itself as the simulator's stream does, resending
// its window after the measured round trip (terminal/retransmit_timer.h),
// from a timer thread that the first download starts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/terminal.h"
#include "terminal/retransmit_timer.h"
#include "link/terminal_pool.h"

namespace nuv::bench {

inline constexpr char kKeyText[] = "00112233445566778899AABBCCDDEEFF";
inline constexpr std::array<uint8_t, link::kKeySize> kKeyBytes = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

inline uint32_t get32(const uint8_t *p) {
    return link::get_u32(p);
}
inline void put32(uint8_t *p, uint32_t v) {
    link::put_u32(p, v);
}
inline void put16(uint8_t *p, uint16_t v) {
    link::put_u16(p, v);
}

// A loopback address for terminal i of a group: the last byte stays in 1..250.
inline uint32_t terminal_ip(uint32_t base, uint32_t i) {
    return base + (i / 250) * 256 + (i % 250) + 1;
}

class BenchTerminal {
  public:
    static constexpr size_t kBlock = 1100;  // download stream block
    static constexpr uint8_t kWindow = 10;  // blocks / packets per window
    static constexpr uint16_t kToken = 0x5A10;  // of the download; the low four bits number its copies

    // pool: driven by the pool's threads (else a thread of its own); it must
    // outlive the terminal.
    BenchTerminal(uint32_t dev_id, uint32_t ip, uint16_t server_port, link::TerminalPool *pool = nullptr)
        : dev_id_(dev_id), pool_(pool) {
        link::TerminalConfig c;
        c.dev_id = dev_id;
        c.bind = {ip, link::kDiscoveryPort};
        c.server = {0x7F000001u, server_port};
        c.key = link::derive_terminal_key(kKeyBytes.data(), dev_id);
        c.device_type = 1;  // type 1 terminals hand their kind 1 records to the host
        c.serial = "BENCH-" + std::to_string(dev_id);
        c.retry_ms = 100;
        terminal_ = std::make_unique<link::Terminal>(c);
        terminal_->on_message = [this](const uint8_t *m, size_t n, int32_t) { on_message(m, n); };
        terminal_->on_link = [this](bool up) {
            linked_.store(up);
            if (up) {
                std::lock_guard<std::mutex> g(mutex_);
                if (records_left_ > 0) send_record_locked();
            }
        };
        for (size_t i = 0; i < kBlock; ++i) block_data_[i] = static_cast<uint8_t>(i * 7 + 3);
        for (size_t i = 0; i < kBlock; ++i)
            block_check_ = static_cast<uint8_t>(block_check_ + block_data_[i]);
    }
    ~BenchTerminal() { stop(); }

    bool start(std::string &error) { return pool_ ? terminal_->start(*pool_, error) : terminal_->start(error); }
    void request_stop() { terminal_->request_stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
        }
        dl_wake_.notify_all();
        if (dl_ticker_.joinable()) dl_ticker_.join();
        terminal_->stop();
    }
    // The download's resend limits (default: 5 ms to 150 ms, as the simulator's);
    // a floor equal to the ceiling is a fixed resend interval.
    void set_download_retry(int64_t floor_us, int64_t ceiling_us) {
        std::lock_guard<std::mutex> g(mutex_);
        dl_limits_.floor_us = floor_us;
        dl_limits_.ceiling_us = ceiling_us;
    }
    // Windows of the downloads so far that went out again after a timeout.
    uint64_t download_resends() const { return dl_resends_.load(); }
    bool linked() const { return linked_.load(); }
    uint32_t dev_id() const { return dev_id_; }
    uint64_t progress() const { return progress_.load(); }

    // Size of the file the terminal streams for every download request.
    void set_download_size(uint64_t size) {
        std::lock_guard<std::mutex> g(mutex_);
        dl_size_ = size;
    }
    // Bytes of the last document / upload the terminal took; true once complete.
    uint64_t document_bytes() const { return doc_bytes_.load(); }
    bool document_done() const { return doc_done_.load(); }
    uint64_t upload_bytes() const { return up_bytes_.load(); }
    bool upload_done() const { return up_done_.load(); }
    // Pushes count records, the next one after each acknowledgement.
    void push_records(uint64_t count) {
        std::lock_guard<std::mutex> g(mutex_);
        records_left_ = count;
        if (linked_.load()) send_record_locked();
    }
    uint64_t records_acked() const { return records_acked_.load(); }

    // Repeats whatever the terminal waits on.
    void kick() {
        std::lock_guard<std::mutex> g(mutex_);
        if (dl_active_) send_window_locked(true);
        if (doc_active_) send_doc_request_locked();
        if (up_active_) send_pull_locked();
        if (records_left_ > 0 && record_out_) send_record_locked(true);
    }

  private:
    void send(const uint8_t *m, size_t n) { terminal_->send(m, n); }

    void on_message(const uint8_t *m, size_t n) {
        if (n < 4) return;
        std::lock_guard<std::mutex> g(mutex_);
        switch (m[0]) {
            case 16:  // command: carried out
                if (n >= 8) {
                    uint8_t a[8] = {16, 0, 0, 1};
                    std::memcpy(a + 4, m + 4, 4);
                    send(a, sizeof a);
                    progress_.fetch_add(1);
                }
                break;
            case 11:  // file request; operation 3 asks for a download
                if (n >= 8 && m[3] == 3 && get32(m + 4) != last_request_) {
                    last_request_ = get32(m + 4);
                    dl_active_ = true;
                    dl_started_ = false;
                    dl_base_ = 0;
                    dl_timer_ = nuv::sim::RetransmitTimer(dl_limits_);
                    send_window_locked(false);
                    if (!dl_ticker_.joinable()) dl_ticker_ = std::thread([this] { run_download_timer(); });
                    dl_wake_.notify_all();
                }
                break;
            case 13:  // stream acknowledgement
                if (n >= 12 && m[2] == 0 && dl_active_)
                    on_stream_ack_locked(m[3], get32(m + 4), link::get_u16(m + 8));
                break;
            case 2:  // document start / packet / cancel
                if (n >= 20 && m[3] == 1) {
                    doc_id_ = get32(m + 4);
                    doc_active_ = true;
                    doc_done_.store(false);
                    doc_bytes_.store(0);
                    doc_position_ = 1;
                    doc_have_ = 0;
                    doc_first_ = true;
                    send_doc_request_locked();
                } else if (n >= 16 && m[3] == 2 && doc_active_ && get32(m + 4) == doc_id_ + 1 &&
                           get32(m + 12) == doc_position_) {
                    on_packet_locked(m, n);
                } else if (m[3] == 4) {
                    doc_active_ = false;
                }
                break;
            case 14:  // upload request (flag 1) or chunk reply (2 data, 3 end, 4 seek failure)
                if (m[2] == 1 && n >= 12 && get32(m + 4) != last_request_) {
                    last_request_ = get32(m + 4);
                    up_active_ = true;
                    up_done_.store(false);
                    up_bytes_.store(0);
                    up_offset_ = 0;
                    send_pull_locked();
                } else if (m[2] == 2 && n >= 12 && up_active_ && get32(m + 4) == up_offset_) {
                    size_t len = link::get_u16(m + 8);
                    if (len + 12 > n) break;
                    up_offset_ += static_cast<uint32_t>(len);
                    up_bytes_.store(up_offset_);
                    progress_.fetch_add(1);
                    send_pull_locked();
                } else if ((m[2] == 3 || m[2] == 4) && up_active_) {
                    up_active_ = false;
                    up_done_.store(m[2] == 3);
                }
                break;
            case 12:  // record acknowledgement
                if (n >= 8 && record_out_ && get32(m + 4) == record_no_) {
                    record_out_ = false;
                    records_acked_.fetch_add(1);
                    progress_.fetch_add(1);
                    if (records_left_ > 0 && --records_left_ > 0) send_record_locked();
                }
                break;
            default:
                break;
        }
    }

    static int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    uint64_t window_bytes_locked() const {
        uint64_t rest = dl_size_ - std::min(dl_base_, dl_size_);
        return std::min<uint64_t>(rest, uint64_t{kBlock} * kWindow);
    }

    // Code 2 names the offset the host expects next, code 3 the bytes of the
    // finished transfer. The host answers every block of a window it has
    // already completed, so after a resend the same answer comes several
    // times: only the first one that moves the transfer on sends anything.
    // The token names the copy answered (the simulator's stream does the same).
    void on_stream_ack_locked(uint8_t code, uint64_t value, uint16_t token) {
        if ((token & 0xFFF0) != kToken) return;
        auto answered = [&] {
            int64_t sent = dl_copy_sent_us_[token & 0xF];
            if (sent > 0) {
                dl_timer_.answered_copy(now_us(), sent);
            } else {
                dl_timer_.answered(now_us());
            }
        };
        if (code == 2 && !dl_started_) {
            if (value != 0) return;
            answered();
            dl_started_ = true;
            progress_.fetch_add(1);
            send_window_locked(false);
        } else if (code == 2 && value > dl_base_ && value == dl_base_ + window_bytes_locked()) {
            answered();
            dl_base_ = value;
            progress_.fetch_add(1);
            send_window_locked(false);
        } else if (code == 2 && value < dl_base_) {
            dl_base_ = value;  // the host expects an earlier window
            send_window_locked(true);
        } else if (code == 3 && dl_started_ && value == dl_size_) {
            dl_timer_.disarm();
            dl_active_ = false;
            progress_.fetch_add(1);
        } else if (code != 2) {
            dl_timer_.disarm();
            dl_active_ = false;  // refused, or the host has no start for it
        }
    }

    void run_download_timer() {
        std::unique_lock<std::mutex> g(mutex_);
        while (!stopping_) {
            if (!dl_active_ || !dl_timer_.armed()) {
                dl_wake_.wait(g);
                continue;
            }
            int64_t due = dl_timer_.deadline_us(), now = now_us();
            if (now < due) {
                dl_wake_.wait_for(g, std::chrono::microseconds(due - now));
                continue;
            }
            dl_timer_.timed_out();
            dl_resends_.fetch_add(1);
            send_window_locked(true);
        }
    }

    // The window of the download stream at dl_base_ (or its start before the
    // host has accepted one).
    void send_window_locked(bool repeat) {
        int64_t now = now_us();
        if (repeat) {
            dl_timer_.resent(now);
        } else {
            dl_timer_.sent(now);
        }
        dl_copy_ = static_cast<uint8_t>(dl_copy_ % 15 + 1);
        dl_copy_sent_us_[dl_copy_] = now;
        const uint16_t token = static_cast<uint16_t>(kToken | dl_copy_);
        uint8_t msg[16 + kBlock + 1] = {};
        if (!dl_started_) {
            msg[0] = 13;
            msg[3] = 1;
            put16(msg + 10, token);
            msg[12] = kWindow;
            std::memcpy(msg + 16, "*W", 3);
            send(msg, 19);
            return;
        }
        for (uint8_t slot = 0; slot < kWindow; ++slot) {
            uint64_t at = dl_base_ + uint64_t{slot} * kBlock;
            if (at > dl_size_ || (at == dl_size_ && (slot > 0 || dl_size_ > 0))) break;
            size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, dl_size_ - at));
            bool last = at + len >= dl_size_;
            msg[0] = 13;
            msg[2] = 0;
            msg[3] = 2;
            put32(msg + 4, static_cast<uint32_t>(dl_base_));
            put16(msg + 8, static_cast<uint16_t>(len));
            put16(msg + 10, token);
            msg[12] = slot;
            msg[13] = last ? 1 : 0;
            std::memcpy(msg + 16, block_data_, len);
            uint8_t check = block_check_;
            if (len != kBlock) {
                check = 0;
                for (size_t i = 0; i < len; ++i) check = static_cast<uint8_t>(check + block_data_[i]);
            }
            msg[16 + len] = check;
            send(msg, 17 + len);
            if (last) break;
        }
    }

    void send_doc_status_locked(uint8_t op, uint32_t ack) {
        uint8_t msg[56] = {1};
        msg[5] = op;
        msg[6] = kWindow;
        put32(msg + 8, ack);
        put32(msg + 12, doc_position_);
        send(msg, sizeof msg);
    }
    void send_doc_request_locked() { send_doc_status_locked(1, doc_first_ ? 0 : doc_id_ + 1); }

    void on_packet_locked(const uint8_t *m, size_t n) {
        uint8_t index = m[8];
        size_t len = link::get_u16(m + 10);
        if (index >= kWindow || len + 16 > n || (doc_have_ & (1u << index))) return;
        doc_have_ |= 1u << index;
        doc_bytes_.fetch_add(len);
        progress_.fetch_add(1);
        if (m[9]) doc_last_ = index + 1;
        unsigned need = doc_last_ ? doc_last_ : kWindow;
        if (doc_have_ != (1u << need) - 1) return;
        if (doc_last_) {
            doc_active_ = false;
            doc_last_ = 0;
            send_doc_status_locked(2, doc_id_ + 2);  // complete
            send_doc_status_locked(0, 0);            // plain status: the host ends the transfer
            doc_done_.store(true);
            return;
        }
        doc_first_ = false;
        doc_have_ = 0;
        ++doc_position_;
        send_doc_request_locked();
    }

    void send_pull_locked() {
        uint8_t msg[12] = {14};
        put32(msg + 4, up_offset_);
        send(msg, sizeof msg);
    }

    // A 64-byte record message: header and a one-line text with its NUL.
    void send_record_locked(bool repeat = false) {
        if (!repeat) ++record_no_;
        uint8_t msg[64] = {12, 0, 1, 0};
        put32(msg + 4, record_no_);
        std::snprintf(reinterpret_cast<char *>(msg + 8), 56, "%u,%010u,2024-05-01 08:00:00,1,0,bench",
                      dev_id_, record_no_);
        record_out_ = true;
        send(msg, sizeof msg);
    }

    const uint32_t dev_id_;
    link::TerminalPool *const pool_;
    std::unique_ptr<link::Terminal> terminal_;
    std::atomic<bool> linked_{false};
    std::atomic<uint64_t> progress_{0};
    uint8_t block_data_[kBlock];
    uint8_t block_check_ = 0;

    // Guarded by mutex_.
    std::mutex mutex_;
    bool stopping_ = false;
    std::condition_variable dl_wake_;  // the download's timer thread: a new deadline or stop
    std::thread dl_ticker_;
    nuv::sim::RetransmitTimer::Limits dl_limits_;
    nuv::sim::RetransmitTimer dl_timer_;
    uint8_t dl_copy_ = 0;
    std::array<int64_t, 16> dl_copy_sent_us_{};
    uint32_t last_request_ = 0;
    uint64_t dl_size_ = 0;
    bool dl_active_ = false, dl_started_ = false;
    uint64_t dl_base_ = 0;
    bool doc_active_ = false, doc_first_ = true;
    uint32_t doc_id_ = 0, doc_position_ = 1, doc_have_ = 0;
    unsigned doc_last_ = 0;
    bool up_active_ = false;
    uint32_t up_offset_ = 0;
    uint64_t records_left_ = 0;
    uint32_t record_no_ = 0;
    bool record_out_ = false;

    std::atomic<uint64_t> doc_bytes_{0}, up_bytes_{0}, records_acked_{0};
    std::atomic<bool> doc_done_{false}, up_done_{false};
    std::atomic<uint64_t> dl_resends_{0};
};

}  // namespace nuv::bench
