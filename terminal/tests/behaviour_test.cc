// The terminal's behaviour over a loopback transport: the test plays the host.
#include "terminal/behaviour.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "terminal/tests/fake_transport.h"

namespace fs = std::filesystem;
using namespace nuv::sim;
using nuv::sim::test::eventually;
using nuv::sim::test::FakeTransport;

namespace {

// Fixture for the tests that play the host. host() hands a message to the terminal, and the
// terminal's own messages are read back from link_ by type, which is byte 0. The tests share no
// state: each has its own terminal, transport and scratch directory.
class BehaviourTest : public ::testing::Test {
  protected:
    // The 60-second retry keeps timed repeats out of the exact message counts below. A test that
    // wants repeats calls start() again with a shorter time.
    void SetUp() override { start(FaultConfig{}); }
    void start(const FaultConfig &faults, int retry_ms = 60000) {
        // The running terminal goes first, because the next lines may delete the directory it
        // works in; this matters when a test calls start() a second time.
        term_.reset();
        // Process id and test name together keep test processes running side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("behaviour_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        TerminalSettings s;
        s.directory = dir_;
        s.timing.retry_ms = retry_ms;
        // The test plays the host at its own pace: nothing is resent before
        // retry_ms, however quick the answers it measured.
        s.timing.retry_floor_ms = retry_ms;
        s.timing.record_retry_ms = retry_ms;
        // One hour, so the periodic status interval does not run out during a test.
        s.timing.status_interval_ms = 3600000;
        // The document test expects this 4 back in byte 6 of the terminal's window request.
        s.timing.document_window = 4;
        s.faults = faults;
        term_ = std::make_unique<Behaviour>(s, link_, nullptr, nullptr);
        std::string error;
        // A failed ASSERT only returns from this function. Called through SetUp it also keeps the
        // test body from running; called from a test body, the body goes on.
        ASSERT_TRUE(term_->start(error)) << error;
        term_->on_link(true);
    }
    void TearDown() override {
        term_.reset();
        fs::remove_all(dir_);
    }
    // Each message gets a new number, starting at 1, even when its bytes repeat an earlier one. A
    // resent request can therefore be recognised only by its content.
    void host(const Bytes &m) { term_->on_message(m.data(), m.size(), ++number_); }
    // The text starts at byte 8 and the buffer is 12 bytes longer than the text, so four zero
    // bytes follow and end it.
    static Bytes file_request(uint8_t op, uint32_t request, const std::string &text) {
        Bytes m(12 + text.size(), 0);
        m[0] = 11;
        m[2] = 1;
        m[3] = op;
        put32(&m[4], request);
        std::copy(text.begin(), text.end(), m.begin() + 8);
        return m;
    }
    // Follows the layout StreamSender::on_ack reads: channel at 2, code at 3, value at 4, token at
    // 8. The 12 bytes satisfy its minimum of 10.
    static Bytes stream_ack(uint8_t channel, uint8_t code, uint32_t value, uint16_t token) {
        Bytes m(12, 0);
        m[0] = 13;
        m[2] = channel;
        m[3] = code;
        put32(&m[4], value);
        put16(&m[8], token);
        return m;
    }

