// Every export of the API library against virtual terminals over the real
// link server on loopback, checked on both sides; each case runs clean and
// with 10% loss, 5% duplication and 5% reordering injected at the terminal in
// both directions. Under faults, calls that a host application would repeat
// after a time-out are repeated (the library resends a request only once),
// and the outcome is checked on the terminal's side as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "NUV_link_api.h"
#include "e2e/e2e_library.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

namespace fs = std::filesystem;
using namespace nuv::sim;

namespace {

using nuv::test::eventually;
using nuv::test::pattern;
using nuv::test::read_file;
using nuv::test::write_file;

// One parameter of the suite: the name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores, and no two modes may share it. The faults are copied into the
// settings of the terminal that a case starts.
struct Mode {
    const char *name;
    FaultConfig faults;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Mode.
// Without it a failing case would print its parameter as raw bytes.
void PrintTo(const Mode &m, std::ostream *os) {
    *os << m.name << " (" << m.faults.describe() << ")";
}

Mode clean_mode() {
    return Mode{"Clean", FaultConfig{}};
}
// The probabilities are fractions of one, so 0.10 is one datagram in ten. The fixed seed is only a
// base: start_terminal adds the slot to it.
Mode faulty_mode() {
    FaultConfig f;
    f.loss = 0.10;
    f.duplicate = 0.05;
    f.reorder = 0.05;
    f.seed = 20240601;
    return Mode{"Faulty", f};
}

// Each case owns one slot, and the slot yields everything that must not collide with another case
// in the process: dev_id, serial, hardware address, IP address, fault seed and folder. The library
// itself is shared, so devices, records and settings left in it by one case are still there for
// the next.
class E2e : public ::testing::TestWithParam<Mode> {
  protected:
    // A failed assertion here would not be tied to a case, so the result is only stored and SetUp
    // checks it before each one.
    static void SetUpTestSuite() { init_result_ = nuv::test::init_e2e_library(); }

    void SetUp() override {
        // The fatal checks come first: when SetUp fails fatally, GoogleTest skips the test body,
        // so no terminal is started on an unusable address or against a library that did not
        // initialise.
        ASSERT_NE(nuv::test::e2e_net(), 0u) << "no free block of loopback addresses";
        ASSERT_EQ(init_result_, TESSEL_OK);
        slot_ = ++next_slot_;
        // address() adds the slot to the base of the block, and faults_test.cc numbers its
        // terminals from e2e_net() + kE2eSlots, so a larger slot would take one of its addresses.
        ASSERT_LE(static_cast<uint32_t>(slot_), nuv::test::kE2eSlots) << "more cases than addresses";
        // The process id keeps two runs on one machine apart, and the slot keeps the cases of one
        // run apart.
        root_ = fs::temp_directory_path() / ("nuv_e2e_" + std::to_string(::getpid())) / std::to_string(slot_);
        // A process id can be reused, so a folder left by an earlier run that was cut short may be
        // in the way.
        fs::remove_all(root_);
        fs::create_directories(root_ / "host");
    }
    void TearDown() override {
        // The terminal goes first, since its sandbox lies under root_ and it could otherwise still
        // write there while the folder is being removed.
        terminal_.reset();
        fs::remove_all(root_);
        std::error_code ec;
        // This remove is not recursive: it fails on a folder that still has entries, and the
        // error_code overload turns that failure into a value nobody needs instead of an
        // exception.
        fs::remove(root_.parent_path(), ec);  // the process's folder, once its last case is gone
    }

    bool faulty() const { return GetParam().faults.transport_faults(); }
    // Counts the first call too, so a clean run gets no second chance and any lost answer there is
    // a failure.
    int attempts() const { return faulty() ? 5 : 1; }

