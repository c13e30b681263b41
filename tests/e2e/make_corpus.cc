// Builds the fuzz targets' seed corpora from real traffic: one virtual
// terminal on loopback runs the end-to-end scenario (link, search, status,
// commands, records, listing, download, upload, document, frame) against the
// API library over the real link server, and every datagram the terminal sends
// and every message it gives the library is captured and written as seeds in
// the input layouts of fuzz/receive.cc and fuzz/link_datagram.cc.
//
//   make_corpus <corpus dir>     e.g. make_corpus fuzz/corpus
//
// Writes <dir>/receive/e2e_*, <dir>/link_datagram/e2e_* and
// <dir>/link_datagram_noauth/e2e_*; each seed is under 2 KB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "NUV_link_api.h"
#include "link/terminal.h"
#include "terminal/behaviour.h"

namespace fs = std::filesystem;
using namespace nuv;

namespace {

using nuv::test::free_port;

// The link key in two forms that must stay equal: Tessel_init takes this text, while the virtual
// terminal and the step that opens captured datagrams take the 16 bytes in kKey. Changing one
// alone leaves the two ends of the link with different keys.
constexpr char kKeyText[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr uint8_t kKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                              0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
// Upper bound in bytes for every seed. write_seed drops a larger one without a message, so the
// code that joins several messages or datagrams checks the size before it appends.
constexpr size_t kMaxSeed = 2000;
constexpr size_t kPerKind = 3;

// One message as the behaviour handed it over for sending. The seeds use only the bytes:
// receive_seed and the data chunks in main give out numbers of their own.
struct Message {
    int32_t number;
    sim::Bytes bytes;
};

// A virtual terminal on the real link whose traffic is captured on the way out.
class CaptureTerminal : public sim::Transport {
  public:
    // The behaviour receives *this while the members declared below it are not yet constructed, so
    // it must not send anything before start(). The callbacks tie the two halves together: the
    // link feeds the behaviour, and the behaviour sends back through send_numbered.
    explicit CaptureTerminal(const sim::TerminalSettings &s)
        : link_(config(s)), behaviour_(s, *this, nullptr, nullptr) {
        link_.on_message = [this](const uint8_t *m, size_t n, int32_t number) {
            behaviour_.on_message(m, n, number);
        };
        link_.on_link = [this](bool up) { behaviour_.on_link(up); };
        link_.on_sent = [this](link::Kind kind, std::vector<uint8_t> &datagram) {
            std::lock_guard<std::mutex> guard(mutex_);
            datagrams_.emplace_back(kind, datagram);
            return true;
        };
        link_.on_received = [this](const uint8_t *data, size_t length) {
            std::lock_guard<std::mutex> guard(mutex_);
            received_.emplace_back(data, data + length);
        };
    }
    // The mutexes and capture vectors are declared after link_ and behaviour_, so they are
    // destroyed first. Stopping both here keeps a late callback or send from touching them during
    // destruction.
    ~CaptureTerminal() override { stop(); }
    // The behaviour starts first, so it is running when the link begins to deliver messages. If it
    // fails, the link is not started at all.
    bool start(std::string &error) { return behaviour_.start(error) && link_.start(error); }
    void stop() {
        {
            // The behaviour's threads send through the link until they stop:
            // none may be in a send while the link closes its socket.
            std::unique_lock<std::shared_mutex> gate(send_gate_);
            // Taking the gate exclusively waits for sends already under way. It is released again
            // before the two stops, so a thread waiting in send_numbered can get in, see closing_
            // and return false instead of staying blocked.
            closing_ = true;
        }
        link_.stop();
        behaviour_.stop();
    }
    sim::Behaviour &behaviour() { return behaviour_; }
    std::array<uint8_t, link::kRecordSize> record() const { return link_.record(); }

    // Records the message before the link is tried, so one that is refused or fails to go out
    // still becomes a seed. The capture lock is released before the send because on_sent takes the
    // same non-recursive mutex.
    bool send_numbered(int32_t number, const uint8_t *message, size_t length) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            messages_.push_back({number, sim::Bytes(message, message + length)});
        }
        std::shared_lock<std::shared_mutex> gate(send_gate_);
        if (closing_) return false;
        return link_.send_numbered(number, message, length);
    }
    bool linked() const override { return link_.linked(); }

