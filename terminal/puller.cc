/*
 * Runs one pull transfer at a time for one message type. An announcement from the host resets the
 * state and sends a pull for offset 0; each accepted chunk is appended to data_ and normally
 * brings the next pull, until an end or abort message leads to finish(). The length of data_
 * carries the progress: it is both the offset asked for and the one offset accepted. tick() shares
 * the timer with on_message(), repeats an overdue pull and drops the transfer after too many
 * repeats.
 */
#include "terminal/puller.h"

namespace nuv::sim {

void Puller::on_message(const Reader &m) {
    if (!m.covers(4)) return;
    uint8_t op = m.u8(2);
    if (op == 1) {
        if (type_ == kTypeUpload) {
            if (!m.covers(13)) return;
            uint32_t request = m.u32(4);
            if (request == last_request_ && request != 0) return;  // the host's resend of the same request
            last_request_ = request;
            std::string path = m.text(12, 1500);
            auto normal = FileSandbox::normalise(path);
            // A path that crosses a symbolic link still normalises but does not resolve, so both
            // are asked. The root is refused because it cannot be a file.
            if (!normal || *normal == "/" || !fs_.resolve(path)) {
                if (s_.note) s_.note("upload refused: bad device path \"" + path + "\"");
                return;
            }
            path_ = *normal;
        } else {
            if (!m.covers(12)) return;
            uint32_t size = m.u32(4), sum = m.u32(8);
            // While the transfer runs, the same announcement must not throw away the bytes already
            // pulled. After it has ended, the same size and sum start a new one.
            if (active_ && size == size_ && sum == sum_) return;  // repeated announcement
            size_ = size;
            sum_ = sum;
            if (size_ > FileSandbox::kMaxFileSize) {
                if (s_.note) s_.note("firmware refused: image too large");
                return;
            }
        }
        active_ = true;
        data_.clear();
        tries_ = 0;
        chunks_ = 0;
        // A measured round trip is carried over to the next transfer; until there is one, the
        // timer is rebuilt from the timing settings.
        if (!timer_.measured()) timer_ = RetransmitTimer(s_.retransmit_limits());
        pull(false);
        return;
    }
    if (!active_) return;
    if (op == 2) {
        if (!m.covers(12)) return;
        uint32_t offset = m.u32(4);
        size_t n = m.u16(8);
        // With 2048 bytes held, a chunk at offset 1024 is a late copy and one at 3072 would leave
        // a gap. Both are dropped in silence, and the timer brings the repeat.
        if (offset != data_.size() || n == 0 || n > 1024 || !m.covers(12 + n)) return;
        if (data_.size() + n > FileSandbox::kMaxFileSize) {
            finish(false);
            return;
        }
        data_.insert(data_.end(), m.at(12), m.at(12) + n);
        timer_.answered(s_.micros());
        tries_ = 0;
        ++chunks_;
        // A stall fault holds back the next pull here and the repeats in tick(), so the transfer
        // stays active without moving.
        if (!s_.stalled(chunks_)) pull(false);
    } else if (op == 3) {
        timer_.answered(s_.micros());
        finish(true);
    } else if (op == 4) {
        timer_.disarm();
        finish(false);
    }
}

void Puller::pull(bool repeat) {
    Bytes m(12, 0);
    m[0] = type_;
    put32(&m[4], static_cast<uint32_t>(data_.size()));
    if (repeat) {
        timer_.resent(s_.micros());
    } else {
        timer_.sent(s_.micros());
    }
    s_.send(m);
}

void Puller::finish(bool ok) {
    active_ = false;
    PullResult r;
    r.firmware = type_ == kTypeFirmware;
    r.size = static_cast<uint32_t>(data_.size());
    if (r.firmware) {
        uint32_t sum = 0;
        for (uint8_t b : data_) sum += b;
        r.device_path = kFirmwarePath;
        // The order of the conditions matters: the image is written only after its size and its
        // byte sum, taken modulo 2^32, match the announcement.
        r.ok = ok && data_.size() == size_ && sum == sum_ && fs_.write(kFirmwarePath, data_);
        if (s_.note)
            s_.note(r.ok ? "firmware image taken, " + std::to_string(r.size) + " bytes"
                         : "firmware image refused: size or sum does not match the announcement");
    } else {
        r.device_path = path_;
        r.ok = ok && fs_.write(path_, data_);
        if (s_.note)
            s_.note((r.ok ? "upload stored: " : "upload failed: ") + path_ + ", " + std::to_string(r.size) +
                    " bytes");
    }
    results_.push_back(r);
    data_.clear();
}

void Puller::tick(int64_t) {
    if (!active_ || s_.stalled(chunks_) || !timer_.due(s_.micros())) return;
    // With a limit of 80, the transfer survives 80 repeats in a row and is dropped at the 81st
    // timeout. An accepted chunk sets the count back to 0.
    if (++tries_ > s_.timing.give_up_tries) {
        if (s_.note) s_.note(type_ == kTypeUpload ? "upload given up" : "firmware given up");
        active_ = false;
        data_.clear();
        timer_.disarm();
        return;
    }
    timer_.timed_out();
    pull(true);
}

}  // namespace nuv::sim
