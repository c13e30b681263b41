// The terminals of the `many` and `scale` rows, in processes of their own so
// the host's memory and CPU are measured alone.
//
// A farm process drives all its terminals from a TerminalPool (a thread or
// two on epoll), so idle terminals cost nothing between their keep-alives.
// One process holds a socket per terminal; when the open-file limit is lower
// than the count, the farm is split over as many processes as that needs,
// started and stopped all at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nuv::bench {

// The farm process itself: `nuv_bench farm COUNT PORT FIRST_ID RECORDS(0|1)
// MAX_SECONDS BASE_IP THREADS`. It runs until its stdin closes or
// MAX_SECONDS pass.
int run_farm(int argc, char **argv);

class Farm {
  public:
    // Starts count terminals with dev_ids from first_id that link to the host
    // at 127.0.0.1:port (records: each pushes records for ever); true once
    // every process has started all of its terminals.
    bool start(long count, uint16_t port, long first_id, bool records, long max_s);
    // Waits until every process has seen all its terminals linked; false
    // after limit_s. (The host's Tessel_get_wait_online walks its whole table
    // for each report, too slow to count 100,000 links by.)
    bool wait_linked(double limit_s);
    // Stops every process (they stop at once, in parallel) and waits for them.
    void stop();
    ~Farm() { stop(); }

    size_t processes() const { return processes_.size(); }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto &p : processes_) out.push_back(p.pid);
        return out;
    }
    // Terminals one process may hold: its open-file limit (hard) less what
    // else it opens, or NUV_BENCH_FARM_MAX when that is lower.
    static long per_process();

  private:
    struct Process {
        pid_t pid = 0;
        int in = -1;   // its stdin: closing it stops it
        int out = -1;  // its stdout: one line when started, one when all linked
    };
    // The process's next line, or empty at end of file or after the deadline (now_s()).
    static std::string read_line(int fd, double deadline);
    std::vector<Process> processes_;
};

}  // namespace nuv::bench
