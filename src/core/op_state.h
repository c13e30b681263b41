// The pending-request codes of DeviceEntry::op_state.
#pragma once

#include <cstdint>

namespace nuv {

enum OpState : int32_t {
    kOpIdle = 0,             // idle, or the request was answered
    kOpLinking = 1,          // a connect waits for the link report
    kOpStatusQuery = 2,      // status query sent
    kOpLock = 3,             // lock or unlock sent
    kOpClock = 4,            // clock setting sent
    kOpDocStart = 5,         // document start sent
    kOpDocRunning = 6,       // document transfer running
    kOpCommand = 7,          // command sent
    kOpCommandReturn = 8,    // command with return sent
    kOpRefused = 9,          // the terminal refused the command
    kOpFileRequest = 10,     // file operation request sent
    kOpFileReply = 11,       // file operation answer arriving
    kOpDownloadRequest = 12, // download request sent
    kOpDownloading = 13,     // download arriving
    kOpUploadRequest = 14,   // upload request sent
    kOpUploading = 15,       // upload running
};

}  // namespace nuv
