/*
 * Each fixture test writes a patterned temp file, hands it to one of the send calls and then reads
 * what the fake terminal took: the start message that announces the document, and the bytes that
 * followed it. SetUp must link the terminal and start serving before any send, because the calls
 * wait for the terminal's answers. Received documents pile up within a test, so the tests look at
 * the newest one. Refusals are proved by a sent count of 0, deletes by the request that goes out,
 * and the device paths are tested as plain functions without a terminal.
 */
#include "docs/documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

constexpr uint32_t kDev = 0x0D0C;
constexpr int32_t kTimeout = 5000;

// The terminal comes from the base fixture, and doc_ is built on top of it to play the receiving
// side, so doc_ is made last and dropped first.
class DocumentsTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        terminal_ = &linked_terminal(kDev);
        // Two different values, so that a mix-up of the photo and finger parameters shows: 0x31
        // must turn up in photo starts at byte 24, 0x62 in finger starts at byte 25.
        terminal_->record().photo_param(0x31).finger_param(0x62);
        doc_ = std::make_unique<DocTerminal>(*terminal_);
        doc_->serve_documents(3);
    }
    void TearDown() override {
        // DocTerminal was given a reference to the terminal, so it has to go before the base
        // fixture takes its parts down.
        doc_.reset();
        LibraryTest::TearDown();
    }

    // The one document the terminal took; its bytes must be the file's.
    SentMessage only_start(const std::string &path) {
        std::vector<ReceivedDocument> got = doc_->received();
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return {};
        EXPECT_EQ(got[0].data, read_whole_file(path));
        return got[0].start;
    }

    FakeTerminal *terminal_ = nullptr;
    std::unique_ptr<DocTerminal> doc_;
};

TEST_F(DocumentsTest, NamedDocuments) {
    struct Case {
        const char *name;
        std::function<int32_t(int32_t, const char *, int32_t)> send;
    } cases[] = {
        {"qlda.wts", Tessel_send_att_doc},
        {"qlgz.wts", Tessel_send_att_rule},
        {"qlzm.wts", Tessel_send_att_note},
        {"mj_all.dat", Tessel_send_access_doc},
    };
    // Counts the documents so far, since received() keeps those of earlier cases. It also varies
    // the file: lengths 2100 to 2103 with seeds 0 to 3, so a document left from an earlier case
    // cannot pass for the new one.
    size_t taken = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            write_temp_file("named", pattern_bytes(2100 + taken, static_cast<uint32_t>(taken)));
        ASSERT_EQ(c.send(kDev, path.c_str(), kTimeout), 0);
        std::vector<ReceivedDocument> got = doc_->received();
        // This must stop the test on failure, as got.back() below needs at least one element.
        ASSERT_EQ(got.size(), ++taken);
        const SentMessage &start = got.back().start;
        EXPECT_EQ(start.bytes[8], 1);  // kind 1
        EXPECT_EQ(start.text(20), c.name);
        // The name starts at byte 20 and four more bytes follow it: "qlda.wts" has 8 characters
        // and gives 32 bytes, "mj_all.dat" has 10 and gives 34.
        EXPECT_EQ(start.bytes.size(), std::string(c.name).size() + 24);
        EXPECT_EQ(got.back().data, read_whole_file(path));
    }
}

TEST_F(DocumentsTest, PhotoCarriesTheUserNumber) {
    struct Case {
        int32_t user_id;
        uint32_t announced;
    } cases[] = {{2345, 2345}, {0, 0}, {-1234, 0}};  // no sign: a negative user arrives as 0
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user_id);
        const std::string path = write_temp_file("photo", pattern_bytes(4000));
        ASSERT_EQ(Tessel_send_att_photo(kDev, c.user_id, path.c_str(), kTimeout), 0);
        const SentMessage start = doc_->received().back().start;
        EXPECT_EQ(start.bytes.size(), 32u);
        EXPECT_EQ(start.bytes[8], 2);
        EXPECT_EQ(start.u32(20), c.announced);
        EXPECT_EQ(start.bytes[24], 0x31);
        // The file's length is announced at byte 12, before any of its data.
        EXPECT_EQ(start.u32(12), 4000u);
        EXPECT_EQ(doc_->received().back().data, read_whole_file(path));
    }
}

// The index arrives unchanged at byte 24, which pushes the terminal's parameter to byte 25. The
// cases 0 and 9 are the two ends of the accepted range.
TEST_F(DocumentsTest, FingerUsesFileType10PlusIndex) {
    for (int32_t finger : {0, 3, 9}) {
        SCOPED_TRACE(finger);
        const std::string path = write_temp_file("finger", pattern_bytes(1100));
        ASSERT_EQ(Tessel_send_att_finger(kDev, 2345, finger, path.c_str(), kTimeout), 0);
        const SentMessage start = doc_->received().back().start;
        EXPECT_EQ(start.bytes.size(), 32u);
        EXPECT_EQ(start.bytes[8], 3);
        EXPECT_EQ(start.u32(20), 2345u);
        EXPECT_EQ(start.bytes[24], finger);
        EXPECT_EQ(start.bytes[25], 0x62);
        EXPECT_EQ(doc_->received().back().data, read_whole_file(path));
    }
}

