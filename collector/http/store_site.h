// SiteData over the collector: its own connection to the collector's
// database (a Store serves one thread at a time, so the HTTP side never
// shares the collector's), the collector's counters, and the library's view
// of each terminal (online, lock state, clock).
#pragma once

#include <memory>
#include <mutex>

#include "collector.h"
#include "collector/http/site.h"
#include "settings.h"

namespace nuv::collect::http {

class StoreSite : public SiteData {
  public:
    StoreSite(const Collector &collector, const Settings &settings);

    std::vector<TerminalView> terminals() override;
    std::vector<RecordView> records(const RecordFilter &f) override;
    std::vector<FrameView> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) override;
    std::filesystem::path frames_dir() override { return frames_dir_; }
    SiteCounters counters() override;

  private:
    // Runs fn with the store, opening it first if needed; throws StoreError.
    template <typename F>
    auto with_store(F fn);

    const Collector &collector_;
    const std::string db_url_;
    const std::string time_zone_;
    const std::filesystem::path frames_dir_;
    std::mutex mutex_;
    std::unique_ptr<Store> store_;  // guarded by mutex_; null until opened, or after a failure
    // Tessel_select_dev walks the library's table with one cursor for the
    // whole process; the collector never walks it, the HTTP side under this.
    std::mutex walk_mutex_;
};

}  // namespace nuv::collect::http