    // Starts a terminal with its own dev_id and address and connects it.
    int32_t start_terminal(int32_t device_type = 1) {
        // The retry intervals are far below the 1000 ms that most calls wait, so the terminal can
        // repeat a lost datagram several times within one call.
        TerminalSettings s;
        s.dev_id = 30000 + slot_;
        s.device_type = device_type;
        s.serial = "E2E" + std::to_string(s.dev_id);
        s.firmware = "sim-fw 2.1";
        // Only the last byte differs between cases, and the search case compares it with slot_,
        // which works as long as slots fit in one byte.
        s.mac = {0x02, 0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>(slot_)};
        s.ip = address();
        s.port = 3350;
        std::copy(std::begin(nuv::test::kE2eKey), std::end(nuv::test::kE2eKey), s.key.begin());
        s.directory = root_ / "device";
        s.timing.retry_ms = 60;
        s.timing.record_retry_ms = 150;
        s.timing.frame_retry_ms = 300;
        s.timing.status_interval_ms = 1000;
        s.faults = GetParam().faults;
        // Gives every case its own fault sequence. The slot depends on how many cases ran before,
        // so running one case alone through a filter can give it a different sequence than in the
        // full run.
        s.faults.seed += static_cast<uint64_t>(slot_);
        terminal_ = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        std::string error;
        EXPECT_TRUE(terminal_->start(error)) << error;
        ip_text_ = format_ipv4(s.ip);
        int32_t dev = -1;
        // Three tries in both modes, independent of attempts(). A positive result is the device
        // id, which ends the loop.
        for (int i = 0; i < 3 && dev <= 0; ++i) dev = Tessel_connect_dev(ip_text_.c_str(), 3350, 1000);
        EXPECT_EQ(dev, static_cast<int32_t>(s.dev_id));
        return dev;
    }

    // Repeats a call the way a host application does after a time-out.
    int32_t retry(const std::function<int32_t()> &call, int32_t want = TESSEL_OK) {
        // Returns the last result, not the best one. The call may run up to five times under
        // faults, so it should be one whose repetition does no harm; rename and delete are handled
        // separately for that reason. Pass want when success is something other than TESSEL_OK,
        // such as 1 for online or an expected refusal.
        int32_t r = call();
        for (int i = 1; i < attempts() && r != want; ++i) r = call();
        return r;
    }

    // This case's terminal address, in this process's block.
    uint32_t address() const { return nuv::test::e2e_net() + static_cast<uint32_t>(slot_); }

    // Drops the leading slash, because appending an absolute path to an fs::path replaces the left
    // side. "/data/a.txt" becomes root_/device/data/a.txt; an empty string would make substr
    // throw.
    fs::path device_path(const std::string &p) const { return root_ / "device" / p.substr(1); }
    fs::path host_path(const std::string &name) const { return root_ / "host" / name; }

