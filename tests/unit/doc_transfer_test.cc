#include "docs/doc_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "core/dispatch.h"
#include "core/op_state.h"
#include "docs/document_sender.h"
#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 0x2301;
constexpr int32_t kLongTimeout = 5000;  // a transfer the test drives never stalls on it

class DocTransferTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        terminal_ = &linked_terminal(kDev);
        terminal_->record().photo_param(0x5A).finger_param(0xA5);
        doc_ = std::make_unique<DocTerminal>(*terminal_);
    }
    void TearDown() override {
        doc_.reset();
        LibraryTest::TearDown();
    }

    DeviceEntry &entry() { return *runtime().table.find(kDev); }
    DocTerminal &doc() { return *doc_; }

    // Starts Tessel_send_docfile on a host thread and waits for its start.
    std::future<int32_t> send_async(const std::string &path, int32_t timeout = kLongTimeout,
                                    int32_t file_type = 1, const std::string &name = "qlda.wts") {
        auto f = std::async(std::launch::async, [=] {
            return Tessel_send_docfile(kDev, file_type, name.c_str(), path.c_str(), timeout);
        });
        start_ = doc().wait_start(++starts_);
        EXPECT_TRUE(start_.has_value());
        return f;
    }
    uint32_t id() const { return start_ ? start_->u32(4) : 0; }
    // The terminal's end of a transfer whose last packet it has: the
    // completion, then plain status, each answered with the idle reply.
    void finish() {
        for (const std::vector<SentMessage> &r : {doc().complete(id() + 2), doc().status()}) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(is_idle_reply(r[0]));
        }
    }

    static std::vector<DocPacket> packets(const std::vector<SentMessage> &answers) {
        std::vector<DocPacket> out;
        for (const SentMessage &m : answers) {
            std::optional<DocPacket> p = parse_doc_packet(m);
            EXPECT_TRUE(p.has_value()) << "type " << int(m.type()) << " length " << m.bytes.size();
            if (p) out.push_back(*p);
        }
        return out;
    }
    static void append(Bytes &to, const std::vector<DocPacket> &ps) {
        for (const DocPacket &p : ps) to.insert(to.end(), p.data.begin(), p.data.end());
    }

    FakeTerminal *terminal_ = nullptr;
    std::unique_ptr<DocTerminal> doc_;
    std::optional<SentMessage> start_;
    size_t starts_ = 0;  // document starts sent so far
};

TEST_F(DocTransferTest, Document2500InWindowsOf4) {
    const Bytes content = pattern_bytes(2500);
    const std::string path = write_temp_file("doc", content);
    auto result = send_async(path);
    ASSERT_TRUE(start_);
    EXPECT_EQ(start_->bytes.size(), 8u + 24u);
    EXPECT_EQ(start_->bytes[8], 1);     // kind
    EXPECT_EQ(start_->u32(12), 2500u);  // size
    EXPECT_EQ(start_->text(20), "qlda.wts");

    std::vector<DocPacket> ps = packets(doc().request_window(id() + 1, 4, 0x40));
    ASSERT_EQ(ps.size(), 3u);
    const uint16_t lengths[] = {1024, 1024, 452};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ps[i].length, lengths[i]);
        EXPECT_EQ(ps[i].send_length, lengths[i] + 20u);
        EXPECT_EQ(ps[i].last, i == 2);
        EXPECT_EQ(ps[i].index, i);
        EXPECT_EQ(ps[i].position, 0x40u);
        EXPECT_EQ(ps[i].transfer_id, id() + 1);
        EXPECT_TRUE(ps[i].check_matches());
    }
    // The whole document has been read: the host closed the file itself.
    EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
    EXPECT_EQ(document_sender(entry()).phase.load(), 0);
    EXPECT_EQ(entry().op_state.load(), kOpDocRunning);

    std::vector<SentMessage> done = doc().complete(id() + 2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(is_idle_reply(done[0]));
    // The completion of a document read to its end leaves the call waiting
    // for the terminal's plain status.
    EXPECT_EQ(entry().op_state.load(), kOpDocRunning);
    std::vector<SentMessage> idle = doc().status();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_TRUE(is_idle_reply(idle[0]));
    EXPECT_EQ(result.get(), 0);
    Bytes received;
    append(received, ps);
    EXPECT_EQ(received, read_whole_file(path));
}

