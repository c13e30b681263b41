/*
 * Runs each upload on its own thread and keeps a record of it that callers can poll. start writes
 * the content to a nameless file and launches run_job, which hands the file's /proc path to the
 * given function. Progress comes from the library's transfer offset or, for firmware, from
 * watch_firmware reading the position of the library's own descriptor. Job records, the running
 * count and the thread list share one mutex, which is released around file writes, uploads and
 * joins.
 */
#include "collector/http/jobs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace nuv::collect::http {

namespace fs = std::filesystem;

// Finds the other descriptor by comparing device and inode, which still identify a file that has
// no name. own_fd is skipped because its own position stands at the end of the upload after start
// wrote it, not where the reader is.
std::optional<int64_t> open_file_position(int own_fd) {
    struct stat want {};
    if (::fstat(own_fd, &want) != 0) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == std::to_string(own_fd)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
        std::ifstream info("/proc/self/fdinfo/" + name);
        std::string key;
        int64_t value = 0;
        // fdinfo holds pairs such as "pos: 4096", so reading a word and a number at a time reaches
        // the position.
        while (info >> key >> value)
            if (key == "pos:") return value;
    }
    return std::nullopt;
}

namespace {

// A file with no name that holds an upload: nothing is left behind whatever
// way the process ends, and no other user can put another file in its
// place. The library opens it by the /proc/self/fd path. -1 on failure.
int anonymous_file() {
    const std::string dir = fs::temp_directory_path().string();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a private name, dropped at once.
    std::string templ = dir + "/tessel-collect-upload-XXXXXX";
    // mkostemp replaces the X's in place, so templ holds the real name for the unlink. The open
    // descriptor keeps the data alive after that.
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(templ.c_str());
    return fd;
}

}  // namespace

JobRunner::JobRunner(TerminalActions &actions, int max_running, int firmware_stall_s)
    : actions_(actions), max_running_(max_running), firmware_stall_s_(firmware_stall_s) {}

JobRunner::~JobRunner() {
    // Set before the joins, since the polling loops end only when they see it. A run call already
    // in progress is not interrupted, so the destructor waits for it.
    stopping_ = true;
    std::vector<std::pair<std::shared_ptr<JobView>, std::thread>> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out so that the joins happen without the mutex, which each job
        // needs once more before it ends.
        threads.swap(threads_);
    }
    for (auto &t : threads) t.second.join();
}

std::optional<int64_t> JobRunner::start(const std::string &kind, uint32_t dev_id, const std::string &content,
                                        std::function<int32_t(const std::string &)> run, bool firmware,
                                        std::string &error) {
    std::unique_lock lock(mutex_);
    if (running_ >= max_running_) {
        error = "too many uploads are running; try again when one has ended";
        return std::nullopt;
    }
    // The id is used up even when the file write fails below, so ids rise but may have gaps.
    const int64_t id = next_id_++;
    // Writing a large upload under the mutex would block every status query and progress update.
    lock.unlock();
    const int fd = anonymous_file();
    bool ok = fd >= 0;
    size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from off. Empty content skips it
    // and gives an empty file.
    while (ok && off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) ok = false;
        else off += static_cast<size_t>(n);
    }
    if (!ok) {
        if (fd >= 0) ::close(fd);
        error = "the upload could not be written to a local file";
        return std::nullopt;
    }
    auto job = std::make_shared<JobView>();
    job->id = id;
    job->kind = kind;
    job->dev_id = dev_id;
    job->state = "running";
    job->bytes = static_cast<int64_t>(content.size());
    std::vector<std::thread> ended;
    lock.lock();
    ++running_;
    jobs_.push_back(job);
    while (jobs_.size() > 200 && jobs_.front()->state != "running") jobs_.pop_front();
    // Threads of ended jobs are joined here, outside the lock they may still
    // be about to take for the last time.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->first->state != "running") {
            ended.push_back(std::move(it->second));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    // From here the job's thread owns fd and closes it. The thread is stored while the mutex is
    // held, so the job cannot change its state before its entry exists.
    threads_.emplace_back(job, std::thread(&JobRunner::run_job, this, job, fd, std::move(run), firmware));
    lock.unlock();
    for (auto &t : ended) t.join();
    return id;
}