    static inline int32_t init_result_ = -99;
    static inline int next_slot_ = 1;  // only the gtest main thread starts tests
    int slot_ = 0;
    fs::path root_;
    std::string ip_text_;
    std::unique_ptr<SimTerminal> terminal_;
};

// Uses type 2, not start_terminal's default of 1, so the type in the answer is shown to come from
// the terminal's settings.
TEST_P(E2e, SearchFindsTheTerminalWithItsRecord) {
    int32_t dev = start_terminal(2);
    ASSERT_GT(dev, 0);
    bool found = false;
    for (int i = 0; i < attempts() && !found; ++i) {
        ASSERT_GE(Tessel_search_go(300), 1);
        int32_t id = 0, type = 0;
        DeviceInfo info{};
        // Reads the answers until none is left, even after the match, so that the whole result of
        // the search is consumed.
        while (Tessel_search_get(&id, &type, &info) == 0) {
            if (id != dev) continue;
            found = true;
            EXPECT_EQ(type, 2);
            // The record holds the address in network byte order, while address() is in host byte
            // order.
            EXPECT_EQ(ntohl(info.ip), address());
            EXPECT_STREQ(info.dev_sn, ("E2E" + std::to_string(dev)).c_str());
            EXPECT_STREQ(info.dev_ver, "sim-fw 2.1");
            EXPECT_EQ(info.dev_mac[5], slot_);
            EXPECT_EQ(info.dev_port, 3350);
        }
    }
    EXPECT_TRUE(found);
    // The text form of the same answer.
    ASSERT_GE(Tessel_search_go(300), 1);
    int32_t id = 0, type = 0;
    char line[TESSEL_INFO_TEXT_SIZE] = {};
    bool line_found = false;
    while (Tessel_search_get_Ex(&id, &type, line) == 0)
        if (id == dev)
            line_found = std::strstr(line, (",NULL,E2E" + std::to_string(dev) + ",sim-fw 2.1").c_str());
    // This search runs once, so under faults the terminal's answer may be missing; only the clean
    // mode insists on the line.
    EXPECT_TRUE(line_found || faulty());
}

TEST_P(E2e, StatusOnlineRemainAndDisconnect) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    // Deliverable records that the host does not take stay held by the terminal, so the
    // count it reports is stable (undeliverable ones would be acknowledged at once).
    for (int i = 0; i < 3; ++i) terminal_->behaviour().add_record(make_record(1, "held until taken"));
    DeviceInfo info{};
    // Online is reported as 1, not as TESSEL_OK, so retry is told to wait for 1.
    ASSERT_EQ(retry([&] { return Tessel_get_online(dev, 1, &info, 1000); }, 1), 1);
    EXPECT_EQ(info.dev_id, dev);
    // The length of a full time such as "2016-04-22 13:45:30": 10 for the date, 1 for the space, 8
    // for the time.
    EXPECT_EQ(std::strlen(info.dev_time), 19u);
    char line[TESSEL_INFO_TEXT_SIZE] = {};
    EXPECT_EQ(Tessel_get_onlineEx(dev, 0, line, 1000), 1);
    EXPECT_NE(std::strstr(line, ip_text_.c_str()), nullptr) << line;
    // The status messages carry the records still held.
    int32_t records = -1, files = -1;
    // The count comes with the terminal's periodic status, set to every 1000 ms, so it has to be
    // polled for.
    EXPECT_TRUE(eventually([&] {
        Tessel_get_remain(dev, &records, &files);
        return records == 3;
    }));
    bool listed = false;
    Tessel_select_dev(1, 1);
    // The loop runs to the closing 0, and the |= keeps a match found before other devices.
    for (int32_t d; (d = Tessel_select_dev(1, 0)) != 0;) listed |= d == dev;
    EXPECT_TRUE(listed);
    EXPECT_EQ(Tessel_disconnect_dev(dev), 0);
    EXPECT_EQ(Tessel_get_online(dev, 0, nullptr, 0), 0);
    // Linking again by id is reported as coming online.
    ASSERT_EQ(retry([&] { return Tessel_connect_noip(dev, 3350, 1000); }, dev), dev);
    int32_t came = 0;
    bool seen = false;
    // Waits at most 20 times 200 ms, and skips events that name another device.
    for (int i = 0; i < 20 && !seen; ++i) seen = Tessel_get_wait_online(&came, 200) == 0 && came == dev;
    EXPECT_TRUE(seen);
}

TEST_P(E2e, CommandsLockClockAndAddress) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    EXPECT_EQ(retry([&] { return Tessel_send_cmd(dev, "beep", 1000); }), 0);
    // The refusal is the wanted result here. Under faults a time-out may come back first, and the
    // call is then repeated until the terminal's own answer arrives.
    EXPECT_EQ(retry([&] { return Tessel_send_cmd(dev, "format everything", 1000); }, TESSEL_E_REFUSED),
              TESSEL_E_REFUSED);
    int32_t value = 0;
    char text[TESSEL_REPLY_TEXT_SIZE] = {};
    EXPECT_EQ(retry([&] { return Tessel_send_cmd_ret(dev, "echo over the link", &value, text, 1000); }), 0);
    // 13 is the length of "over the link", the text that comes back.
    EXPECT_EQ(value, 13);
    EXPECT_STREQ(text, "over the link");

