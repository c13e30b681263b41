// The terminal's side of the document transfer: takes a document start
// (type 2, operation 1), asks for windows of packets with type 1 window
// requests, checks every packet's transfer id, position and check byte,
// repeats a window request until the window is whole (after the measured
// round trip: the host sends the whole window again and the packets already
// taken are kept), reports completion and
// stores the document in the sandbox: named documents under their device name,
// photos and fingerprint templates at the device paths that the delete
// operations use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "terminal/sandbox.h"
#include "terminal/services.h"

namespace nuv::sim {

struct ReceivedDocument {
    std::string device_path;
    uint8_t kind = 0;
    uint32_t announced_size = 0;
    uint32_t received_size = 0;
};

class DocumentReceiver {
  public:
    DocumentReceiver(Services &services, FileSandbox &sandbox) : s_(services), fs_(sandbox) {}

    // Host type 2 (start, packet, cancel).
    void on_document(const Reader &m);
    // A host type 1 that is no clock setting: the idle reply.
    void on_idle_reply();
    void tick(int64_t now);
    // Drops the transfer under way; the received list stays.
    void reset();
    // The link ended or began: also forgets which transfers were taken.
    void on_link();
    // While a transfer runs the terminal sends no plain status: the host would
    // take it for a restart.
    bool busy() const { return state_ != State::kIdle; }
    const std::vector<ReceivedDocument> &received() const { return received_; }

    // Where a document of this kind is kept; nothing for a refused name.
    static std::optional<std::string> device_path(uint8_t kind, const std::string &name, int32_t user,
                                                  int finger);

  private:
    enum class State { kIdle, kRequesting, kCompleting, kClosing };
    // repeat: the same message again, which the timer does not measure.
    void request_window(bool repeat);
    void send_completion(bool repeat);
    void send_status(bool repeat);
    void timed_send(bool repeat);
    void window_complete();

    Services &s_;
    FileSandbox &fs_;
    State state_ = State::kIdle;
    uint32_t id_ = 0;
    uint8_t kind_ = 0;
    uint32_t size_ = 0;
    std::string path_;
    Bytes data_;
    uint32_t position_ = 0;  // label of the current window, from 1
    int count_ = 0;
    std::vector<std::optional<Bytes>> slots_;
    int last_index_ = -1;
    RetransmitTimer timer_;  // the request, completion or status waiting for its answer
    int tries_ = 0;
    int windows_done_ = 0;
    int closing_left_ = 0;
    std::vector<ReceivedDocument> received_;
    // Ids of the last transfers started, oldest first.
    static constexpr size_t kTakenKept = 8;
    std::vector<uint32_t> taken_;
};

}  // namespace nuv::sim
