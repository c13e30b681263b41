// Many terminals driven by a few shared threads instead of one thread each.
//
// A Terminal started with start(pool) gives the pool its socket and its next
// deadline; the pool's threads sleep in epoll until a socket has a datagram or
// the earliest deadline of its timer heap comes, so an idle terminal costs no
// wake-up between its keep-alives. What goes on the wire is the same as with
// a terminal's own thread.
//
// Each pool thread runs a loop of its own (its epoll set, its timer heap),
// and a terminal belongs to one loop for its whole run, so a terminal's
// callbacks still run one at a time, on one thread, never under the
// terminal's lock. Different terminals of one loop wait for each other's
// callbacks: keep them short.
//
//   nuv::link::TerminalPool pool(2);          // outlives every terminal it drives
//   nuv::link::Terminal t(config);
//   if (!t.start(pool, error)) ...;
//   ...
//   pool.stop();   // optional: ends every loop at once, so stopping many terminals is quick
//
// Linux only (epoll). Elsewhere a pool has no threads and start(pool) is
// start(): each terminal runs its own thread as before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nuv::link {

class Terminal;

class TerminalPool {
  public:
    // threads: the loops, at least 1.
    explicit TerminalPool(int threads = 1);
    ~TerminalPool();  // stop(); terminals still attached must be stopped before they are used again
    TerminalPool(const TerminalPool &) = delete;
    TerminalPool &operator=(const TerminalPool &) = delete;

    // True when terminals run on the pool's loops (Linux), false when each
    // runs its own thread.
    static bool shared_threads();

    // Ends the loops and joins them. Terminals stay attached but take nothing
    // more; their stop() then only closes their sockets. Safe to call twice.
    void stop();
    // Terminals attached now.
    size_t size() const;

  private:
    friend class Terminal;
    struct Loop;
    using Clock = std::chrono::steady_clock;

    // Registers the terminal's open socket with the least loaded loop; false
    // with a reason when the pool cannot take it (stopped, no epoll).
    bool attach(Terminal &terminal, std::string &error);
    // Unregisters it and returns once no loop runs anything of it, so the
    // caller may close its socket and free it. Never from its own callbacks.
    void detach(Terminal &terminal);
    // The terminal's timers want it back at `due` (or earlier). Any thread.
    void schedule(const Terminal &terminal, Clock::time_point due);

    // Constant after construction (the loops themselves are locked inside).
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace nuv::link
