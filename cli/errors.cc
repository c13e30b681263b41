/*
 * Translates one library result into three forms: an exit status for scripts, a short word for
 * JSON and a sentence for people. exit_status looks at the result alone, while explain also takes
 * the operation, because the same number has different causes in different calls. exit_kind works
 * on the status, not on the result, so it also covers statuses that no library result produces,
 * such as kExitUsage. The functions share no state, and a new result code needs a place in both
 * exit_status and explain.
 */
#include "errors.h"

namespace tessel_cli {

// This text repeats the values of the Exit enum by hand, so a change to one must be made in the
// other.
const char kExitTable[] =
    "Exit status (every command):\n"
    "  0    done\n"
    "  1    other failure (a local file that cannot be read or written, ...)\n"
    "  2    bad arguments: nothing was sent\n"
    "  3    not found: no such terminal, or no such file on it\n"
    "  4    no answer in time, or fewer results than --count asked for\n"
    "  5    refused by the terminal or the library\n"
    "  6    not allowed now (an update running, ...)\n"
    "  7    the library could not start (link server missing, address in use)\n"
    "  130  interrupted (SIGINT, Ctrl-C); 143: stopped (SIGTERM)\n";

// Only negative results are failures: a count or a device ID such as 1001 gives kExitOk, just as 0
// does. A negative value without a case of its own, such as -7, gives kExitFailure.
int exit_status(int32_t result) {
    switch (result) {
        case -1: return kExitNotFound;
        case -2: return kExitTimeout;
        case -3: return kExitRefused;
        case -4: return kExitState;
        default: return result < 0 ? kExitFailure : kExitOk;
    }
}

// kExitFailure has no case and gets its word from the default, together with any status that is
// not in the enum.
const char *exit_kind(int status) {
    switch (status) {
        case kExitOk: return "none";
        case kExitUsage: return "usage";
        case kExitNotFound: return "not_found";
        case kExitTimeout: return "timeout";
        case kExitRefused: return "refused";
        case kExitState: return "not_now";
        case kExitInit: return "init";
        case kExitInterrupt:
        case kExitTerminate: return "interrupted";
        default: return "failure";
    }
}

// Looks first for a message specific to the operation, then falls back to the general one. For
// example, kClock with -3 names the date, while kClock with -2 matches nothing in its case, breaks
// out and gets the general time-out text.
std::string explain(Op op, int32_t r) {
    switch (op) {
        case Op::kInit:
            if (r == -1) return "the link server library could not be loaded: libNUV_link_server must lie beside libNUV_link_api or the tessel program";
            if (r == -2) return "the link server refused to start: check --server-ip is an address of this machine and --port is free";
            break;
        // Each case ends in break, not return, so that a result it does not list reaches the
        // second switch.
        case Op::kConnect:
            if (r == -1) return "no terminal answered at that address: check the address and --dev-port, that the terminal is on this network, and the key (NUV_LINK_KEY): a terminal with another key cannot read the request";
            if (r == -2) return "the terminal answered but no link report arrived: check the key (NUV_LINK_KEY) and the server address the terminal reports to";
            if (r == -3) return "the terminal answered but is locked and did not link: unlock it at the terminal";
            break;
        case Op::kConnectId:
            if (r == -1) return "dev_id 0 names no terminal";
            if (r == -2) return "no link report arrived: check the dev_id, the key (NUV_LINK_KEY) and that the terminal is reachable";
            break;
        case Op::kWaitOnline:
            if (r == -2) return "no terminal came online within the time-out: check the terminals report to this --server-ip and --port, and the key";
            break;
        case Op::kRecord:
            if (r == -2) return "no record arrived within the time-out";
            if (r == -3) return "another reader is taking this terminal's records";
            break;
        case Op::kFrame:
            // For a frame, -2 and -3 differ in kind: the first is a wait that ran out, the second
            // means nothing to fetch or nowhere to write it.
            if (r == -2) return "no whole frame arrived within the time-out";
            if (r == -3) return "no frame is parked, or the local file could not be written";
            if (r == -4) return "frames are saved automatically, or this terminal type takes no pictures";
            break;
        case Op::kUpdate:
            if (r == -3) return "the firmware image could not be read";
            if (r == -4) return "a firmware update is already running on this terminal";
            if (r == -2) return "the terminal did not take the whole image in time: check it is online, or raise --wait";
            break;
        case Op::kCommand:
            if (r == -3) return "the terminal refused the command (unknown to it?), or it is longer than 1024 characters";
            break;
        case Op::kCommandReturn:
            if (r == -3) return "the terminal gave no answer it could make, or the command is longer than 1024 characters";
            break;
        case Op::kClock:
            if (r == -3) return "the terminal refused the date";
            break;
        case Op::kDownload:
            if (r == -3) return "the terminal has no such file, or the local file could not be written";
            if (r == -2) return "the terminal stopped sending (offline?, or the file went away): raise --timeout or try again";
            break;
        case Op::kUpload:
            if (r == -3) return "the local file could not be read, or the terminal refused the path (a missing folder?)";
            break;
        // These three share one message because each sends a local file, so -3 can come from
        // either side.
        case Op::kDocument:
        case Op::kPhoto:
        case Op::kFinger:
            if (r == -3) return "the local file could not be read, or the terminal refused the document";
            if (r == -4) return "finger index must be 0 to 9";
            break;
        case Op::kDelete:
        case Op::kDeletePhoto:
        case Op::kDeleteFinger:
        case Op::kRename:
        case Op::kMkdir:
        case Op::kList:
            if (r == -3) return "the terminal refused: check the path exists (or, for mkdir, does not) and is allowed";
            // Replaces the general time-out text because here silence may also mean that the path
            // does not exist.
            if (r == -2) return "the terminal did not answer in time: check it is online, or raise --timeout; a missing file or folder may also get no answer";
            break;
        // Operations without a case, such as kSearch, kStatus and kLock, use only the general
        // messages.
        default:
            break;
    }
    switch (r) {
        case -1: return "no such terminal: connect first (--device ADDRESS or --id N)";
        case -2: return "the terminal did not answer in time: check it is online, or raise --timeout";
        case -3: return "refused: the terminal or the library rejected the request";
        case -4: return "not allowed now";
        // Keeps the number visible for a result that has no text, so -9 reads "failed with result
        // -9".
        default: return "failed with result " + std::to_string(r);
    }
}

}  // namespace tessel_cli
