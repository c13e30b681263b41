/*
 * Runs one simulated terminal by routing messages between the transport and the member objects
 * that act on them. An arriving message passes the trace and the fault injector, comes back
 * through deliver, which drops numbers already seen, and is routed by handle on its first byte.
 * Outgoing messages leave through services_.send, which numbers them and gives them to the
 * injector, whose callback traces them and passes them to the transport. A periodic tick drives
 * the timed work under the same mutex. Messages flow only between start, which builds the
 * injector, and stop, which destroys it.
 */
#include "terminal/behaviour.h"

#include <chrono>

namespace nuv::sim {

// Pairs fill the key from the front: "0aFF" gives bytes 10 and 255 followed by fourteen zeros,
// while "0aF" is refused for its odd length. On failure out keeps its old value, because the key
// is built in a local array first.
bool parse_key(const std::string &text, std::array<uint8_t, 16> &out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0 || text.size() > 32) return false;
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out = key;
    return true;
}

// Members are built in the header's declaration order, so sandbox_, services_ and stream_ must
// stay declared ahead of the objects that are given them here. The functions in services_ are
// still empty at that point, so no member's constructor may call them. A null command table is
// replaced by an empty one, which keeps *commands_ valid.
Behaviour::Behaviour(TerminalSettings settings, Transport &transport, std::shared_ptr<Trace> trace,
                     std::shared_ptr<const CommandTable> commands)
    : settings_(std::move(settings)),
      transport_(transport),
      trace_(std::move(trace)),
      commands_(commands ? std::move(commands) : std::make_shared<const CommandTable>()),
      stream_(services_),
      control_(services_, *commands_),
      files_(services_, sandbox_, stream_),
      documents_(services_, sandbox_),
      upload_(services_, sandbox_, kTypeUpload),
      firmware_(services_, sandbox_, kTypeFirmware),
      records_(services_),
      frames_(services_, stream_) {
    services_.timing = settings_.timing;
    // A setting of 0 becomes 1 and 25 becomes 10, so the window always holds at least one block.
    services_.timing.stream_window = std::clamp(services_.timing.stream_window, 1, 10);
    services_.send = [this](const Bytes &m) { return send(m); };
    services_.linked = [this] { return transport_.linked(); };
    services_.now_ms = &Behaviour::now_ms;
    services_.now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    services_.note = [this](const std::string &text) { note(text); };
    services_.fill_status = [this](uint8_t *m) { fill_status(m); };
}

// The tick thread uses the members, so it has to be joined before they are destroyed.
Behaviour::~Behaviour() {
    stop();
}

// Steady time, meant for intervals only: changes to the system clock do not disturb the resends.
// The date and time the terminal reports come from control_.
int64_t Behaviour::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fails only when the sandbox cannot be opened, and then nothing is running yet. The ticking
// starts last because a tick uses both the sandbox and the injector.
bool Behaviour::start(std::string &error, Ticker *shared_ticker) {
    if (!sandbox_.open(settings_.directory, error)) return false;
    faults_ = std::make_unique<FaultInjector>(
        settings_.faults,
        [this](int32_t number, const Bytes &m) {
            // Outgoing messages are traced here, when the injector releases them, whereas arriving
            // ones are traced before the injector sees them.
            if (trace_) trace_->message(settings_.dev_id, true, number, m.data(), m.size());
            transport_.send_numbered(number, m.data(), m.size());
        },
        [this](int32_t number, const Bytes &m) { deliver(number, m); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        services_.faults = faults_.get();
        // Counted now so that a status sent before the first tick already carries the number of
        // files.
        files_held_ = sandbox_.count_files();
    }
    // Must be cleared before the thread starts, or its loop would end at once after an earlier
    // stop.
    stopping_ = false;
    if (shared_ticker) {
        shared_ticker_ = shared_ticker;
        ticker_id_ = shared_ticker->add([this] { return tick(); });
        return true;
    }
    ticker_ = std::thread([this] {
        while (!stopping_.load()) {
            // A transfer's resend is due one round trip after its window,
            // which may be a few milliseconds: look often while one runs.
            bool transferring = tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(transferring ? 1 : 10));
        }
    });
    return true;
}

// Ticking is ended before the injector goes, since a tick can reach send, which uses it. A second
// call, such as the destructor's after an explicit stop, finds nothing to join or remove.
void Behaviour::stop() {
    stopping_ = true;
    if (ticker_.joinable()) ticker_.join();
    if (shared_ticker_) {
        shared_ticker_->remove(ticker_id_);
        shared_ticker_ = nullptr;
    }
    faults_.reset();
}

void Behaviour::note(const std::string &text) const {
    if (trace_) trace_->note(settings_.dev_id, text);
}

// Returns the message's number, or 0 when nothing was sent; numbers start at 1 on each link, so 0
// is never a real one. The caller holds mutex_. sent_ counts what is given to the injector,
// including messages it then drops.
int32_t Behaviour::send(const Bytes &message) {
    if (!transport_.linked() || !faults_) return 0;
    int32_t number = ++number_;
    ++sent_;
    faults_->send(number, message);
    return number;
}

// Writes bytes 44 to 55, so the buffer must hold at least 56 bytes. It reads guarded state and is
// called with mutex_ held.
void Behaviour::fill_status(uint8_t *m) const {
    put32(m + 44, static_cast<uint32_t>(records_.held()));
    put32(m + 48, static_cast<uint32_t>(files_held_));
    put32(m + 52, control_.packed_clock());
}