    // The state the terminal reports reaches the host's record (status,
    // asked or not) and the search answers, after a lock and after an unlock.
    DeviceInfo info{};
    // Starts from -1, so a search without an answer from this terminal can match neither 0 nor 1.
    auto searched_lock_state = [&]() -> int {
        if (Tessel_search_go(300) < 1) return -1;
        int32_t id = 0, type = 0;
        DeviceInfo found{};
        int state = -1;
        while (Tessel_search_get(&id, &type, &found) == 0)
            if (id == dev) state = found.lock_state;
        return state;
    };
    // Locks before unlocking: the round with 1 is the one that shows the field is really filled
    // in, since an emptied record could pass for unlocked.
    for (int32_t state : {1, 0}) {
        EXPECT_EQ(retry([&] { return Tessel_lock_dev(dev, state, 1000); }), 0);
        EXPECT_EQ(terminal_->behaviour().summary().lock_state, state);
        // The record is emptied before each read, so a value left by the previous read cannot
        // satisfy the check.
        info = DeviceInfo{};
        Tessel_get_online(dev, 0, &info, 0);
        EXPECT_EQ(info.lock_state, state) << "status";
        info = DeviceInfo{};
        EXPECT_EQ(retry([&] { return Tessel_get_online(dev, 1, &info, 1000); }, 1), 1);
        EXPECT_EQ(info.lock_state, state) << "status --ask";
        // The helper searches once and is not repeated, so a lost answer would fail the case under
        // faults.
        if (!faulty()) {
            EXPECT_EQ(searched_lock_state(), state) << "search";
        }
    }

    EXPECT_EQ(retry([&] { return Tessel_set_datatime(dev, "2016-04-22 13:45:30", 1000); }), 0);
    // Compares 16 characters, up to the minute, because the clock runs on. Setting it to second 30
    // leaves half a minute before the minute changes.
    EXPECT_EQ(terminal_->behaviour().summary().clock.substr(0, 16), "2016-04-22 13:45");
    ASSERT_EQ(retry([&] { return Tessel_get_online(dev, 1, &info, 1000); }, 1), 1);
    EXPECT_EQ(std::string(info.dev_time).substr(0, 16), "2016-04-22 13:45");

    // Addresses in this run's block, which nothing else uses; the terminal
    // only reports them, it stays on the address it has.
    const uint32_t moved = nuv::test::e2e_net() + 0x014Du, gateway = nuv::test::e2e_net() + 0x00FEu;
    // The new address is base + 333 and the gateway base + 254, both outside the two ranges of the
    // search list, which are 1 to 120 and 513 to 552.
    EXPECT_EQ(Tessel_set_ip(dev, format_ipv4(moved).c_str(), "255.255.0.0", format_ipv4(gateway).c_str()), 0);
    EXPECT_EQ(terminal_->address(), moved);
    EXPECT_EQ(terminal_->mask(), 0xFFFF0000u);
    EXPECT_EQ(terminal_->gateway(), gateway);
}

TEST_P(E2e, FileOperationsMatchTheSandbox) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    write_file(device_path("/data/a.txt"), pattern(120, 1));
    write_file(device_path("/data/b.bin"), pattern(3000, 2));
    fs::create_directories(device_path("/data/sub"));

    // With 0 as the mode the call fetches the listing from the terminal and needs no buffers; with
    // 1, in the loop below, it hands out one entry at a time until it returns something other than
    // 0.
    ASSERT_EQ(retry([&] { return Tessel_file_getlist(dev, "/data", nullptr, nullptr, 0, 1000); }), 0);
    std::vector<std::pair<std::string, int32_t>> got;
    char entry[TESSEL_INFO_TEXT_SIZE];
    int32_t size = 0;
    while (Tessel_file_getlist(dev, "/data", entry, &size, 1, 1000) == 0) got.emplace_back(entry, size);
    // Entries carry their full path, a directory has size -1, and the comparison covers the order
    // too.
    std::vector<std::pair<std::string, int32_t>> want = {
        {"/data/a.txt", 120}, {"/data/b.bin", 3000}, {"/data/sub", -1}};
    EXPECT_EQ(got, want);

    // Neither /data/new nor /data/new/deep exists yet, so the terminal has to create the parent as
    // well.
    EXPECT_EQ(retry([&] { return Tessel_file_mkdir(dev, "/data/new/deep", 1000); }), 0);
    EXPECT_TRUE(fs::is_directory(device_path("/data/new/deep")));

    // A rename or delete whose reply was lost is not repeated blindly: the
    // terminal's side shows whether it happened.
    int32_t r = Tessel_file_rename(dev, "/data/a.txt", "/data/c.txt", 1000);
    EXPECT_TRUE(r == 0 || faulty());
    EXPECT_TRUE(eventually([&] { return fs::exists(device_path("/data/c.txt")); }, 2000));
    EXPECT_FALSE(fs::exists(device_path("/data/a.txt")));
    EXPECT_EQ(read_file(device_path("/data/c.txt")), pattern(120, 1));
    r = Tessel_file_delete(dev, "/data/b.bin", 1000);
    EXPECT_TRUE(r == 0 || faulty());
    EXPECT_TRUE(eventually([&] { return !fs::exists(device_path("/data/b.bin")); }, 2000));

    // Paths that leave the sandbox are refused: no reply, so -2.
    EXPECT_EQ(Tessel_file_mkdir(dev, "/../../escaped", 200), TESSEL_E_TIMEOUT);
    EXPECT_EQ(Tessel_file_delete(dev, "/data/../../../etc/hostname", 200), TESSEL_E_TIMEOUT);
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