    // Declared before term_ and so destroyed after it: the transport outlives the terminal that
    // was given it.
    FakeTransport link_;
    std::unique_ptr<Behaviour> term_;
    fs::path dir_;
    int32_t number_ = 0;
};

TEST_F(BehaviourTest, CommandsAreAcceptedRefusedAndAnswered) {
    struct Case {
        uint8_t type;
        const char *text;
        uint8_t outcome;     // type 16: byte 3
        int32_t value;       // type 5: integer answer
        const char *answer;  // type 5: text answer
    } cases[] = {
        {16, "beep", 1, 0, nullptr},      {16, "format disk", 2, 0, nullptr},      {5, "ping", 0, 0, "pong"},
        {5, "echo hello", 0, 5, "hello"}, {5, "nosuch", 0, -1, "unknown command"},
    };
    uint32_t request = 70;
    for (const auto &c : cases) {
        // Drops the previous case's answer, so the single message awaited below belongs to this
        // case.
        link_.clear();
        std::string text = c.text;
        // One byte more than header and text, which leaves a terminating zero.
        Bytes m(9 + text.size(), 0);
        m[0] = c.type;
        put32(&m[4], ++request);
        std::copy(text.begin(), text.end(), m.begin() + 8);
        host(m);
        // Type 16 is answered with its own type and an outcome in byte 3; type 5 is answered with
        // type 6, an integer at 8 and text at 12.
        uint8_t answer_type = c.type == 16 ? 16 : 6;
        auto got = link_.wait_type(answer_type, 1);
        ASSERT_EQ(got.size(), 1u) << c.text;
        Reader r(got[0].data(), got[0].size());
        EXPECT_EQ(r.u32(4), request) << c.text;
        if (c.type == 16) {
            EXPECT_EQ(r.u8(3), c.outcome) << c.text;
        } else {
            EXPECT_EQ(r.i32(8), c.value) << c.text;
            EXPECT_EQ(r.text(12), c.answer) << c.text;
        }
    }
}

TEST_F(BehaviourTest, ClockSettingChangesTheClockInTheStatus) {
    Bytes m(24, 0xFF);
    m[0] = 1;
    m[1] = 0;
    m[2] = 2;
    m[3] = 0;
    put32(&m[4], 0x412CDB5Eu);  // 2016-04-22 13:45:30
    host(m);
    ASSERT_EQ(link_.wait_type(15, 1).size(), 1u);
    // Only the first 16 characters are compared, which leaves out the seconds. The clock was set
    // to 13:45:30, so it can run for almost 30 seconds before the minute changes.
    EXPECT_EQ(term_->summary().clock.substr(0, 16), "2016-04-22 13:45");
    link_.clear();
    host(Bytes{7, 0, 2});
    auto status = link_.wait_type(1, 1);
    ASSERT_FALSE(status.empty());
    ASSERT_EQ(status.back().size(), kStatusLength);
    // The status carries the clock in packed form at byte 52. Only the date is checked here, the
    // minutes having been compared above.
    CivilTime t = unpack_time(get32(&status.back()[52]));
    EXPECT_EQ(t.year, 2016);
    EXPECT_EQ(t.month, 4);
    EXPECT_EQ(t.day, 22);
}

TEST_F(BehaviourTest, ListingStreamsInWindowsWithCheckBytes) {
    fs::create_directories(dir_ / "data");
    std::string long_name(3000, 'n');
    // Eight names of 201 characters make 1608 bytes, more than one block of 1100, so the listing
    // needs at least two blocks.
    for (int i = 0; i < 8; ++i) std::ofstream(dir_ / "data" / (std::to_string(i) + long_name.substr(0, 200)));
    host(file_request(1, 9, "1,/data,"));
    auto start = link_.wait_type(13, 1);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0][3], 1);  // start
    EXPECT_EQ(Reader(start[0].data(), start[0].size()).text(16), "*M");
    uint16_t token = get16(&start[0][10]);
    // The same request again (the host's resend) does not start a second reply.
    host(file_request(1, 9, "1,/data,"));
    // Code 2 with value 0 accepts the start: on_ack moves the channel to sending and the first
    // window goes out at once.
    host(stream_ack(0, 2, 0, token));
    auto blocks = link_.wait_type(13, 3);
    ASSERT_GE(blocks.size(), 3u);
    std::string text;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const Bytes &b = blocks[i];
        ASSERT_EQ(b[3], 2);
        size_t n = get16(&b[8]);
        ASSERT_EQ(b.size(), 16 + n + 1);
        uint8_t sum = 0;
        for (size_t k = 0; k < n; ++k) sum = static_cast<uint8_t>(sum + b[16 + k]);
        EXPECT_EQ(sum, b[16 + n]);
        // Message 0 is the start, so block i has slot i - 1. The slots run on without restarting
        // because the whole listing fits in one window.
        EXPECT_EQ(b[12], i - 1);  // slot
        text.append(b.begin() + 16, b.begin() + 16 + static_cast<long>(n));
    }
    EXPECT_EQ(blocks.back()[13], 1);  // last flag
    EXPECT_EQ(text, *term_->sandbox().list("/data"));
    EXPECT_GT(text.size(), 1100u);
}

