/*
 * Fetches one document at a time, window by window. A start picks the path and requests window 1;
 * packets fill the slots, and a whole window is appended to the data and leads to the next request
 * or, if it held the last packet, to the sandbox and a completion message. Idle replies then take
 * the transfer through closing back to idle. Requests, completion and status share one timer, and
 * tick() repeats the one still unanswered.
 */
#include "terminal/documents.h"

#include <algorithm>
#include <cstdio>

namespace nuv::sim {

// Integer division groups users by the thousand: user 12345 has the photo .../photo/12/12345.jpg,
// user 7 has .../photo/0/7.jpg. Kinds 2 and 3 ignore the name, kinds 1 and 4 the user and finger.
std::optional<std::string> DocumentReceiver::device_path(uint8_t kind, const std::string &name, int32_t user,
                                                         int finger) {
    char text[120];
    switch (kind) {
        case 1:
        case 4: {
            auto normal = FileSandbox::normalise(name);
            if (!normal || *normal == "/") return std::nullopt;
            return normal;
        }
        case 2:
            std::snprintf(text, sizeof text, "/qels/kq42/note/photo/%d/%d.jpg", user / 1000, user);
            return std::string(text);
        case 3:
            std::snprintf(text, sizeof text, "/qels/kq42/note/finger/%d/%d_%d.s10", user / 1000, user,
                          finger);
            return std::string(text);
        default:
            return std::nullopt;
    }
}

void DocumentReceiver::reset() {
    state_ = State::kIdle;
    id_ = 0;
    kind_ = 0;
    size_ = 0;
    path_.clear();
    data_.clear();
    position_ = 0;
    count_ = 0;
    slots_.clear();
    last_index_ = -1;
    // The round trip measured so far stays for the next document.
    if (!timer_.measured()) timer_ = RetransmitTimer(s_.retransmit_limits());
    timer_.disarm();
    tries_ = 0;
    windows_done_ = 0;
    closing_left_ = 0;
}

void DocumentReceiver::on_link() {
    reset();
    taken_.clear();  // a new host numbers its transfers afresh
}

void DocumentReceiver::on_document(const Reader &m) {
    if (!m.covers(8)) return;
    uint8_t op = m.u8(3);
    if (op == 1) {
        if (!m.covers(20)) return;
        uint32_t id = m.u32(4);
        if (state_ != State::kIdle && id == id_) {
            // The host repeats its start: our window request was lost.
            if (state_ == State::kRequesting) request_window(true);
            return;
        }
        // A late copy of the start of an earlier transfer (the network
        // delayed it, or the host sent it twice): taking it would drop the
        // transfer under way for one that is over. The last one may start
        // again (the host starts over when the terminal lost it).
        if (id != id_ && std::find(taken_.begin(), taken_.end(), id) != taken_.end()) return;
        uint8_t kind = m.u8(8);
        std::optional<std::string> path;
        if (kind == 1 || kind == 4) {
            path = device_path(kind, m.text(20, 255), 0, 0);
        } else if ((kind == 2 || kind == 3) && m.covers(26)) {
            path = device_path(kind, "", m.i32(20), kind == 3 ? m.u8(24) : 0);
        }
        if (!path) {
            if (s_.note) s_.note("document start refused (kind " + std::to_string(kind) + ")");
            return;
        }
        reset();
        state_ = State::kRequesting;
        id_ = id;
        // Makes room first, so the list holds at most eight ids. This point is reached only with
        // an accepted path: a refused start leaves the list and a running transfer as they were.
        if (taken_.size() >= kTakenKept) taken_.erase(taken_.begin());
        taken_.push_back(id);
        kind_ = kind;
        size_ = m.u32(12);
        path_ = *path;
        position_ = 1;
        request_window(false);
    } else if (op == 2) {
        // Packets carry the start's id plus one, the completion carries it plus two: start 40,
        // packets 41, completion 42.
        if (state_ != State::kRequesting || !m.covers(16) || m.u32(4) != id_ + 1) return;
        if (m.u32(12) != position_) return;  // a packet of an earlier window
        size_t index = m.u8(8);
        size_t n = m.u16(10);
        // The index is checked before its slot is read. The message must reach one byte past the
        // data, where the check byte sits, even for an empty packet; a filled slot keeps its first
        // packet.
        if (index >= slots_.size() || n > 1024 || !m.covers(16 + n + 1) || slots_[index]) return;
        // The sum is kept modulo 256: bytes 200 and 100 make 300, which is compared as 44.
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + m.u8(16 + i));
        if (n > 0 && sum != m.u8(16 + n)) return;  // corrupt: the repeat of the window brings it again
        slots_[index] = Bytes(m.at(16), m.at(16) + n);
        if (m.u8(9)) last_index_ = static_cast<int>(index);
        // Once the packet flagged as last is in, only the slots up to it count: in a window of 4
        // with the flag on index 1, slots 0 and 1 are enough. Packets may come in any order, so an
        // earlier gap still keeps the window open.
        size_t needed = last_index_ >= 0 ? static_cast<size_t>(last_index_) + 1 : slots_.size();
        for (size_t i = 0; i < needed; ++i)
            if (!slots_[i]) return;
        window_complete();
    } else if (op == 4) {
        if (state_ != State::kIdle && s_.note) s_.note("document cancelled by the host: " + path_);
        state_ = State::kIdle;
        timer_.disarm();
    }
}

