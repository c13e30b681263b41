// tessel demo: a guided tour of the library against one virtual terminal
// embedded in this process, on loopback, with nothing to set up. The tour
// itself works through the C interface like the other commands; only the
// terminal's side (starting it, giving it records and a frame, checking what
// it received) uses the simulator library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "NUV_link_api.h"
#include <CLI/CLI.hpp>

#include "cli.h"
#include "terminal/link_terminal.h"

namespace tessel_cli {
namespace {

namespace fs = std::filesystem;
using nuv::sim::Bytes;

// The terminal is configured with this ID, and the steps recognise it by the same number:
// step_search looks for it in the results and step_connect accepts no other.
constexpr uint32_t kDemoId = 1001;
constexpr int kTerminalPort = 3350;

// True when this process can bind the UDP address (nothing else holds it).
bool can_bind(uint32_t ip_host_order, uint16_t port, uint16_t *chosen = nullptr) {
    // The socket only tests the address. It is closed before the return, so nothing stays reserved
    // for the caller.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip_host_order);
    a.sin_port = htons(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // With port 0 the system picks a free port during bind, and getsockname is the way to learn
    // which one.
    if (ok && chosen) {
        socklen_t len = sizeof a;
        ok = ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        *chosen = ntohs(a.sin_port);
    }
    ::close(s);
    return ok;
}

// The same n and seed give the same bytes on every run, because the standard fixes the output of
// mt19937; each byte is the low 8 bits of one draw. The callers use seeds 1 to 4, so one test file
// cannot pass for another.
Bytes pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// An error from create_directories is dropped because a missing folder makes the open fail, and
// the stream state then gives false.
bool write_file(const fs::path &p, const Bytes &data) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A file that cannot be opened gives an empty result, not an error, so a comparison with non-empty
// expected bytes simply fails. step_upload relies on this while it polls for a file that may not
// exist yet.
Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests pred about every 10 ms until it holds or ms has passed. The steady clock keeps a change of
// the system time from stretching or cutting the wait.
bool eventually(const std::function<bool()> &pred, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last test after the deadline catches a condition that came true during the final sleep,
    // and gives one test even when ms is 0.
    return pred();
}

// Gives local time in 19 characters, such as "2024-03-01 08:00:12". step_clock sends this text and
// compares its leading part, so the layout must stay in step with that comparison.
std::string now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The sandbox directory, removed with everything in it when the demo ends.
struct TempDir {
    fs::path path;
    // An empty path means that no folder was made and nothing may be removed. The error_code
    // overload keeps a file system error from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The text serves both results: a summary when ok is true, the reason when it is false.
struct Outcome {
    bool ok;
    std::string text;
};

// Each step as a line for people, or (--json) one element of the "steps"
// array printed at the end.
class Tour {
  public:
    explicit Tour(bool json) : json_(json) {}
    // Runs the step at once and only counts a failure, so the tour goes on with the next step. The
    // number is raised first, which makes the first step 1 in both output forms.
    void step(const char *name, const std::function<Outcome()> &run) {
        ++steps_;
        Outcome o = run();
        if (!o.ok) ++failed_;
        if (json_) {
            Json j{{"step", steps_}, {"name", name}, {"ok", o.ok}};
            put_text(j, "text", o.text);
            done_.push_back(std::move(j));
            return;
        }
        std::printf("[%2d] %-10s %s%s\n", steps_, name, o.ok ? "" : "FAILED: ", o.text.c_str());
        // Steps can take seconds, so each line is flushed as its step ends, even when stdout is a
        // pipe.
        std::fflush(stdout);
    }
    int steps() const { return steps_; }
    int failed() const { return failed_; }
    const std::vector<Json> &done() const { return done_; }

  private:
    bool json_;
    int steps_ = 0;
    int failed_ = 0;
    std::vector<Json> done_;
};

constexpr int32_t kTimeout = 2000;

// What the steps share: the embedded terminal, its files, and the device
// handle that "connect" obtains for the steps after it.
struct Demo {
    Context &ctx;
    std::string ip;
    // The terminal serves device as its root, so its path /upload/hello.txt is
    // device/upload/hello.txt on this machine. host holds the files on the library's side.
    fs::path device, host;
    // What fill_sandbox wrote to /data/log.bin, kept so that step_download can compare the copy
    // byte for byte.
    Bytes log;
    std::unique_ptr<nuv::sim::SimTerminal> terminal;
    // Stays 0 until step_connect stores the result of its last attempt, which may also be an error
    // code; the later steps pass on whatever is here.
    int32_t dev = 0;
};

// The outcome is a failure whatever the number, so a step calls this only after it has judged the
// result. The result can even be positive, as when a search counts terminals but none has the
// demo's ID.
Outcome code(const char *what, int32_t result) {
    return Outcome{false, std::string(what) + " returned " + std::to_string(result)};
}

Outcome step_search(Demo &d) {
    int32_t n = Tessel_search_go(500);
    int32_t id = 0, type = 0;
    DeviceInfo info{};
    std::string found;
    // Takes results until the library returns a nonzero value. The step succeeds only if the
    // demo's ID is among them; the count n is merely reported.
    while (Tessel_search_get(&id, &type, &info) == 0)
        if (id == static_cast<int32_t>(kDemoId))
            found = "dev_id " + std::to_string(id) + " at " + d.ip + ", serial " + info.dev_sn + ", firmware " +
                    info.dev_ver;
    if (found.empty()) return code("Tessel_search_go", n);
    return Outcome{true, "Tessel_search_go found " + std::to_string(n) + ": " + found};
}

Outcome step_connect(Demo &d) {
    // Makes up to three attempts and stops at the first positive result, which is a device ID.
    for (int i = 0; i < 3 && d.dev <= 0; ++i) d.dev = Tessel_connect_dev(d.ip.c_str(), kTerminalPort, kTimeout);
    // A positive ID of some other terminal counts as a failure too.
    if (d.dev != static_cast<int32_t>(kDemoId)) return code("Tessel_connect_dev", d.dev);
    return Outcome{true, "Tessel_connect_dev(\"" + d.ip + "\") linked dev_id " + std::to_string(d.dev)};
}

Outcome step_status(Demo &d) {
    DeviceInfo info{};
    int32_t online = Tessel_get_online(d.dev, 1, &info, kTimeout);
    if (online != 1) return code("Tessel_get_online", online);
    int32_t records = 0, files = 0;
    Tessel_get_remain(d.dev, &records, &files);
    return Outcome{true, std::string("online; firmware ") + info.dev_ver + ", clock " + info.dev_time + ", " +
                             std::to_string(files) + " files, " + std::to_string(records) + " records held"};
}

Outcome step_clock(Demo &d) {
    const std::string when = now_text();
    int32_t set = Tessel_set_datatime(d.dev, when.c_str(), kTimeout);
    if (set != 0) return code("Tessel_set_datatime", set);
    DeviceInfo info{};
    if (Tessel_get_online(d.dev, 1, &info, kTimeout) != 1) return Outcome{false, "no status after setting"};
    std::string reported = info.dev_time;
    // The first 13 characters run up to the hour, so the seconds that pass between setting and
    // reading do not matter: "2024-03-01 08:00:12" and "2024-03-01 08:00:14" both give "2024-03-01
    // 08". A shorter report does not throw, since substr starts at 0 and takes what is there.
    if (reported.substr(0, 13) != when.substr(0, 13))
        return Outcome{false, "set " + when + " but the terminal reports " + reported};
    return Outcome{true, "set to " + when + "; the terminal reports " + reported};
}

Outcome step_command(Demo &d) {
    int32_t sent = Tessel_send_cmd(d.dev, "beep", kTimeout);
    if (sent != 0) return code("Tessel_send_cmd(\"beep\")", sent);
    int32_t value = 0;
    char text[TESSEL_REPLY_TEXT_SIZE + 3] = {};
    int32_t ret = Tessel_send_cmd_ret(d.dev, "echo hello from tessel", &value, text, kTimeout);
    if (ret != 0) return code("Tessel_send_cmd_ret", ret);
    // The answer must be exactly the words sent after "echo "; the number in value is shown but
    // not judged.
    if (std::string(text) != "hello from tessel") return Outcome{false, std::string("answer: ") + text};
    return Outcome{true, "\"beep\" accepted; \"echo hello from tessel\" answered " + std::to_string(value) + ", \"" +
                             text + "\""};
}

Outcome step_lock(Demo &d) {
    int32_t locked = Tessel_lock_dev(d.dev, 1, kTimeout);
    if (locked != 0) return code("Tessel_lock_dev(1)", locked);
    // The state is read from the simulator, not through the library, so the step proves that the
    // terminal really changed. It must be read before the unlock call, which changes it again.
    int held = d.terminal->behaviour().summary().lock_state;
    int32_t unlocked = Tessel_lock_dev(d.dev, 0, kTimeout);
    if (unlocked != 0) return code("Tessel_lock_dev(0)", unlocked);
    int after = d.terminal->behaviour().summary().lock_state;
    // Both states are judged only after the unlock, so a wrong lock state does not leave this step
    // early with the terminal still locked.
    if (held != 1 || after != 0) return Outcome{false, "the terminal's lock state did not follow"};
    return Outcome{true, "locked (the terminal shows lock state 1), then unlocked"};
}

Outcome step_list(Demo &d) {
    char entry[TESSEL_INFO_TEXT_SIZE + 1] = {};
    int32_t size = 0;
    // The fifth argument is 0 once to begin the listing and 1 in the loop, where each result of 0
    // brings one entry and any other value ends it.
    int32_t got = Tessel_file_getlist(d.dev, "/data", entry, &size, 0, kTimeout);
    if (got != 0) return code("Tessel_file_getlist", got);
    std::string names;
    int n = 0;
    while (Tessel_file_getlist(d.dev, "/data", entry, &size, 1, kTimeout) == 0) {
        // n is still 0 for the first entry, so a comma is put only before the later ones.
        names += std::string(n++ ? ", " : "") + entry + " (" + std::to_string(size) + " bytes)";
    }
    // fill_sandbox puts two files into /data, so this number must change with it. step_upload
    // writes to /upload and does not disturb the count.
    if (n != 2) return Outcome{false, "listed " + std::to_string(n) + " entries: " + names};
    return Outcome{true, "/data holds " + names};
}

Outcome step_download(Demo &d) {
    const fs::path local = d.host / "log.bin";
    int32_t got = Tessel_file_get(d.dev, "/data/log.bin", local.c_str(), kTimeout);
    if (got != 0) return code("Tessel_file_get", got);
    // This also catches a local file that is missing or cut short, whatever the library returned.
    if (read_file(local) != d.log) return Outcome{false, "the downloaded file differs"};
    return Outcome{true, "/data/log.bin -> " + local.string() + ", " + std::to_string(d.log.size()) +
                             " bytes, identical"};
}

Outcome step_upload(Demo &d) {
    const fs::path local = d.host / "hello.txt";
    const Bytes hello = text_bytes("Uploaded by tessel demo.\n");
    write_file(local, hello);
    int32_t sent = Tessel_file_send(d.dev, local.c_str(), "/upload/hello.txt", kTimeout);
    if (sent != 0) return code("Tessel_file_send", sent);
    // The terminal's folder is on this machine, so its copy can be read directly. Polling for up
    // to 2 seconds allows for a file that is completed only after the call has returned.
    if (!eventually([&] { return read_file(d.device / "upload" / "hello.txt") == hello; }, 2000))
        return Outcome{false, "the terminal does not hold the file"};
    return Outcome{true, local.string() + " -> /upload/hello.txt, the terminal holds the same " +
                             std::to_string(hello.size()) + " bytes"};
}

Outcome step_firmware(Demo &d) {
    const fs::path image = d.host / "firmware.bin";
    const Bytes data = pattern(6000, 2);
    write_file(image, data);
    int32_t started = Tessel_dev_update(d.dev, image.c_str());
    if (started != 0) return code("Tessel_dev_update", started);
    // -4 while the terminal pulls; a path below the image never opens, so
    // -3 once it is done.
    const std::string probe = image.string() + "/.probe";
    bool done = eventually([&] { return Tessel_dev_update(d.dev, probe.c_str()) == -3; }, 8000);
    // The end of the update does not tell whether it worked, so the terminal's own last pull must
    // also be marked ok.
    auto pulls = d.terminal->behaviour().summary().pulls;
    if (!done || pulls.empty() || !pulls.back().ok) return Outcome{false, "the terminal did not take the image"};
    return Outcome{true, "announced " + std::to_string(data.size()) + " bytes; the terminal pulled them all"};
}

Outcome step_document(Demo &d) {
    const fs::path doc = d.host / "staff.txt";
    const Bytes text = text_bytes("1,Ada Lovelace,Engineering\n2,Alan Turing,Research\n");
    write_file(doc, text);
    int32_t sent = Tessel_send_att_doc(d.dev, doc.c_str(), kTimeout);
    if (sent != 0) return code("Tessel_send_att_doc", sent);
    // Documents and photos end up in the same list, so the newest entry is taken as the one just
    // sent and its size is compared.
    auto docs = d.terminal->behaviour().summary().documents;
    if (docs.empty() || docs.back().received_size != text.size())
        return Outcome{false, "the terminal did not receive the document"};
    return Outcome{true, "attendance document of " + std::to_string(text.size()) + " bytes; the terminal stored " +
                             docs.back().device_path};
}

Outcome step_photo(Demo &d) {
    const fs::path photo = d.host / "2345.jpg";
    // These bytes are not a real picture; the step compares only their number.
    const Bytes jpeg = pattern(3000, 3);
    write_file(photo, jpeg);
    int32_t sent = Tessel_send_att_photo(d.dev, 2345, photo.c_str(), kTimeout);
    if (sent != 0) return code("Tessel_send_att_photo", sent);
    auto docs = d.terminal->behaviour().summary().documents;
    // If the photo never arrived, the newest entry would be the 50-byte list from step_document,
    // which cannot match 3000 bytes.
    if (docs.empty() || docs.back().received_size != jpeg.size())
        return Outcome{false, "the terminal did not receive the photo"};
    return Outcome{true, "photo of user 2345 (" + std::to_string(jpeg.size()) + " bytes) stored as " +
                             docs.back().device_path};
}

// Takes what is waiting for this device, acknowledging each line only after
// it is "written out"; returns how many of `wanted` were taken.
int take_records(Demo &d, int wanted) {
    int n = 0;
    // The limit covers all the records together, so a missing one ends the loop instead of
    // blocking the tour.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n < wanted && std::chrono::steady_clock::now() < until) {
        int32_t who = 0;
        // A select that brings nothing, or names another terminal, goes back to the deadline check
        // without touching any record.
        if (Tessel_select_record(&who, 200) != 0 || who != d.dev) continue;
        int32_t type = 0;
        char line[TESSEL_REPLY_TEXT_SIZE + 3] = {};
        // After one select, records are taken until none is waiting or the wanted number is
        // reached.
        while (n < wanted && Tessel_get_record(d.dev, &type, line, 0) == 0) {
            d.ctx.out.note(std::string("       record: ") + line);
            Tessel_record_ack(d.dev);
            ++n;
        }
    }
    return n;
}

Outcome step_records(Demo &d) {
    // Mode 1 is meant for this step alone: it is set before the first record is added and put back
    // to 0 before the result is judged, so a failure resets it as well.
    Tessel_record_mode(1);
    const char *lines[] = {"2345,2024-03-01 08:00:12,in", "2346,2024-03-01 08:01:40,in",
                           "2345,2024-03-01 17:02:05,out"};
    for (const char *l : lines) d.terminal->behaviour().add_record(nuv::sim::make_record(1, l));
    int n = take_records(d, 3);
    Tessel_record_mode(0);
    // The acknowledgements still have to reach the terminal, hence the wait. The total can be
    // compared with exactly 3 because the terminal is new and no other step adds records.
    bool acked = eventually([&] { return d.terminal->behaviour().summary().records_delivered == 3; }, 2000);
    if (n != 3 || !acked)
        return Outcome{false, std::to_string(n) + " of 3 records taken" + (acked ? "" : ", not all acknowledged")};
    return Outcome{true, "3 records pushed, each acknowledged after it was written out"};
}

Outcome step_frame(Demo &d) {
    // Automatic saving goes off before the frame is added, because this step wants to fetch the
    // frame itself with Tessel_get_frame.
    Tessel_autosave_frame(0, nullptr);
    const Bytes picture = pattern(12000, 4);
    d.terminal->behaviour().add_frame(nuv::sim::Frame{"cam:1001/2024-03-01/door.jpg", picture});
    int32_t who = 0;
    int32_t sel = Tessel_select_frame(&who, 5000);
    if (sel != 0 || who != d.dev) return code("Tessel_select_frame", sel);
    char info[TESSEL_INFO_TEXT_SIZE + 1] = {};
    const fs::path local = d.host / "frame.jpg";
    int32_t got = Tessel_get_frame(d.dev, info, local.c_str(), kTimeout);
    if (got != 0) return code("Tessel_get_frame", got);
    if (read_file(local) != picture) return Outcome{false, "the frame differs"};
    return Outcome{true, std::string("\"") + info + "\", " + std::to_string(picture.size()) + " bytes -> " +
                             local.string()};
}

Outcome step_disconnect(Demo &d) {
    // d.dev keeps its number after the unlink, so a step that needs the link must come before this
    // one.
    int32_t off = Tessel_disconnect_dev(d.dev);
    if (off != 0) return code("Tessel_disconnect_dev", off);
    return Outcome{true, "dev_id " + std::to_string(d.dev) + " unlinked"};
}

// A plain function pointer is enough, since the steps keep their state in Demo, and it lets the
// table be constexpr.
struct Step {
    const char *name;
    Outcome (*run)(Demo &);
};

// In this order: "connect" yields the device the later steps use.
constexpr Step kSteps[] = {
    {"search", step_search},       {"connect", step_connect},   {"status", step_status},
    {"clock", step_clock},         {"command", step_command},   {"lock", step_lock},
    {"list", step_list},           {"download", step_download}, {"upload", step_upload},
    {"firmware", step_firmware},   {"document", step_document}, {"photo", step_photo},
    {"records", step_records},     {"frame", step_frame},       {"disconnect", step_disconnect},
};

// A random key for this run only; it is never shown.
struct LinkKey {
    // Both members hold the same key: the bytes go to the terminal's settings and the text to
    // Tessel_init. They must agree, or the two sides would use different keys.
    std::array<uint8_t, 16> bytes{};
    std::string text;
};

LinkKey random_key(std::random_device &seed) {
    LinkKey key;
    for (auto &b : key.bytes) {
        b = static_cast<uint8_t>(seed());
        char hex[3];
        // Two digits with a leading zero, so 10 becomes "0A" and the whole text has 32 characters;
        // the third place in hex is for the terminating null.
        std::snprintf(hex, sizeof hex, "%02X", b);
        key.text += hex;
    }
    return key;
}

// The terminal on a loopback address of its own, the server on a free port.
bool pick_addresses(std::mt19937 &rng, uint32_t &terminal_ip, uint16_t &server_port) {
    // 0 stands for "none found", both for the loop below and for the final result.
    terminal_ip = 0;
    for (int i = 0; i < 64 && !terminal_ip; ++i) {
        uint32_t candidate = 0x7F000000u + 2 + rng() % 252;
        if (can_bind(candidate, kTerminalPort)) terminal_ip = candidate;
    }
    server_port = 0;
    return terminal_ip && can_bind(0x7F000001u, 0, &server_port);
}

bool make_sandbox(TempDir &sandbox) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real name.
    std::string templ = (fs::temp_directory_path() / "tessel-demo-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return false;
    // Set only once the folder exists, so TempDir never removes anything that was not created
    // here.
    sandbox.path = templ;
    return true;
}

// The terminal's own files, which "list" and "download" expect to find.
void fill_sandbox(Demo &d, const fs::path &root) {
    d.device = root / "terminal";
    d.host = root / "host";
    // Only host is created here; write_file creates the terminal's folders along with their files.
    fs::create_directories(d.host);
    d.log = pattern(20000, 1);
    write_file(d.device / "data" / "readme.txt", text_bytes("Welcome to the virtual terminal.\n"));
    write_file(d.device / "data" / "log.bin", d.log);
}

// Short retry intervals so that a lost datagram on a busy machine costs the
// tour little time.
nuv::sim::TerminalSettings terminal_settings(uint32_t ip, const LinkKey &key, const fs::path &directory) {
    nuv::sim::TerminalSettings s;
    s.dev_id = kDemoId;
    s.serial = "DEMO1001";
    s.firmware = "tessel-sim 1.0";
    s.ip = ip;
    s.port = kTerminalPort;
    s.key = key.bytes;
    s.directory = directory;
    s.timing.retry_ms = 60;
    s.timing.record_retry_ms = 150;
    s.timing.frame_retry_ms = 300;
    s.timing.status_interval_ms = 1000;
    return s;
}

int32_t start_library(const std::string &ip, uint16_t server_port, const LinkKey &key) {
    // Only this terminal is searched; nothing goes to the rest of the network.
    setenv("NUV_LINK_BROADCAST", "off", 1);
    // The variables are set before Tessel_init so that they are in place however early the library
    // reads them. The last argument replaces a value already in the user's environment.
    setenv("NUV_LINK_SEARCH", ip.c_str(), 1);
    return Tessel_init("127.0.0.1", server_port, key.text.c_str());
}

// In JSON mode the finished steps go out in one piece, with the error if a step failed. The exit
// status is the same in both modes: one failed step is enough for kExitFailure.
int report(Context &ctx, const Tour &tour) {
    if (ctx.out.json()) {
        if (tour.failed()) {
            fail_local(ctx, kExitFailure,
                       std::to_string(tour.failed()) + " of " + std::to_string(tour.steps()) + " steps failed",
                       &tour.done());
        } else {
            ctx.out.result(Json{{"steps", tour.done()}});
        }
        return tour.failed() ? kExitFailure : kExitOk;
    }
    if (tour.failed()) {
        std::printf("\n%d of %d steps failed\n", tour.failed(), tour.steps());
        return kExitFailure;
    }
    std::printf("\nall %d steps succeeded\n", tour.steps());
    return kExitOk;
}

}  // namespace

// Setup goes from the addresses to the folder, the terminal and then the library, since each needs
// what came before. A failure returns at once, and the destructors undo what was already built.
int run_demo(Context &ctx) {
    std::random_device seed;
    std::mt19937 rng(seed());
    const LinkKey key = random_key(seed);

    uint32_t terminal_ip = 0;
    uint16_t server_port = 0;
    if (!pick_addresses(rng, terminal_ip, server_port)) {
        return fail_local(ctx, kExitFailure, "demo: no free loopback address or port found");
    }

    // Declared before the terminal so that the folder outlives it.
    TempDir sandbox;
    if (!make_sandbox(sandbox)) {
        return fail_local(ctx, kExitFailure, "demo: cannot create a folder in " + fs::temp_directory_path().string());
    }
    // The terminal starts as null because its settings need d.device, which fill_sandbox sets.
    Demo d{ctx, nuv::sim::format_ipv4(terminal_ip), {}, {}, {}, nullptr};
    fill_sandbox(d, sandbox.path);

    d.terminal = std::make_unique<nuv::sim::SimTerminal>(terminal_settings(terminal_ip, key, d.device), nullptr, nullptr);
    std::string error;
    if (!d.terminal->start(error)) {
        return fail_local(ctx, kExitFailure, "demo: the virtual terminal did not start: " + error);
    }
    int32_t r = start_library(d.ip, server_port, key);
    if (r != 0) {
        d.terminal->stop();
        fail(ctx, Op::kInit, r, "starting the library");
        // Returned directly, because exit_status would turn a result of -1 into kExitNotFound.
        return kExitInit;
    }
    ctx.out.note("tessel demo: a virtual terminal (dev_id " + std::to_string(kDemoId) + ") on " + d.ip + ":" +
                 std::to_string(kTerminalPort) + ", the link server on 127.0.0.1:" + std::to_string(server_port) +
                 ",\na random link key, files in " + sandbox.path.string() + "\n");

    Tour tour(ctx.out.json());
    // The lambda captures by reference, which holds because step runs it before returning.
    for (const Step &s : kSteps) tour.step(s.name, [&] { return s.run(d); });
    d.terminal->stop();
    return report(ctx, tour);
}

void add_demo_command(CLI::App &app, Commands &commands) {
    CLI::App *c = app.add_subcommand("demo", "a guided tour against an embedded virtual terminal (--json: the steps)");
    commands.push_back({c, run_demo});
}

}  // namespace tessel_cli
