#include "errors.h"

namespace tessel_cli {

int exit_status(int32_t result) {
    switch (result) {
        case -1: return kExitNoDevice;
        case -2: return kExitTimeout;
        case -3: return kExitRefused;
        case -4: return kExitState;
        default: return result < 0 ? kExitFailure : kExitOk;
    }
}

std::string explain(Op op, int32_t r) {
    switch (op) {
        case Op::kInit:
            if (r == -1) return "the link server library could not be loaded: libNUV_link_server must lie beside libNUV_link_api or the tessel program";
            if (r == -2) return "the link server refused to start: check --server-ip is an address of this machine and --port is free";
            break;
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
            if (r == -2) return "no terminal came online within the time-out";
            break;
        case Op::kRecord:
            if (r == -2) return "no record arrived within the time-out";
            if (r == -3) return "another reader is taking this terminal's records";
            break;
        case Op::kFrame:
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
        case Op::kCommandReturn:
            if (r == -3) return op == Op::kCommand ? "the terminal refused the command, or it is longer than 1024 characters"
                                                 : "no answer, or the command is longer than 1024 characters";
            break;
        case Op::kClock:
            if (r == -3) return "not a date: use yyyy-mm-dd hh:mm:ss (or yyyy/mm/dd, or \"now\")";
            break;
        case Op::kDownload:
            if (r == -3) return "the local file could not be written, or the device path is too long";
            break;
        case Op::kUpload:
        case Op::kDocument:
            if (r == -3) return "the local file could not be read, or an argument is out of range";
            if (r == -4) return "finger index must be 0 to 9";
            break;
        default:
            break;
    }
    switch (r) {
        case -1: return "no such terminal: connect first (--device ADDRESS or --id N)";
        case -2: return "the terminal did not answer in time: check it is online, or raise --timeout";
        case -3: return "refused: the terminal or the library rejected the request";
        case -4: return "not allowed now";
        default: return "failed with result " + std::to_string(r);
    }
}

}  // namespace tessel_cli