// A download's window that the host leaves unanswered goes again after the
// round trip measured on the start's answer, long before the old fixed
// interval; every copy carries its own token under the transfer's, and the
// answer to the resent copy ends the transfer.
TEST_F(BehaviourTest, UnansweredWindowIsResentAfterTheMeasuredRoundTrip) {
    // The fixture's terminal is replaced by hand because start() sets the floor equal to the retry
    // time, which would hide a resend driven by the measured round trip.
    term_.reset();
    link_.clear();
    dir_ = fs::temp_directory_path() / ("behaviour_test_" + std::to_string(::getpid()) + "_resend");
    fs::remove_all(dir_);
    TerminalSettings s;
    s.directory = dir_;
    s.timing.retry_ms = 10000;  // the ceiling: a resend this late would fail the wait below
    s.timing.retry_floor_ms = 5;
    s.timing.status_interval_ms = 3600000;
    term_ = std::make_unique<Behaviour>(s, link_, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(term_->start(error)) << error;
    term_->on_link(true);
    Bytes data(1500, 0x5A);
    {
        std::ofstream f(dir_ / "image.bin", std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    host(file_request(3, 300, "0,/image.bin,/host/image.bin"));
    auto start = link_.wait_type(13, 1);
    ASSERT_EQ(start.size(), 1u);
    const uint16_t start_token = get16(&start[0][10]);
    // This answer names the copy it belongs to, so the sender can time it exactly. That gives the
    // timer its first measurement just before the window goes out.
    host(stream_ack(0, 2, 0, start_token));
    // Two blocks (1100 + 400), then the same two again, unanswered.
    auto copies = link_.wait_type(13, 5, 3000);
    ASSERT_GE(copies.size(), 5u) << "no resend within 3 s, with a measured round trip of microseconds";
    // Messages 1 and 3 are the first blocks of the two copies. In a sender's first transfer the
    // base token is 0x3A00 + 16 = 0x3A10, so the start carries 0x3A11, the window 0x3A12 and its
    // repeat 0x3A13.
    const uint16_t first = get16(&copies[1][10]), second = get16(&copies[3][10]);
    EXPECT_EQ(get16(&copies[2][10]), first) << "the blocks of one copy share its token";
    EXPECT_NE(first, second) << "each copy has its own token";
    // The mask removes the copy number and leaves the transfer's own token, the part on_ack
    // compares before it accepts an answer.
    EXPECT_EQ(first & 0xFFF0, start_token & 0xFFF0);
    EXPECT_EQ(second & 0xFFF0, start_token & 0xFFF0);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(get32(&copies[i][4]), 0u) << "the same window";
        EXPECT_EQ(copies[i][12], (i - 1) % 2) << "slot";
    }
    // Code 3 ends the transfer only while sending and only when the value equals the full size,
    // here 1500. More copies may have gone out by now, but an answer to an older one is still
    // accepted, since the low four bits are not compared.
    host(stream_ack(0, 3, static_cast<uint32_t>(data.size()), second));
    // Done: no further copies once the transfer ended (the timer stopped).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first pause lets messages already on their way arrive before the count is taken; the
    // second gives a timer still running the time to add to it.
    const size_t settled = link_.of_type(13).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(link_.of_type(13).size(), settled);
}

TEST_F(BehaviourTest, RefusedFileRequestsGetNoReply) {
    for (const char *text : {"1,/../etc,", "0,/../../x,", "0,/missing,"}) {
        // The leading digit picks the operation, 1 or 2. number_ is read before host() advances
        // it, so the three requests are 100, 101 and 102.
        host(file_request(text[0] == '1' ? 1 : 2, static_cast<uint32_t>(100 + number_), text));
    }
    host(file_request(5, 200, "0,/nothing,/other"));
    host(file_request(3, 201, "0,/../../etc/passwd,/tmp/x"));
    // Silence cannot be awaited, so a fixed pause stands in. The count of five refusals, three
    // from the loop and two after it, shows that the requests did arrive and were turned down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(link_.of_type(13).empty());
    EXPECT_EQ(term_->summary().file_refusals, 5u);
}

TEST_F(BehaviourTest, DocumentIsTakenInWindowsAndStoredUnderItsName) {
    Bytes doc(2500);
    for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<uint8_t>(i * 7);
    const uint32_t id = 500;
    // The name begins at byte 20 and fills 8 bytes, so the 32-byte message ends in four zeros.
    Bytes start(24 + 8, 0);
    start[0] = 2;
    start[3] = 1;
    put32(&start[4], id);
    start[8] = 1;
    put32(&start[12], static_cast<uint32_t>(doc.size()));
    std::string name = "qlda.wts";
    std::copy(name.begin(), name.end(), start.begin() + 20);
    host(start);
    auto req = link_.wait_type(1, 1);
    ASSERT_FALSE(req.empty());
    Reader r(req.back().data(), req.back().size());
    ASSERT_EQ(r.u8(5), 1);  // window request
    // Identifiers advance by one per step: the start is 500, the window request and its packets
    // use 501, the completion 502.
    EXPECT_EQ(r.u32(8), id + 1);
    ASSERT_EQ(r.u8(6), 4);
    // The terminal chooses the position and the packets must carry it back, so it is read from the
    // request and not assumed.
    uint32_t position = r.u32(12);
    EXPECT_NE(position, 0u);
    // Packets of 1024, 1024 and 452 bytes, the third last; one with a wrong check byte first.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0, off = 0; off < doc.size(); ++i, off += 1024) {
            size_t n = std::min<size_t>(1024, doc.size() - off);
            Bytes p(20 + n, 0);
            p[0] = 2;
            p[3] = 2;
            put32(&p[4], id + 1);
            p[8] = static_cast<uint8_t>(i);
            p[9] = off + n == doc.size();
            put16(&p[10], static_cast<uint32_t>(n));
            put32(&p[12], position);
            uint8_t sum = 0;
            for (size_t k = 0; k < n; ++k) sum = static_cast<uint8_t>(sum + (p[16 + k] = doc[off + k]));
            // In the first pass packet 1 carries a sum one too high. The second pass sends the
            // whole window again with correct sums.
            p[16 + n] = pass == 0 && i == 1 ? static_cast<uint8_t>(sum + 1) : sum;
            host(p);
        }
        if (pass == 0) {
            // The packet marked last has arrived, yet with packet 1 damaged the document must not
            // count as received.
            EXPECT_TRUE(term_->summary().documents.empty());
        }
    }
    auto done = link_.wait_type(1, 2);
    ASSERT_GE(done.size(), 2u);
    Reader c(done.back().data(), done.back().size());
    EXPECT_EQ(c.u8(5), 2);  // completion
    EXPECT_EQ(c.u32(8), id + 2);
    Bytes stored;
    ASSERT_TRUE(term_->sandbox().read("/qlda.wts", stored));
    EXPECT_EQ(stored, doc);
    // The idle reply to the completion is followed by a plain status.
    Bytes idle(24, 0xFF);
    std::fill(idle.begin(), idle.begin() + 8, 0);
    idle[0] = 1;
    host(idle);
    auto after = link_.wait_type(1, 3);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after.back()[5], 0);
}

