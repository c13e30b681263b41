// Two transfers given up at once on two devices, while each device's
// terminal keeps pulling: dispatch stays paused until the later abort has
// closed its file, and no handler reads a file after it was closed (the
// sanitizer builds catch such a read).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/dispatch.h"
#include "files/pull_server.h"
#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {
namespace {

class DispatchPauseTest : public LibraryTest {
protected:
    // A terminal whose upload file is open, pulled in a loop from its own thread.
    struct Puller {
        FakeTerminal *terminal = nullptr;
        Bytes content;
        std::thread thread;
    };

    void start_puller(Puller &p, uint32_t dev_id, uint32_t seed) {
        p.terminal = &linked_terminal(dev_id);
        p.content = pattern_bytes(3000, seed);
        FILE *f = std::fopen(write_temp_file("pause_" + std::to_string(dev_id), p.content).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        pull_server(*runtime().table.find(dev_id)).upload_file.store(f);
        p.thread = std::thread([this, &p] {
            for (uint32_t i = 0; !stop_.load(); ++i) p.terminal->send(Msg(14, 8).u32(4, (i % 3) * 1024));
        });
    }

    // Every data reply to dev_id holds the content at the offset it names.
    void expect_whole_chunks(uint32_t dev_id, const Bytes &content) {
        size_t chunks = 0;
        for (const SentMessage &m : fake().sent_of_type(dev_id, 14)) {
            if (m.bytes.size() <= 12) continue;
            const uint32_t offset = m.u32(4);
            ASSERT_LT(offset, content.size());
            ASSERT_EQ(Bytes(m.bytes.begin() + 12, m.bytes.end()),
                      Bytes(content.begin() + offset, content.begin() + offset + (m.bytes.size() - 12)));
            ++chunks;
        }
        EXPECT_GT(chunks, 0u) << dev_id;
    }

    std::atomic<bool> stop_{false};
};

TEST_F(DispatchPauseTest, TwoAbortsAtOnceKeepDispatchPausedUntilBothClosedTheirFiles) {
    Puller a, b;
    start_puller(a, 31, 1);
    start_puller(b, 32, 2);
    platform::sleep_ms(20);  // both terminals are being served

    std::atomic<size_t> sent_when_first_closed{0}, sent_when_second_closed{0};
    std::thread first([&] {
        close_transfer_file(31, kRowUpload, pull_server(*runtime().table.find(31)).upload_file,
                            [&] { sent_when_first_closed = fake().sent_count(); });
    });
    platform::sleep_ms(100);
    std::thread second([&] {
        close_transfer_file(32, kRowUpload, pull_server(*runtime().table.find(32)).upload_file,
                            [&] { sent_when_second_closed = fake().sent_count(); });
    });
    first.join();
    // The first abort is over, the second still in its grace period: no pull
    // of either terminal may be answered until the second has closed its file.
    second.join();
    EXPECT_EQ(runtime().dispatch_pause.load(), 0);
    // A pull that passed the pause check just before it began may still be
    // answered late on a loaded machine; an uncounted pause answers hundreds.
    EXPECT_LE(sent_when_second_closed.load() - sent_when_first_closed.load(), 2u);

    platform::sleep_ms(20);  // dispatch resumed: the pulls are answered again
    stop_ = true;
    a.thread.join();
    b.thread.join();
    expect_whole_chunks(31, a.content);
    expect_whole_chunks(32, b.content);
    for (uint32_t id : {31u, 32u}) {
        EXPECT_EQ(pull_server(*runtime().table.find(id)).upload_file.load(), nullptr);
        EXPECT_EQ(fake().sent_of_type(id, 14).back().bytes, (Bytes{14, 0, 3, 0})) << "no file: the end reply";
    }
}

}  // namespace
}  // namespace nuv::test
