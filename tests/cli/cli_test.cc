// The tessel tool as a user runs it: each case starts the program as a child
// process against virtual terminals in this process and checks its output,
// its exit status and what the terminal received, in text and with --json.
// Every run binds its own server port; each terminal has its own address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "NUV_link_server.h"
#include "support/loopback.h"
#include "terminal/link_terminal.h"

// POSIX leaves this declaration to the program; run_program walks the list to build each child's
// environment.
extern char **environ;

namespace fs = std::filesystem;
using namespace nuv::sim;

namespace {

using nuv::test::free_port;
using nuv::test::pattern;
using nuv::test::write_file;
using nuv::test::read_file;
using nuv::test::eventually;

// The key that terminals and tool share unless a case says otherwise. Its hex letters are upper
// case, so turning them to lower case gives a text that really differs, which the key form cases
// need.
constexpr char kKeyText[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
// Well formed too, so a link that fails with it fails because the two keys differ and not because
// of how this one is written.
constexpr char kOtherKeyText[] = "00112233445566778899AABBCCDDEEFF";
// The first of this run's terminal addresses, picked free at start (never a
// fixed one, so two runs on one machine do not collide).
uint32_t g_net = 0;
constexpr int kChildLimitMs = 60000;    // a hung child is killed and the case fails

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A child that could not be started keeps these defaults, status -1 with signal 0, and run_program
// has then already recorded a test failure.
struct ChildRun {
    int status = -1;       // exit status, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it
    bool killed = false;   // over the time limit
    std::string out, err;
};

// Lets a failed check show how the child ended together with everything it printed, which is often
// the only trace left of a process that is gone.
std::ostream &operator<<(std::ostream &os, const ChildRun &r) {
    return os << "status " << r.status << " signal " << r.signal << (r.killed ? " (killed)" : "") << "\n--- stdout\n"
              << r.out << "--- stderr\n"
              << r.err;
}

// Runs program with args and the environment changed by env (an empty value
// removes the variable). stop_when: sends SIGTERM once it holds for stdout.
// stderr_pty: standard error is a terminal (a pseudo-terminal read here).
// Whether process pid has a handler for sig (its SigCgt mask in /proc).
bool catches_signal(pid_t pid, int sig) {
    // If the file cannot be opened, the loop reads nothing and the answer is false. The caller
    // takes that as "not yet" and asks again in its next round.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The same idiom serves for the JSON prefixes further down.
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        // Bit sig - 1 stands for signal sig. SIGTERM is 15, so a mask of 4000 in hexadecimal, with
        // bit 14 set, answers true for it and false for SIGINT, which is 2.
        return (mask >> (sig - 1)) & 1u;
    }
    return false;
}

// Spawns the child, gathers both of its outputs until each has ended, and reaps it last. The two
// are read side by side because a child that fills one pipe while the parent waits on the other
// would block for good. A child over the time limit is marked in the result, and the checks on
// status then fail.
ChildRun run_program(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env,
                     const std::function<bool(const std::string &)> &stop_when = {}, bool stderr_pty = false,
                     int stop_signal = SIGTERM) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        // A name that env mentions is left out of the inherited copy, so an override does not
        // stand in the list twice. An empty value, which the next loop skips, thus leaves the
        // child without the variable rather than with an empty one.
        if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto &[k, v] : env)
        if (!v.empty()) env_text.push_back(k + "=" + v);
    std::vector<char *> envp, argv;
    // These pointers reach into the strings of env_text, which is complete by now. Adding to it
    // after this point could move the strings and leave the pointers dangling.
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_copy = program;
    argv.push_back(program_copy.data());
    // The argument list wants writable character pointers, so the arguments are copied into
    // strings that live until the spawn is done.
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by the dup2
    // actions below do not carry the flag. A write end that slipped into some other process would
    // hold the stream open after this child has ended.
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    if (stderr_pty) {
        // err_pipe[0]: the master side we read; err_pipe[1]: the child's terminal.
        err_pipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(err_pipe[0], 0);
        EXPECT_EQ(::grantpt(err_pipe[0]), 0);
        EXPECT_EQ(::unlockpt(err_pipe[0]), 0);
        // The child's side can be opened only after grantpt and unlockpt have prepared it.
        // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
        err_pipe[1] = ::open(::ptsname(err_pipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(err_pipe[1], 0);
    } else {
        EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // With empty standard input, a command that tried to read from it would meet the end at once
    // instead of waiting for whoever runs the tests.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    ChildRun run;
    // The program is given by path and is not looked up in PATH. The call returns the error number
    // itself instead of setting errno, which is why the result goes to strerror below.
    int spawned = posix_spawn(&pid, program_copy.c_str(), &actions, nullptr, argv.data(), envp.data());
    // After this the parent gives up its own copies of the child's ends. While it held one, the
    // read side would not report the end and the loop below would go on even after the child had
    // exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return run;
    }
    // The steady clock is used so that a change of the system time can neither kill a child early
    // nor keep a hung one alive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildLimitMs);
    bool out_open = true, err_open = true, stop_sent = false;
    while (out_open || err_open) {
        // poll skips an entry whose descriptor is negative, so a stream that has ended drops out
        // while the other keeps its index. The wait of 50 ms bounds how long the stop condition
        // and the deadline go unchecked while the child prints nothing.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // A hang-up or an error counts as well as data, because the end of a stream can be
            // announced without POLLIN. The read that follows tells the cases apart.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A pipe ends with a read of 0. A pseudo-terminal on Linux ends with the error EIO
            // once the child's side is closed, so a negative result has to close the stream in the
            // same way.
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        // The signal goes only once the child handles it: before that, a
        // loaded machine (or a sanitizer's start-up) would see it killed.
        if (stop_when && !stop_sent && stop_when(run.out) && catches_signal(pid, stop_signal)) {
            ::kill(pid, stop_signal);
            // The condition usually still holds in the next rounds; this flag limits the child to
            // a single signal.
            stop_sent = true;
        }
        // The loop is not left here. The kill closes the child's outputs, so the remaining text is
        // still collected and the loop then ends in the ordinary way.
        if (std::chrono::steady_clock::now() > deadline && !run.killed) {
            ::kill(pid, SIGKILL);
            run.killed = true;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit sets status, a death by signal sets signal and leaves status at -1. A test
    // that expects 143 therefore proves that the tool caught SIGTERM and exited by itself with 128
    // + 15; had the signal killed it, signal would be 15 and status -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// Takes the complete command line, for cases that must control every option themselves.
// Cli::tessel is the shorter way when the usual server address, port and timeout will do.
ChildRun run_tessel(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                    const std::function<bool(const std::string &)> &stop_when = {}, bool stderr_pty = false,
                    int stop_signal = SIGTERM) {
    return run_program(TESSEL_PROGRAM, args, env, stop_when, stderr_pty, stop_signal);
}

// Gives each test a slot number from which its folder, the dev_ids of its terminals and their
// addresses are derived, so tests do not meet each other's leftovers. A test starts terminals,
// prepares files on either side, runs the tool as a child and then checks both its output and the
// terminals' state.
class Cli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The block stays for the life of the process, so a repeated suite uses it again.
        // Terminals take addresses from offset 8 up, the set-ip test moves them to offsets from
        // 256 up, 1000 is left without a listener and 1020 serves as a gateway.
        if (!g_net) g_net = nuv::test::free_address_block(1024);
        ASSERT_NE(g_net, 0u) << "no free block of loopback addresses";
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The form with an error code is used because a leftover that cannot be removed should not
        // throw out of the suite's end. The process id in the name keeps a parallel run's folder
        // out of reach.
        fs::remove_all(fs::temp_directory_path() / ("nuv_cli_" + std::to_string(::getpid())), ec);
    }
    void SetUp() override {
        slot_ = ++next_slot_;
        root_ = fs::temp_directory_path() / ("nuv_cli_" + std::to_string(::getpid())) / std::to_string(slot_);
        // Process ids are used again over time, so a folder from an earlier run that was cut short
        // may still lie here.
        fs::remove_all(root_);
        fs::create_directories(root_ / "host");
    }
    void TearDown() override {
        // Terminals keep their files below root_, so they are stopped and destroyed before the
        // folder is removed; otherwise one could write there during the removal.
        for (auto &t : terminals_) t->stop();
        terminals_.clear();
        fs::remove_all(root_);
    }

    // A terminal of its own dev_id and address; server_port: it reports to
    // 127.0.0.1 on that port by itself (0: only when invited).
    // faults: the simulator's fault settings ("stall=2"), if any.
    SimTerminal &start_terminal(const char *key = kKeyText, uint16_t server_port = 0, const char *faults = nullptr) {
        // The count of terminals so far is the index within the slot. In slot 3 the second
        // terminal has n = 1, hence dev_id 40031 and address g_net + 25. A slot spans eight
        // addresses, so a ninth terminal in one test would take the first address of the next
        // slot.
        int n = static_cast<int>(terminals_.size());
        TerminalSettings s;
        s.dev_id = static_cast<uint32_t>(40000 + slot_ * 10 + n);
        s.serial = "CLI" + std::to_string(s.dev_id);
        s.firmware = "sim-fw 3.0";
        s.ip = g_net + static_cast<uint32_t>(slot_ * 8 + n);
        s.port = 3350;
        EXPECT_TRUE(parse_key(key, s.key));
        if (server_port) {
            s.server_ip = 0x7F000001u;
            s.server_port = server_port;
        }
        s.directory = root_ / ("device" + std::to_string(n));
        // These intervals are all well below the 1500 ms that the tool is usually given, so a lost
        // or late message can be repeated before a command gives up.
        s.timing.retry_ms = 60;
        s.timing.record_retry_ms = 150;
        s.timing.frame_retry_ms = 300;
        s.timing.status_interval_ms = 500;
        std::string error;
        if (faults) {
            EXPECT_TRUE(s.faults.parse(faults, error)) << error;
        }
        auto t = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        EXPECT_TRUE(t->start(error)) << error;
        terminals_.push_back(std::move(t));
        // The reference stays good when further terminals are added: the vector holds pointers,
        // and growing it does not move the terminals themselves.
        return *terminals_.back();
    }

    // An address of this run's block where nothing listens.
    static std::string nobody() { return format_ipv4(g_net + 1000); }
    std::string ip_of(const SimTerminal &t) const { return format_ipv4(t.behaviour().settings().ip); }
    std::string id_of(const SimTerminal &t) const { return std::to_string(t.behaviour().settings().dev_id); }
    // The leading slash is dropped because joining a folder with an absolute path would discard
    // the folder. "/data/a.txt" becomes data/a.txt below the terminal's own directory, so p must
    // not be empty.
    fs::path device_path(const SimTerminal &t, const std::string &p) const {
        return t.behaviour().settings().directory / p.substr(1);
    }
    fs::path host_path(const std::string &name) const { return root_ / "host" / name; }

    // Fixes the link variables for a run, so that values from the shell of whoever starts the
    // tests do not reach the tool. The search is pointed at the given terminal, or at the address
    // without a listener when there is none.
    std::map<std::string, std::string> env_for(const SimTerminal *t) const {
        return {{"NUV_LINK_KEY", kKeyText},
                {"NUV_LINK_AGENT_KEY", ""},
                {"NUV_LINK_BROADCAST", "off"},
                {"NUV_LINK_SEARCH", t ? ip_of(*t) : nobody()}};
    }

    // tessel [--json] --server-ip 127.0.0.1 --port <free> --device <t> --timeout 1500 args...
    ChildRun tessel(const SimTerminal *t, bool json, std::vector<std::string> args,
               const std::function<bool(const std::string &)> &stop_when = {}, uint16_t port = 0) {
        // Without a given port each run takes a fresh one, so it does not depend on the run before
        // having let its port go. Several tests pass another --timeout in args; it comes after
        // this one and replaces the 1500 ms.
        std::vector<std::string> all = {"--server-ip", "127.0.0.1", "--port",
                                        std::to_string(port ? port : free_port()), "--timeout", "1500"};
        if (json) all.push_back("--json");
        if (t) {
            all.push_back("--device");
            all.push_back(ip_of(*t));
        }
        all.insert(all.end(), args.begin(), args.end());
        return run_tessel(all, env_for(t), stop_when);
    }

    static inline int next_slot_ = 0;  // only the gtest main thread starts tests
    int slot_ = 0;
    fs::path root_;
    std::vector<std::unique_ptr<SimTerminal>> terminals_;
};

// Holds a UDP port on 127.0.0.1 for as long as it lives: a library that
// started on it would fail, so a run given this port proves it never started.
struct HeldPort {
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from this initialisation, which asks the kernel for a free one;
        // getsockname then tells which it picked.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001u);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// The space after the last argument is kept, since callers append "--json" or "(SIGINT)" directly.
// The text is used in failure messages only and does no quoting.
std::string joined(const std::vector<std::string> &args) {
    std::string out;
    for (const auto &a : args) out += a + " ";
    return out;
}

// Commands whose result is one record, each in text and in JSON, with what the
// terminal must show afterwards.
TEST_F(Cli, CommandsInTextAndJson) {
    // The cases run in order on one terminal, each first in text and then in JSON. Preparation is
    // repeated before both runs, because the first mv or rm has already used up the file that the
    // second one needs.
    SimTerminal &t = start_terminal();
    struct Case {
        std::vector<std::string> args;
        std::function<void()> prepare;
        std::string text;  // in stdout, text mode
        std::string json;  // in stdout, --json
        // Looks at the terminal itself and not at what the tool claims. The clock case compares 16
        // characters, down to the minute, which leaves the seconds free to move on from the 30
        // that were set.
        std::function<bool()> terminal_shows;
        bool whole = false;  // the expected text is the whole of stdout
    } cases[] = {
        {{"cmd", "beep"}, nullptr, "command accepted", "{\"ok\":true,\"done\":\"command accepted\"}",
         [&] { return t.behaviour().summary().commands > 0; }},
        {{"cmd-ret", "echo hi there"}, nullptr, "text: hi there", "\"text\":\"hi there\"", nullptr},
        {{"lock"}, nullptr, "locked", "\"done\":\"locked\"", [&] { return t.behaviour().summary().lock_state == 1; }},
        {{"unlock"}, nullptr, "unlocked", "\"done\":\"unlocked\"",
         [&] { return t.behaviour().summary().lock_state == 0; }},
        {{"time", "set", "2016-04-22 13:45:30"}, nullptr, "clock set to 2016-04-22 13:45:30",
         "\"done\":\"clock set to 2016-04-22 13:45:30\"",
         [&] { return t.behaviour().summary().clock.substr(0, 16) == "2016-04-22 13:45"; }},
        {{"time", "set", "now"}, nullptr, "clock set to 20", "\"done\":\"clock set to 20",
         [&] { return t.behaviour().summary().clock.substr(0, 4) != "2016"; }},
        {{"mkdir", "/made/deep"}, [&] { fs::remove_all(device_path(t, "/made")); }, "created /made/deep",
         "\"done\":\"created /made/deep\"", [&] { return fs::is_directory(device_path(t, "/made/deep")); }},
        {{"ls", "/data"}, [&] { write_file(device_path(t, "/data/a.txt"), pattern(5, 1)); },
         "SIZE  PATH\n5     /data/a.txt\n1 entry\n", "[{\"path\":\"/data/a.txt\",\"size\":5}]\n", nullptr, true},
        {{"mv", "/data/a.txt", "/data/b.txt"},
         [&] {
             // The text run leaves b.txt behind. Unless it is removed, the check after the JSON
             // run could be met by the old file.
             fs::remove(device_path(t, "/data/b.txt"));
             write_file(device_path(t, "/data/a.txt"), pattern(5, 1));
         },
         "renamed /data/a.txt to /data/b.txt", "\"done\":\"renamed /data/a.txt to /data/b.txt\"",
         [&] { return fs::exists(device_path(t, "/data/b.txt")) && !fs::exists(device_path(t, "/data/a.txt")); }},
        {{"rm", "/data/b.txt"}, [&] { write_file(device_path(t, "/data/b.txt"), pattern(5, 1)); }, "deleted /data/b.txt",
         "\"done\":\"deleted /data/b.txt\"", [&] { return !fs::exists(device_path(t, "/data/b.txt")); }},
    };
    for (const auto &c : cases) {
        for (bool json : {false, true}) {
            if (c.prepare) c.prepare();
            ChildRun r = tessel(&t, json, c.args);
            std::string name = joined(c.args) + (json ? "--json" : "");
            EXPECT_EQ(r.status, 0) << name << "\n" << r;
            if (c.whole) {
                EXPECT_EQ(r.out, json ? c.json : c.text) << name << "\n" << r;
            } else {
                EXPECT_NE(r.out.find(json ? c.json : c.text), std::string::npos) << name << "\n" << r;
            }
            if (json) {
                // The whole of stdout has to parse, so a stray line before or after the value
                // fails here even when the expected fragment was found.
                EXPECT_TRUE(nlohmann::json::accept(r.out)) << name << ": not one JSON value\n" << r;
            }
            if (c.terminal_shows) {
                // The terminal works on its own while the child exits, so its state is polled for
                // up to two seconds instead of being read once.
                EXPECT_TRUE(eventually(c.terminal_shows, 2000)) << name;
            }
        }
    }
}

// The order of the cases matters: a photo and a finger are sent before the cases that delete them,
// so each deletion has something to remove. The second pass in JSON sends them anew.
TEST_F(Cli, TransfersAreByteIdentical) {
    SimTerminal &t = start_terminal();
    // Every source file has its own length, so content that ended up in another file's place could
    // not compare equal.
    write_file(device_path(t, "/logs/big.bin"), pattern(25000, 2));
    write_file(host_path("up.bin"), pattern(9000, 3));
    write_file(host_path("fw.bin"), pattern(7000, 4));
    write_file(host_path("doc.bin"), pattern(3000, 5));
    struct Case {
        std::vector<std::string> args;
        const char *done;
        std::function<bool()> arrived;
    } cases[] = {
        {{"get", "/logs/big.bin", host_path("got.bin").string()}, "downloaded",
         [&] { return read_file(host_path("got.bin")) == pattern(25000, 2); }},
        {{"put", host_path("up.bin").string(), "/up/file.bin"}, "uploaded",
         [&] { return read_file(device_path(t, "/up/file.bin")) == pattern(9000, 3); }},
        {{"update", host_path("fw.bin").string()}, "taken by the terminal",
         [&] { return read_file(device_path(t, Puller::kFirmwarePath)) == pattern(7000, 4); }},
        {{"doc", "att", host_path("doc.bin").string()}, "sent att document",
         [&] { return read_file(device_path(t, "/qlda.wts")) == pattern(3000, 5); }},
        {{"doc", "access", host_path("doc.bin").string()}, "sent access document",
         [&] { return read_file(device_path(t, "/mj_all.dat")) == pattern(3000, 5); }},
        {{"photo", "send", "2345", host_path("doc.bin").string()}, "sent the photo of user 2345",
         [&] { return read_file(device_path(t, "/qels/kq42/note/photo/2/2345.jpg")) == pattern(3000, 5); }},
        {{"photo", "rm", "2345"}, "deleted the photo of user 2345",
         [&] { return !fs::exists(device_path(t, "/qels/kq42/note/photo/2/2345.jpg")); }},
        {{"finger", "send", "2345", "3", host_path("doc.bin").string()}, "sent finger 3 of user 2345",
         [&] { return read_file(device_path(t, "/qels/kq42/note/finger/2/2345_3.s10")) == pattern(3000, 5); }},
        {{"finger", "rm", "2345", "3"}, "deleted finger 3 of user 2345",
         [&] { return !fs::exists(device_path(t, "/qels/kq42/note/finger/2/2345_3.s10")); }},
    };
    for (bool json : {false, true}) {
        for (const auto &c : cases) {
            // Without this the copy from the text run would satisfy the check after the JSON run,
            // even if that download had written nothing.
            fs::remove(host_path("got.bin"));
            std::string name = joined(c.args) + (json ? "--json" : "");
            ChildRun r = tessel(&t, json, c.args);
            EXPECT_EQ(r.status, 0) << name << "\n" << r;
            EXPECT_NE(r.out.find(c.done), std::string::npos) << name << "\n" << r;
            if (json) {
                // The raw text is compared, so the order of the first members is tested along with
                // their values.
                EXPECT_EQ(r.out.rfind("{\"ok\":true,\"done\":", 0), 0u) << name << "\n" << r;
            }
            // Output is not a terminal: no progress bar.
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << name << "\n" << r;
            EXPECT_TRUE(eventually(c.arrived, 3000)) << name;
        }
    }
}

// The delivered count runs on through the whole test: 3 after the text run, 4 after the single
// JSON record and 6 after the two that are followed. The last check would therefore also notice a
// record that was counted twice.
TEST_F(Cli, RecordsAreTakenAcknowledgedAndFollowed) {
    SimTerminal &t = start_terminal();
    // The terminal was started without a server to report to, so these records wait in it until
    // the tool connects.
    for (int i = 0; i < 3; ++i) t.behaviour().add_record(make_record(1, "user" + std::to_string(i) + ",in"));
    ChildRun text = tessel(&t, false, {"records", "--ack-mode", "--count", "3"});
    EXPECT_EQ(text.status, 0) << text;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(text.out.find(id_of(t) + " user" + std::to_string(i) + ",in"), std::string::npos) << text;
    EXPECT_TRUE(eventually([&] { return t.behaviour().summary().records_delivered == 3; }));

    // JSON: one array; parsed fields beside the raw line.
    t.behaviour().add_record(make_record(1, "2345,2024-03-01 08:00:12,out,7"));
    ChildRun json = tessel(&t, true, {"records"});
    EXPECT_EQ(json.status, 0) << json;
    // This check stops the test, because parse throws when the text is not valid JSON.
    ASSERT_TRUE(nlohmann::json::accept(json.out)) << json;
    auto records = nlohmann::json::parse(json.out);
    ASSERT_TRUE(records.is_array() && records.size() == 1) << json;
    EXPECT_EQ(records[0]["line"], "2345,2024-03-01 08:00:12,out,7");
    // Compared as a number, so the tool must write it without quotes; a JSON string would not be
    // equal to it.
    EXPECT_EQ(records[0]["user"], 2345);
    EXPECT_EQ(records[0]["time"], "2024-03-01 08:00:12");
    EXPECT_EQ(records[0]["direction"], "out");
    // Three commas make four fields. The list keeps the last one, 7, which has no named member
    // among those checked above.
    EXPECT_EQ(records[0]["fields"].size(), 4u);

    // --follow takes records until it is stopped, then ends with the stop's status.
    for (int i = 0; i < 2; ++i) t.behaviour().add_record(make_record(1, "follow" + std::to_string(i)));
    // The signal waits until both records have shown up in stdout. The run thus also proves that
    // the array is written while records arrive; a tool that held everything back until its end
    // would only be stopped by the time limit.
    ChildRun follow = tessel(&t, true, {"records", "--follow", "--ack-mode"},
                             [](const std::string &out) { return count_of(out, "\"line\":\"follow") == 2; });
    EXPECT_EQ(follow.status, 143) << follow;
    EXPECT_FALSE(follow.killed) << follow;
    EXPECT_EQ(count_of(follow.out, "\"line\":\"follow"), 2) << follow;
    EXPECT_NE(follow.out.find("{\"ok\":false,\"exit\":143,\"error\":\"interrupted\""), std::string::npos) << follow;
    EXPECT_TRUE(eventually([&] { return t.behaviour().summary().records_delivered == 6; }));
}

TEST_F(Cli, FramesAreCollectedAndAutosaved) {
    SimTerminal &t = start_terminal();
    t.behaviour().add_frame(Frame{"cam:1/2024-03-01/pic1.jpg", pattern(8000, 6)});
    const fs::path dir = host_path("frames");
    ChildRun r = tessel(&t, true, {"frames", dir.string(), "--count", "1"});
    EXPECT_EQ(r.status, 0) << r;
    // The collected file is not called after the frame. That name holds a colon and folders and is
    // looked for in the JSON output instead.
    const fs::path file = dir / ("frame_" + id_of(t) + "_1.jpg");
    EXPECT_NE(r.out.find("\"name\":\"cam:1/2024-03-01/pic1.jpg\""), std::string::npos) << r;
    EXPECT_EQ(read_file(file), pattern(8000, 6));

    t.behaviour().add_frame(Frame{"cam:1/2024-03-01/pic2.jpg", pattern(5000, 7)});
    const fs::path autodir = host_path("auto");
    fs::create_directories(autodir);
    // Autosave does use the frame's name: cam:1/2024-03-01/pic2.jpg ends up as pic2.jpg in folder
    // 1 below the dev_id. The signal follows as soon as the file exists, and status 143 shows that
    // it, and not the end of the 3000 ms, finished the run.
    ChildRun a = tessel(&t, false, {"frames", "--autosave", autodir.string(), "--for", "3000"},
                        [&](const std::string &) { return fs::exists(autodir / id_of(t) / "1" / "pic2.jpg"); });
    EXPECT_EQ(a.status, 143) << a;
    EXPECT_EQ(read_file(autodir / id_of(t) / "1" / "pic2.jpg"), pattern(5000, 7));
}

TEST_F(Cli, WaitOnlineSeesATerminalLinkByItself) {
    // The port is chosen before either side starts, since the terminal has to know where to report
    // and the tool has to listen there. The run names no device and its search goes to an empty
    // address, so the terminal can only be seen by its own effort.
    uint16_t port = free_port();
    SimTerminal &t = start_terminal(kKeyText, port);
    ChildRun r = tessel(nullptr, true, {"wait-online", "8000"}, {}, port);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("{\"ok\":true,\"dev_id\":" + id_of(t) + ",\"online\":true}"), std::string::npos) << r;
}

TEST_F(Cli, SetIpChangesTheTerminalsAddress) {
    // Each run moves its terminal away, so text and JSON get one each.
    for (bool json : {false, true}) {
        SimTerminal &t = start_terminal();
        // Text and JSON get neighbouring targets above the range where terminals start: in slot 7
        // these are g_net + 312 and g_net + 313.
        uint32_t moved = g_net + 0x0100u + static_cast<uint32_t>(slot_ * 8 + json);
        ChildRun r = tessel(&t, json, {"set-ip", format_ipv4(moved), "255.255.0.0", format_ipv4(g_net + 1020)});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("address set to " + format_ipv4(moved)), std::string::npos) << r;
        EXPECT_TRUE(eventually([&] { return t.address() == moved; }, 2000));
        // Read once without polling, which relies on the mask being in place by the time the new
        // address shows.
        EXPECT_EQ(t.mask(), 0xFFFF0000u);
    }
}

// Bad arguments: status 2 before the library starts (the run is given a port
// this test holds, so a library that started would end with 7), never a
// crash; with --json the error is the one JSON error object, on stdout only.
TEST_F(Cli, BadArgumentsExitTwoBeforeAnythingStarts) {
    HeldPort held;
    // A readable file, so the cases that use it fail for the bad argument beside it and not
    // because the file is missing.
    write_file(host_path("p.jpg"), pattern(100, 1));
    const std::string p = host_path("p.jpg").string();
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"no-such-command"}, "unknown command no-such-command"},
        {{"--timeout", "5", "nosuch", "x"}, "unknown command nosuch"},
        {{"--port", "x", "cmd", "a"}, "--port: wants a whole number 1..65535, not x"},
        {{"--port", "70000", "status"}, "--port: wants a whole number"},
        {{"--port"}, "--port"},
        {{"--bogus", "status"}, "--bogus"},
        {{"--key", "00112233445566778899AABBCCDDEEFF", "status"}, "visible to every user"},
        {{"--key=00112233445566778899AABBCCDDEEFF", "status"}, "visible to every user"},
        {{"cmd"}, "TEXT is required"},
        {{"cmd", "a", "b"}, "not expected: b"},
        {{"ls"}, "DIR is required"},
        {{"mv", "/a"}, "NEW is required"},
        {{"time", "set"}, "WHEN is required"},
        {{"time", "get", "now"}, "time wants one of: set"},
        {{"photo"}, "photo wants one of: send, rm"},
        {{"status", "--nope"}, "--nope"},
        {{"search", "soon"}, "search wants milliseconds"},
        {{"doc", "memo", p}, "memo"},
        {{"records", "--count", "0"}, "--count wants a whole number 1.."},
        {{"records", "--follow", "--count", "3"}, "exclude each other"},
        {{"frames"}, "frames needs DIR"},
        {{"frames", "--autosave", "/tmp", "--for", "soon"}, "--for takes milliseconds"},
        {{"update", "/nonexistent/image"}, "cannot read /nonexistent/image: no such file"},
        {{"update", p, "--wait", "x"}, "--wait wants milliseconds"},
        {{"set-ip", "1.2.3.4"}, "MASK is required"},
        {{"cmd", "beep"}, "needs a terminal: --device ADDRESS or --id N"},
        {{"demo", "extra"}, "extra"},
        {{"--log-level", "loud", "search"}, "wants one of off, error, warning, info, debug"},
        {{"key", "derive", "--dev-id", "0", "--out", p + ".key"}, "--dev-id wants a dev_id 1..4294967295"},
        {{"key", "derive", "--out", p + ".key"}, "--dev-id is required"},
    };
    for (const auto &c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = {"--server-ip", "127.0.0.1", "--port", std::to_string(held.port)};
            // The cases that give --port a value bring it alone, so that the parser meets only the
            // bad one. The lone "--port" has just one element and keeps the common options; it
            // then stands last on the line without its value.
            if (c.args.size() > 1 && c.args[0] == "--port") args.clear();
            args.insert(args.end(), c.args.begin(), c.args.end());
            // Put in front, because a case that ends in an option without a value must keep that
            // option last.
            if (json) args.insert(args.begin(), "--json");
            std::string name = joined(args);
            ChildRun r = run_tessel(args, env_for(nullptr));
            EXPECT_EQ(r.signal, 0) << name << "\n" << r;
            EXPECT_EQ(r.status, 2) << name << "\n" << r;
            const std::string &where = json ? r.out : r.err;
            EXPECT_NE(where.find(c.says), std::string::npos) << name << "\n" << r;
            // Beyond its own wording, each of these messages has to point the user to the help.
            EXPECT_NE(where.find("--help"), std::string::npos) << name << "\n" << r;
            if (json) {
                EXPECT_EQ(r.out.rfind("{\"ok\":false,\"exit\":2,\"error\":\"usage\"", 0), 0u) << name << "\n" << r;
                EXPECT_TRUE(nlohmann::json::accept(r.out)) << name << "\n" << r;
                EXPECT_EQ(r.err, "") << name << ": errors go to stdout only in JSON mode\n" << r;
            }
        }
    }
    // No arguments at all: the help on stderr.
    ChildRun none = run_tessel({}, env_for(nullptr));
    EXPECT_EQ(none.status, 2) << none;
    EXPECT_NE(none.err.find("Exit status (every command)"), std::string::npos) << none;
}

