/*
 * Plays the terminal's side of document and pull transfers against FakeLinkServer, and adds
 * helpers for test files and descriptor counts. Messages go out through the FakeTerminal, and the
 * answers are picked from the fake server's list of sent messages, filtered by device id.
 * take_document() and pull_all() walk a whole transfer this way, checking each reply and returning
 * the joined bytes. serve_documents() runs take_document() from the server's responder and stores
 * the results under mu_, where received() copies them.
 */
#include "support/doc_terminal.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace nuv::test {

// The check is the sum of the data bytes modulo 256, without the header: 200 + 100 = 300 gives 44.
bool DocPacket::check_matches() const {
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    return sum == check;
}

std::optional<DocPacket> parse_doc_packet(const SentMessage &m) {
    const Bytes &b = m.bytes;
    // The size test comes first, since the reads at fixed offsets below need it.
    if (b.size() < 20 || b[0] != 2 || b[3] != 2) return std::nullopt;
    DocPacket p;
    p.transfer_id = m.u32(4);
    p.index = b[8];
    p.last = b[9] != 0;
    p.length = m.u16(10);
    p.position = m.u32(12);
    p.send_length = b.size();
    // The length field comes from the message, so it is checked before the copy: 16 header bytes,
    // the data and one check byte must fit. A length of 1024 needs at least 1041 bytes.
    if (16u + p.length + 1 > b.size()) return std::nullopt;
    p.data.assign(b.begin() + 16, b.begin() + 16 + p.length);
    p.check = b[16 + p.length];
    return p;
}

// Byte 3 separates the messages of type 2: 1 is a start, 2 a packet, 4 a cancel.
bool is_doc_start(const SentMessage &m) {
    return m.bytes.size() >= 24 && m.bytes[0] == 2 && m.bytes[3] == 1;
}

// Strict on purpose: exactly 12 bytes, and zero everywhere except in bytes 0 and 3.
bool is_doc_cancel(const SentMessage &m) {
    if (m.bytes.size() != 12 || m.bytes[0] != 2 || m.bytes[3] != 4) return false;
    for (size_t i = 1; i < 12; ++i)
        if (i != 3 && m.bytes[i] != 0) return false;
    return true;
}

bool is_idle_reply(const SentMessage &m) {
    if (m.bytes.size() != 24 || m.bytes[0] != 1) return false;
    for (size_t i = 1; i < 8; ++i)
        if (m.bytes[i] != 0) return false;
    for (size_t i = 8; i < 24; ++i)
        if (m.bytes[i] != 0xFF) return false;
    return true;
}

Bytes doc_status(uint8_t operation, uint8_t count, uint32_t ack, uint32_t position) {
    return Msg(1, 56).u8(5, operation).u8(6, count).u32(8, ack).u32(12, position).i32(44, -1).i32(48, -1);
}

Bytes pull_message(uint8_t type, uint32_t offset) {
    return Msg(type, 8).u32(4, offset);
}

DocTerminal::DocTerminal(FakeTerminal &terminal) : terminal_(terminal) {}

// The responder captures this, so it is removed before the object goes. Draining after the removal
// means no new start is handed to it in between.
DocTerminal::~DocTerminal() {
    FakeLinkServer::instance().set_responder(nullptr);
    FakeLinkServer::instance().drain();
}

std::vector<SentMessage> DocTerminal::deliver(const Bytes &message) {
    FakeLinkServer &fake = FakeLinkServer::instance();
    // Taken before the send: whatever stands behind this index afterwards was sent meanwhile.
    // Answers that come after send() has returned are missed here; the wait functions find those.
    const size_t before = fake.sent_count();
    terminal_.send(message);
    std::vector<SentMessage> all = fake.sent();
    std::vector<SentMessage> answers;
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].dev_id == dev_id()) answers.push_back(all[i]);
    return answers;
}

std::vector<SentMessage> DocTerminal::pull(uint8_t type, uint32_t offset) {
    std::vector<SentMessage> answers;
    // Drops replies of the same type with 1 in byte 2, so callers see only the data (2), the end
    // (3) and anything unexpected.
    for (SentMessage &m : deliver(pull_message(type, offset)))
        if (!(m.type() == type && m.bytes.size() > 2 && m.bytes[2] == 1)) answers.push_back(std::move(m));
    return answers;
}

