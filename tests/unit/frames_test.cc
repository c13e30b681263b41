/*
 * Follows picture frames from a terminal, over channel 1 of its upload stream, into files on the
 * host. With autosave off, a start only parks the frame: Tessel_select_frame names a device that
 * has one, and Tessel_get_frame releases it, writes its blocks to a file and returns its name.
 * With autosave on, an accepted start opens a file below the autosave directory at once, and
 * Tessel_get_frame is refused. StreamTerminal plays the sender, so collecting tests run
 * Tessel_get_frame on a second thread and wait for its release ack before they send blocks. The
 * last tests cover name splitting alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "push/frame_capture.h"
#include "push/frame_inbox.h"
#include "push/frame_name.h"
#include "push/stream_channels.h"
#include "push/upload_stream.h"
#include "support/library_fixture.h"
#include "support/stream_terminal.h"

namespace nuv::test {
namespace {

namespace fs = std::filesystem;

// Autosave names a folder after the device id, hence the literal "17" in the paths below.
constexpr uint32_t kDev = 17;
// Acks carry the token of a start, so tests with two transfers on one channel give the second
// another token to see which one is answered.
constexpr uint16_t kToken = 0x2B01;
constexpr char kSep = platform::kPathSeparator;

// A file that cannot be opened reads as an empty string. Binary mode keeps line-end bytes
// unchanged on Windows.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Every file below root, as paths relative to it.
std::vector<std::string> files_below(const fs::path &root) {
    // Directory order is unspecified, so a comparison with more than one expected file would have
    // to sort first; the lists expected below hold one at most. Empty folders do not show up.
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    return out;
}

// The name is filled in only when rc is 0.
struct GetResult {
    int32_t rc;
    std::string info;
};

// Gives each test an empty folder, one linked terminal and a path for the collected picture, plus
// helpers that call the exports the way a host program would.
class FramesTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Parameterised names hold a '/', which the Windows build refuses in a directory.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // Native separators matter: Tessel_autosave_frame refuses a directory holding the
        // platform's other slash, and the stored directory is later compared as text.
        dir_ = (fs::path(::testing::TempDir()) / ("frames_" + name)).make_preferred();
        // Files left by an interrupted run would otherwise turn up in files_below and in the
        // checks that a file does not exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        term_ = &linked_terminal(kDev);
        pic_ = (dir_ / "pic.jpg").string();
    }
    void TearDown() override {
        // The library goes down before the folder is removed, since Windows does not normally
        // delete a file that is still open.
        LibraryTest::TearDown();
        fs::remove_all(dir_);
    }
    // The id must be that of a linked terminal, as the lookup result is dereferenced directly.
    DeviceEntry &entry(uint32_t id = kDev) { return *runtime().table.find(id); }

    static GetResult get_frame(uint32_t dev_id, const std::string &path, int32_t timeout) {
        char info[TESSEL_INFO_TEXT_SIZE];
        // Filled with a nonzero byte so that the search for the terminator can only find one that
        // the call itself wrote.
        std::memset(info, 0x7f, sizeof info);
        GetResult r{Tessel_get_frame(static_cast<int32_t>(dev_id), info, path.c_str(), timeout), {}};
        if (r.rc == 0) {
            const void *nul = std::memchr(info, 0, sizeof info);
            EXPECT_NE(nul, nullptr) << "name text not terminated inside the buffer";
            if (nul) r.info.assign(info, static_cast<size_t>(static_cast<const char *>(nul) - info));
        }
        return r;
    }
    // Tessel_get_frame on its own thread; the test plays the terminal meanwhile.
    std::future<GetResult> get_frame_async(int32_t timeout, uint32_t dev_id = kDev) {
        // Copied to a local so that the lambda captures the text and not the fixture. The future's
        // destructor waits for the call, so a test that stops at a failed assertion still sits out
        // the timeout.
        const std::string path = pic_;
        return std::async(std::launch::async, [=] { return get_frame(dev_id, path, timeout); });
    }
    // Whether autosave is on, as an export sees it: -4 before any lookup.
    static bool autosave_on() {
        char info[TESSEL_INFO_TEXT_SIZE];
        // No test links device 999, so with autosave off this ends in TESSEL_E_NO_DEVICE and the
        // path is not used.
        return Tessel_get_frame(999, info, "unused", 0) == TESSEL_E_STATE;
    }
    // The assertion leaves only this helper; the calling test carries on after a failure.
    void autosave_into(const fs::path &dir) { ASSERT_EQ(Tessel_autosave_frame(1, dir.string().c_str()), 0); }

    // An expected ack on channel 1. In these tests code 2 asks for data from offset value on, 3
    // ends the transfer with value bytes received (0 after a refusal), 4 sends the terminal back
    // to offset value, and 5 refuses a name while a frame is parked.
    static StreamAckMsg ack(uint8_t code, uint32_t value, uint16_t token = kToken) {
        return {1, code, value, token};
    }

    fs::path dir_;
    std::string pic_;
    FakeTerminal *term_ = nullptr;
};

// --- collecting ---

TEST_F(FramesTest, ParkedFrameIsSelectedReleasedAndWrittenWhole) {
    // The second argument of start, repeated in send_blocks, is the number of blocks between acks.
    StreamTerminal st(*term_, 1, kToken);
    const std::string name = "cam:door/2024-05-01/083000.jpg";
    st.start(name, 3);
    EXPECT_TRUE(st.acks().empty()) << "a parked start waits for the release";
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);

    int32_t selected = 0;
    ASSERT_EQ(Tessel_select_frame(&selected, 0), 0);
    EXPECT_EQ(selected, static_cast<int32_t>(kDev));

    auto pending = get_frame_async(1000);
    // This ack is the release sent by Tessel_get_frame. Blocks sent before it would find no file
    // bound to the channel.
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    const Bytes data = pattern_bytes(5000, 4);
    // Blocks are 1100 bytes: three of them make 3300 and the first ack, then 1100 and 600 more
    // reach 5000 and the final one.
    const auto acks = st.send_blocks(data, 3);
    EXPECT_EQ(acks, (std::vector<StreamAckMsg>{ack(2, 3300), ack(3, 5000)}));

    const GetResult r = pending.get();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.info, name);
    EXPECT_EQ(read_file(pic_), as_text(data));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 0);
    // Collecting the frame empties the inbox; selecting it alone did not.
    EXPECT_EQ(Tessel_select_frame(&selected, 0), TESSEL_E_TIMEOUT);
}

TEST_F(FramesTest, WaitingGetFrameIsWokenByAStart) {
    auto pending = get_frame_async(2000);
    while (frame_inbox(entry()).reader_busy.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A set reader_busy shows that the call is already under way, so this start has to wake it and
    // is not simply found parked.
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 10);
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    const Bytes data = pattern_bytes(700, 1);
    // 700 bytes fit in one block, so the transfer ends before the tenth block and only the final
    // ack is sent.
    EXPECT_EQ(st.send_blocks(data, 10), std::vector<StreamAckMsg>{ack(3, 700)});
    EXPECT_EQ(pending.get().rc, 0);
    EXPECT_EQ(read_file(pic_), as_text(data));
}

// A second start while a frame is parked, either the terminal repeating its
// start or another frame: unanswered, the parked name kept, and the release
// carries the latest start's token.
struct SecondStart {
    const char *label;
    std::string name;
};
class SecondStartWhileParked : public FramesTest, public ::testing::WithParamInterface<SecondStart> {};

TEST_P(SecondStartWhileParked, IsNotAnsweredAndKeepsTheName) {
    const std::string first = "cam:door/1/first.jpg";
    StreamTerminal st1(*term_, 1, kToken);
    StreamTerminal st2(*term_, 1, 0x7E02);
    st1.start(first, 2);
    st2.start(GetParam().name, 2);
    // Acks are recorded per terminal and not per StreamTerminal, so this covers both starts.
    EXPECT_TRUE(st1.acks().empty());
    EXPECT_EQ(std::string(frame_inbox(entry()).info), first);

    auto pending = get_frame_async(1000);
    // The release goes to 0x7E02, the second start, so the bytes collected are the second
    // transfer's while the name reported is still the first's.
    ASSERT_EQ(st2.wait_ack(1), ack(2, 0, 0x7E02));
    st2.send_blocks(pattern_bytes(1500, 2), 2);
    const GetResult r = pending.get();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.info, first);
    EXPECT_EQ(read_file(pic_), as_text(pattern_bytes(1500, 2)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondStartWhileParked,
                         ::testing::Values(SecondStart{"repeated_start", "cam:door/1/first.jpg"},
                                           SecondStart{"other_frame", "cam:door/2/second.jpg"}),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(FramesTest, TimeoutZeroReleasesSeesNoProgressAndKeepsTheFrameParked) {
    StreamTerminal st(*term_, 1, kToken);
    EXPECT_EQ(get_frame(kDev, pic_, 0).rc, TESSEL_E_TIMEOUT);  // nothing parked: at once, no release
    EXPECT_TRUE(st.acks().empty());
    EXPECT_FALSE(fs::exists(pic_)) << "nothing parked, so nothing opened";

    st.start("cam:a/b.jpg", 2);
    // With a frame parked the call opens the file and sends the release, but no block can arrive
    // within a wait of zero. It deletes the file and unbinds the sink, yet leaves ready at 1 so
    // that the frame can be collected later.
    EXPECT_EQ(get_frame(kDev, pic_, 0).rc, TESSEL_E_TIMEOUT);
    EXPECT_EQ(st.acks(), std::vector<StreamAckMsg>{ack(2, 0)});
    EXPECT_FALSE(fs::exists(pic_));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);
    EXPECT_EQ(std::string(frame_inbox(entry()).info), "cam:a/b.jpg");
    EXPECT_EQ(bound_sink(entry(), 1), nullptr);
    st.block(0, 0, pattern_bytes(10));
    EXPECT_EQ(st.last_ack(), ack(4, 0)) << "the abandoned transfer's blocks are told to start over";
}

TEST_F(FramesTest, StallDeletesTheFileAndTheNextGetFrameReceivesTheWholeFrame) {
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 2);
    const Bytes data = pattern_bytes(5000, 7);

    auto stalled = get_frame_async(100);
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    // The last argument stops the sender after one group of acknowledged blocks: 2 * 1100 = 2200
    // of the 5000 bytes arrive, then the wait runs out.
    EXPECT_EQ(st.send_blocks(data, 2, 0, 1100, 1), std::vector<StreamAckMsg>{ack(2, 2200)});
    EXPECT_EQ(stalled.get().rc, TESSEL_E_TIMEOUT);
    EXPECT_FALSE(fs::exists(pic_));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);

    // Released again, the frame starts over at offset 0 and arrives whole.
    auto again = get_frame_async(1000);
    // The third ack, because the stalled attempt already produced two, for offsets 0 and 2200.
    ASSERT_EQ(st.wait_ack(3), ack(2, 0));
    EXPECT_EQ(st.send_blocks(data, 2),
              (std::vector<StreamAckMsg>{ack(2, 2200), ack(2, 4400), ack(3, 5000)}));
    EXPECT_EQ(again.get().rc, 0);
    EXPECT_EQ(read_file(pic_), as_text(data));
}

TEST_F(FramesTest, FrameStartedOverMidwayIsNotReportedAsReceived) {
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 2);
    auto pending = get_frame_async(2000);
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    st.send_blocks(pattern_bytes(5000, 1), 2, 0, 1100, 1);
    StreamTerminal restart(*term_, 1, 0x3C03);
    restart.start("cam:a/b.jpg", 2);  // the half-written file is closed

    // A closed file alone must not pass for a finished one: here it holds 2200 of 5000 bytes, so
    // the call reports a timeout and deletes it.
    EXPECT_EQ(pending.get().rc, TESSEL_E_TIMEOUT);
    EXPECT_FALSE(fs::exists(pic_));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);
    auto again = get_frame_async(1000);
    // The first two acks belong to the broken-off transfer; the new release carries the token of
    // the restart.
    ASSERT_EQ(restart.wait_ack(3), ack(2, 0, 0x3C03));
    restart.send_blocks(pattern_bytes(3000, 2), 2);
    EXPECT_EQ(again.get().rc, 0);
    EXPECT_EQ(read_file(pic_), as_text(pattern_bytes(3000, 2)));
}

// A frame being collected, replaced midway by a start the host refuses or by
// one under another name: the call does not take the half-written file as the
// frame, and the frame stays parked under the name the host was given.
struct ReplacementCase {
    const char *label;
    std::string replacing_name;
    bool refused;
};
class CollectedFrameReplaced : public FramesTest, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(CollectedFrameReplaced, IsNotReportedAndStaysParked) {
    const ReplacementCase &c = GetParam();
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 2);
    auto pending = get_frame_async(2000);
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    st.send_blocks(pattern_bytes(5000, 1), 2, 0, 1100, 1);
    StreamTerminal replacing(*term_, 1, 0x3C03);
    // Already 2 here, for offsets 0 and 2200 of the first transfer, since both senders share the
    // terminal's list of acks.
    const size_t acks_before = replacing.acks().size();
    replacing.start(c.replacing_name, 2);
    // Channel 1 is quiet while a frame is parked: a refused name gets code 5 only.
    const std::vector<StreamAckMsg> all = replacing.acks();
    EXPECT_EQ(std::vector<StreamAckMsg>(all.begin() + static_cast<std::ptrdiff_t>(acks_before), all.end()),
              c.refused ? std::vector<StreamAckMsg>{ack(5, 0, 0x3C03)} : std::vector<StreamAckMsg>{});

    EXPECT_EQ(pending.get().rc, TESSEL_E_TIMEOUT);
    EXPECT_FALSE(fs::exists(pic_));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);

    // Released again, the terminal's next transfer arrives whole, under the parked name.
    auto again = get_frame_async(1000);
    // The code 5 of a refused name takes one place in the list, so the release is the fourth ack
    // in that case and the third in the other.
    ASSERT_EQ(replacing.wait_ack(acks_before + (c.refused ? 2 : 1)), ack(2, 0, 0x3C03));
    replacing.send_blocks(pattern_bytes(3000, 2), 2);
    const GetResult r = again.get();
    EXPECT_EQ(r.rc, 0);
    // Neither "x" nor the other valid name has replaced the parked one, although the bytes come
    // from the later transfer.
    EXPECT_EQ(r.info, "cam:a/b.jpg");
    EXPECT_EQ(read_file(pic_), as_text(pattern_bytes(3000, 2)));
}

INSTANTIATE_TEST_SUITE_P(Replacements, CollectedFrameReplaced,
                         ::testing::Values(ReplacementCase{"refused_name", "x", true},
                                           ReplacementCase{"other_name", "cam:c/d.jpg", false}),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(FramesTest, GetFrameRefusals) {
    // A linked terminal of type 2 is known but cannot deliver frames this way, so the result is
    // the state error and not the missing device.
    FakeTerminal &type2 = linked_terminal(18, 2);
    char info[TESSEL_INFO_TEXT_SIZE];
    EXPECT_EQ(Tessel_get_frame(static_cast<int32_t>(type2.dev_id()), info, pic_.c_str(), 0), TESSEL_E_STATE);
    EXPECT_EQ(Tessel_get_frame(999, info, pic_.c_str(), 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_get_frame(0, info, pic_.c_str(), 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_get_frame(kDev, nullptr, pic_.c_str(), 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_get_frame(kDev, info, nullptr, 0), TESSEL_E_REFUSED);

    // A file that cannot be opened: refused, the frame stays parked and unanswered.
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 2);
    const std::string unopenable = (dir_ / "missing" / "pic.jpg").string();
    // The folder "missing" is not created for the caller. The file is opened before the release is
    // sent; in the other order the terminal would start sending with nowhere to put the data.
    EXPECT_EQ(Tessel_get_frame(kDev, info, unopenable.c_str(), 100), TESSEL_E_REFUSED);
    EXPECT_TRUE(st.acks().empty());
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 1);

    autosave_into(dir_ / "auto");
    // The frame is still parked, but autosave being on is enough to refuse the call.
    EXPECT_EQ(Tessel_get_frame(kDev, info, pic_.c_str(), 0), TESSEL_E_STATE);
    EXPECT_EQ(Tessel_get_frame(999, info, pic_.c_str(), 0), TESSEL_E_STATE) << "tested before the lookup";
}

TEST_F(FramesTest, OneGetFramePerDevice) {
    auto first = get_frame_async(200);
    while (frame_inbox(entry()).reader_busy.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Refused because of the first call, not for lack of a frame, which would give a timeout. The
    // first call keeps waiting, and its own timeout must clear reader_busy or later calls would be
    // refused too.
    EXPECT_EQ(get_frame(kDev, pic_ + ".2", 0).rc, TESSEL_E_REFUSED);
    EXPECT_EQ(first.get().rc, TESSEL_E_TIMEOUT);
    EXPECT_EQ(frame_inbox(entry()).reader_busy.load(), 0);
}

TEST_F(FramesTest, SelectFrameAlternatesAndSkipsOfflineTerminals) {
    FakeTerminal &other = linked_terminal(29);
    // The sender can be a temporary: the parked frame lives in the device's inbox.
    StreamTerminal(*term_, 1, kToken).start("cam:a/1.jpg", 2);
    StreamTerminal(other, 1, kToken).start("cam:a/2.jpg", 2);
    std::vector<int32_t> seen;
    for (int i = 0; i < 4; ++i) {
        int32_t id = 0;
        ASSERT_EQ(Tessel_select_frame(&id, 0), 0);
        seen.push_back(id);
    }
    // Both frames stay parked through the four calls, so the selection has to take turns. Which
    // device comes first is left open.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);

    // Takes both terminals past the time after which they count as offline; their frames are still
    // parked but no longer offered.
    TestClock::advance(80000);
    int32_t id = -1;
    EXPECT_EQ(Tessel_select_frame(&id, 0), TESSEL_E_TIMEOUT);
    // Starting from -1 shows that a timeout writes 0 to the id.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Tessel_select_frame(nullptr, 0), TESSEL_E_REFUSED);
}

TEST_F(FramesTest, SelectFrameWaitsForAParkedFrame) {
    auto selected = std::async(std::launch::async, [] {
        int32_t id = 0;
        const int32_t rc = Tessel_select_frame(&id, 2000);
        // One number is enough for both outcomes, as ids here are positive and error codes
        // negative.
        return rc == 0 ? id : rc;
    });
    // Gives the other thread time to begin waiting. A start that came first would still pass,
    // because a parked frame is found at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    StreamTerminal(*term_, 1, kToken).start("cam:a/1.jpg", 2);
    EXPECT_EQ(selected.get(), static_cast<int32_t>(kDev));
}

// --- autosave ---

TEST_F(FramesTest, AutosaveWritesThroughTheTemporaryNameAndNeverReplaces) {
    const fs::path d = dir_ / "D";
    autosave_into(d);
    EXPECT_TRUE(fs::is_directory(d));
    // The middle part of the name, "second", does not appear in the path.
    const fs::path final_path = d / "17" / "first" / "third.jpg";
    const fs::path temp_path = final_path.string() + ".pupt";
    StreamTerminal st(*term_, 1, kToken);
    const Bytes data = pattern_bytes(3000, 5);

    // Stops after one group of two blocks, 2200 of 3000 bytes, to look at the folder while the
    // frame is incomplete.
    EXPECT_EQ(st.send_transfer("text:first/second/third.jpg", data, 2, 1100, 1),
              (std::vector<StreamAckMsg>{ack(2, 0), ack(2, 2200)}));
    EXPECT_TRUE(fs::exists(temp_path));
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_EQ(frame_inbox(entry()).ready.load(), 0) << "autosaved frames are not parked";
    // The remaining 800 bytes complete the frame, and only then does the file get its final name.
    st.send_blocks(Bytes(data.begin() + 2200, data.end()), 2, 2200);
    EXPECT_EQ(st.last_ack(), ack(3, 3000));
    EXPECT_EQ(read_file(final_path), as_text(data));
    EXPECT_FALSE(fs::exists(temp_path));

    // The same name again: the existing file stays, the new one keeps its temporary name.
    const Bytes other = pattern_bytes(900, 6);
    // The terminal is told that all 900 bytes arrived, just as if the name had been free.
    EXPECT_EQ(st.send_transfer("text:first/second/third.jpg", other, 2).back(), ack(3, 900));
    EXPECT_EQ(read_file(final_path), as_text(data));
    EXPECT_EQ(read_file(temp_path), as_text(other));
}

TEST_F(FramesTest, AutosavedFrameStartedOverLeavesNoPartialFile) {
    autosave_into(dir_ / "D");
    StreamTerminal st(*term_, 1, kToken);
    st.send_transfer("text:a/one.jpg", pattern_bytes(5000, 1), 2, 1100, 1);
    // The new start on the same channel drops the unfinished one.jpg together with its temporary
    // file.
    EXPECT_EQ(st.send_transfer("text:a/two.jpg", pattern_bytes(100, 2), 2).back(), ack(3, 100));
    EXPECT_EQ(files_below(dir_ / "D"), std::vector<std::string>{(fs::path("17") / "a" / "two.jpg").string()});
}

TEST_F(FramesTest, AutosavedFrameReplacedByARefusedStartLeavesNoFile) {
    autosave_into(dir_ / "D");
    StreamTerminal st(*term_, 1, kToken);
    st.send_transfer("text:a/one.jpg", pattern_bytes(5000, 1), 2, 1100, 1);
    ASSERT_EQ(files_below(dir_ / "D"), std::vector<std::string>{(fs::path("17") / "a" / "one.jpg.pupt").string()});
    st.start("x", 2);  // a name of one character
    // With autosave on a refused name ends the channel with code 3 and value 0, unlike the code 5
    // sent while a frame is parked. The refusal still has to delete the open temporary file of the
    // transfer before it.
    EXPECT_EQ(st.acks().back(), ack(3, 0));
    EXPECT_EQ(files_below(dir_ / "D"), std::vector<std::string>{});
    // The blocks of the replaced transfer now meet an ended channel.
    st.block(2200, 0, pattern_bytes(1100, 1));
    EXPECT_EQ(st.last_ack(), ack(3, 0));
    EXPECT_EQ(files_below(dir_ / "D"), std::vector<std::string>{});
}

// Frame names with autosave on: where they are saved, or their refusal.
struct NameCase {
    const char *label;
    std::string name;
    std::string saved;  // below D/17, with '/' between parts; empty: refused
};
class AutosaveNames : public FramesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AutosaveNames, SaveOrRefuse) {
    const NameCase &c = GetParam();
    const fs::path d = dir_ / "D";
    autosave_into(d);
    StreamTerminal st(*term_, 1, kToken);
    const auto acks = st.send_transfer(c.name, pattern_bytes(50, 1), 2);
    if (c.saved.empty()) {
        EXPECT_EQ(acks, std::vector<StreamAckMsg>{ack(3, 0)});
        // Looks from the test's folder and not just from D, so that a name climbing out with ".."
        // would be noticed.
        EXPECT_EQ(files_below(dir_), std::vector<std::string>{}) << "nothing written anywhere";
        EXPECT_FALSE(fs::exists(d / "17"));
    } else {
        EXPECT_EQ(acks, (std::vector<StreamAckMsg>{ack(2, 0), ack(3, 50)}));
        EXPECT_EQ(read_file(d / "17" / fs::path(c.saved)), as_text(pattern_bytes(50, 1)));
    }
}

// The text up to the first colon is dropped, and two or three parts must follow. The first and
// last have to be plain names; the middle one is discarded unexamined, so "text:a/../x.jpg" is
// saved as a/x.jpg while "text:../x.jpg" is refused. What counts as plain depends on the platform:
// a second colon or a backslash is an ordinary character except on Windows.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutosaveNames,
    ::testing::Values(NameCase{"three_parts", "text:first/second/third.jpg", "first/third.jpg"},
                      NameCase{"two_parts", "text:first/second.jpg", "first/second.jpg"},
                      NameCase{"middle_part_dropped", "text:a/../x.jpg", "a/x.jpg"},
#if defined(_WIN32)
                      NameCase{"colon_in_file", "a:b/c:d.jpg", ""},
                      NameCase{"backslash_in_folder", "text:a\\..\\/x.jpg", ""},
                      NameCase{"trailing_dot_blank", "text:.. /x.jpg", ""},
#else
                      NameCase{"colon_in_file", "a:b/c:d.jpg", "b/c:d.jpg"},
                      NameCase{"backslash_in_folder", "text:a\\b/x.jpg", "a\\b/x.jpg"},
#endif
                      NameCase{"no_colon", "first/second.jpg", ""},
                      NameCase{"no_slash_after_colon", "text:first", ""},
                      NameCase{"four_parts", "text:a/b/c/d.jpg", ""},
                      NameCase{"empty_folder", "text:/b.jpg", ""},
                      NameCase{"empty_file", "text:a/", ""},
                      NameCase{"empty_third", "text:a/b/", ""},
                      NameCase{"folder_dotdot", "text:../x.jpg", ""},
                      NameCase{"folder_dot", "text:./x.jpg", ""},
                      NameCase{"file_dotdot", "text:a/..", ""},
                      NameCase{"third_dotdot", "text:a/b/..", ""},
                      NameCase{"third_dot", "text:a/b/.", ""},
                      NameCase{"absolute_third", "text:a/b//etc", ""}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(FramesTest, AutosaveFileThatCannotBeCreatedMakesTheChannelQuiet) {
    const fs::path d = dir_ / "D";
    autosave_into(d);
    // The temporary name needs 260 characters with its NUL: too long.
    const size_t prefix = (d / "17" / "a").string().size() + 1;
    // The 5 is the length of ".pupt": prefix, file name and suffix come to 260 characters, and
    // dropping one character below gives 259, which is accepted.
    const std::string file(260 - prefix - 5, 'f');
    StreamTerminal st(*term_, 1, kToken);
    st.start("text:a/" + file, 2);
    // A refused name would be answered with code 3; a valid name whose file cannot be created gets
    // no ack, and the channel is marked quiet. The next start on the channel is handled afresh.
    EXPECT_TRUE(st.acks().empty());
    EXPECT_EQ(stream_channels(entry()).quiet[1], 1);
    EXPECT_FALSE(fs::exists(d / "17"));

    // One character less fits.
    EXPECT_EQ(st.send_transfer("text:a/" + file.substr(1), pattern_bytes(10), 2).back(), ack(3, 10));
    EXPECT_TRUE(fs::exists(d / "17" / "a" / file.substr(1)));
}

TEST_F(FramesTest, SwitchingLeavesAParkedFrameParked) {
    StreamTerminal st(*term_, 1, kToken);
    st.start("cam:a/b.jpg", 2);
    // Autosave applies to starts that arrive while it is on. The frame parked before the switch is
    // neither saved nor dropped, and can be collected once autosave is off again.
    autosave_into(dir_ / "D");
    ASSERT_EQ(Tessel_autosave_frame(0, nullptr), 0);
    auto pending = get_frame_async(1000);
    ASSERT_EQ(st.wait_ack(1), ack(2, 0));
    st.send_blocks(pattern_bytes(10), 2);
    EXPECT_EQ(pending.get().rc, 0);
}

// Tessel_autosave_frame, each case after autosave was switched on elsewhere.
struct SwitchCase {
    const char *label;
    int32_t is_start;
    bool null_dir;
    std::string dir;     // appended to the test's folder
    int32_t rc;
    bool on;
    std::string stored;  // appended to the test's folder; only when on
};
class AutosaveSwitch : public FramesTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AutosaveSwitch, ResultStateAndDirectory) {
    const SwitchCase &c = GetParam();
    // Starting with autosave on makes a switch-off visible: a refused directory does not leave the
    // earlier one in force.
    autosave_into(dir_ / "before");
    // Joined as text because a path join could alter the trailing separator or the foreign slash
    // that some cases are about.
    const std::string dir = dir_.string() + c.dir;
    EXPECT_EQ(Tessel_autosave_frame(c.is_start, c.null_dir ? nullptr : dir.c_str()), c.rc);
    EXPECT_EQ(autosave_on(), c.on);
    if (c.on) {
        EXPECT_EQ(autosave_directory(), dir_.string() + c.stored);
        EXPECT_TRUE(fs::is_directory(dir_.string() + c.stored));
    }
}

const std::string kOther(1, platform::kOtherSlash);
const std::string kSepText(1, kSep);

// Any nonzero is_start switches on, hence the 5. A null directory switches off with result 0, like
// is_start 0, whereas a directory with the wrong slash also switches off but returns an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutosaveSwitch,
    ::testing::Values(
        SwitchCase{"plain", 1, false, kSepText + "D", 0, true, kSepText + "D"},
        SwitchCase{"nested_created", 5, false, kSepText + "D" + kSepText + "E", 0, true,
                   kSepText + "D" + kSepText + "E"},
        SwitchCase{"trailing_separator_removed", 1, false, kSepText + "D" + kSepText, 0, true, kSepText + "D"},
        SwitchCase{"other_slash", 1, false, kSepText + "D" + kOther + "E", TESSEL_E_REFUSED, false, ""},
        SwitchCase{"is_start_0", 0, false, kSepText + "D", 0, false, ""},
        SwitchCase{"null_dir", 1, true, "", 0, false, ""}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(FramesTest, AutosaveDirectoryOf215CharactersAtMost) {
    const std::string base = dir_.string() + kSep;
    // The subtractions below are unsigned and would wrap to a huge length if the base were longer
    // than the target.
    ASSERT_LT(base.size(), 200u);
    const std::string d215 = base + std::string(215 - base.size(), 'd');
    const std::string d216 = base + std::string(216 - base.size(), 'd');
    EXPECT_EQ(Tessel_autosave_frame(1, d215.c_str()), 0);
    EXPECT_EQ(autosave_directory(), d215);
    EXPECT_EQ(Tessel_autosave_frame(1, d216.c_str()), TESSEL_E_REFUSED);
    // The directory one character too long has switched autosave off, although d215 was in force
    // just before.
    EXPECT_FALSE(autosave_on());
}

// --- the name splitting on its own ---

TEST(FrameName, PlainNames) {
    for (const char *bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
    // The length is passed explicitly, since a view built from the literal alone would end at the
    // NUL and see just "a".
    EXPECT_FALSE(is_plain_name(std::string_view("a\0b", 3)));
    EXPECT_FALSE(is_plain_name(std::string("a") + platform::kPathSeparator));
    for (const char *good : {"a", "...x", ".hidden", "x.jpg", "2024-05-01"}) EXPECT_TRUE(is_plain_name(good));
#if defined(_WIN32)
    for (const char *bad : {"C:", "a\\b", ".. ", "x.", "x "}) EXPECT_FALSE(is_plain_name(bad)) << bad;
#else
    EXPECT_TRUE(is_plain_name("a\\b"));  // an ordinary character here
#endif
}

TEST(FrameName, PathUsesThePlatformSeparatorAndSignedId) {
    const auto parts = split_frame_name("text:first/second/third.jpg");
    ASSERT_TRUE(parts);
    const std::string s(1, platform::kPathSeparator);
    EXPECT_EQ(autosave_file_path("D", 17, *parts), "D" + s + "17" + s + "first" + s + "third.jpg");
    // 0xFFFFFFFE read as a signed 32-bit number is -2, the form in which the exports take device
    // ids, so the folder matches what a caller sees.
    EXPECT_EQ(autosave_file_path("D", 0xFFFFFFFEu, *parts), "D" + s + "-2" + s + "first" + s + "third.jpg");
}

}  // namespace
}  // namespace nuv::test