// Messages outside 1 to 1400 bytes are dropped before the trace. The mutex is not taken here but
// in deliver, and the bytes are copied because delivery may come after the caller's buffer is
// gone.
void Behaviour::on_message(const uint8_t *message, size_t length, int32_t number) {
    if (!message || length == 0 || length > 1400) return;
    if (trace_) trace_->message(settings_.dev_id, false, number, message, length);
    if (!faults_) return;
    faults_->receive(number, Bytes(message, message + length));
}

// Everything reached from here runs with mutex_ held. The mutex is not recursive, so that code
// must not call methods that lock it again, such as add_record or summary.
void Behaviour::deliver(int32_t number, const Bytes &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A datagram seen twice on this link is a duplicate, not a new request.
    if (!seen_.insert(number).second) {
        ++duplicates_;
        return;
    }
    seen_order_.push_back(number);
    // The set answers lookups and the deque keeps arrival order, so both must change together. The
    // 4097th new number pushes out the oldest, which would then be accepted again.
    if (seen_order_.size() > 4096) {
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
    }
    ++received_;
    handle(Reader(message.data(), message.size()));
}

void Behaviour::handle(const Reader &m) {
    if (!m.covers(1)) return;
    // Filled in only for the two command types; control_ does not read it for the others.
    CommandTable::Facts facts;
    switch (m.u8(0)) {
        case kTypeStatus:
            // A status message with 2 in its third byte sets the clock. Any other is the host's
            // idle reply, which both documents_ and control_ need to hear about.
            if (m.covers(3) && m.u8(2) == 2) {
                control_.on_message(m, facts);
            } else {
                documents_.on_idle_reply();
                control_.on_idle_reply();
            }
            return;
        case kTypeDocument:
            documents_.on_document(m);
            return;
        case kTypeFirmware:
            firmware_.on_message(m);
            return;
        case kTypeFile:
            files_.on_request(m);
            return;
        case kTypeRecord:
            records_.on_ack(m);
            return;
        case kTypeStream:
            stream_.on_ack(m);
            return;
        case kTypeUpload:
            upload_.on_message(m);
            return;
        case kTypeCommand:
        case kTypeCommandRet:
            facts.firmware = settings_.firmware;
            facts.serial = settings_.serial;
            facts.clock = control_.clock_text();
            facts.packed_clock = static_cast<int32_t>(control_.packed_clock());
            facts.records = records_.held();
            facts.files = files_held_;
            control_.on_message(m, facts);
            return;
        case kTypeLock:
            // The record first, so a host that reads it after the lock's
            // answer finds the new state.
            if (m.covers(3)) transport_.report_lock_state(m.u8(2));
            control_.on_message(m, facts);
            return;
        case kTypeStatusRequest:
            control_.on_message(m, facts);
            return;
        default:
            return;  // not a message a terminal takes
    }
}

// Runs when a link begins and when it ends. Numbering restarts, so the seen numbers must be
// forgotten as well, or the new link's first messages would be dropped as duplicates.
void Behaviour::on_link(bool linked) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(linked ? "linked" : "link ended");
    if (faults_) faults_->clear();
    number_ = 0;
    seen_.clear();
    seen_order_.clear();
    control_.on_link();
    files_.on_link();
    upload_.on_link();
    records_.on_link();
    frames_.on_link();
    documents_.on_link();
    stream_.cancel(0);
}

bool Behaviour::tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = now_ms();
    // Recounted about once a second rather than on each tick, so the number in statuses and
    // command answers can be that old.
    if (now - files_counted_ > 1000) {
        files_held_ = sandbox_.count_files();
        files_counted_ = now;
    }
    stream_.tick(now);
    documents_.tick(now);
    upload_.tick(now);
    firmware_.tick(now);
    records_.tick(now);
    frames_.tick(now);
    // Comes after documents_.tick so that it sees the current busy state, which holds back the
    // periodic status.
    control_.tick(now, documents_.busy());
    // Decides how soon the behaviour's own thread looks again. Waiting records are not part of it,
    // so they alone keep the slower pace.
    return stream_.any_busy() || documents_.busy() || upload_.busy() || firmware_.busy();
}

void Behaviour::add_record(Record r) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.add(std::move(r));
}

void Behaviour::add_frame(Frame f) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.add(std::move(f));
}

// One lock covers all the values, so they belong to the same moment. Pulls list the upload results
// first, then the firmware ones. Without an injector the dropped counts stay 0, so they must be
// read before stop.
Behaviour::Summary Behaviour::summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Summary s;
    s.clock = control_.clock_text();
    s.clock_offset = control_.clock_offset();
    s.lock_state = control_.lock_state();
    s.records_held = records_.held();
    s.records_delivered = records_.delivered();
    s.frames_held = frames_.held();
    s.frames_delivered = frames_.delivered();
    s.documents = documents_.received();
    auto a = upload_.results(), b = firmware_.results();
    s.pulls = a;
    s.pulls.insert(s.pulls.end(), b.begin(), b.end());
    s.commands = control_.commands_seen();
    s.file_refusals = files_.refused();
    s.received = received_;
    s.sent = sent_;
    s.duplicates_dropped = duplicates_;
    if (faults_) {
        s.fault_dropped_out = faults_->dropped(true);
        s.fault_dropped_in = faults_->dropped(false);
        s.faults = faults_->counts();
    }
    return s;
}

}  // namespace nuv::sim