TEST_F(DocTransferTest, Document2048InWindowsOf2) {
    const std::string path = write_temp_file("doc", pattern_bytes(2048, 7));
    auto result = send_async(path);
    std::vector<DocPacket> first = packets(doc().request_window(id() + 1, 2, 0x777));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_FALSE(first[0].last);
    EXPECT_FALSE(first[1].last);
    EXPECT_EQ(document_sender(entry()).position.load(), 0x777);
    int32_t progress = -1;
    EXPECT_EQ(Tessel_get_process(kDev, &progress), 0);
    EXPECT_EQ(progress, 0x777);

    std::vector<DocPacket> second = packets(doc().request_window(id() + 1, 2, 0x888));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].last);
    EXPECT_EQ(second[0].length, 0);
    EXPECT_EQ(second[0].send_length, 20u);
    EXPECT_EQ(second[0].check, 0);
    EXPECT_EQ(second[0].position, 0x888u);

    finish();
    EXPECT_EQ(result.get(), 0);
    Bytes received;
    append(received, first);
    append(received, second);
    EXPECT_EQ(received, read_whole_file(path));
}

// An empty document, and a window of 0 packets, both get one empty packet
// marked last, and the reading is over.
TEST_F(DocTransferTest, EmptyWindowsEndTheReading) {
    struct Case {
        const char *what;
        size_t size;
        uint8_t count;
    } cases[] = {{"empty document", 0, 4}, {"count 0", 2500, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_temp_file("doc", pattern_bytes(c.size));
        auto result = send_async(path);
        std::vector<DocPacket> ps = packets(doc().request_window(id() + 1, c.count, 5));
        ASSERT_EQ(ps.size(), 1u);
        EXPECT_TRUE(ps[0].last);
        EXPECT_EQ(ps[0].length, 0);
        EXPECT_EQ(ps[0].send_length, 20u);
        EXPECT_EQ(ps[0].position, 5u);
        EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
        finish();
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(DocTransferTest, RepeatedPositionResendsWithoutReading) {
    const Bytes content = pattern_bytes(5000, 3);
    const std::string path = write_temp_file("doc", content);
    auto result = send_async(path);
    Bytes received;

    std::vector<SentMessage> a = doc().request_window(id() + 1, 2, 7);
    ASSERT_EQ(a.size(), 2u);
    append(received, packets(a));
    const long after_first = std::ftell(document_sender(entry()).file.load());
    EXPECT_EQ(after_first, 2048);
    std::vector<SentMessage> again = doc().request_window(id() + 1, 2, 7);
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(again[i].bytes, a[i].bytes);
    EXPECT_EQ(std::ftell(document_sender(entry()).file.load()), after_first);  // the file was not touched

    // A new position reads on, even one that does not follow from the last.
    std::vector<DocPacket> b = packets(doc().request_window(id() + 1, 2, 3));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].position, 3u);
    append(received, b);
    std::vector<DocPacket> c = packets(doc().request_window(id() + 1, 2, 0xFFFFFFF0u));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].length, 5000 - 4096);
    EXPECT_TRUE(c[0].last);
    append(received, c);
    finish();
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(received, content);
}

// The terminal lost the last window after the host had read it to the end: a
// window request for this transfer gets the prepared packets again.
TEST_F(DocTransferTest, LastWindowIsServedAgainAfterTheEnd) {
    const std::string path = write_temp_file("doc", pattern_bytes(1500));
    auto result = send_async(path);
    std::vector<SentMessage> a = doc().request_window(id() + 1, 4, 1);
    ASSERT_EQ(a.size(), 2u);
    std::vector<SentMessage> again = doc().request_window(id() + 1, 4, 99);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].bytes, a[0].bytes);
    EXPECT_EQ(again[1].bytes, a[1].bytes);
    finish();
    EXPECT_EQ(result.get(), 0);
}

TEST_F(DocTransferTest, WindowOfMoreThanTenIsServedWithTen) {
    const Bytes content = pattern_bytes(20000, 9);
    const std::string path = write_temp_file("doc", content);
    auto result = send_async(path);
    std::vector<DocPacket> first = packets(doc().request_window(id() + 1, 25, 1));
    ASSERT_EQ(first.size(), 10u);
    for (const DocPacket &p : first) EXPECT_FALSE(p.last);  // not the end of the document
    std::vector<DocPacket> second = packets(doc().request_window(id() + 1, 255, 2));
    ASSERT_EQ(second.size(), 10u);  // 9 full packets and 544 bytes
    EXPECT_EQ(second[9].length, 20000 - 19 * 1024);
    EXPECT_TRUE(second[9].last);
    finish();
    EXPECT_EQ(result.get(), 0);
    Bytes received;
    append(received, first);
    append(received, second);
    EXPECT_EQ(received, content);
}

