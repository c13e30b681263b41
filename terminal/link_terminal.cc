/*
 * Joins a behaviour to a link in both directions: the link's hooks hand received messages and link
 * changes to the behaviour, which sends back through the transport methods here. The behaviour
 * starts before the link, so the first message finds it running. A send gate shared by start(),
 * stop() and send_numbered() decides whether a message may still go out.
 */
#include "terminal/link_terminal.h"

namespace nuv::sim {

link::TerminalConfig SimTerminal::link_config(const TerminalSettings &s) {
    link::TerminalConfig c;
    c.dev_id = s.dev_id;
    // Listening on any address binds to 0, while c.ip below still carries the terminal's own
    // address.
    c.bind = {s.listen_any ? 0u : s.ip, s.port};
    c.server = {s.server_ip, s.server_port};
    // The terminal holds its own key only: given as such, or derived here
    // from the site key for the simulator's convenience.
    if (s.terminal_key)
        c.key = *s.terminal_key;
    else
        c.key = link::derive_terminal_key(s.key.data(), s.dev_id);
    if (s.host_timeout_ms) c.host_timeout_ms = *s.host_timeout_ms;
    if (s.agent_key) {
        std::array<uint8_t, link::kKeySize> a{};
        std::copy(s.agent_key->begin(), s.agent_key->end(), a.begin());
        c.agent_key = a;
    }
    c.auto_link = true;
    c.device_type = s.device_type;
    c.serial = s.serial.substr(0, 32);
    c.firmware = s.firmware.substr(0, 32);
    c.mac = s.mac;
    c.ip = s.ip;
    c.server_id = 0;
    return c;
}

SimTerminal::SimTerminal(const TerminalSettings &settings, std::shared_ptr<Trace> trace,
                         std::shared_ptr<const CommandTable> commands, link::TerminalPool *pool, Ticker *ticker)
    : pool_(pool),
      ticker_(ticker),
      link_(link_config(settings)), behaviour_(settings, *this, std::move(trace), std::move(commands)) {
    // The hooks are set once both members exist and before start() runs the link, so no message
    // arrives without one.
    link_.on_message = [this](const uint8_t *m, size_t n, int32_t number) {
        behaviour_.on_message(m, n, number);
    };
    link_.on_link = [this](bool up) { behaviour_.on_link(up); };
}

SimTerminal::~SimTerminal() {
    stop();
}

bool SimTerminal::start(std::string &error) {
    {
        std::unique_lock<std::shared_mutex> gate(send_gate_);
        closing_ = false;
    }
    if (!behaviour_.start(error, ticker_)) return false;
    // A link that fails to start takes the behaviour down again, so its repeats do not go on
    // without a link.
    if (!(pool_ ? link_.start(*pool_, error) : link_.start(error))) {
        behaviour_.stop();
        return false;
    }
    started_ = true;
    return true;
}

void SimTerminal::stop() {
    {
        std::unique_lock<std::shared_mutex> gate(send_gate_);
        // The gate is released before the link stops, so a send arriving meanwhile returns false
        // at once and does not wait for the stop to finish.
        closing_ = true;
    }
    // The link first, so no message reaches a stopped behaviour.
    link_.stop();
    behaviour_.stop();
    started_ = false;
}

uint32_t SimTerminal::address() const {
    return link::get_u32(link_.record().data() + 16);
}
uint32_t SimTerminal::mask() const {
    return link::get_u32(link_.record().data() + 20);
}
uint32_t SimTerminal::gateway() const {
    return link::get_u32(link_.record().data() + 24);
}

bool SimTerminal::send_numbered(int32_t number, const uint8_t *message, size_t length) {
    std::shared_lock<std::shared_mutex> gate(send_gate_);
    if (closing_) return false;
    return link_.send_numbered(number, message, length);
}

bool SimTerminal::linked() const {
    return link_.linked();
}

void SimTerminal::report_lock_state(uint8_t state) {
    link_.set_lock_state(state);
}

}  // namespace nuv::sim