TEST_P(E2e, DownloadIsByteIdentical) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    struct Case {
        const char *device;
        size_t size;
    } cases[] = {{"/logs/big.bin", 25000}, {"/logs/one.bin", 1100}, {"/logs/empty.bin", 0}};
    for (const auto &c : cases) {
        write_file(device_path(c.device), pattern(c.size, 3));
        // SetUp creates only the host folder, so the case also requires the download to create the
        // missing dl folder.
        std::string local = host_path(std::string("dl/") + fs::path(c.device).filename().string()).string();
        ASSERT_EQ(retry([&] { return Tessel_file_get(dev, c.device, local.c_str(), 1000); }), 0) << c.device;
        EXPECT_EQ(read_file(local), pattern(c.size, 3)) << c.device;
    }
    std::string local = host_path("nothing").string();
    EXPECT_EQ(Tessel_file_get(dev, "/../../etc/passwd", local.c_str(), 200), TESSEL_E_TIMEOUT);
    // file_size throws when the file is missing, so this requires a failed download to leave an
    // empty local file behind.
    EXPECT_EQ(fs::file_size(local), 0u);
}

TEST_P(E2e, UploadIsByteIdentical) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    for (size_t size : {size_t{10000}, size_t{1024}, size_t{0}}) {
        std::string local = host_path("up" + std::to_string(size)).string();
        write_file(local, pattern(size, 4));
        std::string device = "/up/file" + std::to_string(size);
        ASSERT_EQ(retry([&] { return Tessel_file_send(dev, local.c_str(), device.c_str(), 1000); }), 0)
            << size;
        // The terminal may store the file slightly after the call has returned, so its appearance
        // is awaited before the bytes are compared.
        EXPECT_TRUE(eventually([&] { return fs::exists(device_path(device)); }, 2000));
        EXPECT_EQ(read_file(device_path(device)), pattern(size, 4)) << size;
    }
    // A missing local file gives a refusal, not a time-out, in both modes and without a repeat.
    EXPECT_EQ(Tessel_file_send(dev, host_path("missing").c_str(), "/up/x", 200), TESSEL_E_REFUSED);
}

TEST_P(E2e, FirmwareImageIsCheckedAndTaken) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    std::string image = host_path("fw.bin").string();
    write_file(image, pattern(9000, 5));
    ASSERT_EQ(Tessel_dev_update(dev, image.c_str()), 0);
    // The update call returns before the terminal has pulled the image, hence the long wait. It
    // must be fatal, as pulls[0] below would be out of range on an empty list.
    ASSERT_TRUE(eventually([&] { return !terminal_->behaviour().summary().pulls.empty(); }, 15000));
    auto pull = terminal_->behaviour().summary().pulls[0];
    EXPECT_TRUE(pull.firmware);
    EXPECT_TRUE(pull.ok);
    EXPECT_EQ(read_file(device_path(Puller::kFirmwarePath)), pattern(9000, 5));
    EXPECT_EQ(Tessel_dev_update(dev, ""), TESSEL_E_REFUSED);
}