TEST_F(DocTransferTest, ForeignAcknowledgementsGetTheCancelOrTheStart) {
    const std::string path = write_temp_file("doc", pattern_bytes(5000));
    auto result = send_async(path);

    // Phase 2 (start sent): a window request of another transfer.
    std::vector<SentMessage> r = doc().request_window(id() + 4, 2, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_doc_cancel(r[0]));
    EXPECT_EQ(entry().op_state.load(), kOpDocStart);

    // Acknowledged id 0 begins the transfer too.
    Bytes received;
    std::vector<DocPacket> first = packets(doc().request_window(0, 2, 1));
    ASSERT_EQ(first.size(), 2u);
    append(received, first);
    r = doc().request_window(id() + 2, 2, 2);  // phase 3, the completion's id
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_doc_cancel(r[0]));
    // A completion naming another transfer is answered with the start again.
    r = doc().complete(id() + 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, start_->bytes);

    // The transfer goes on from where it was.
    Bytes rest = doc().take_document(2, 10);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(received, read_whole_file(path));
}

TEST_F(DocTransferTest, StatusMidTransferRestartsFromTheFirstByte) {
    const Bytes content = pattern_bytes(5000, 11);
    const std::string path = write_temp_file("doc", content);
    auto result = send_async(path);
    ASSERT_EQ(packets(doc().request_window(id() + 1, 2, 1)).size(), 2u);

    std::vector<SentMessage> r = doc().status();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, start_->bytes);  // the same start again
    EXPECT_EQ(document_sender(entry()).phase.load(), 2);
    // A status in phase 2 also answers with the start.
    r = doc().status();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, start_->bytes);

    // The terminal takes the document anew, from its first byte, even at the
    // position of the window it had already.
    Bytes received = doc().take_document(2, 1, 1);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(received, content);
}

// The completion may come while the host is still in phase 3 (a document that
// ends at a window boundary): it closes the file and ends the call.
TEST_F(DocTransferTest, CompletionWhileSendingEndsTheTransfer) {
    const std::string path = write_temp_file("doc", pattern_bytes(2048));
    auto result = send_async(path);
    ASSERT_EQ(packets(doc().request_window(id() + 1, 2, 1)).size(), 2u);
    EXPECT_NE(document_sender(entry()).file.load(), nullptr);
    std::vector<SentMessage> r = doc().complete(id() + 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_idle_reply(r[0]));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
    EXPECT_EQ(document_sender(entry()).phase.load(), 0);
}

TEST_F(DocTransferTest, CompletionRightAfterTheStartEndsTheTransfer) {
    const std::string path = write_temp_file("doc", pattern_bytes(10));
    auto result = send_async(path);
    doc().complete(0);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(entry().op_state.load(), kOpIdle);
}

// The host gives up on a transfer that does not move: it pauses dispatch,
// closes the file, moves the transfer id on by 3 and sends the cancel.
TEST_F(DocTransferTest, StalledTransfersAreAborted) {
    struct Case {
        const char *what;
        int windows;          // window requests before the terminal goes quiet
        uint32_t position;    // of the first window
        int32_t state_after;  // op_state left behind
    } cases[] = {
        {"no window request", 0, 0, kOpDocStart},
        {"first window at position 0", 1, 0, kOpDocRunning},
        {"no new position", 1, 0x55, kOpDocRunning},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_temp_file("doc", pattern_bytes(50000));
        const size_t sent_before = fake().sent_count();
        auto result = send_async(path, 60);
        const uint32_t old_id = id();
        for (int w = 0; w < c.windows; ++w)
            ASSERT_EQ(packets(doc().request_window(old_id + 1, 4, c.position)).size(), 4u);
        EXPECT_EQ(result.get(), -2);
        EXPECT_EQ(entry().op_state.load(), c.state_after);
        EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
        EXPECT_EQ(document_sender(entry()).phase.load(), 0);
        EXPECT_EQ(static_cast<uint32_t>(document_sender(entry()).transfer_id.load()), old_id + 3);
        EXPECT_EQ(runtime().dispatch_pause.load(), 0);
        std::vector<SentMessage> all = fake().sent();
        ASSERT_GT(all.size(), sent_before);
        EXPECT_TRUE(is_doc_cancel(all.back()));
        if (c.windows == 0) {
            // Two sends of the start, then the cancel.
            ASSERT_EQ(all.size() - sent_before, 3u);
            EXPECT_EQ(all[sent_before].bytes, all[sent_before + 1].bytes);
            ++starts_;
        }
        // A late window request of the aborted transfer gets the cancel.
        std::vector<SentMessage> late = doc().request_window(old_id + 1, 4, 0x99);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_TRUE(is_doc_cancel(late[0]));
    }
}

