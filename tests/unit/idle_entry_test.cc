// A device that only links, reports status and is looked at by the host
// carries none of the features' state: 20,000 of them must fit in memory.
#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "docs/document_sender.h"
#include "files/listing_reply.h"
#include "files/pull_server.h"
#include "push/frame_inbox.h"
#include "push/record_inbox.h"
#include "push/stream_channels.h"
#include "push/upload_stream.h"
#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

// Built on the linked-library fixture, so each test starts from a device that has really linked
// rather than from a bare DeviceEntry.
class IdleEntryTest : public LibraryTest {
protected:
    // Adds up made() over the parts an entry creates on demand, so 0 shows that none of them
    // exists. A part added to DeviceEntry has to be added here too, or the zero checks below would
    // miss it.
    static int parts_made(const DeviceEntry &e) {
        return e.document_sender.made() + e.record_inbox.made() + e.frame_inbox.made() + e.stream_channels.made() +
               e.listing_reply.made() + e.pull_server.made();
    }
};

TEST_F(IdleEntryTest, EntryWithoutFeaturesIsUnderFourKilobytes) {
    // Counts the entry alone, not what its parts allocate. At under 4096 bytes, 20,000 entries
    // stay below 82 MB.
    EXPECT_LT(sizeof(DeviceEntry), 4096u);
}

TEST_F(IdleEntryTest, LinkStatusAndHostScansCreateNoPart) {
    FakeTerminal &t = linked_terminal(61);
    DeviceEntry &e = *runtime().table.find(61);
    t.send(Msg(2, 12).i32(4, 3).i32(8, 4));  // remaining counts
    int32_t records = 0, files = 0;
    EXPECT_EQ(Tessel_get_remain(61, &records, &files), TESSEL_OK);
    EXPECT_EQ(records, 3);
    int32_t found = 0;
    // With a time-out of 0 the scan returns at once; it has to pass over this entry without making
    // its inbox.
    EXPECT_EQ(Tessel_select_record(&found, 0), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_select_frame(&found, 0), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_get_process(61, &found), TESSEL_E_REFUSED);
    // Checked after all the calls, so a part made by the status message or by one of the lookups
    // shows up here.
    EXPECT_EQ(parts_made(e), 0);
}

// The document handler answers status of a device it never sent to as an idle
// sender would, without creating one.
TEST_F(IdleEntryTest, DocumentStatusOfDeviceWithoutTransferIsAnsweredAsIdle) {
    FakeTerminal &t = linked_terminal(62);
    DocTerminal doc(t);
    struct Case {
        const char *name;
        Bytes message;
        bool idle_reply;
        bool cancel;
    };
    const Case cases[] = {
        {"plain_status", doc_status(0), true, false},
        {"window_of_unknown_transfer", doc_status(1, 4, 7), false, true},
        {"repeat_of_last_window", doc_status(1, 4, 1), false, false},
        {"completion", doc_status(2, 0, 2), true, false},
        {"unknown_operation", doc_status(9), true, false},
    };
    for (const Case &c : cases) {
        std::vector<SentMessage> answers = doc.deliver(c.message);
        // No row sets both flags, so a row expects one answer or none: the unknown window 7 gets a
        // cancel, the repeated window 1 gets silence. The assertion stops the test before
        // answers[0] is read from an empty vector.
        ASSERT_EQ(answers.size(), c.idle_reply || c.cancel ? 1u : 0u) << c.name;
        if (c.idle_reply) {
            EXPECT_TRUE(is_idle_reply(answers[0])) << c.name;
        }
        if (c.cancel) {
            EXPECT_TRUE(is_doc_cancel(answers[0])) << c.name;
        }
    }
    EXPECT_EQ(parts_made(*runtime().table.find(62)), 0);
}

TEST_F(IdleEntryTest, PartsAreMadeOnFirstUseAndStartIdle) {
    linked_terminal(63);
    DeviceEntry &e = *runtime().table.find(63);
    RecordInbox &inbox = record_inbox(e);
    EXPECT_EQ(&record_inbox(e), &inbox);  // made once
    // The event starts set although nothing is pending, so a set event alone does not mean that a
    // record is there.
    EXPECT_TRUE(inbox.event.is_set());
    EXPECT_EQ(inbox.pending.load(), 0);
    EXPECT_TRUE(frame_inbox(e).event.is_set());
    // Asking for an unbound sink yields null but still makes a part: it is the third one counted
    // below, after the two inboxes.
    EXPECT_EQ(bound_sink(e, 0), nullptr);
    EXPECT_EQ(parts_made(e), 3);
}

}  // namespace
}  // namespace nuv::test