namespace {
// Scans the whole list each round, so messages sent before the call count too. n starts at 1; 0
// never matches and runs into the timeout. The clock is read after the scan, so a timeout of 0
// still looks once.
template <typename Pred>
std::optional<SentMessage> wait_for(uint32_t dev_id, size_t n, int timeout_ms, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t seen = 0;
        for (const SentMessage &m : FakeLinkServer::instance().sent())
            if (m.dev_id == dev_id && pred(m) && ++seen == n) return m;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
}  // namespace

std::optional<SentMessage> DocTerminal::wait_start(size_t n, int timeout_ms) {
    return wait_for(dev_id(), n, timeout_ms, is_doc_start);
}

std::optional<SentMessage> DocTerminal::wait_type(uint8_t type, int timeout_ms) {
    return wait_for(dev_id(), 1, timeout_ms, [type](const SentMessage &m) { return m.type() == type; });
}

Bytes DocTerminal::take_document(uint8_t count, uint32_t first_position, uint32_t step) {
    std::optional<SentMessage> start;
    // Keeps overwriting, so the latest start wins when several were sent.
    for (const SentMessage &m : FakeLinkServer::instance().sent_of_type(dev_id(), 2))
        if (is_doc_start(m)) start = m;
    if (!start) {
        ADD_FAILURE() << "no document start was sent";
        return {};
    }
    // The ids step up through a transfer: the start carries id, the windows and their packets id +
    // 1, the completion id + 2.
    const uint32_t id = start->u32(4);
    Bytes data;
    uint32_t position = first_position;
    // A document of size s needs at most s / 1024 + 1 packets; a bound keeps a
    // faulty library from looping the test forever.
    const size_t max_windows = start->u32(12) / 1024 / (count ? count : 1) + 3;
    bool last = false;
    // For 10000 bytes and a count of 4 the bound is 9 / 4 + 3 = 5 windows, while 10 packets need
    // 3.
    for (size_t w = 0; w < max_windows && !last; ++w, position += step) {
        std::vector<SentMessage> answers = request_window(id + 1, count, position);
        if (answers.empty()) {
            ADD_FAILURE() << "window " << w << " got no packets";
            break;
        }
        int index = 0;
        for (const SentMessage &m : answers) {
            std::optional<DocPacket> p = parse_doc_packet(m);
            if (!p) {
                ADD_FAILURE() << "window " << w << " answered with a message of type " << int(m.type());
                continue;
            }
            EXPECT_EQ(p->transfer_id, id + 1);
            // The index starts at 0 again in each window, while all packets of a window carry the
            // same position.
            EXPECT_EQ(p->index, index++);
            EXPECT_EQ(p->position, position);
            EXPECT_TRUE(p->check_matches()) << "window " << w << " packet " << int(p->index);
            EXPECT_EQ(p->send_length, p->length + 20u);
            data.insert(data.end(), p->data.begin(), p->data.end());
            last = p->last;
        }
    }
    EXPECT_TRUE(last) << "no packet was marked last";
    std::vector<SentMessage> done = complete(id + 2);
    EXPECT_EQ(done.size(), 1u);
    if (!done.empty()) {
        EXPECT_TRUE(is_idle_reply(done[0]));
    }
    status();
    return data;
}

Bytes DocTerminal::pull_all(uint8_t type) {
    Bytes data;
    uint32_t offset = 0;
    // Bounded, so that a library that never ends the file cannot hang the test.
    for (int i = 0; i < 100000; ++i) {
        std::vector<SentMessage> answers = pull(type, offset);
        if (answers.size() != 1) {
            ADD_FAILURE() << "pull at " << offset << " got " << answers.size() << " answers";
            return data;
        }
        const SentMessage &m = answers[0];
        EXPECT_EQ(m.type(), type);
        // The end is a bare 4-byte message, so it must be tested before the minimum of 12 bytes
        // for data.
        if (m.bytes.size() == 4 && m.bytes[2] == 3) return data;  // end of file
        if (m.bytes.size() < 12 || m.bytes[2] != 2) {
            ADD_FAILURE() << "pull at " << offset << " got an unexpected reply of length " << m.bytes.size();
            return data;
        }
        EXPECT_EQ(m.u32(4), offset);
        const uint16_t n = m.u16(8);
        EXPECT_EQ(m.bytes.size(), n + 12u);
        data.insert(data.end(), m.bytes.begin() + 12, m.bytes.end());
        // The next pull starts where this data ended: 1000 bytes at offset 0 make a 1012-byte
        // reply and lead to a pull at 1000.
        offset += n;
    }
    ADD_FAILURE() << "the file never ended";
    return data;
}

void DocTerminal::serve_documents(uint8_t count) {
    FakeLinkServer::instance().set_responder([this, count](const SentMessage &m) {
        if (m.dev_id != dev_id() || !is_doc_start(m)) return;
        {
            std::lock_guard<std::mutex> guard(mu_);
            for (uint32_t id : served_ids_)
                if (id == m.u32(4)) return;  // the host's resend of a start already served
            // Noted before the transfer runs, so a resend that arrives during it is ignored. The
            // lock is released before take_document(), which can take long.
            served_ids_.push_back(m.u32(4));
        }
        Bytes data = take_document(count);
        std::lock_guard<std::mutex> guard(mu_);
        received_.push_back({m, std::move(data)});
    });
}

std::vector<ReceivedDocument> DocTerminal::received() {
    // Drained before locking: the responder needs mu_ to store its result and would be stuck if it
    // were held here.
    FakeLinkServer::instance().drain();
    std::lock_guard<std::mutex> guard(mu_);
    return received_;
}

std::string write_temp_file(const std::string &tag, const Bytes &content) {
    static std::atomic<int> counter{0};  // unique names within the test process
    const std::filesystem::path folder = scratch_folder_of_current_test();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    EXPECT_FALSE(error) << folder << ": " << error.message();
    std::string name = tag + "_" + std::to_string(counter++);
    // A tag with path separators would otherwise point into a folder that does not exist: "a/b"
    // becomes "a_b_0".
    for (char &c : name)
        if (c == '/' || c == '\\') c = '_';
    const std::string path = (folder / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    // Closed before the check, so that an error while flushing the last bytes is seen as well.
    out.close();
    EXPECT_TRUE(out.good()) << path;
    return path;
}

// A file that cannot be opened gives empty bytes, just like an empty file.
Bytes read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes pattern_bytes(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period. The same seed gives the same bytes, and a shorter pattern is the start of a
        // longer one.
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// The descriptor opened to read the directory is counted too, so compare two results rather than
// rely on one. Returns -1 on an error or off Linux.
int open_descriptor_count() {
#if defined(__linux__)
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
#else
    return -1;
#endif
}

}  // namespace nuv::test
