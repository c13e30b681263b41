// A scripted terminal for the transfers the terminal drives: it asks for
// windows of document packets and pulls uploads and firmware images, and
// collects the bytes it receives. Each step delivers one message with the
// terminal's next number and returns what the library sent while handling it,
// so a test can look at every answer. A whole transfer can also be played by
// the fake link server's responder (serve_documents).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_link_server.h"

namespace nuv::test {

// One document packet (type 2, operation 2) as the library sent it.
struct DocPacket {
    uint32_t transfer_id = 0;
    uint8_t index = 0;
    bool last = false;
    uint16_t length = 0;
    uint32_t position = 0;
    Bytes data;
    uint8_t check = 0;
    size_t send_length = 0;
    bool check_matches() const;  // check byte = 8-bit sum of the data
};
// Null when the message is not a well-formed document packet.
std::optional<DocPacket> parse_doc_packet(const SentMessage &m);

bool is_doc_start(const SentMessage &m);   // type 2, operation 1
bool is_doc_cancel(const SentMessage &m);  // type 2, operation 4, 12 bytes
bool is_idle_reply(const SentMessage &m);  // type 1, 24 bytes, 0xFF from byte 8

// A type 1 document status of a terminal, 56 bytes, with no status fields
// reported (counts -1, time 0).
Bytes doc_status(uint8_t operation, uint8_t count = 0, uint32_t ack = 0, uint32_t position = 0);
// A pull (type 14 upload, type 4 firmware) for a byte offset.
Bytes pull_message(uint8_t type, uint32_t offset);

// One document as the terminal took it.
struct ReceivedDocument {
    SentMessage start;
    Bytes data;
};

class DocTerminal {
  public:
    explicit DocTerminal(FakeTerminal &terminal);
    ~DocTerminal();
    DocTerminal(const DocTerminal &) = delete;
    DocTerminal &operator=(const DocTerminal &) = delete;

    uint32_t dev_id() const { return terminal_.dev_id(); }

    // Single steps; each returns the library's answers to this terminal.
    std::vector<SentMessage> deliver(const Bytes &message);
    std::vector<SentMessage> status() { return deliver(doc_status(0)); }
    std::vector<SentMessage> request_window(uint32_t ack, uint8_t count, uint32_t position) {
        return deliver(doc_status(1, count, ack, position));
    }
    std::vector<SentMessage> complete(uint32_t ack) { return deliver(doc_status(2, 0, ack)); }
    // The answers to a pull, without the host's own resend of an upload
    // request, which may go out at any time after the first pull.
    std::vector<SentMessage> pull(uint8_t type, uint32_t offset);

    // Waits until n document starts have been sent to this terminal; the n-th.
    std::optional<SentMessage> wait_start(size_t n = 1, int timeout_ms = 2000);
    // Waits until a message of this type has been sent to this terminal; the first.
    std::optional<SentMessage> wait_type(uint8_t type, int timeout_ms = 2000);

    // Takes the document of the latest start: windows of count packets at
    // positions first_position, first_position + step, ... until a packet
    // marked last, then the completion and a status message. Every packet is
    // checked (transfer id, index, echoed position, check byte, send length).
    Bytes take_document(uint8_t count, uint32_t first_position = 0x100, uint32_t step = 0x10000);
    // Pulls a whole file in order from offset 0 until the end-of-file reply,
    // checking each chunk's header.
    Bytes pull_all(uint8_t type);

    // From now on the fake link server's responder takes every new document
    // start sent to this terminal at once, with windows of count packets.
    void serve_documents(uint8_t count);
    std::vector<ReceivedDocument> received();

  private:
    FakeTerminal &terminal_;
    std::mutex mu_;  // guards received_ and served_ids_
    std::vector<ReceivedDocument> received_;
    std::vector<uint32_t> served_ids_;
};

// Files for the transfers, in the current test's scratch folder
// (support/scratch_folder.h: gone with the test's fixture) with names unique
// in the test process.
std::string write_temp_file(const std::string &tag, const Bytes &content);
Bytes read_whole_file(const std::string &path);
// n bytes of a fixed pseudo-random pattern, so misplaced chunks show.
Bytes pattern_bytes(size_t n, uint32_t seed = 1);
// Open file descriptors of this process (Linux), or -1 where unknown.
int open_descriptor_count();

}  // namespace nuv::test