// on_document() has just checked that the needed slots are filled, so they can be joined in index
// order. Clearing tries_ makes the give-up limit count per window, not per document.
void DocumentReceiver::window_complete() {
    size_t needed = last_index_ >= 0 ? static_cast<size_t>(last_index_) + 1 : slots_.size();
    for (size_t i = 0; i < needed; ++i) data_.insert(data_.end(), slots_[i]->begin(), slots_[i]->end());
    ++windows_done_;
    tries_ = 0;
    timer_.answered(s_.micros());
    if (last_index_ >= 0) {
        bool stored = fs_.write(path_, data_);
        if (s_.note)
            s_.note("document " + path_ + " received, " + std::to_string(data_.size()) + " of " +
                    std::to_string(size_) + " bytes" + (stored ? "" : ", NOT stored"));
        received_.push_back(ReceivedDocument{path_, kind_, size_, static_cast<uint32_t>(data_.size())});
        state_ = State::kCompleting;
        send_completion(false);
        return;
    }
    ++position_;
    // The size does not change, so request_window() would keep the old packets and the new
    // window's would be dropped as duplicates; the slots have to be emptied here.
    slots_.assign(slots_.size(), std::nullopt);
    if (!s_.stalled(windows_done_)) request_window(false);
}

void DocumentReceiver::timed_send(bool repeat) {
    if (repeat) {
        timer_.resent(s_.micros());
    } else {
        timer_.sent(s_.micros());
    }
}

void DocumentReceiver::request_window(bool repeat) {
    count_ = std::clamp(s_.timing.document_window, 1, 10);
    // A repeat keeps the packets of this window already taken.
    if (slots_.size() != static_cast<size_t>(count_))
        slots_.assign(static_cast<size_t>(count_), std::nullopt);
    Bytes m(kStatusLength, 0);
    m[0] = kTypeStatus;
    m[5] = 1;
    m[6] = static_cast<uint8_t>(count_);
    put32(&m[8], id_ + 1);
    put32(&m[12], position_);
    if (s_.fill_status) s_.fill_status(m.data());
    timed_send(repeat);
    s_.send(m);
}

void DocumentReceiver::send_completion(bool repeat) {
    Bytes m(kStatusLength, 0);
    m[0] = kTypeStatus;
    m[5] = 2;
    put32(&m[8], id_ + 2);
    // Still the label of the last window, since window_complete() returns before raising it: a
    // document of three windows completes with 3.
    put32(&m[12], position_);
    if (s_.fill_status) s_.fill_status(m.data());
    timed_send(repeat);
    s_.send(m);
}

void DocumentReceiver::send_status(bool repeat) {
    Bytes m(kStatusLength, 0);
    m[0] = kTypeStatus;
    if (s_.fill_status) s_.fill_status(m.data());
    timed_send(repeat);
    s_.send(m);
}

// From kClosing two more events lead to idle, each an idle reply here or a repeated status in
// tick(): the count goes from 2 to 1 to 0. Replies in the other states change nothing.
void DocumentReceiver::on_idle_reply() {
    if (state_ == State::kCompleting) {
        // The host has the completion; a plain status now ends its wait.
        timer_.answered(s_.micros());
        state_ = State::kClosing;
        closing_left_ = 2;
        send_status(false);
    } else if (state_ == State::kClosing && --closing_left_ <= 0) {
        timer_.answered(s_.micros());
        state_ = State::kIdle;
    }
}

void DocumentReceiver::tick(int64_t) {
    if (state_ == State::kIdle || !timer_.due(s_.micros())) return;
    if (state_ == State::kRequesting && s_.stalled(windows_done_)) return;
    // With a limit of 5, five repeats go out and the sixth expiry gives up. Completing and closing
    // share one count, as nothing clears tries_ between them.
    if (++tries_ > s_.timing.give_up_tries) {
        if (s_.note) s_.note("document transfer given up: " + path_);
        state_ = State::kIdle;
        timer_.disarm();
        return;
    }
    timer_.timed_out();
    switch (state_) {
        case State::kRequesting:
            request_window(true);
            break;
        case State::kCompleting:
            send_completion(true);
            break;
        case State::kClosing:
            send_status(true);
            if (--closing_left_ <= 0) {
                state_ = State::kIdle;
                timer_.disarm();
            }
            break;
        case State::kIdle:
            break;
    }
}

}  // namespace nuv::sim