    // Returns a copy made under the lock, as do the two getters below, because traffic may still
    // be arriving while the caller reads.
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }
    std::vector<std::pair<link::Kind, std::vector<uint8_t>>> datagrams() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return datagrams_;
    }
    std::vector<std::vector<uint8_t>> received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

  private:
    // Static because it runs in the initializer of link_, before the object is complete. The
    // terminal's key is derived from the shared key and the device id; main repeats that
    // derivation to open the captured datagrams.
    static link::TerminalConfig config(const sim::TerminalSettings &s) {
        link::TerminalConfig c;
        c.dev_id = s.dev_id;
        c.bind = {s.ip, s.port};
        c.key = link::derive_terminal_key(s.key.data(), s.dev_id);
        c.device_type = s.device_type;
        c.serial = s.serial;
        c.firmware = s.firmware;
        c.mac = s.mac;
        c.ip = s.ip;
        return c;
    }
    link::Terminal link_;
    sim::Behaviour behaviour_;
    std::shared_mutex send_gate_;
    bool closing_ = false;  // guarded by send_gate_
    // Guards the three capture vectors below; mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<std::pair<link::Kind, std::vector<uint8_t>>> datagrams_;
    std::vector<std::vector<uint8_t>> received_;
};

// Writing under a name already in use replaces the earlier file. Empty input writes nothing and
// does not create the directory.
void write_seed(const fs::path &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    if (bytes.empty() || bytes.size() > kMaxSeed) return;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends one chunk: the control byte, the length in two bytes with the low one first, then the
// data. 300 bytes under control 2 start with 02 2C 01. Lengths must stay below 65536 to fit.
void put_chunk(std::vector<uint8_t> &out, uint8_t control, const std::vector<uint8_t> &bytes) {
    out.push_back(control);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// fuzz/receive.cc: a link report, then messages under fresh numbers, then host calls.
std::vector<uint8_t> receive_seed(const std::vector<const Message *> &messages) {
    std::vector<uint8_t> out = {0, 0};
    int8_t seq = 1;
    for (const Message *m : messages) {
        // Each message costs 5 bytes of header, and 8 are kept back for the four two-byte host
        // calls at the end. After the 2 opening bytes, the first message can therefore have at
        // most 1985 bytes. Stopping at the first that does not fit, rather than skipping it, keeps
        // the seed an unbroken start of the conversation.
        if (out.size() + 5 + m->bytes.size() + 8 > kMaxSeed) break;
        out.push_back(1);
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(seq++));
        out.push_back(static_cast<uint8_t>(m->bytes.size()));
        out.push_back(static_cast<uint8_t>(m->bytes.size() >> 8));
        out.insert(out.end(), m->bytes.begin(), m->bytes.end());
    }
    for (uint8_t op : {4, 5, 6, 7}) {
        out.push_back(op);
        out.push_back(0);
    }
    return out;
}

// A datagram as the decoder sees it without authentication: the plaintext
// where the sealed bytes stand, a tag's room of zeros after it.
std::vector<uint8_t> unsealed(const std::vector<uint8_t> &head, const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> out = head;
    out.insert(out.end(), plain.begin(), plain.end());
    out.resize(out.size() + link::kTagSize, 0);
    return out;
}

// Only the first four bytes and the counter at offset 8 are filled in. The session id is left as
// zeros, since callers add control value 4 to have the live one put in.
std::vector<uint8_t> session_head(link::Kind kind, uint64_t counter) {
    std::vector<uint8_t> h(link::kSessionHeaderSize, 0);
    h[0] = link::kMagic0;
    h[1] = link::kMagic1;
    h[2] = link::kVersion;
    h[3] = static_cast<uint8_t>(kind);
    link::put_u64(&h[8], counter);
    return h;
}

// Only a failed link ends the scenario with false, because every later step needs the device id.
// The results of the other calls are not reported: they are made for the traffic they cause, not
// to test the library.
bool scenario(CaptureTerminal &t, uint32_t terminal_ip, const fs::path &work, std::string &error) {
    std::string ip = link::net::format_ipv4(terminal_ip);
    int32_t dev = Tessel_connect_dev(ip.c_str(), 3350, 1000);
    if (dev <= 0) {
        error = "the terminal did not link";
        return false;
    }
    Tessel_search_go(300);
    int32_t id = 0, type = 0;
    DeviceInfo info{};
    while (Tessel_search_get(&id, &type, &info) == 0) {
    }
    Tessel_get_online(dev, 1, &info, 1000);
    Tessel_send_cmd(dev, "beep", 1000);
    int32_t value = 0;
    char text[TESSEL_REPLY_TEXT_SIZE] = {};
    Tessel_send_cmd_ret(dev, "echo seed", &value, text, 1000);
    Tessel_lock_dev(dev, 1, 1000);
    Tessel_set_datatime(dev, "2016-04-22 13:45:30", 1000);
    for (int i = 0; i < 3; ++i)
        t.behaviour().add_record(sim::make_record(
            1, "user" + std::to_string(i) + ",2024-03-01 08:00:0" + std::to_string(i) + ",in"));
    // Records arrive in their own time, so each round waits up to 200 ms and then drains what is
    // there. The first round with nothing ends the loop, and 20 rounds bound it.
    for (int i = 0; i < 20; ++i) {
        int32_t who = 0;
        if (Tessel_select_record(&who, 200) != 0) break;
        while (Tessel_get_record(who, &type, text, 0) == 0) {
        }
    }
    // Must be the same path as s.directory in main, so that the listing and download of /data find
    // this file. The temporary stream closes at the end of its statement, which puts the content
    // on disk before the terminal reads it.
    fs::path device = work / "device";
    fs::create_directories(device / "data");
    std::ofstream(device / "data" / "a.txt") << "a small file on the terminal\n";
    // The call with 0 and no buffers comes first; the loop then takes entries with 1 until a
    // result other than 0.
    Tessel_file_getlist(dev, "/data", nullptr, nullptr, 0, 1000);
    char entry[TESSEL_INFO_TEXT_SIZE];
    int32_t size = 0;
    while (Tessel_file_getlist(dev, "/data", entry, &size, 1, 1000) == 0) {
    }
    Tessel_file_get(dev, "/data/a.txt", (work / "got.txt").c_str(), 1000);
    std::ofstream(work / "up.txt") << "a small file from the host\n";
    Tessel_file_send(dev, (work / "up.txt").c_str(), "/data/up.txt", 1000);
    Tessel_send_att_doc(dev, (work / "up.txt").c_str(), 1000);
    Tessel_autosave_frame(0, nullptr);
    t.behaviour().add_frame(sim::Frame{"cam:1/2024-03-01/p.jpg", sim::Bytes(300, 0x5A)});
    int32_t who = 0;
    if (Tessel_select_frame(&who, 3000) == 0)
        Tessel_get_frame(dev, entry, (work / "frame.jpg").c_str(), 1000);
    Tessel_disconnect_dev(dev);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    fs::path out = argv[1];
    // Both environment variables are set before Tessel_init, so they are in place when the link
    // server starts.
    setenv("NUV_LINK_BROADCAST", "off", 1);
    // A loopback address free for this run, so the tests running beside it
    // (or a second make_corpus) never answer in its place.
    const uint32_t terminal_ip = nuv::test::free_address_block(1);
    if (terminal_ip == 0) {
        std::fprintf(stderr, "make_corpus: no free loopback address for the terminal\n");
        return 1;
    }
    setenv("NUV_LINK_SEARCH", link::net::format_ipv4(terminal_ip).c_str(), 1);
    if (int32_t r = Tessel_init("127.0.0.1", free_port(), kKeyText); r != TESSEL_OK) {
        std::fprintf(stderr, "make_corpus: the library did not start (%d)\n", r);
        return 1;
    }
    // The process id keeps parallel runs apart; the removal clears what an earlier process with
    // the same id may have left.
    fs::path work = fs::temp_directory_path() / ("nuv_corpus_" + std::to_string(::getpid()));
    fs::remove_all(work);
    sim::TerminalSettings s;
    s.dev_id = 4242;
    s.ip = terminal_ip;
    s.serial = "SEED4242";
    std::copy(std::begin(kKey), std::end(kKey), s.key.begin());
    s.directory = work / "device";
    std::vector<Message> messages;
    std::vector<std::pair<link::Kind, std::vector<uint8_t>>> datagrams;
    std::vector<std::vector<uint8_t>> received;
    std::array<uint8_t, link::kRecordSize> record{};
    {
        // The terminal lives only in this block: the captures are copied out first, then its
        // destructor stops it before the work directory is deleted below.
        CaptureTerminal t(s);
        std::string error;
        if (!t.start(error) || !scenario(t, terminal_ip, work, error)) {
            std::fprintf(stderr, "make_corpus: %s\n", error.c_str());
            fs::remove_all(work);
            return 1;
        }
        messages = t.messages();
        datagrams = t.datagrams();
        received = t.received();
        record = t.record();
    }
    fs::remove_all(work);

    // Messages by type, a few of each; and the whole conversation in order.
    std::map<uint8_t, std::vector<const Message *>> by_type;
    // Holds pointers into messages, as by_type does, so that vector must not change from here on.
    std::vector<const Message *> all;
    for (const auto &m : messages) {
        if (m.bytes.empty()) continue;
        all.push_back(&m);
        auto &list = by_type[m.bytes[0]];
        if (list.size() < kPerKind) list.push_back(&m);
    }
    // Counts the numbered seeds per type or kind. The sequence files and the link_datagram_noauth
    // seeds are left out, and a received datagram written to two targets counts once.
    size_t seeds = 0;
    for (const auto &[type, list] : by_type) {
        for (size_t i = 0; i < list.size(); ++i, ++seeds)
            write_seed(out / "receive", "e2e_type" + std::to_string(type) + "_" + std::to_string(i),
                       receive_seed({list[i]}));
    }
    write_seed(out / "receive", "e2e_conversation", receive_seed(all));

    // Datagrams as sent, for the decoder with real crypto: the hellos and
    // answers authenticate under the test key.
    std::map<link::Kind, size_t> count;
    std::vector<uint8_t> handshake;
    for (const auto &[kind, d] : datagrams) {
        std::vector<uint8_t> seed;
        put_chunk(seed, 2, d);
        if (count[kind] < kPerKind) {
            write_seed(
                out / "link_datagram",
                "e2e_kind" + std::to_string(static_cast<int>(kind)) + "_" + std::to_string(count[kind]),
                seed);
            ++count[kind];
            ++seeds;
        }
        // A datagram that does not fit is skipped, but a later, smaller one may still go in: at
        // 1900 bytes a chunk of 150 is left out and one of 60 is added.
        if (handshake.size() + seed.size() <= kMaxSeed)
            handshake.insert(handshake.end(), seed.begin(), seed.end());
    }
    write_seed(out / "link_datagram", "e2e_sequence", handshake);

    // Without authentication: the pre-link datagrams opened, then a confirm
    // and data under the live session (control bit 2 puts its id in).
    std::vector<uint8_t> script;
    for (const auto &[kind, d] : datagrams) {
        // Session datagrams are not opened; the data chunks further down are rebuilt from the
        // captured messages instead.
        if (link::is_session_kind(static_cast<uint8_t>(kind))) continue;
        std::vector<uint8_t> one;
        if (link::is_sealed_prelink_kind(static_cast<uint8_t>(kind))) {
            std::vector<uint8_t> plain;
            // The device id stands in the clear right after the header, and it is needed to derive
            // the key that opens the rest. A datagram that does not open gives no seed.
            const uint32_t dev_id = link::get_u32(d.data() + link::kHeaderSize);
            auto terminal_key = link::derive_terminal_key(kKey, dev_id);
            if (!link::open_prelink(link::prelink_key(terminal_key), d.data(), d.size(), plain)) continue;
            std::vector<uint8_t> head(d.begin(), d.begin() + link::kPreHeadSize + link::kPreNonceSize);
            put_chunk(one, kind == link::Kind::kAnswer ? 2 | 4 : 2, unsealed(head, plain));
        } else {
            put_chunk(one, 2, d);  // the hello: its seal opens as it stands without authentication
        }
        if (kind == link::Kind::kAnswer) {
            // The search it answers, made just before it.
            std::vector<uint8_t> with_search;
            put_chunk(with_search, 0xE0, {3});
            one.insert(one.begin(), with_search.begin(), with_search.end());
        }
        // The name has no running number, so a later datagram of the same kind replaces the
        // earlier seed. The script keeps the first hello instead, as its opening chunk.
        write_seed(out / "link_datagram_noauth", "e2e_kind" + std::to_string(static_cast<int>(kind)), one);
        if (kind == link::Kind::kHello && script.empty()) script = one;
    }
    uint64_t counter = 1;
    put_chunk(script, 2 | 4,
              unsealed(session_head(link::Kind::kConfirm, counter++), {record.begin(), record.end()}));
    for (const Message *m : all) {
        std::vector<uint8_t> plain(4);
        // The data begins with a 4-byte number equal to the counter in its header. The confirm
        // took 1, so the first message has 2 in both places. This must be written before
        // session_head advances the counter.
        link::put_u32(plain.data(), static_cast<uint32_t>(counter));
        plain.insert(plain.end(), m->bytes.begin(), m->bytes.end());
        std::vector<uint8_t> chunk;
        put_chunk(chunk, 2 | 4, unsealed(session_head(link::Kind::kData, counter++), plain));
        // Stops instead of skipping, so the counters in the script run on without a gap.
        if (script.size() + chunk.size() > kMaxSeed) break;
        script.insert(script.end(), chunk.begin(), chunk.end());
    }
    write_seed(out / "link_datagram_noauth", "e2e_link_and_data", script);

    // What the server sent the terminal, for the terminal side's decoder:
    // a few of each kind, and the whole exchange in order.
    std::map<uint8_t, size_t> received_kinds;
    std::vector<uint8_t> exchange;
    for (const auto &d : received) {
        // Byte 3 holds the kind, as in session_head, so anything shorter than a header is passed
        // over before that byte is read.
        if (d.size() < link::kHeaderSize) continue;
        std::vector<uint8_t> seed;
        put_chunk(seed, 2, d);
        // The count goes up inside the test, so the name subtracts 1: the first of a kind is
        // numbered 0 and the third 2. Later ones are still counted but get no file of their own.
        if (received_kinds[d[3]]++ < kPerKind) {
            for (const char *target : {"link_terminal_datagram", "link_terminal_datagram_noauth"})
                write_seed(out / target,
                           "e2e_kind" + std::to_string(d[3]) + "_" + std::to_string(received_kinds[d[3]] - 1), seed);
            ++seeds;
        }
        if (exchange.size() + seed.size() <= kMaxSeed) exchange.insert(exchange.end(), seed.begin(), seed.end());
    }
    for (const char *target : {"link_terminal_datagram", "link_terminal_datagram_noauth"})
        write_seed(out / target, "e2e_exchange", exchange);
    std::printf(
        "make_corpus: %zu messages, %zu datagrams captured; %zu seeds and the sequences written to %s\n",
        messages.size(), datagrams.size(), seeds, out.c_str());
    return 0;
}