TEST_P(E2e, DocumentsPhotosAndTemplates) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    struct Case {
        const char *what;
        std::function<int32_t(const char *)> send;
        const char *device;
        size_t size;
    } cases[] = {
        {"att doc", [&](const char *p) { return Tessel_send_att_doc(dev, p, 1000); }, "/qlda.wts", 9000},
        {"att rule", [&](const char *p) { return Tessel_send_att_rule(dev, p, 1000); }, "/qlgz.wts", 2048},
        {"att note", [&](const char *p) { return Tessel_send_att_note(dev, p, 1000); }, "/qlzm.wts", 0},
        {"access", [&](const char *p) { return Tessel_send_access_doc(dev, p, 1000); }, "/mj_all.dat", 5000},
        {"photo", [&](const char *p) { return Tessel_send_att_photo(dev, 2345, p, 1000); },
         "/qels/kq42/note/photo/2/2345.jpg", 7000},
        {"finger", [&](const char *p) { return Tessel_send_att_finger(dev, 2345, 3, p, 1000); },
         "/qels/kq42/note/finger/2/2345_3.s10", 1500},
        {"docfile", [&](const char *p) { return Tessel_send_docfile(dev, 2, "custom.dat", p, 1000); },
         "/custom.dat", 3333},
    };
    int n = 0;
    for (const auto &c : cases) {
        // n is raised here and then used in the pattern's seed, in the write and in the comparison
        // alike: the first case has file doc0 and seed 6 + 1 = 7. Each document thus has its own
        // bytes, and one stored under another's path would show.
        std::string local = host_path("doc" + std::to_string(n++)).string();
        write_file(local, pattern(c.size, 6 + static_cast<uint32_t>(n)));
        EXPECT_EQ(retry([&] { return c.send(local.c_str()); }), 0) << c.what;
        // Read without waiting, so the terminal must have stored the document by the time the call
        // reports success.
        EXPECT_EQ(read_file(device_path(c.device)), pattern(c.size, 6 + static_cast<uint32_t>(n))) << c.what;
    }
    // doc0 exists from the loop above, so the result comes from finger number 10 and not from a
    // missing file.
    EXPECT_EQ(Tessel_send_att_finger(dev, 2345, 10, host_path("doc0").c_str(), 1000), TESSEL_E_STATE);
    // Under loss both copies of a delete can be lost (it then fails), or its
    // answer (it then fails though the file is gone): asked again while the
    // file is still there.
    auto delete_until_gone = [&](const char *what, const std::function<int32_t()> &erase, const char *device) {
        int32_t r = erase();
        EXPECT_TRUE(r == 0 || faulty()) << what << ": " << r;
        // Stops as soon as the file is gone, because a repeat would then ask for the deletion of
        // something that no longer exists.
        for (int i = 1; i < attempts() && r != 0 && fs::exists(device_path(device)); ++i) r = erase();
        EXPECT_TRUE(eventually([&] { return !fs::exists(device_path(device)); }, 2000)) << what;
    };
    delete_until_gone("photo", [&] { return Tessel_delete_att_photo(dev, 2345, 1000); },
                      "/qels/kq42/note/photo/2/2345.jpg");
    delete_until_gone("finger", [&] { return Tessel_delete_att_finger(dev, 2345, 3, 1000); },
                      "/qels/kq42/note/finger/2/2345_3.s10");
}