// f runs with the mutex held, so it must not call get, list, running or update, which would
// deadlock.
void JobRunner::update(const std::shared_ptr<JobView> &job, const std::function<void(JobView &)> &f) {
    std::lock_guard lock(mutex_);
    f(*job);
}

void JobRunner::run_job(std::shared_ptr<JobView> job, int fd, std::function<int32_t(const std::string &)> run,
                        bool firmware) {
    const std::string file = "/proc/self/fd/" + std::to_string(fd);
    const uint32_t dev_id = job->dev_id;  // constant after start()
    std::atomic<bool> finished{false};
    std::thread progress;
    if (!firmware) {
        // The library reports how far a running document transfer got.
        progress = std::thread([&] {
            while (!finished && !stopping_) {
                // No offset means nothing to report yet, and done keeps its last value. The
                // minimum keeps done from passing the upload's size.
                if (auto off = actions_.transfer_offset(dev_id))
                    update(job, [&](JobView &j) { j.done = std::min(*off, j.bytes); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    const int32_t r = run(file);
    finished = true;
    // Joined before the final state is written, so a late offset cannot overwrite done; the thread
    // also refers to locals of this function.
    if (progress.joinable()) progress.join();
    // For firmware a zero result means only that the update was accepted, so the job stays
    // "running" while the terminal pulls. A refused update is finished in the other branch.
    if (firmware && r == 0) {
        watch_firmware(job, fd);
    } else {
        update(job, [&](JobView &j) {
            j.result = r;
            j.state = r == 0 ? "done" : "failed";
            if (r == 0) j.done = j.bytes;
            else j.error = "the terminal did not take it (result " + std::to_string(r) + ")";
        });
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A failed job adds the bytes it got through as well, since done keeps the last progress seen.
    bytes_sent_.fetch_add(static_cast<uint64_t>(job->done), std::memory_order_relaxed);
    --running_;
    ended_.notify_all();
}

// Ends in one of three ways: the library's descriptor is gone, the position stands still too long,
// or the runner is stopping. fd must stay open throughout, as it identifies the file to look for.
void JobRunner::watch_firmware(const std::shared_ptr<JobView> &job, int fd) {
    // The library answers the terminal's pulls from the file it opened and
    // closes it after the last byte; no export reports that progress, so it is
    // read from the open descriptor's position.
    using clock = std::chrono::steady_clock;
    auto last_move = clock::now();
    // No real position is -1, so the first reading counts as movement, even at 0, and restarts the
    // stall clock.
    int64_t last = -1;
    while (!stopping_) {
        const auto pos = open_file_position(fd);
        // No other descriptor on the file is taken as the library having closed it after the last
        // byte.
        if (!pos) {
            update(job, [](JobView &j) {
                j.done = j.bytes;
                j.state = "done";
            });
            return;
        }
        if (*pos != last) {
            last = *pos;
            last_move = clock::now();
            update(job, [&](JobView &j) { j.done = std::min(*pos, j.bytes); });
        } else if (clock::now() - last_move > std::chrono::seconds(firmware_stall_s_)) {
            // Lets a later update start: the terminal stopped pulling.
            actions_.start_firmware(job->dev_id, "");
            update(job, [](JobView &j) {
                j.state = "failed";
                j.result = -2;
                j.error = "the terminal stopped pulling the image";
            });
            return;
        }
        // With a stall limit of 60 s, this pause gives some 600 looks at an unmoving position
        // before the job fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Returns a copy, so the caller can read it without the mutex while the job goes on. An ended job
// pushed out of the history gives nullopt, like an unknown id.
std::optional<JobView> JobRunner::get(int64_t id) {
    std::lock_guard lock(mutex_);
    for (const auto &j : jobs_)
        if (j->id == id) return *j;
    return std::nullopt;
}

// Copies in the order the jobs were queued, oldest first, all taken under one lock.
std::vector<JobView> JobRunner::list() {
    std::lock_guard lock(mutex_);
    std::vector<JobView> out;
    for (const auto &j : jobs_) out.push_back(*j);
    return out;
}

// A job counts until its thread has closed the file, so it may still count briefly after its state
// says "done".
int JobRunner::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace nuv::collect::http
