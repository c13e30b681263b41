// Uploads to terminals (photos, fingerprints, documents, firmware) as jobs:
// the request that starts one returns at once with the job's id, the job runs
// on a thread of its own, and its progress is read while it runs. The
// uploaded bytes go to a file without a name (O_TMPFILE) that the job closes
// when it ends; the actions get it as /proc/self/fd/N.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/http/site.h"

namespace nuv::collect::http {

struct JobView {
    int64_t id = 0;
    std::string kind;  // "photo", "finger", "document", "firmware"
    uint32_t dev_id = 0;
    std::string state;  // "running", "done", "failed"
    int64_t bytes = 0;  // size of the upload
    int64_t done = 0;   // bytes the terminal has taken so far
    int32_t result = 0;  // the library's result code once ended
    std::string error;
};

class JobRunner {
  public:
    JobRunner(TerminalActions &actions, int max_running = 8, int firmware_stall_s = 60);
    ~JobRunner();  // waits for running jobs to end

    // The job's upload runs as run(file path); nullopt when too many run.
    // firmware: run returns at once and the terminal pulls the file later.
    std::optional<int64_t> start(const std::string &kind, uint32_t dev_id, const std::string &content,
                                 std::function<int32_t(const std::string &)> run, bool firmware,
                                 std::string &error);
    std::optional<JobView> get(int64_t id);
    std::vector<JobView> list();
    int running();
    // Bytes taken by terminals over every ended job.
    uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }

  private:
    void run_job(std::shared_ptr<JobView> job, int fd, std::function<int32_t(const std::string &)> run,
                 bool firmware);
    void watch_firmware(const std::shared_ptr<JobView> &job, int fd);
    void update(const std::shared_ptr<JobView> &job, const std::function<void(JobView &)> &f);

    TerminalActions &actions_;
    const int max_running_;
    const int firmware_stall_s_;

    std::mutex mutex_;
    std::condition_variable ended_;
    int64_t next_id_ = 1;                             // guarded by mutex_
    int running_ = 0;                                 // guarded by mutex_
    std::deque<std::shared_ptr<JobView>> jobs_;       // guarded by mutex_; the last 200
    std::vector<std::pair<std::shared_ptr<JobView>, std::thread>> threads_;  // guarded by mutex_
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> bytes_sent_{0};
};

// The position of another descriptor of this process open on the same file
// as own_fd (how far the library has read it), or nullopt when there is none
// (Linux: /proc/self/fdinfo).
std::optional<int64_t> open_file_position(int own_fd);

}  // namespace nuv::collect::http
