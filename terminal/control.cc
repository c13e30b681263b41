/*
 * Answers the host's control messages and sends the terminal's periodic status. Replies go out
 * through the shared services within the same on_message call, and command lines are looked up in
 * a table where loaded answers win over built-in ones. The terminal's clock is kept as an offset
 * from the system clock, so setting it never touches the machine's own time. Nothing here locks:
 * Behaviour calls in with its mutex held.
 */
#include "terminal/control.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nuv::sim {

namespace {

int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Reads lines of the form name=value,text. "door=-1,jammed, call" gives door the value -1 and the
// text "jammed, call", since only the first comma after the equals sign splits. A repeated name
// replaces the earlier entry. Entries are stored as they are read, so those ahead of a bad line
// remain after a failure.
bool CommandTable::load(const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the command table " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Files with Windows line ends would otherwise leave a carriage return at the end of each
        // answer text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('='), comma = line.find(',', eq == std::string::npos ? 0 : eq);
        std::string where = path + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos || eq == 0 || comma == std::string::npos) {
            error = where + "want name=value,text";
            return false;
        }
        std::string value = line.substr(eq + 1, comma - eq - 1);
        char *end = nullptr;
        long v = std::strtol(value.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
        // refused. An empty value needs its own test because end then already points at the
        // terminator.
        if (value.empty() || *end != 0 || v < INT32_MIN || v > INT32_MAX) {
            error = where + "the value \"" + value + "\" is not a 32-bit integer";
            return false;
        }
        std::string name = line.substr(0, eq);
        // answer() cuts the line at its first space, so a name containing one could never match.
        if (name.find(' ') != std::string::npos) {
            error = where + "a command name is one word";
            return false;
        }
        std::string text = line.substr(comma + 1);
        if (text.size() > 1020) {
            error = where + "an answer text holds at most 1020 characters";
            return false;
        }
        user_[name] = CommandAnswer{static_cast<int32_t>(v), text};
    }
    return true;
}

// The first word selects the answer and the rest matters only to echo: "echo a b" gives the value
// 3 and the text "a b". A loaded entry matches whatever follows its name. For an unknown command
// out is left unchanged.
bool CommandTable::answer(const std::string &line, const Facts &f, CommandAnswer &out) const {
    size_t space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto user = user_.find(name);
    if (user != user_.end()) {
        out = user->second;
        return true;
    }
    if (name == "ping") {
        out = {0, "pong"};
    } else if (name == "version") {
        out = {0, f.firmware};
    } else if (name == "serial") {
        out = {0, f.serial};
    } else if (name == "time") {
        out = {f.packed_clock, f.clock};
    } else if (name == "records") {
        out = {f.records, std::to_string(f.records) + " records held"};
    } else if (name == "files") {
        out = {f.files, std::to_string(f.files) + " files held"};
    } else if (name == "echo") {
        // The value is the full length even when the text is cut: 1050 characters give 1050 with
        // the first 1020 of them.
        out = {static_cast<int32_t>(rest.size()), rest.substr(0, 1020)};
    } else if (name == "reboot" || name == "beep" || name == "door") {
        out = {0, "ok"};
    } else {
        return false;
    }
    return true;
}

uint32_t Control::packed_clock() const {
    return pack_time(seconds_to_civil(system_seconds() + clock_offset_));
}
std::string Control::clock_text() const {
    return format_time(seconds_to_civil(system_seconds() + clock_offset_));
}

// Any status, requested or periodic, restarts the interval and counts as unanswered. The retry
// count is left to tick, which alone knows whether this is a repeat.
void Control::send_status() {
    Bytes m(kStatusLength, 0);
    m[0] = kTypeStatus;
    if (s_.fill_status) s_.fill_status(m.data());
    last_status_ = s_.now_ms();
    status_unanswered_ = true;
    s_.send(m);
}

// Returns false for a message it does not take.
bool Control::on_message(const Reader &m, const CommandTable::Facts &facts) {
    switch (m.u8(0)) {
        case kTypeStatusRequest:
            send_status();
            return true;
        case kTypeStatus: {
            if (!m.covers(8) || m.u8(2) != 2) return false;  // not a clock setting
            CivilTime t = unpack_time(m.u32(4));
            // For a time 100 seconds ahead of the system clock the offset becomes 100, and the
            // terminal's clock runs on from there.
            clock_offset_ = civil_to_seconds(t) - system_seconds();
            if (s_.note) s_.note("clock set to " + format_time(t));
            Bytes ack(8, 0);
            ack[0] = kTypeClockAck;
            s_.send(ack);
            return true;
        }
        case kTypeLock: {
            if (!m.covers(3)) return true;
            lock_state_ = m.u8(2);
            Bytes ack(8, 0);
            ack[0] = kTypeLock;
            ack[2] = lock_state_;
            s_.send(ack);
            return true;
        }
        case kTypeCommand:
        case kTypeCommandRet: {
            // Eight bytes of header and at least one of command text; anything shorter is neither
            // counted nor answered.
            if (!m.covers(9)) return true;
            ++commands_seen_;
            uint32_t request = m.u32(4);
            std::string line = m.text(8, 1100);
            CommandAnswer answer;
            bool known = commands_.answer(line, facts, answer);
            if (m.u8(0) == kTypeCommand) {
                Bytes ack(8, 0);
                ack[0] = kTypeCommand;
                // The plain command type gets only known (1) or unknown (2) back, never the
                // answer's value or text.
                ack[3] = known ? 1 : 2;
                put32(&ack[4], request);
                s_.send(ack);
            } else {
                if (!known) answer = {-1, "unknown command"};
                // Twelve header bytes, the text and a closing zero, so "pong" makes a reply of 17
                // bytes.
                Bytes reply(12 + answer.text.size() + 1, 0);
                reply[0] = kTypeCommandAnswer;
                put32(&reply[4], request);
                put32(&reply[8], static_cast<uint32_t>(answer.value));
                std::copy(answer.text.begin(), answer.text.end(), reply.begin() + 12);
                s_.send(reply);
            }
            return true;
        }
        default:
            return false;
    }
}

// Sends a status when the interval has passed or none was sent yet, and otherwise repeats an
// unanswered one up to three times, retry_ms apart. Each repeat moves last_status_, so the next
// interval counts from the last one sent. While a document is arriving, repeats are held back too.
void Control::tick(int64_t now, bool documents_busy) {
    if (!s_.linked() || documents_busy) return;
    if (last_status_ == 0 || now - last_status_ >= s_.timing.status_interval_ms) {
        status_tries_ = 0;
        send_status();
    } else if (status_unanswered_ && now - last_status_ >= s_.timing.retry_ms && status_tries_ < 3) {
        ++status_tries_;
        send_status();
    }
}

}  // namespace nuv::sim
