// Status and control of a terminal: the periodic status (type 1) and the
// answer to status requests (type 7), free-text commands (types 16 and 5)
// from a built-in table plus a user table, lock and unlock (type 10) and the
// clock setting (type 1 with operation 2, answered by type 15).
#pragma once

#include <map>
#include <string>

#include "terminal/services.h"

namespace nuv::sim {

struct CommandAnswer {
    int32_t value = 0;
    std::string text;
};

// Commands by their first word. Built in: ping, version, serial, time,
// records, files, echo <text>, reboot, beep, door. The user table adds or
// replaces entries with lines "name=value,text" ('#' starts a comment).
class CommandTable {
  public:
    bool load(const std::string &path, std::string &error);
    void add(const std::string &name, CommandAnswer answer) { user_[name] = std::move(answer); }
    struct Facts {
        std::string firmware, serial, clock;
        int32_t packed_clock = 0, records = 0, files = 0;
    };
    // Nothing when the command is unknown (type 16 refuses it).
    bool answer(const std::string &line, const Facts &facts, CommandAnswer &out) const;

  private:
    std::map<std::string, CommandAnswer> user_;
};

class Control {
  public:
    Control(Services &services, const CommandTable &commands) : s_(services), commands_(commands) {}

    // Returns true when the message was one of this class's types.
    bool on_message(const Reader &m, const CommandTable::Facts &facts);
    void tick(int64_t now, bool documents_busy);
    // A host type 1 that is no clock setting answers the last status.
    void on_idle_reply() { status_unanswered_ = false; }
    void on_link() { last_status_ = 0; }
    void send_status();

    // The terminal's clock: the system clock (read as UTC) plus an offset.
    uint32_t packed_clock() const;
    std::string clock_text() const;
    int64_t clock_offset() const { return clock_offset_; }
    uint8_t lock_state() const { return lock_state_; }
    uint64_t commands_seen() const { return commands_seen_; }

  private:
    Services &s_;
    const CommandTable &commands_;
    int64_t clock_offset_ = 0;
    uint8_t lock_state_ = 0;
    int64_t last_status_ = 0;
    bool status_unanswered_ = false;
    int status_tries_ = 0;
    uint64_t commands_seen_ = 0;
};

}  // namespace nuv::sim