// A late copy of an earlier document's start must not replace the transfer
// under way: the terminal would ask for windows the host no longer serves and
// drop the document it was receiving.
TEST_F(BehaviourTest, ALateStartOfAnEarlierDocumentLeavesTheRunningOneAlone) {
    auto start = [](uint32_t id, const std::string &name, uint32_t size) {
        Bytes m(24 + 8, 0);
        m[0] = 2;
        m[3] = 1;
        put32(&m[4], id);
        m[8] = 1;
        put32(&m[12], size);
        std::copy(name.begin(), name.end(), m.begin() + 20);
        return m;
    };
    // Window requests and completions (operation, transfer id) in the order
    // sent; plain statuses, which the terminal may send at any idle moment,
    // left out.
    auto requests = [&] {
        std::vector<std::pair<int, uint32_t>> out;
        for (const Bytes &m : link_.of_type(1)) {
            Reader r(m.data(), m.size());
            if (r.u8(5) != 0) out.push_back({r.u8(5), r.u32(8)});
        }
        return out;
    };
    // Waits for at least n requests, then insists on exactly n, so a surplus one fails too. With
    // none sent it returns a zero pair, which fails the caller's comparison, where back() on an
    // empty vector would be undefined.
    auto last_request = [&](size_t n) {
        eventually([&] { return requests().size() >= n; }, 2000);
        auto sent = requests();
        EXPECT_EQ(sent.size(), n);
        return sent.empty() ? std::pair<int, uint32_t>{} : sent.back();
    };
    host(start(500, "first.dat", 0));
    EXPECT_EQ(last_request(1), (std::pair<int, uint32_t>{1, 501}));
    host(start(503, "second.dat", 10));
    EXPECT_EQ(last_request(2), (std::pair<int, uint32_t>{1, 504}));
    host(start(500, "first.dat", 0));  // the network delivers the first start again
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes p(20 + data.size(), 0);
    p[0] = 2;
    p[3] = 2;
    put32(&p[4], 504);
    p[9] = 1;
    put16(&p[10], static_cast<uint16_t>(data.size()));
    put32(&p[12], 1);
    uint8_t sum = 0;
    for (size_t k = 0; k < data.size(); ++k) sum = static_cast<uint8_t>(sum + (p[16 + k] = data[k]));
    p[16 + data.size()] = sum;
    host(p);
    EXPECT_EQ(last_request(3), (std::pair<int, uint32_t>{2, 505})) << "the second document completes";
    // Counted again after the completion: a request caused by the repeated start would make it
    // four.
    EXPECT_EQ(requests().size(), 3u) << "no window request for the first again";
    Bytes stored;
    ASSERT_TRUE(term_->sandbox().read("/second.dat", stored));
    EXPECT_EQ(stored, data);
}

