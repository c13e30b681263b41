// The pull server's share of a device entry: the open local file of an upload
// (type 14) and of a firmware update (type 4), served to the terminal's pulls
// by their handlers (busy rows 3 and 2) and closed by the host thread that
// opened them, inside a dispatch pause. All fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/device_entry.h"
#include "core/feature_part.h"

namespace nuv {

struct PullServer : FeaturePart {
    std::atomic<FILE *> upload_file{nullptr};
    std::atomic<int32_t> upload_offset{0};
    // The host gave up on the upload: later pulls get the failure reply, not the
    // end of the file, or the terminal would keep the part it has as the whole.
    std::atomic<bool> upload_abandoned{false};
    std::atomic<FILE *> update_file{nullptr};
    // Where the pulls left each file's read position, so that a pull in
    // sequence needs no seek; -1 when not known. Set to -1 before a new file is
    // stored, then written only by the pull holding the file's busy row.
    std::atomic<int64_t> upload_pos{-1};
    std::atomic<int64_t> update_pos{-1};
    std::atomic<int32_t> update_state{0};
};

inline PullServer &pull_server(const DeviceEntry &entry) { return entry.pull_server.get(); }

}  // namespace nuv