// The numbered reports of issue 20, each reproduced as it was filed: the
// command line, the status it must end with now, and what its output must
// (and must not) say. Against one terminal; text and JSON where both matter.
TEST_F(Cli, Issue20CommandLinesBehave) {
    SimTerminal &t = start_terminal();
    write_file(device_path(t, "/data/small.txt"), pattern(40, 8));
    // A negative user id that was wrongly taken as 0 would overwrite this photo. The case that
    // sends for user -5 compares it afterwards.
    write_file(device_path(t, "/qels/kq42/note/photo/2/0.jpg"), pattern(50, 9));
    write_file(host_path("p.jpg"), pattern(300, 10));
    write_file(host_path("empty.bin"), {});
    // Target of the download whose path ends in a slash, where the file has to keep its own name,
    // small.txt.
    fs::create_directories(host_path("into"));
    fs::create_directories(device_path(t, "/void"));
    const std::string dev = ip_of(t), p = host_path("p.jpg").string();
    // Cases marked bare name the terminal themselves in some other way, or need none. The others
    // get --device in front of their arguments. The first element labels failures and also selects
    // special treatment in the loop.
    struct Case {
        const char *item;
        std::vector<std::string> args;  // after --server-ip/--port/--timeout (and --device unless bare)
        bool bare;                      // no --device
        int status;
        std::vector<std::string> out, err;  // fragments of stdout and stderr
        std::vector<std::string> not_out_or_err;
        std::function<bool()> then;  // what holds afterwards
    } cases[] = {
        {"1 --version", {"--version"}, true, 0, {"tessel 0."}, {}, {}, nullptr},
        {"1 help", {"help"}, true, 0, {"Exit status (every command)", "search"}, {}, {}, nullptr},
        {"1 help get", {"help", "get"}, true, 0, {"DEVPATH", "keeps its name"}, {}, {}, nullptr},
        {"1 search --help", {"search", "--help"}, true, 0, {"Usage:", "search", "MS"}, {}, {}, nullptr},
        {"1 help of a nested command", {"photo", "send", "--help"}, true, 0, {"USER", "FILE"}, {}, {}, nullptr},
        {"2 option after the command", {"status", "--device", dev}, true, 0, {"online:"}, {}, {}, nullptr},
        {"2 --opt=value", {"--device=" + dev, "status"}, true, 0, {"online:"}, {}, {}, nullptr},
        {"2 missing value", {"--device", "--timeout", "9", "status"}, true, 2, {}, {"--device: needs a value, but the next argument is the option --timeout"}, {}, nullptr},
        {"2 conflicting options", {"--device", dev, "--id", "5", "status"}, true, 2, {}, {"--device excludes --id"}, {}, nullptr},
        {"3 failed download", {"get", "/data/nosuch.bin", host_path("x.bin").string()}, false, 3, {}, {"cannot download /data/nosuch.bin"}, {"downloaded"}, [&] { return !fs::exists(host_path("x.bin")); }},
        {"3 failed delete", {"rm", "/data/nosuch.bin"}, false, 3, {}, {"cannot delete /data/nosuch.bin"}, {"deleted"}, nullptr},
        {"3 failed finger", {"finger", "send", "1", "2", host_path("none.s10").string()}, false, 2, {}, {"cannot read"}, {"sent finger"}, nullptr},
        {"4 missing device file", {"--timeout", "20000", "get", "/data/nosuch.bin", host_path("y.bin").string()}, false, 3, {}, {"the terminal has no file /data/nosuch.bin"}, {"check it is online"}, nullptr},
        {"5 bad address", {"set-ip", "999.0.0.1", "hello", "1.1.1"}, false, 2, {}, {"the address 999.0.0.1 is not an IPv4 address"}, {"ok"}, [&] { return t.address() == t.behaviour().settings().ip; }},
        {"5 mask with holes", {"set-ip", "10.0.0.5", "255.0.255.0", "10.0.0.1"}, false, 2, {}, {"is not a network mask"}, {}, nullptr},
        {"5 gateway outside", {"set-ip", "10.0.0.5", "255.255.255.0", "10.0.1.1"}, false, 2, {}, {"is outside the network 10.0.0.0"}, {}, nullptr},
        {"6 negative user", {"photo", "send", "-5", p}, false, 2, {}, {"user ids are whole numbers 0.."}, {"ok"}, [&] { return read_file(device_path(t, "/qels/kq42/note/photo/2/0.jpg")) == pattern(50, 9); }},
        {"6 negative user rm", {"photo", "rm", "-1"}, false, 2, {}, {"user ids"}, {}, nullptr},
        {"7 device out of range", {"--device", "300.1.1.1", "status"}, true, 2, {}, {"not an IPv4 address"}, {"no terminal answered"}, nullptr},
        {"7 device IPv6", {"--device", "::1", "status"}, true, 2, {}, {"not an IPv4 address"}, {}, nullptr},
        {"7 server address", {"--server-ip", "999.1.1.1", "search", "10"}, true, 2, {}, {"--server-ip: not an IPv4 address"}, {}, nullptr},
        {"8 refused command", {"cmd", "frobnicate"}, false, 5, {}, {"refused the command"}, {}, nullptr},
        {"8 unknown command answer", {"cmd-ret", "nosuch"}, false, 5, {}, {"answered -1", "unknown command"}, {}, nullptr},
        {"8 bad date", {"time", "set", "yesterday"}, false, 2, {}, {"not a date: \"yesterday\"", "quote"}, {}, nullptr},
        {"8 date and time unquoted", {"time", "set", "2024-03-01", "08:00:00"}, false, 2, {}, {"quote them"}, {}, nullptr},
        {"8 finger index", {"finger", "send", "1", "10", p}, false, 2, {}, {"finger index must be 0 to 9, not 10"}, {}, nullptr},
        {"8 records short of --count", {"--timeout", "300", "records", "--count", "2"}, false, 4, {}, {"0 of 2 arrived"}, {}, nullptr},
        {"10 get into a folder", {"get", "/data/small.txt", host_path("into").string() + "/"}, false, 0, {"downloaded /data/small.txt to"}, {}, {}, [&] { return read_file(host_path("into") / "small.txt") == pattern(40, 8); }},
        {"10 empty upload", {"put", host_path("empty.bin").string(), "/void/empty.bin"}, false, 0, {"(0 bytes)"}, {}, {}, [&] { return fs::exists(device_path(t, "/void/empty.bin")) && fs::file_size(device_path(t, "/void/empty.bin")) == 0; }},
        {"11 stale counts", {"status"}, false, 0, {"remain_records:", "as last reported; --ask asks the terminal now"}, {}, {}, nullptr},
        {"11 asked counts", {"status", "--ask"}, false, 0, {"remain_records:"}, {}, {"as last reported"}, nullptr},
        {"13 search table", {"search", "300"}, true, 0, {"DEV_ID  TYPE  ADDRESS", dev, "1 terminal(s) found"}, {}, {"found 0"}, nullptr},
        {"13 devices table", {"devices", "--wait", "50"}, false, 0, {"DEV_ID", "online", "1 terminal(s)"}, {}, {}, nullptr},
        {"15 lower-case key", {"cmd", "beep"}, false, 0, {"command accepted"}, {}, {}, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--timeout", "1500"};
        if (!c.bare) {
            args.push_back("--device");
            args.push_back(dev);
        }
        // Coming last, a case's options override the common ones: the missing device file is given
        // 20000 ms, so that the answer is the terminal's own and not a timeout.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A terminal answers a burst of 10 searches and then 5 a second; the
        // connects of the items before used the burst up, and a search sends
        // one datagram, where a connect asks twice: let the budget refill.
        if (c.args.front() == "search" && c.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(450));
        std::map<std::string, std::string> env = env_for(&t);
        // Only the lower-case key item begins with these two characters. Its key also gets a blank
        // in front and a newline behind, so the tool has to trim the value as well as accept
        // either case.
        if (std::string(c.item).rfind("15", 0) == 0) {
            std::string lower = kKeyText;
            for (auto &ch : lower) ch = static_cast<char>(std::tolower(ch));
            env["NUV_LINK_KEY"] = " " + lower + "\n";
        }
        ChildRun r = run_tessel(args, env);
        std::string name = std::string("item ") + c.item + ": tessel " + joined(args);
        EXPECT_EQ(r.status, c.status) << name << "\n" << r;
        for (const auto &f : c.out) EXPECT_NE(r.out.find(f), std::string::npos) << name << ": stdout lacks " << f << "\n" << r;
        for (const auto &f : c.err) EXPECT_NE(r.err.find(f), std::string::npos) << name << ": stderr lacks " << f << "\n" << r;
        for (const auto &f : c.not_out_or_err)
            EXPECT_EQ((r.out + r.err).find(f), std::string::npos) << name << ": says " << f << "\n" << r;
        if (c.then) {
            EXPECT_TRUE(eventually(c.then, 2000)) << name;
        }
    }
    // 8: frames short of --count end like records short of it.
    t.behaviour().add_frame(Frame{"cam:1/one.jpg", pattern(3000, 11)});
    // One frame is waiting and five are asked for, so the run can only end by its timeout, cut to
    // 800 ms here to keep the test short.
    ChildRun frames = tessel(&t, true, {"--timeout", "800", "frames", host_path("pics").string(), "--count", "5"});
    EXPECT_EQ(frames.status, 4) << frames;
    ASSERT_TRUE(nlohmann::json::accept(frames.out)) << frames;
    auto list = nlohmann::json::parse(frames.out);
    ASSERT_EQ(list.size(), 2u) << frames;  // the frame, then the error object
    EXPECT_EQ(list[0]["name"], "cam:1/one.jpg");
    EXPECT_EQ(list[1]["exit"], 4);
    EXPECT_NE(list[1]["message"].get<std::string>().find("1 of 5 arrived"), std::string::npos) << frames;
}

// 12: JSON output is always one valid value: arrays for lists ([] when
// empty), one error shape, errors on stdout only, UTF-8 kept and other bytes
// kept losslessly beside a readable form.
TEST_F(Cli, JsonIsValidAndLossless) {
    SimTerminal &t = start_terminal();
    fs::create_directories(device_path(t, "/empty"));
    fs::create_directories(device_path(t, "/data"));
    ChildRun empty = tessel(&t, true, {"ls", "/empty"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "[]\n") << empty;
    // Nothing has been queued yet. Without --count there is no number to miss, so running out of
    // time gives an empty list and status 0, where a run short of its count ends with 4.
    ChildRun none = tessel(&t, true, {"--timeout", "200", "records"});
    EXPECT_EQ(none.status, 0) << none;
    EXPECT_EQ(none.out, "[]\n") << none;

    t.behaviour().add_record(make_record(1, "7,José Müller,in"));
    t.behaviour().add_record(make_record(1, std::string("8,Jos\xE9,in")));  // Latin-1, not UTF-8
    ChildRun rec = tessel(&t, true, {"records", "--count", "2"});
    EXPECT_EQ(rec.status, 0) << rec;
    ASSERT_TRUE(nlohmann::json::accept(rec.out)) << rec;
    auto lines = nlohmann::json::parse(rec.out);
    ASSERT_EQ(lines.size(), 2u) << rec;
    EXPECT_EQ(lines[0]["line"], "7,José Müller,in");
    // The hex form appears only beside a line that could not be given exactly as text.
    EXPECT_FALSE(lines[0].contains("line_hex"));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, put in for the single byte
    // E9.
    EXPECT_EQ(lines[1]["line"], "8,Jos\xEF\xBF\xBD,in");
    // The original bytes, two digits each: 38 2c 4a 6f 73 spell "8,Jos", e9 is the byte lost
    // above, and 2c 69 6e are ",in".
    EXPECT_EQ(lines[1]["line_hex"], "382c4a6f73e92c696e");

    // Errors of every kind have one shape, on stdout only.
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *error;
    } errors[] = {
        {{"status", "--ask"}, 3, "not_found"},  // run against an address where nothing listens
        {{"get", "/data/nosuch", host_path("n").string()}, 3, "not_found"},
        {{"time", "set", "soon"}, 2, "usage"},
    };
    for (const auto &c : errors) {
        // The failed download also ends with 3, so the command is looked at too: only the status
        // case goes to the empty address, while the download needs a real terminal to say that the
        // file is missing.
        std::vector<std::string> args = {"--json", "--server-ip", "127.0.0.1", "--port", std::to_string(free_port()),
                                         "--timeout", "300", "--device", c.exit == 3 && c.args[0] == "status" ? nobody() : ip_of(t)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildRun r = run_tessel(args, env_for(&t));
        EXPECT_EQ(r.status, c.exit) << joined(args) << "\n" << r;
        ASSERT_TRUE(nlohmann::json::accept(r.out)) << r;
        auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["ok"], false) << r;
        EXPECT_EQ(j["exit"], c.exit) << r;
        EXPECT_EQ(j["error"], c.error) << r;
        EXPECT_TRUE(j.contains("result") && j.contains("message")) << r;
        EXPECT_EQ(r.err, "") << r;
    }

    // A list in JSON: search gives an array of DeviceInfo objects in a fixed order.
    ChildRun search = run_tessel({"--json", "--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "search", "300"}, env_for(&t));
    EXPECT_EQ(search.status, 0) << search;
    // Compared as raw text because parsing would hide the order; nlohmann's default object keeps
    // its members sorted by name.
    EXPECT_EQ(search.out.rfind("[{\"dev_id\":" + id_of(t) + ",\"dev_type\":1,\"serial\":\"CLI" + id_of(t) + "\"", 0), 0u) << search;
}

// 9: an interrupted download leaves nothing under the final name (and no
// temporary file either); a stalled terminal keeps the transfer open.
TEST_F(Cli, InterruptedDownloadLeavesNoPart) {
    SimTerminal &t = start_terminal(kKeyText, 0, "stall=2");
    write_file(device_path(t, "/logs/big.bin"), pattern(60000, 12));
    const fs::path target = host_path("big.bin");
    // Looks for ".part" anywhere in a name, so the test does not depend on how the rest of the
    // temporary name is built. It serves both as the moment to send the signal and as the check
    // that nothing was left.
    auto part_exists = [&] {
        for (const auto &e : fs::directory_iterator(root_ / "host"))
            if (e.path().filename().string().find(".part") != std::string::npos) return true;
        return false;
    };
    for (bool json : {false, true}) {
        // The part file shows that the download has begun. The long timeout keeps the tool from
        // giving up on the stalled terminal before the signal arrives.
        ChildRun r = tessel(&t, json, {"--timeout", "20000", "get", "/logs/big.bin", target.string()},
                            [&](const std::string &) { return part_exists(); });
        EXPECT_EQ(r.status, 143) << r;
        EXPECT_FALSE(r.killed) << r;
        EXPECT_NE((json ? r.out : r.err).find("interrupted by SIGTERM"), std::string::npos) << r;
        EXPECT_FALSE(fs::exists(target)) << r;
        EXPECT_FALSE(part_exists()) << r;
    }
}

// 9: every long command stops cleanly on SIGINT (130) and SIGTERM (143),
// whether it waits in a loop or inside a library call.
TEST_F(Cli, LongCommandsStopOnSignals) {
    // The stall keeps the download and the update from finishing before the signal. The other
    // commands wait by themselves, for terminals, records or frames that do not come.
    SimTerminal &t = start_terminal(kKeyText, 0, "stall=1");
    write_file(device_path(t, "/logs/big.bin"), pattern(60000, 15));
    write_file(host_path("fw.bin"), pattern(60000, 16));
    struct Case {
        std::vector<std::string> args;
        bool device;
    } cases[] = {
        {{"wait-online", "20000"}, false},
        {{"search", "20000"}, false},
        {{"devices", "--wait", "20000"}, false},
        {{"--timeout", "20000", "records"}, true},
        {{"--timeout", "20000", "frames", host_path("f").string()}, true},
        {{"--timeout", "20000", "get", "/logs/big.bin", host_path("big.bin").string()}, true},
        {{"update", host_path("fw.bin").string(), "--wait", "20000"}, true},
    };
    for (const auto &c : cases) {
        for (int sig : {SIGINT, SIGTERM}) {
            // Taken anew for each run, since the condition below measures from it and ignores the
            // output. A tool that needs longer than 400 ms to install its handler is still not hit
            // early, as run_program also waits for the handler.
            auto started = std::chrono::steady_clock::now();
            // The signal comes once the command is surely waiting.
            auto later = [&](const std::string &) { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(400); };
            // No common --timeout is set here. Each case brings a limit of 20000 ms of its own,
            // far beyond the 400 ms after which the signal is due, so the signal is what ends the
            // run.
            std::vector<std::string> args = {"--json", "--server-ip", "127.0.0.1", "--port", std::to_string(free_port())};
            if (c.device) {
                args.push_back("--device");
                args.push_back(ip_of(t));
            }
            args.insert(args.end(), c.args.begin(), c.args.end());
            ChildRun r = run_tessel(args, env_for(&t), later, false, sig);
            std::string name = joined(args) + (sig == SIGINT ? "(SIGINT)" : "(SIGTERM)");
            EXPECT_EQ(r.status, sig == SIGINT ? 130 : 143) << name << "\n" << r;
            EXPECT_FALSE(r.killed) << name;
            EXPECT_NE(r.out.find(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"), std::string::npos) << name << "\n" << r;
            // Even when cut off in the middle, the output must be one complete value, so a list
            // that was already opened has to be closed.
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << name << "\n" << r;
        }
    }
    // Looked at once after all the runs, so it covers the downloads stopped by either signal.
    EXPECT_FALSE(fs::exists(host_path("big.bin")));
}

// 14: on a terminal, transfers draw a bar with total, percentage, rate and
// time left (the terminal delays its messages so the bar is drawn a few times).
TEST_F(Cli, ProgressBarOnATerminal) {
    SimTerminal &t = start_terminal(kKeyText, 0, "delay=25");
    write_file(device_path(t, "/logs/big.bin"), pattern(400000, 13));
    std::vector<std::string> args = {"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--device",
                                     ip_of(t), "get", "/logs/big.bin", host_path("big.bin").string()};
    // The empty condition means that no signal is sent. The last argument makes standard error a
    // pseudo-terminal, the case where a bar is wanted; the transfer test above checks with a pipe
    // that none is drawn.
    ChildRun r = run_tessel(args, env_for(&t), {}, true);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.err.find("get big.bin ["), std::string::npos) << r;
    // Percentage, rate and time left depend on the speed of the machine, so only the fixed text
    // around them is looked for.
    EXPECT_NE(r.err.find("% "), std::string::npos) << r;
    // The 400000 bytes appear as 400.0 kB, so a kB is 1000 bytes here; with 1024 it would read
    // 390.6.
    EXPECT_NE(r.err.find(" of 400.0 kB"), std::string::npos) << r;
    EXPECT_NE(r.err.find("/s, "), std::string::npos) << r;
    EXPECT_NE(r.err.find(" left"), std::string::npos) << r;
    EXPECT_EQ(read_file(host_path("big.bin")), pattern(400000, 13));
    // The firmware pulls: the bar follows how far the image has been read.
    write_file(host_path("fw.bin"), pattern(30000, 17));
    std::vector<std::string> update = {"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--device",
                                       ip_of(t), "update", host_path("fw.bin").string()};
    ChildRun u = run_tessel(update, env_for(&t), {}, true);
    EXPECT_EQ(u.status, 0) << u;
    EXPECT_NE(u.err.find("update ["), std::string::npos) << u;
    EXPECT_NE(u.err.find(" of 30.0 kB"), std::string::npos) << u;
}

// 15: both tools take one key form and word a bad key alike.
TEST_F(Cli, KeysHaveOneFormInBothTools) {
    SimTerminal &t = start_terminal();
    const fs::path key = host_path("link.key");
    std::string lower = kKeyText;
    for (auto &ch : lower) ch = static_cast<char>(std::tolower(ch));
    // Written in lower case and without a newline at the end, so a file holding nothing but the
    // digits has to be enough.
    write_file(key, Bytes(lower.begin(), lower.end()));
    std::map<std::string, std::string> env = env_for(&t);
    env["NUV_LINK_KEY"] = kOtherKeyText;  // the file wins over the environment
    // Success proves which key was used: the terminal holds the one from the file and would not
    // understand a tool that took the other from the environment.
    ChildRun r = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--key-file",
                             key.string(), "--device", ip_of(t), "cmd", "beep"},
                            env);
    EXPECT_EQ(r.status, 0) << r;
    // Too short with 4 digits, too long with 34, a blank in the middle, and a letter that is no
    // hexadecimal digit. Blanks around a key are trimmed, but one inside has to be refused.
    const char *bad[] = {"12ab", "0F1E2D3C4B5A69788796A5B4C3D2E1F0AA", "0F1E2D3C4B5A6978 8796A5B4C3D2E1F0",
                         "0G1E2D3C4B5A69788796A5B4C3D2E1F0"};
    for (const char *k : bad) {
        ChildRun tool = run_tessel({"--device", nobody(), "status"}, {{"NUV_LINK_KEY", k}});
        // A duration of 0 lets the simulator end at once should it accept the key, so a wrong
        // answer shows up as a status and not as a hung child.
        ChildRun sim = run_program(TESSEL_SIM_PROGRAM, {"--duration", "0", "--address", nobody()}, {{"NUV_LINK_KEY", k}});
        EXPECT_EQ(tool.status, 2) << k << "\n" << tool;
        EXPECT_EQ(sim.status, 2) << k << "\n" << sim;
        const std::string says = "the link key in NUV_LINK_KEY is not 32 hexadecimal digits (0-9, A-F, either case)";
        EXPECT_NE(tool.err.find(says), std::string::npos) << tool;
        EXPECT_NE(sim.err.find(says), std::string::npos) << sim;
    }
    // run_program removes a variable whose value is empty, so this is the case of no key at all
    // and gets another message than a malformed one.
    ChildRun nokey = run_tessel({"--device", nobody(), "status"}, {{"NUV_LINK_KEY", ""}});
    EXPECT_EQ(nokey.status, 2) << nokey;
    EXPECT_NE(nokey.err.find("no link key: set NUV_LINK_KEY or use --key-file"), std::string::npos) << nokey;
    // Nothing is overridden, so a key in the caller's own environment may reach the tool. The
    // unreadable file has to be an error either way and not a reason to fall back.
    ChildRun nofile = run_tessel({"--key-file", host_path("none").string(), "--device", nobody(), "status"}, {});
    EXPECT_EQ(nofile.status, 2) << nofile;
    EXPECT_NE(nofile.err.find("cannot read the link key file"), std::string::npos) << nofile;
}

// The simulator's own command line: 1 (help, version, unknown options) and the log level.
TEST_F(Cli, SimulatorCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;  // in stdout + stderr
    } cases[] = {
        {{"--help"}, 0, "--log-level"},
        {{"--version"}, 0, "tessel-sim 0."},
        {{"--foo"}, 2, "not expected: --foo"},
        {{"--count"}, 2, "--count"},
        {{"--count=0"}, 2, "--count"},
        {{"--key", "00"}, 2, "visible to every user"},
        {{"--address", "300.1.1.1"}, 2, "not an IPv4 address"},
        {{"--log-level", "loud"}, 2, "wants one of"},
    };
    for (const auto &c : cases) {
        ChildRun r = run_program(TESSEL_SIM_PROGRAM, c.args, {{"NUV_LINK_KEY", kKeyText}});
        EXPECT_EQ(r.status, c.status) << joined(c.args) << "\n" << r;
        // The two streams are searched as one, because this table does not fix which of them
        // carries the text.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << joined(c.args) << "\n" << r;
        EXPECT_EQ((r.out + r.err).find("needs a value (see --help)"), std::string::npos) << r;
    }
    // --log-level off: nothing of its own on stderr (the summary goes to stdout).
    std::vector<std::string> quiet = {"--duration", "0", "--address", nobody(), "--dir", (root_ / "sim").string(), "--log-level", "off"};
    ChildRun r = run_program(TESSEL_SIM_PROGRAM, quiet, {{"NUV_LINK_KEY", kKeyText}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    // The level is the last argument and the only thing changed between the two runs, so the line
    // on stderr now is owed to it. This relies on the level staying at the end of the list.
    quiet.back() = "info";
    ChildRun loud = run_program(TESSEL_SIM_PROGRAM, quiet, {{"NUV_LINK_KEY", kKeyText}});
    EXPECT_NE(loud.err.find("terminal(s) running"), std::string::npos) << loud;
}

// 16: a link server that is not beside the library: the box text, then where
// the library looked and what the loader said. The program finds its own copy
// of the link server through LD_LIBRARY_PATH; the library looks only beside
// itself and beside the program.
TEST_F(Cli, MissingLinkServerNamesThePathsTried) {
    const fs::path alone = root_ / "alone";
    fs::create_directories(alone);
    const fs::path program = fs::path(TESSEL_PROGRAM);
    fs::copy_file(program, alone / "tessel");
    // Under their sonames too: the program loads those, and its run path also
    // names the build folder, where it would otherwise find the originals.
    for (const char *name : {"libNUV_link_api.so", "libNUV_link_api.so.0"})
        fs::copy_file(program.parent_path() / "libNUV_link_api.so", alone / name);
    const fs::path server_dir = root_ / "elsewhere";
    fs::create_directories(server_dir);
    for (const char *name : {"libNUV_link_server.so", "libNUV_link_server.so.0"})
        fs::copy_file(program.parent_path() / "libNUV_link_server.so", server_dir / name);
    std::map<std::string, std::string> env = env_for(nullptr);
    env["LD_LIBRARY_PATH"] = server_dir.string();
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "search", "10"};
        if (json) args.insert(args.begin(), "--json");
        ChildRun r = run_program((alone / "tessel").string(), args, env);
        EXPECT_EQ(r.status, 7) << r;
        const std::string &where = json ? r.out : r.err;
        EXPECT_NE(where.find("Error: Load libNUV_link_server.so Error! (tried "), std::string::npos) << r;
        // The full path is expected and not just the file name, so that a user can see which
        // folder was searched.
        EXPECT_NE(where.find((alone / "libNUV_link_server.so").string() + ": no such file"), std::string::npos) << r;
        if (json) {
            EXPECT_EQ(r.err, "") << r;
        }
    }
    // A file that is not a library: the loader's own message is in the detail.
    write_file(alone / "libNUV_link_server.so", pattern(100, 14));
    // A file now lies in the right place, so the failure moves from finding it to loading it. Its
    // 100 bytes are more than the 64 of a 64-bit ELF header; for a shorter file the glibc loader
    // would complain about the length instead.
    ChildRun broken = run_program((alone / "tessel").string(),
                                  {"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "search", "10"}, env);
    EXPECT_EQ(broken.status, 7) << broken;
    EXPECT_NE(broken.err.find("libNUV_link_server.so: "), std::string::npos) << broken;
    EXPECT_NE(broken.err.find("invalid ELF header"), std::string::npos) << broken;
}

// tessel key derive: the terminal's key in a new 0600 file, never shown; an
// existing file only with --force.
TEST_F(Cli, KeyDeriveWritesAPrivateFile) {
    const fs::path out = host_path("t1001.key");
    auto text_of = [](const fs::path &p) {
        auto b = read_file(p);
        return std::string(b.begin(), b.end());
    };
    std::map<std::string, std::string> env = env_for(nullptr);
    ChildRun r = run_tessel({"key", "derive", "--dev-id", "1001", "--out", out.string()}, env);
    EXPECT_EQ(r.status, 0) << r;
    // The expected key is derived here from the same site key and dev_id 1001 that the tool is
    // given, so the test holds no derived value that would have to be kept up to date.
    std::array<uint8_t, 16> site{}, expect{};
    ASSERT_TRUE(parse_key(kKeyText, site));
    ASSERT_EQ(vanto_derive_terminal_key(site.data(), 1001, expect.data()), 0);
    std::string hex;
    for (uint8_t b : expect) {
        // Room for two digits and the ending NUL. The padding matters, as a byte of 5 has to give
        // "05" for the text to keep its 32 digits.
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    EXPECT_EQ(text_of(out), hex + "\n");
    // All permission bits are compared, so one extra bit for the group or for others fails the
    // check.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ((r.out + r.err).find(hex), std::string::npos) << "the key was shown\n" << r;
    // Another dev_id is used on purpose: had the file been replaced in spite of the error, its
    // content would now differ and the comparison below would show it.
    ChildRun again = run_tessel({"key", "derive", "--dev-id", "1002", "--out", out.string()}, env);
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_NE(again.err.find("exists; --force replaces it"), std::string::npos) << again;
    EXPECT_EQ(text_of(out), hex + "\n");
    // The mode is loosened first, so the last check proves that --force sets it back to the owner
    // alone rather than keeping what the old file had.
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ChildRun forced = run_tessel({"key", "derive", "--dev-id", "1002", "--out", out.string(), "--force"}, env);
    EXPECT_EQ(forced.status, 0) << forced;
    EXPECT_NE(text_of(out), hex + "\n");
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Cli, UnreachableTerminalAndWrongKey) {
    // Nothing listens at this address.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"--timeout", "300", "--server-ip", "127.0.0.1", "--port",
                                         std::to_string(free_port()), "--device", nobody(), "status"};
        if (json) args.insert(args.begin(), "--json");
        ChildRun r = run_tessel(args, env_for(nullptr));
        EXPECT_EQ(r.status, 3) << r;
        const std::string &where = json ? r.out : r.err;
        EXPECT_NE(where.find("connecting to " + nobody() + ": no terminal answered at that address"), std::string::npos)
            << r;
        if (json) {
            // The prefix fixes the order of the members and also carries the library's own result,
            // -1, beside the tool's exit status.
            EXPECT_EQ(r.out.rfind("{\"ok\":false,\"exit\":3,\"error\":\"not_found\",\"result\":-1", 0), 0u) << r;
        }
    }
    // A terminal with another key can read nothing the server sends: by
    // address it looks absent (status 3, the key named); by id the invitation
    // goes out but no link report comes back (status 4 with the key hint).
    SimTerminal &other = start_terminal(kOtherKeyText);
    ChildRun by_address = tessel(&other, false, {"cmd", "beep"});
    EXPECT_EQ(by_address.status, 3) << by_address;
    EXPECT_NE(by_address.err.find("and the key (NUV_LINK_KEY)"), std::string::npos) << by_address;
    // The environment still points the search at this terminal's address, so the tool looks in the
    // right place and only the key stands in the way. The limit of 600 ms shortens the wait for a
    // report that will not come.
    ChildRun by_id = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--timeout", "600",
                                 "--id", id_of(other), "cmd", "beep"},
                                env_for(&other));
    EXPECT_EQ(by_id.status, 4) << by_id;
    EXPECT_NE(by_id.err.find("connecting to dev_id " + id_of(other) +
                             ": no link report arrived: check the dev_id, the key (NUV_LINK_KEY)"),
              std::string::npos)
        << by_id;
    // The counterpart with the matching key: the same command by id succeeds, so the failure above
    // is not owed to --id itself.
    SimTerminal &right = start_terminal();
    ChildRun ok = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--id", id_of(right),
                              "cmd", "beep"},
                             env_for(&right));
    EXPECT_EQ(ok.status, 0) << ok;
}

TEST_F(Cli, DemoRunsEveryStep) {
    // All three variables are removed, so the demo has to run without a key or search setting from
    // outside and does not depend on the caller's shell.
    std::map<std::string, std::string> env = {{"NUV_LINK_KEY", ""}, {"NUV_LINK_SEARCH", ""}, {"NUV_LINK_BROADCAST", ""}};
    ChildRun r = run_tessel({"demo"}, env);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("all 15 steps succeeded"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r;
    // 12: --json demo is JSON too.
    ChildRun j = run_tessel({"--json", "demo"}, env);
    EXPECT_EQ(j.status, 0) << j;
    ASSERT_TRUE(nlohmann::json::accept(j.out)) << j;
    // The steps are copied out of the parsed document, which is a temporary and gone after this
    // line; a plain reference to them would dangle.
    auto steps = nlohmann::json::parse(j.out)["steps"];
    // The same number stands in the text check above, so a change in the demo's steps has to be
    // made in both places.
    EXPECT_EQ(steps.size(), 15u) << j;
}

}  // namespace
