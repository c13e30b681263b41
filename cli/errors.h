// Result codes of the library as one-line messages and exit statuses.
#pragma once

#include <cstdint>
#include <string>

namespace tessel_cli {

enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,    // anything not listed below
    kExitUsage = 2,      // bad arguments
    kExitNoDevice = 3,   // -1
    kExitTimeout = 4,    // -2
    kExitRefused = 5,    // -3
    kExitState = 6,      // -4
    kExitInit = 7,       // the library could not start
};

// What the operation was, so the message can say what to check.
enum class Op {
    kInit, kConnect, kConnectId, kSearch, kStatus, kCommand, kCommandReturn, kLock, kClock, kAddress,
    kList, kMkdir, kDelete, kRename, kDownload, kUpload, kUpdate, kDocument, kRecord, kFrame, kWaitOnline,
};

// One line: what failed, and what to check.
std::string explain(Op op, int32_t result);
int exit_status(int32_t result);

}  // namespace tessel_cli