// The index is checked before the device is looked up: 0x7777 is not linked and would give -1 on
// its own, yet the result is -4 for it as well. Sending and deleting follow the same order.
TEST_F(DocumentsTest, FingerIndexOutsideRangeIsRefusedFirst) {
    const std::string path = write_temp_file("finger", pattern_bytes(10));
    for (int32_t dev : {static_cast<int32_t>(kDev), 0x7777, 0}) {
        for (int32_t finger : {-1, 10, 1000}) {
            EXPECT_EQ(Tessel_send_att_finger(dev, 1, finger, path.c_str(), kTimeout), -4)
                << dev << " " << finger;
            EXPECT_EQ(Tessel_delete_att_finger(dev, 1, finger, kTimeout), -4) << dev << " " << finger;
        }
    }
    EXPECT_EQ(fake().sent_count(), 0u);
}

// With a readable file the unknown device decides the result, -1. With a linked device, a missing
// file and a null path both give -3; finger 0 is in range, so -4 cannot hide that.
TEST_F(DocumentsTest, UnknownDeviceOrFile) {
    const std::string path = write_temp_file("doc", pattern_bytes(10));
    EXPECT_EQ(Tessel_send_att_doc(0x7777, path.c_str(), kTimeout), -1);
    EXPECT_EQ(Tessel_send_att_photo(0x7777, 1, path.c_str(), kTimeout), -1);
    EXPECT_EQ(Tessel_send_access_doc(kDev, "/nonexistent/nuv/doc", kTimeout), -3);
    EXPECT_EQ(Tessel_send_att_finger(kDev, 1, 0, nullptr, kTimeout), -3);
    EXPECT_EQ(fake().sent_count(), 0u);
}

// The folder is the user number divided by 1000, rounded toward zero as C++ does: 999 gives 0,
// 1000 gives 1 and -1234 gives -1, not -2. The file name keeps the full signed number, down to
// INT32_MIN.
TEST(DocumentPaths, OneFolderPerThousandUsers) {
    struct Case {
        int32_t user_id;
        int32_t finger;
        const char *photo;
        const char *template_path;
    } cases[] = {
        {2345, 3, "/qels/kq42/note/photo/2/2345.jpg", "/qels/kq42/note/finger/2/2345_3.s10"},
        {999, 0, "/qels/kq42/note/photo/0/999.jpg", "/qels/kq42/note/finger/0/999_0.s10"},
        {1000, 9, "/qels/kq42/note/photo/1/1000.jpg", "/qels/kq42/note/finger/1/1000_9.s10"},
        {-1234, 5, "/qels/kq42/note/photo/-1/-1234.jpg", "/qels/kq42/note/finger/-1/-1234_5.s10"},
        {INT32_MIN, 9, "/qels/kq42/note/photo/-2147483/-2147483648.jpg",
         "/qels/kq42/note/finger/-2147483/-2147483648_9.s10"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(photo_device_path(c.user_id), c.photo);
        EXPECT_EQ(finger_device_path(c.user_id, c.finger), c.template_path);
    }
}

// The delete request that reaches the terminal: a file request (type 11,
// operation 2) with the text "0,<path>,".
TEST_F(DocumentsTest, DeletesReachTheTerminal) {
    struct Case {
        std::function<int32_t()> call;
        const char *text;
    } cases[] = {
        {[] { return Tessel_delete_att_photo(kDev, 2345, 20); }, "0,/qels/kq42/note/photo/2/2345.jpg,"},
        {[] { return Tessel_delete_att_photo(kDev, -1234, 20); }, "0,/qels/kq42/note/photo/-1/-1234.jpg,"},
        {[] { return Tessel_delete_att_finger(kDev, 2345, 3, 20); },
         "0,/qels/kq42/note/finger/2/2345_3.s10,"},
        {[] { return Tessel_delete_att_finger(kDev, -1234, 0, 20); },
         "0,/qels/kq42/note/finger/-1/-1234_0.s10,"},
    };
    for (const Case &c : cases) {
        // Messages of earlier cases stay in the list, so the count taken before the call is the
        // index of the first message this call sends. More than one may follow, hence the test for
        // greater below.
        const size_t before = fake().sent_count();
        EXPECT_EQ(c.call(), -2) << c.text;  // the terminal does not answer here
        std::vector<SentMessage> sent = fake().sent();
        ASSERT_GT(sent.size(), before) << c.text;
        const SentMessage &m = sent[before];
        EXPECT_EQ(m.type(), 11);
        EXPECT_EQ(m.bytes[3], 2);
        EXPECT_EQ(m.text(8), c.text);
    }
}

}  // namespace
}  // namespace nuv::test
