// A site for the HTTP tests: terminals, records and frames taken from the
// library through its C interface (records acknowledged as they are taken,
// frames autosaved), held in memory. It stands where the collector's store
// stands in tessel-collect, so that the HTTP side is tested against real
// terminals.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/http/site.h"

namespace nuv::collect::http {

class LiveSite : public SiteData {
  public:
    explicit LiveSite(std::filesystem::path frames_dir);
    ~LiveSite() override;

    void add_terminal(uint32_t dev_id, std::string name);
    size_t record_count();

    std::vector<TerminalView> terminals() override;
    std::vector<RecordView> records(const RecordFilter &f) override;
    std::vector<FrameView> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) override;
    std::filesystem::path frames_dir() override { return frames_dir_; }
    SiteCounters counters() override;

  private:
    void take_records();

    const std::filesystem::path frames_dir_;
    std::mutex mutex_;
    std::map<uint32_t, std::string> names_;                 // guarded by mutex_
    std::vector<RecordView> records_;                        // guarded by mutex_
    std::map<std::string, int64_t> frame_ids_;               // guarded by mutex_: path -> id
    std::atomic<bool> stopping_{false};
    std::thread taker_;
};

}  // namespace nuv::collect::http