TEST_F(BehaviourTest, UploadPullsEveryOffsetAndStoresTheFile) {
    Bytes req(16 + 9, 0);
    req[0] = 14;
    req[2] = 1;
    put32(&req[4], 33);
    std::string path = "/up/a.bin";
    std::copy(path.begin(), path.end(), req.begin() + 12);
    host(req);
    Bytes file(2500);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i ^ 0x55);
    // The terminal drives the transfer by asking for offsets: 0, 1024, 2048, and then 3072 cut
    // down to the file size of 2500. link_ is not cleared, so the count awaited grows with each
    // turn.
    for (uint32_t expect = 0, pull = 1;; expect += 1024, ++pull) {
        if (expect > file.size()) expect = static_cast<uint32_t>(file.size());
        auto pulls = link_.wait_type(14, pull);
        ASSERT_EQ(pulls.size(), pull);
        ASSERT_EQ(get32(&pulls.back()[4]), expect);
        if (expect >= file.size()) {
            // A request for the offset equal to the size means the terminal has everything;
            // operation 3 then closes the transfer.
            host(Bytes{14, 0, 3, 0});
            break;
        }
        size_t n = std::min<size_t>(1024, file.size() - expect);
        Bytes chunk(12 + n, 0);
        chunk[0] = 14;
        chunk[2] = 2;
        put32(&chunk[4], expect);
        put16(&chunk[8], static_cast<uint32_t>(n));
        std::copy(file.begin() + expect, file.begin() + expect + static_cast<long>(n), chunk.begin() + 12);
        host(chunk);
    }
    ASSERT_TRUE(eventually([&] { return !term_->summary().pulls.empty(); }));
    Bytes stored;
    ASSERT_TRUE(term_->sandbox().read(path, stored));
    EXPECT_EQ(stored, file);
}

TEST_F(BehaviourTest, FirmwareWithWrongSumIsRefused) {
    Bytes announce(20, 0);
    announce[0] = 4;
    announce[2] = 1;
    put32(&announce[4], 3);
    put32(&announce[8], 999);  // the real sum of 1, 2, 255 is 258
    host(announce);
    ASSERT_EQ(link_.wait_type(4, 1).size(), 1u);
    // Operation 2 with offset 0 at byte 4, length 3 at byte 8 and the data 1, 2, 255 from byte 12,
    // the same layout as an upload chunk.
    host(Bytes{4, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 255});
    ASSERT_EQ(link_.wait_type(4, 2).size(), 2u);
    host(Bytes{4, 0, 3, 0});
    ASSERT_TRUE(eventually([&] { return !term_->summary().pulls.empty(); }));
    // The data came complete, so the announced sum is the only thing wrong: the pull is recorded
    // as failed and nothing appears under the firmware path.
    EXPECT_FALSE(term_->summary().pulls[0].ok);
    Bytes stored;
    EXPECT_FALSE(term_->sandbox().read(Puller::kFirmwarePath, stored));
}

