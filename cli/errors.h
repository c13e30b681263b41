// Exit statuses, one table for every command, and the library's result codes
// as messages that name the likely causes.
#pragma once

#include <cstdint>
#include <string>

namespace tessel_cli {

enum Exit : int {
    kExitOk = 0,
    kExitFailure = 1,      // anything not listed below (a local file that cannot be written, ...)
    kExitUsage = 2,        // bad arguments, found before anything is sent
    kExitNotFound = 3,     // no such terminal (-1), or no such file on it
    kExitTimeout = 4,      // no answer in time (-2), or fewer results than asked for
    kExitRefused = 5,      // the terminal or the library refused (-3)
    kExitState = 6,        // not allowed now (-4)
    kExitInit = 7,         // the library could not start
    kExitInterrupt = 130,  // SIGINT (Ctrl-C)
    kExitTerminate = 143,  // SIGTERM
};

// The table as --help and the README show it.
extern const char kExitTable[];

// What the operation was, so the message can say what to check.
enum class Op {
    kInit, kConnect, kConnectId, kSearch, kStatus, kCommand, kCommandReturn, kLock, kClock, kAddress,
    kList, kMkdir, kDelete, kRename, kDownload, kUpload, kUpdate, kDocument, kPhoto, kFinger, kDeletePhoto,
    kDeleteFinger, kRecord, kFrame, kWaitOnline,
};

// The likely causes of result r of op.
std::string explain(Op op, int32_t result);
int exit_status(int32_t result);
// "timeout", "refused", ...: the "error" field of the JSON error object.
const char *exit_kind(int status);

}  // namespace tessel_cli