TEST_P(E2e, RecordsArriveExactlyOnceInOrder) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
        // Pads the seconds to two digits, so record 3 reads "user3,2024-03-01 08:00:03,in". Each
        // text is different, which makes a duplicate or a swap visible in the comparison.
        std::string text = "user" + std::to_string(i) + ",2024-03-01 08:00:" + (i < 10 ? "0" : "") +
                           std::to_string(i) + ",in";
        want.push_back(text);
        terminal_->behaviour().add_record(make_record(1, text));
    }
    // A record of two lines comes out line by line.
    terminal_->behaviour().add_record(make_record(1, "multi-a\nmulti-line-b"));
    want.push_back("multi-a");
    want.push_back("multi-line-b");
    // A record a type 1 terminal does not deliver is acknowledged and dropped.
    terminal_->behaviour().add_record(make_record(2, "dropped"));
    std::vector<std::string> got;
    char text[TESSEL_REPLY_TEXT_SIZE];
    int32_t type = 0;
    // Bounded at 200 rounds of up to 200 ms, about 40 seconds, so a lost record ends in a failed
    // comparison and not in a hang.
    for (int i = 0; i < 200 && got.size() < want.size(); ++i) {
        int32_t who = 0;
        if (Tessel_select_record(&who, 200) != 0) continue;
        // Terminals of earlier cases may still hold records in the library; take them as a host would.
        while (Tessel_get_record(who, &type, text, 0) == 0)
            if (who == dev) got.push_back(text);
    }
    EXPECT_EQ(got, want);
    // want has 14 lines, 12 single ones and 2 from one record, and 14 records were queued, the
    // dropped one included. Another two-line record would add 2 to the first number and 1 to the
    // second.
    EXPECT_TRUE(
        eventually([&] { return terminal_->behaviour().summary().records_delivered == want.size(); }));
    // Nothing more comes from this terminal: every record was delivered once.
    int32_t who = 0;
    // Ends at the first 300 ms without a record. Records of other terminals are drained, so that
    // they do not keep being selected.
    for (int i = 0; i < 50 && Tessel_select_record(&who, 300) == 0; ++i) {
        ASSERT_NE(who, dev);
        while (Tessel_get_record(who, &type, text, 0) == 0) {
        }
    }
}

TEST_P(E2e, FramesAreWrittenWhole) {
    int32_t dev = start_terminal();
    ASSERT_GT(dev, 0);
    // Autosave is a setting of the whole library; it is switched off so that the frame waits for
    // the host to fetch it.
    ASSERT_EQ(Tessel_autosave_frame(0, nullptr), 0);
    Bytes picture = pattern(12000, 7);
    terminal_->behaviour().add_frame(Frame{"cam:17/2024-03-01/pic1.jpg", picture});
    int32_t who = 0;
    ASSERT_EQ(Tessel_select_frame(&who, 3000), 0);
    EXPECT_EQ(who, dev);
    char info[TESSEL_INFO_TEXT_SIZE] = {};
    std::string local = host_path("frame1.jpg").string();
    // Selecting only names the terminal that has a frame; the picture is fetched by this call,
    // which may be repeated after a time-out.
    ASSERT_EQ(retry([&] { return Tessel_get_frame(dev, info, local.c_str(), 1000); }), 0);
    EXPECT_STREQ(info, "cam:17/2024-03-01/pic1.jpg");
    EXPECT_EQ(read_file(local), picture);
    EXPECT_TRUE(eventually([&] { return terminal_->behaviour().summary().frames_delivered == 1; }));

    // Autosaved: straight into the directory, under the dev_id and the name's parts.
    std::string dir = host_path("auto").string();
    ASSERT_EQ(Tessel_autosave_frame(1, dir.c_str()), 0);
    terminal_->behaviour().add_frame(Frame{"cam:17/2024-03-01/pic2.jpg", pattern(5000, 8)});
    // From "cam:17/2024-03-01/pic2.jpg" the path keeps "17" and "pic2.jpg", while the date does
    // not appear in it.
    fs::path saved = fs::path(dir) / std::to_string(dev) / "17" / "pic2.jpg";
    EXPECT_TRUE(eventually([&] { return fs::exists(saved); }, 8000));
    // Read as soon as the name exists, so a file that became visible before its last byte was
    // written would fail here.
    EXPECT_EQ(read_file(saved), pattern(5000, 8));
    // Later cases share the library and this case's folder is about to be removed. The checks
    // since autosave was switched on are non-fatal, so a failure among them does not skip this
    // call.
    Tessel_autosave_frame(0, nullptr);
}

// Both modes run in the same process, so each TEST_P takes two slots, and the generator replaces
// the default index with the mode's name in the test name.
INSTANTIATE_TEST_SUITE_P(Link, E2e, ::testing::Values(clean_mode(), faulty_mode()),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

}  // namespace