TEST_F(BehaviourTest, RecordsRepeatUntilAcknowledgedInOrder) {
    // Replaces the fixture's terminal with one that repeats after 30 ms, so three sends come
    // quickly.
    start(FaultConfig{}, 30);
    term_->add_record(make_record(1, "first"));
    term_->add_record(make_record(1, "second"));
    auto sent = link_.wait_type(12, 3);
    ASSERT_GE(sent.size(), 3u);  // repeated while unacknowledged
    // All the sends carry record 1: the second record is held back until the first is
    // acknowledged.
    for (const auto &m : sent) EXPECT_EQ(get32(&m[4]), 1u);
    Bytes wrong(13, 0);
    wrong[0] = 12;
    wrong[2] = 1;
    put32(&wrong[4], 7);
    // Number 7 was never sent, so this acknowledgement must not release anything; the delivered
    // count reaches 1 through the right one that follows.
    host(wrong);
    Bytes ack = wrong;
    put32(&ack[4], 1);
    host(ack);
    ASSERT_TRUE(eventually([&] { return term_->summary().records_delivered == 1; }));
    auto later = link_.wait_type(12, sent.size() + 1);
    EXPECT_EQ(Reader(later.back().data(), later.back().size()).text(8), "second");
    EXPECT_EQ(get32(&later.back()[4]), 2u);
}

TEST(FaultInjectorTest, SeededDecisionsReplay) {
    FaultConfig f;
    f.loss = 0.3;
    f.duplicate = 0.2;
    f.seed = 42;
    auto run = [&f] {
        std::vector<int32_t> out;
        std::mutex m;
        FaultInjector inj(
            f,
            [&](int32_t n, const Bytes &) {
                // Guards the vector in case the injector delivers from a thread of its own; the
                // final read takes the same lock.
                std::lock_guard<std::mutex> lock(m);
                out.push_back(n);
            },
            [](int32_t, const Bytes &) {});
        for (int32_t i = 1; i <= 200; ++i) inj.send(i, Bytes{1});
        std::lock_guard<std::mutex> lock(m);
        return out;
    };
    auto a = run(), b = run();
    EXPECT_EQ(a, b);
    // With 200 sends, a loss of 0.3 leaves about 140 and duplicates at 0.2 bring that to roughly
    // 168, well inside both limits.
    EXPECT_LT(a.size(), 200u);  // some lost
    EXPECT_GT(a.size(), 100u);
    std::set<int32_t> distinct(a.begin(), a.end());
    // Fewer distinct numbers than deliveries means that at least one number arrived twice.
    EXPECT_LT(distinct.size(), a.size());  // some duplicated
}

TEST(FaultConfigTest, ParsesAndRefuses) {
    FaultConfig f;
    std::string error;
    ASSERT_TRUE(f.parse("loss=0.1,dup=0.05,reorder=0.05,delay=20,stall=3,badcheck=0.01,seed=7", error))
        << error;
    EXPECT_DOUBLE_EQ(f.loss, 0.1);
    EXPECT_EQ(f.delay_ms, 20);
    EXPECT_EQ(f.stall_after_windows, 3);
    EXPECT_EQ(f.seed, 7u);
    // One case for each kind of bad input: a probability above 1, a key without a value, an
    // unknown key, a negative delay and a value that is not a number.
    for (const char *bad : {"loss=2", "loss", "speed=1", "delay=-1", "dup=x"}) {
        FaultConfig g;
        EXPECT_FALSE(g.parse(bad, error)) << bad;
    }
}

TEST(WireTest, PackedTimeAndCivilSeconds) {
    CivilTime t{2016, 4, 22, 13, 45, 30};
    EXPECT_EQ(pack_time(t), 0x412CDB5Eu);
    EXPECT_EQ(format_time(unpack_time(0x412CDB5Eu)), "2016-04-22 13:45:30");
    EXPECT_EQ(format_time(seconds_to_civil(civil_to_seconds(t))), "2016-04-22 13:45:30");
    // Fixes the origin. The round trip above would still succeed if both conversions were off by
    // the same amount.
    EXPECT_EQ(civil_to_seconds(CivilTime{1970, 1, 1, 0, 0, 0}), 0);
}

}  // namespace