// Another operation took op_state over (a connect writes it without the
// request lock): the call gives up and the file does not stay with the handler.
TEST_F(DocTransferTest, StartOverwrittenByAnotherOperationIsAborted) {
    const std::string path = write_temp_file("doc", pattern_bytes(3000));
    auto result = send_async(path, 80);
    entry().op_state = kOpLinking;
    EXPECT_EQ(result.get(), -2);
    EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
    EXPECT_EQ(document_sender(entry()).phase.load(), 0);
    EXPECT_TRUE(is_doc_cancel(fake().sent().back()));
    entry().op_state = kOpIdle;
}

// A status message once the host has read the last packet ends a transfer
// whose caller already gave up, and one whose caller still waits.
TEST_F(DocTransferTest, StatusAfterTheLastWindowSettlesTheTransfer) {
    const std::string path = write_temp_file("doc", pattern_bytes(100));
    auto result = send_async(path);
    ASSERT_EQ(packets(doc().request_window(id() + 1, 4, 1)).size(), 1u);
    std::vector<SentMessage> r = doc().status();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_idle_reply(r[0]));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(DocTransferTest, OtherOperationsAndIdleTerminalsGetTheIdleReply) {
    for (uint8_t op : {0, 2, 3, 200, 255}) {
        std::vector<SentMessage> r = doc().deliver(doc_status(op, 4, 1, 1));
        ASSERT_EQ(r.size(), 1u) << int(op);
        EXPECT_TRUE(is_idle_reply(r[0])) << int(op);
    }
    // Outside a transfer a window request cannot name it: the cancel.
    std::vector<SentMessage> r = doc().request_window(12345, 4, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_doc_cancel(r[0]));
}

TEST_F(DocTransferTest, ShortOrBusyMessagesAreDropped) {
    const std::string path = write_temp_file("doc", pattern_bytes(3000));
    auto result = send_async(path);
    // Too short for the acknowledged id and position.
    EXPECT_TRUE(doc().deliver(Msg(1, 15).u8(5, 1).u8(6, 2)).empty());
    EXPECT_TRUE(doc().deliver(Msg(1, 2)).empty());
    // Another type 1 message of this terminal is being handled.
    const int slot = claim_slot(kRowDocument, kDev);
    ASSERT_NE(slot, 0);
    EXPECT_TRUE(doc().request_window(id() + 1, 2, 1).empty());
    release_slot(kRowDocument, slot);
    EXPECT_EQ(entry().op_state.load(), kOpDocStart);
    // The terminal asks again and is served.
    Bytes received = doc().take_document(4);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(received, read_whole_file(path));
}

TEST_F(DocTransferTest, StartLayouts) {
    uint8_t record[128] = {};
    record[60] = 0x5A;
    record[61] = 0xA5;
    struct Case {
        int32_t file_type;
        const char *name;
        uint8_t kind;
        uint16_t length;
        uint8_t b24, b25;
        int32_t user;
    } cases[] = {
        {1, "qlgz.wts", 1, 8 + 24, 0, 0, 0}, {2, "mj_all.dat", 4, 10 + 24, 0, 0, 0},
        {3, "2345", 2, 32, 0x5A, 0, 2345},   {10, "  77x", 3, 32, 0, 0xA5, 77},
        {19, "-1234", 3, 32, 9, 0xA5, 0},  // no sign: the decimal reader stops at '-'
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_type);
        uint8_t out[kDocStartBytes];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(build_document_start(out, c.file_type, c.name, 0x10000005u, 0xABCD0001u, record), c.length);
        EXPECT_EQ(out[0], 2);
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(out[2], 0);
        EXPECT_EQ(out[3], 1);
        EXPECT_EQ(load_u32(out + 4), 0xABCD0001u);
        EXPECT_EQ(out[8], c.kind);
        EXPECT_EQ(load_u32(out + 12), 0x10000005u);
        if (c.kind == 1 || c.kind == 4) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 20)), c.name);
        } else {
            EXPECT_EQ(static_cast<int32_t>(load_u32(out + 20)), c.user);
            EXPECT_EQ(out[24], c.b24);
            EXPECT_EQ(out[25], c.b25);
        }
        for (size_t i = 20 + std::strlen(c.name); c.kind <= 1 && i < c.length; ++i) EXPECT_EQ(out[i], 0) << i;
        for (size_t i = 26; c.kind >= 2 && c.kind <= 3 && i < 32; ++i) EXPECT_EQ(out[i], 0) << i;
    }
    uint8_t out[kDocStartBytes];
    const std::string name126(126, 'n'), name127(127, 'n');
    EXPECT_EQ(build_document_start(out, 1, name126.c_str(), 1, 1, nullptr), 150);
    EXPECT_EQ(build_document_start(out, 1, name127.c_str(), 1, 1, nullptr), 0);
    EXPECT_EQ(build_document_start(out, 3, "1", 1, 1, nullptr), 0);  // no LinkDeviceRecord
    EXPECT_EQ(build_document_start(out, 12, "1", 1, 1, nullptr), 0);
    for (int32_t bad : {-1, 0, 4, 9, 20, 1000})
        EXPECT_EQ(build_document_start(out, bad, "x", 1, 1, record), 0) << bad;
}

