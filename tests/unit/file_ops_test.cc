/*
 * File requests go to a fake terminal and their replies come back as a stream of text blocks. A
 * listing works in two steps on one call: mode 0 sends the request and stores the reply in the
 * device's buffer, then each call with mode 1 takes the next entry from that buffer without asking
 * the terminal. The buffer is shared by the file requests of a device, so another request between
 * two entry calls empties it. Other tests fix the request's layout, its numbering and single
 * repeat, and the length limits of texts, replies and paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "NUV_link_api.h"
#include "core/op_state.h"
#include "files/listing_reply.h"
#include "support/library_fixture.h"
#include "support/stream_terminal.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 52;

class FileOpsTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        term_ = &linked_terminal(kDev);
    }
    DeviceEntry &entry() { return *runtime().table.find(kDev); }

    // The terminal answers each new file request with a "*M" reply of text.
    void answer_with(const std::string &text) {
        // The text is captured by value because the responder outlives this call. Blocks of 7
        // bytes split lines and entries at arbitrary places, so the reply has to be put together
        // before it is parsed.
        fake().set_responder(
            [this, text, filter = std::make_shared<FileRequestFilter>()](const SentMessage &m) {
                if (m.dev_id != kDev || !filter->is_new(m)) return;
                StreamTerminal(*term_, 0).send_transfer("*M", Bytes(text.begin(), text.end()), 10, 7);
            });
    }
    // Takes one entry in mode 1, with no path and no waiting time. On failure path comes back
    // empty, while size is whatever the call left there.
    int32_t next(std::string &path, int32_t &size) {
        char buf[TESSEL_INFO_TEXT_SIZE];
        // No zero byte is in the buffer beforehand, so the end of the string has to be written by
        // the call.
        std::memset(buf, 'x', sizeof buf);
        int32_t r = Tessel_file_getlist(kDev, nullptr, buf, &size, 1, 0);
        path = r == 0 ? std::string(buf) : std::string();
        return r;
    }

    FakeTerminal *term_ = nullptr;
};

// The first line is the folder; each further line is size, flag and name. "120,0,a.txt" gives
// "/data/a.txt" with size 120, while flag 1 in "0,1,sub" turns the size into -1. The last entry
// counts although no line feed ends it.
TEST_F(FileOpsTest, ListingExampleEntryByEntry) {
    answer_with("/data/\n120,0,a.txt\n0,1,sub");
    char buf[TESSEL_INFO_TEXT_SIZE] = "untouched";
    int32_t size = 77;
    ASSERT_EQ(Tessel_file_getlist(kDev, "/data", buf, &size, 0, 2000), 0);
    // Fetching only fills the device's buffer; the caller's text and size stay as they were until
    // an entry is taken.
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(size, 77);

    std::string path;
    ASSERT_EQ(next(path, size), 0);
    EXPECT_EQ(path, "/data/a.txt");
    EXPECT_EQ(size, 120);
    ASSERT_EQ(next(path, size), 0);
    EXPECT_EQ(path, "/data/sub");
    EXPECT_EQ(size, -1);
    EXPECT_EQ(next(path, size), TESSEL_E_REFUSED);
    // The end is repeatable: the refused call has emptied the listing, and asking again gives the
    // same answer.
    EXPECT_EQ(next(path, size), TESSEL_E_REFUSED);
    EXPECT_EQ(listing_reply(entry()).length.load(), 0);
}

TEST_F(FileOpsTest, NoListingFetchedYet) {
    std::string path;
    int32_t size;
    EXPECT_EQ(next(path, size), TESSEL_E_REFUSED);
}

// Each of these requests, between two entry calls, empties the listing.
struct Between {
    const char *label;
    std::function<int32_t(const std::string &dir)> call;
};

class ListingEmptiedBy : public FileOpsTest, public ::testing::WithParamInterface<Between> {};

TEST_P(ListingEmptiedBy, AnyFileRequest) {
    answer_with("/data/\n1,0,a\n2,0,b\n");
    char buf[TESSEL_INFO_TEXT_SIZE];
    int32_t size;
    ASSERT_EQ(Tessel_file_getlist(kDev, "/data", buf, &size, 0, 2000), 0);
    std::string path;
    // Proves that a listing is there, with "b" still unread, so the later refusal can only come
    // from the request in between.
    ASSERT_EQ(next(path, size), 0);
    // Without an answer no reply can overwrite the buffer, which shows that making the request is
    // enough to empty it.
    fake().set_responder(nullptr);
    fake().drain();
    // Used only by the "get" case, which creates the folder for its local file; the other cases
    // ignore it.
    const std::string dir = (std::filesystem::path(::testing::TempDir()) / (std::string("file_ops_") + GetParam().label)).string();
    EXPECT_EQ(GetParam().call(dir), TESSEL_E_TIMEOUT);  // the terminal stays silent
    EXPECT_EQ(next(path, size), TESSEL_E_REFUSED);
    std::filesystem::remove_all(dir);
}

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, ListingEmptiedBy,
    ::testing::Values(
        Between{"mkdir", [](const std::string &) { return Tessel_file_mkdir(kDev, "/data/new", 10); }},
        Between{"delete", [](const std::string &) { return Tessel_file_delete(kDev, "/data/a", 10); }},
        Between{"rename",
                [](const std::string &) { return Tessel_file_rename(kDev, "/data/a", "/data/c", 10); }},
        Between{"get",
                [](const std::string &dir) {
                    return Tessel_file_get(kDev, "/data/a", (std::filesystem::path(dir) / "a").string().c_str(), 10);
                }}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

struct RequestCase {
    const char *label;
    std::function<int32_t()> call;
    uint8_t code;
    std::string text;
};

class FileRequestMessage : public FileOpsTest, public ::testing::WithParamInterface<RequestCase> {};

// The request number belongs to the call, not to the send: both messages of the first call carry
// before + 1 and are equal byte for byte, and the next call uses before + 2. That lets a terminal
// recognise a repeat.
TEST_P(FileRequestMessage, LayoutAndOneResendUnderTheSameNumber) {
    const RequestCase &c = GetParam();
    const int32_t before = entry().request_seq.load();
    EXPECT_EQ(c.call(), TESSEL_E_TIMEOUT);
    auto sent = fake().sent_of_type(kDev, 11);
    // Even a waiting time of 0 gives the first send and one repeat.
    ASSERT_EQ(sent.size(), 2u);
    const SentMessage &m = sent[0];
    EXPECT_EQ(m.bytes.size(), c.text.size() + 12);
    EXPECT_EQ(m.bytes[1], 0);
    EXPECT_EQ(m.bytes[2], 1);
    EXPECT_EQ(m.bytes[3], c.code);
    EXPECT_EQ(m.u32(4), static_cast<uint32_t>(before + 1));
    EXPECT_EQ(m.text(8), c.text);
    EXPECT_EQ(m.bytes[8 + c.text.size()], 0);
    EXPECT_EQ(sent[1].bytes, m.bytes);
    // A request that timed out does not go back to idle, and the next call is accepted all the
    // same.
    EXPECT_EQ(entry().op_state.load(), kOpFileRequest);

    EXPECT_EQ(c.call(), TESSEL_E_TIMEOUT);
    EXPECT_EQ(fake().sent_of_type(kDev, 11).back().u32(4), static_cast<uint32_t>(before + 2));
}

// Listing and mkdir texts begin with "1,", delete and rename with "0,"; rename alone has no comma
// at the end. The last case reaches the limit exactly: 2 + 997 + 1 = 1000 characters.
INSTANTIATE_TEST_SUITE_P(
    Ops, FileRequestMessage,
    ::testing::Values(
        RequestCase{"list",
                    [] {
                        int32_t s;
                        char b[255];
                        return Tessel_file_getlist(kDev, "/data", b, &s, 0, 0);
                    },
                    1, "1,/data,"},
        RequestCase{"mkdir", [] { return Tessel_file_mkdir(kDev, "/data/new", 0); }, 6, "1,/data/new,"},
        RequestCase{"delete", [] { return Tessel_file_delete(kDev, "/data/a.txt", 0); }, 2, "0,/data/a.txt,"},
        RequestCase{"rename", [] { return Tessel_file_rename(kDev, "/a", "/b", 0); }, 5, "0,/a,/b"},
        RequestCase{"text_of_1000", [] { return Tessel_file_delete(kDev, std::string(997, 'p').c_str(), 0); },
                    2, "0," + std::string(997, 'p') + ","}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(FileOpsTest, TextLongerThan1000IsRefusedUnsent) {
    const std::string path(998, 'p');  // "0," + path + "," is 1001 characters
    EXPECT_EQ(Tessel_file_delete(kDev, path.c_str(), 0), TESSEL_E_REFUSED);
    // An empty new name still leaves the comma between the names, so this text also has 2 + 998 +
    // 1 = 1001 characters.
    EXPECT_EQ(Tessel_file_rename(kDev, path.c_str(), "", 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_mkdir(kDev, path.c_str(), 0), TESSEL_E_REFUSED);
    EXPECT_TRUE(fake().sent_of_type(kDev, 11).empty());
}

TEST_F(FileOpsTest, BadArgumentsAndUnknownDevices) {
    char buf[255];
    int32_t size;
    EXPECT_EQ(Tessel_file_getlist(999, "/d", buf, &size, 0, 0), TESSEL_E_NO_DEVICE);
    // The device is looked up in entry mode as well, so an unknown one is reported as such and not
    // as an empty listing.
    EXPECT_EQ(Tessel_file_getlist(0, "/d", buf, &size, 1, 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_file_mkdir(999, "/d", 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_file_delete(999, "/d", 0), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(Tessel_file_rename(999, "/d", "/e", 0), TESSEL_E_NO_DEVICE);
    // A null path is refused only when fetching; entry mode is called with one by design.
    EXPECT_EQ(Tessel_file_getlist(kDev, nullptr, buf, &size, 0, 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_mkdir(kDev, nullptr, 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_delete(kDev, nullptr, 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_rename(kDev, "/d", nullptr, 0), TESSEL_E_REFUSED);
    EXPECT_TRUE(fake().sent_of_type(kDev, 11).empty());

    // The folder line has no slash at its end here, yet the entry below reads "/d/a": the
    // separator is added where it is missing.
    answer_with("/d\n1,0,a\n");
    ASSERT_EQ(Tessel_file_getlist(kDev, "/d", buf, &size, 0, 2000), 0);
    EXPECT_EQ(Tessel_file_getlist(kDev, nullptr, nullptr, &size, 1, 0), TESSEL_E_REFUSED);
    EXPECT_EQ(Tessel_file_getlist(kDev, nullptr, buf, nullptr, 1, 0), TESSEL_E_REFUSED);
    std::string path;
    EXPECT_EQ(next(path, size), 0) << "a refused call consumes no entry";
    EXPECT_EQ(path, "/d/a");
}

// The end of the reply stream is what completes the request; its content, here just "ok", is not
// needed in any listing form.
TEST_F(FileOpsTest, ChangeRequestEndsWithItsReplyStream) {
    answer_with("ok");
    EXPECT_EQ(Tessel_file_mkdir(kDev, "/data/new", 2000), 0);
    EXPECT_EQ(entry().op_state.load(), kOpIdle);
}

TEST_F(FileOpsTest, ReplyThatOutlastsTheWaitsIsWaitedFor) {
    // The reply starts at once but its single block comes only after both half
    // time-outs have passed: the extra wait of the started reply catches it.
    fake().set_responder([this, filter = std::make_shared<FileRequestFilter>()](const SentMessage &m) {
        // The repeat goes out while this reply is still under way; without the filter it would
        // start a second stream.
        if (!filter->is_new(m)) return;
        StreamTerminal st(*term_, 0);
        st.start("*M", 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The block comes 150 ms after the start, well past the 60 ms the call was given. The last
        // argument marks it as the final one.
        st.block(0, 0, {'/', 'x', '\n', '1', ',', '0', ',', 'f'}, true);
    });
    char buf[255];
    int32_t size = 0;
    ASSERT_EQ(Tessel_file_getlist(kDev, "/x", buf, &size, 0, 60), 0);
    std::string path;
    ASSERT_EQ(next(path, size), 0);
    EXPECT_EQ(path, "/x/f");
    EXPECT_EQ(size, 1);
}

// A listing text of exactly `bytes` bytes: "/d/", then entries of 20 bytes,
// then one named "last..." that fills it up, without a final line feed.
std::string listing_of_size(size_t bytes) {
    // Needs at least 12 bytes, 4 for the folder line and 8 for "2,0,last"; with less, the fill
    // length below would wrap around.
    std::string text = "/d/\n";
    // Stops while at least 120 bytes are left for the last entry. For 39,999 bytes that makes 1993
    // entries and leaves 135 bytes, so the last name has 131 characters and its path still fits
    // the entry buffer.
    for (int i = 0; text.size() + 20 + 120 <= bytes; ++i) {
        // 5 characters of "1,0,f", 14 digits and the line feed make 20, plus the closing zero.
        char line[21];
        std::snprintf(line, sizeof line, "1,0,f%014d\n", i);
        text += line;
    }
    text += "2,0,last";
    text.append(bytes - text.size(), 'z');
    return text;
}

// The reply buffer holds 40,000 bytes with the text's NUL: a reply of 39,999
// bytes is kept whole, one of 40,000 loses the block that would pass the limit.
TEST_F(FileOpsTest, ListingReplyFillsTheBufferToItsLastByte) {
    struct Case {
        size_t bytes;
        // 39,999 is 5714 blocks of 7 bytes and one of 1 byte, which just fits. At 40,000 the last
        // block has 2 bytes and is dropped as a whole, leaving 5714 * 7 = 39,998.
        int32_t kept;
        bool last_entry_read;
    };
    // The terminal sends 7-byte blocks: at 40,000 the last one, of 2 bytes, is dropped.
    for (const Case &c : {Case{39999, 39999, true}, Case{40000, 39998, false}}) {
        SCOPED_TRACE(c.bytes);
        const std::string text = listing_of_size(c.bytes);
        ASSERT_EQ(text.size(), c.bytes);
        answer_with(text);
        char buf[TESSEL_INFO_TEXT_SIZE];
        int32_t size = 0;
        ASSERT_EQ(Tessel_file_getlist(kDev, "/d", buf, &size, 0, 2000), 0);
        EXPECT_EQ(listing_reply(entry()).length.load(), c.kept);
        std::string path, last_path;
        int entries = 0;
        while (next(path, size) == 0) {
            last_path = path;
            ++entries;
        }
        // Skips the line feed and the four characters "2,0," to get the bare name.
        const std::string last_name = text.substr(text.rfind('\n') + 5);
        // A cut reply lacks the last two letters of the name, so even an entry read from the
        // remainder has a different path.
        EXPECT_EQ(last_path == "/d/" + last_name, c.last_entry_read);
        if (c.last_entry_read) {
            // The folder line has a line feed but is no entry, and the last entry has none, so the
            // two cancel out: 1994 of each.
            EXPECT_EQ(entries, static_cast<int>(std::count(text.begin(), text.end(), '\n')));
            // The refused call that ended the loop left size alone, so it still holds the last
            // entry's value.
            EXPECT_EQ(size, 2);
        }
        fake().set_responder(nullptr);
    }
}

// The first path would have 241 + 1 + 20 = 262 characters, too many for the 255-byte buffer. The
// same call moves on to the next entry, whose path has 244, so the caller sees neither a shortened
// path nor an error.
TEST_F(FileOpsTest, LongEntryPathIsSkippedNotCut) {
    const std::string dir = "/" + std::string(240, 'd');
    answer_with(dir + "\n1,0," + std::string(20, 'n') + "\n2,0,ok\n");
    char buf[255];
    int32_t size;
    ASSERT_EQ(Tessel_file_getlist(kDev, dir.c_str(), buf, &size, 0, 2000), 0);
    std::string path;
    ASSERT_EQ(next(path, size), 0);
    EXPECT_EQ(path, dir + "/ok");
    EXPECT_EQ(size, 2);
}

}  // namespace
}  // namespace nuv::test
