// A virtual terminal on the real link: the link protocol's terminal side
// (link/terminal.h) carrying one Behaviour. Tests start these in-process;
// tessel-sim starts one per simulated terminal, their links on one
// TerminalPool when it runs several.
//
//   nuv::sim::TerminalSettings s;  s.dev_id = 1001; s.ip = ...; s.key = ...;
//   s.directory = "/tmp/t1001";
//   nuv::sim::SimTerminal t(s, nullptr, nullptr);
//   std::string error;
//   if (!t.start(error)) ...;
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "link/terminal.h"
#include "link/terminal_pool.h"
#include "terminal/behaviour.h"

namespace nuv::sim {

class SimTerminal : public Transport {
  public:
    // pool: the link runs on the pool's threads instead of a thread of its
    // own; ticker: so do the behaviour's repeats. Both must outlive stop().
    SimTerminal(const TerminalSettings &settings, std::shared_ptr<Trace> trace,
                std::shared_ptr<const CommandTable> commands, link::TerminalPool *pool = nullptr,
                Ticker *ticker = nullptr);
    ~SimTerminal() override;

    bool start(std::string &error);
    void stop();

    // The link underneath: tests set its hooks (on_sent, lose_received) before start().
    link::Terminal &link() { return link_; }
    Behaviour &behaviour() { return behaviour_; }
    const Behaviour &behaviour() const { return behaviour_; }
    // The address, mask and gateway the terminal reports now (host order);
    // the host's address message changes them.
    uint32_t address() const;
    uint32_t mask() const;
    uint32_t gateway() const;

    bool send_numbered(int32_t number, const uint8_t *message, size_t length) override;
    bool linked() const override;
    void report_lock_state(uint8_t state) override;

  private:
    static link::TerminalConfig link_config(const TerminalSettings &s);
    link::TerminalPool *const pool_;
    Ticker *const ticker_;
    link::Terminal link_;
    Behaviour behaviour_;
    bool started_ = false;
    // The behaviour's ticker sends through the link at any time; stop() closes
    // the link's socket. Sends hold send_gate_ shared and check closing_;
    // stop() sets closing_ under it exclusively, so no send is under way when
    // the socket closes.
    std::shared_mutex send_gate_;
    bool closing_ = false;  // guarded by send_gate_
};

}  // namespace nuv::sim