TEST_F(DocTransferTest, RefusalsSendNothing) {
    const std::string path = write_temp_file("doc", pattern_bytes(10));
    const std::string long_name(127, 'a');
    const std::string directory = ::testing::TempDir();
    runtime().table.find_or_create(0x999);  // an entry without a link report
    struct Case {
        const char *what;
        int32_t dev_id;
        int32_t file_type;
        const char *name;
        const char *path;
        int32_t result;
    } cases[] = {
        {"unknown device", 0x4444, 1, "a", path.c_str(), -1},
        {"device 0", 0, 1, "a", path.c_str(), -1},
        {"missing file", static_cast<int32_t>(kDev), 1, "a", "/nonexistent/nuv/doc", -3},
        {"null path", static_cast<int32_t>(kDev), 1, "a", nullptr, -3},
        {"directory", static_cast<int32_t>(kDev), 1, "a", directory.c_str(), -3},
        {"file type 0", static_cast<int32_t>(kDev), 0, "a", path.c_str(), -3},
        {"file type 4", static_cast<int32_t>(kDev), 4, "a", path.c_str(), -3},
        {"file type 20", static_cast<int32_t>(kDev), 20, "a", path.c_str(), -3},
        {"name too long", static_cast<int32_t>(kDev), 1, long_name.c_str(), path.c_str(), -3},
        {"null name", static_cast<int32_t>(kDev), 2, nullptr, path.c_str(), -3},
        {"photo before any link report", 0x999, 3, "12", path.c_str(), -3},
        {"finger before any link report", 0x999, 15, "12", path.c_str(), -3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Tessel_send_docfile(c.dev_id, c.file_type, c.name, c.path, 1000), c.result) << c.what;
    }
    EXPECT_EQ(fake().sent_count(), 0u);
    EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
}

#if defined(__linux__)
// Reading /proc/self/mem at offset 0 fails: a read error is not the end of
// the document, so the terminal gets the cancel, not a last packet.
TEST_F(DocTransferTest, ReadErrorCancelsInsteadOfEndingTheDocument) {
    auto result = send_async("/proc/self/mem", 60);
    std::vector<SentMessage> r = doc().request_window(id() + 1, 4, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_doc_cancel(r[0]));
    EXPECT_EQ(document_sender(entry()).file.load(), nullptr);
    EXPECT_EQ(result.get(), -2);
}
#endif

TEST_F(DocTransferTest, SizeOf4GiBAndMoreIsAnnouncedModulo2To32) {
    const std::string path = write_temp_file("big", {});
    std::error_code ec;
    std::filesystem::resize_file(path, (uint64_t{1} << 32) + 5, ec);  // sparse where the system allows
    if (ec) GTEST_SKIP() << "no room for a sparse 4 GiB file: " << ec.message();
    auto result = send_async(path);
    ASSERT_TRUE(start_);
    EXPECT_EQ(start_->u32(12), 5u);
    doc().complete(0);
    EXPECT_EQ(result.get(), 0);
    std::filesystem::remove(path, ec);
}

TEST_F(DocTransferTest, TransferIdsComeFromTheCounterInStepsOf3) {
    runtime().doc_counter = 0x7FFFFFFE;  // the counter wraps
    doc().serve_documents(4);
    const std::string path = write_temp_file("doc", pattern_bytes(3000));
    EXPECT_EQ(Tessel_send_docfile(kDev, 1, "a", path.c_str(), kLongTimeout), 0);
    EXPECT_EQ(Tessel_send_docfile(kDev, 1, "b", path.c_str(), kLongTimeout), 0);
    std::vector<ReceivedDocument> got = doc().received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].start.u32(4), 0x7FFFFFFEu);
    EXPECT_EQ(got[1].start.u32(4), 0x80000001u);
    for (const ReceivedDocument &d : got) EXPECT_EQ(d.data, read_whole_file(path));
}

}  // namespace
}  // namespace nuv::test
