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

#include "support/loopback.h"
#include "terminal/link_terminal.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace nuv::sim;

namespace {

using nuv::test::free_port;
using nuv::test::pattern;
using nuv::test::write_file;
using nuv::test::read_file;
using nuv::test::eventually;

constexpr char kKeyText[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr char kOtherKeyText[] = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kNet = 0x7F1E0000u;  // 127.30.0.0: clear of the other tests' addresses
constexpr int kChildLimitMs = 60000;    // a hung child is killed and the case fails

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct ChildRun {
    int status = -1;       // exit status, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it
    bool killed = false;   // over the time limit
    std::string out, err;
};

std::ostream &operator<<(std::ostream &os, const ChildRun &r) {
    return os << "status " << r.status << " signal " << r.signal << (r.killed ? " (killed)" : "") << "\n--- stdout\n"
              << r.out << "--- stderr\n"
              << r.err;
}

// Runs tessel with args and the environment changed by env (an empty value
// removes the variable). stop_when: sends SIGTERM once it holds for stdout.
ChildRun run_tessel(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
               const std::function<bool(const std::string &)> &stop_when = {}) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto &[k, v] : env)
        if (!v.empty()) env_text.push_back(k + "=" + v);
    std::vector<char *> envp, argv;
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TESSEL_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    ChildRun run;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return run;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildLimitMs);
    bool out_open = true, err_open = true, stop_sent = false;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (stop_when && !stop_sent && stop_when(run.out)) {
            ::kill(pid, SIGTERM);
            stop_sent = true;
        }
        if (std::chrono::steady_clock::now() > deadline && !run.killed) {
            ::kill(pid, SIGKILL);
            run.killed = true;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        slot_ = ++next_slot_;
        root_ = fs::temp_directory_path() / ("nuv_cli_" + std::to_string(::getpid())) / std::to_string(slot_);
        fs::remove_all(root_);
        fs::create_directories(root_ / "host");
    }
    void TearDown() override {
        for (auto &t : terminals_) t->stop();
        terminals_.clear();
        fs::remove_all(root_);
    }

    // A terminal of its own dev_id and address; server_port: it reports to
    // 127.0.0.1 on that port by itself (0: only when invited).
    SimTerminal &start_terminal(const char *key = kKeyText, uint16_t server_port = 0) {
        int n = static_cast<int>(terminals_.size());
        TerminalSettings s;
        s.dev_id = static_cast<uint32_t>(40000 + slot_ * 10 + n);
        s.serial = "CLI" + std::to_string(s.dev_id);
        s.firmware = "sim-fw 3.0";
        s.ip = kNet + static_cast<uint32_t>(slot_ * 8 + n);
        s.port = 3350;
        EXPECT_TRUE(parse_key(key, s.key));
        if (server_port) {
            s.server_ip = 0x7F000001u;
            s.server_port = server_port;
        }
        s.directory = root_ / ("device" + std::to_string(n));
        s.timing.retry_ms = 60;
        s.timing.record_retry_ms = 150;
        s.timing.frame_retry_ms = 300;
        s.timing.status_interval_ms = 500;
        auto t = std::make_unique<SimTerminal>(s, nullptr, nullptr);
        std::string error;
        EXPECT_TRUE(t->start(error)) << error;
        terminals_.push_back(std::move(t));
        return *terminals_.back();
    }

    std::string ip_of(const SimTerminal &t) const { return format_ipv4(t.behaviour().settings().ip); }
    std::string id_of(const SimTerminal &t) const { return std::to_string(t.behaviour().settings().dev_id); }
    fs::path device_path(const SimTerminal &t, const std::string &p) const {
        return t.behaviour().settings().directory / p.substr(1);
    }
    fs::path host_path(const std::string &name) const { return root_ / "host" / name; }

    std::map<std::string, std::string> env_for(const SimTerminal *t) const {
        return {{"NUV_LINK_KEY", kKeyText},
                {"NUV_LINK_AGENT_KEY", ""},
                {"NUV_LINK_BROADCAST", "off"},
                {"NUV_LINK_SEARCH", t ? ip_of(*t) : "127.30.255.1"}};
    }

    // tessel [--json] --server-ip 127.0.0.1 --port <free> --device <t> --timeout 1500 args...
    ChildRun tessel(const SimTerminal *t, bool json, std::vector<std::string> args,
               const std::function<bool(const std::string &)> &stop_when = {}, uint16_t port = 0) {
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

// Commands whose result is one record, each in text and in JSON, with what the
// terminal must show afterwards.
TEST_F(Cli, CommandsInTextAndJson) {
    SimTerminal &t = start_terminal();
    struct Case {
        std::vector<std::string> args;
        std::function<void()> prepare;
        std::string text;  // in stdout, text mode
        std::string json;  // in stdout, --json
        std::function<bool()> terminal_shows;
        bool whole = false;  // the expected text is the whole of stdout
    } cases[] = {
        {{"cmd", "beep"}, nullptr, "done: command accepted", "{\"ok\":true,\"done\":\"command accepted\"}",
         [&] { return t.behaviour().summary().commands > 0; }},
        {{"cmd-ret", "echo hi there"}, nullptr, "text: hi there", "\"text\":\"hi there\"", nullptr},
        {{"lock"}, nullptr, "done: locked", "\"done\":\"locked\"",
         [&] { return t.behaviour().summary().lock_state == 1; }},
        {{"unlock"}, nullptr, "done: unlocked", "\"done\":\"unlocked\"",
         [&] { return t.behaviour().summary().lock_state == 0; }},
        {{"time", "set", "2016-04-22 13:45:30"}, nullptr, "clock set to 2016-04-22 13:45:30",
         "\"done\":\"clock set to 2016-04-22 13:45:30\"",
         [&] { return t.behaviour().summary().clock.substr(0, 16) == "2016-04-22 13:45"; }},
        {{"time", "set", "now"}, nullptr, "clock set to 20", "\"done\":\"clock set to 20",
         [&] { return t.behaviour().summary().clock.substr(0, 4) != "2016"; }},
        {{"status"}, nullptr, "serial: CLI" + id_of(t), "\"online\":true", nullptr},
        {{"status", "--ask"}, nullptr, "firmware: sim-fw 3.0", "\"firmware\":\"sim-fw 3.0\"", nullptr},
        {{"mkdir", "/made/deep"}, [&] { fs::remove_all(device_path(t, "/made")); }, "done: created /made/deep",
         "\"done\":\"created /made/deep\"", [&] { return fs::is_directory(device_path(t, "/made/deep")); }},
        {{"ls", "/data"}, [&] { write_file(device_path(t, "/data/a.txt"), pattern(5, 1)); },
         "path: /data/a.txt\nsize: 5\n1 entry\n", "{\"path\":\"/data/a.txt\",\"size\":5}\n", nullptr, true},
        {{"mv", "/data/a.txt", "/data/b.txt"},
         [&] {
             fs::remove(device_path(t, "/data/b.txt"));
             write_file(device_path(t, "/data/a.txt"), pattern(5, 1));
         },
         "done: renamed", "\"done\":\"renamed\"",
         [&] { return fs::exists(device_path(t, "/data/b.txt")) && !fs::exists(device_path(t, "/data/a.txt")); }},
        {{"rm", "/data/b.txt"}, [&] { write_file(device_path(t, "/data/b.txt"), pattern(5, 1)); },
         "done: deleted /data/b.txt", "\"done\":\"deleted /data/b.txt\"",
         [&] { return !fs::exists(device_path(t, "/data/b.txt")); }},
        {{"devices", "--wait", "100"}, nullptr, "dev_id: " + id_of(t) + "\nonline: true",
         "{\"dev_id\":" + id_of(t) + ",\"online\":true}", nullptr},
    };
    for (const auto &c : cases) {
        for (bool json : {false, true}) {
            if (c.prepare) c.prepare();
            ChildRun r = tessel(&t, json, c.args);
            std::string name = c.args[0] + (json ? " --json" : "");
            EXPECT_EQ(r.status, 0) << name << "\n" << r;
            if (c.whole) {
                EXPECT_EQ(r.out, json ? c.json : c.text) << name << "\n" << r;
            } else {
                EXPECT_NE(r.out.find(json ? c.json : c.text), std::string::npos) << name << "\n" << r;
            }
            if (json) {
                EXPECT_EQ(r.out.find(": "), std::string::npos) << name << ": text in JSON output\n" << r;
            }
            if (c.terminal_shows) {
                EXPECT_TRUE(eventually(c.terminal_shows, 2000)) << name;
            }
        }
    }
    // A refused command is an error with its own status.
    ChildRun refused = tessel(&t, false, {"cmd", "format everything"});
    EXPECT_EQ(refused.status, 5) << refused;
    EXPECT_NE(refused.err.find("refused the command"), std::string::npos) << refused;
}

TEST_F(Cli, SearchFindsTheTerminal) {
    SimTerminal &t = start_terminal();
    // The search list of the child names only this terminal.
    std::map<std::string, std::string> env = env_for(&t);
    ChildRun text = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "search", "400"}, env);
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_NE(text.out.find("found 1 terminal(s)"), std::string::npos) << text;
    EXPECT_NE(text.out.find("serial: CLI" + id_of(t)), std::string::npos) << text;
    ChildRun json =
        run_tessel({"--json", "--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "search", "400"}, env);
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_NE(json.out.find("{\"dev_id\":" + id_of(t) + ",\"dev_type\":1,\"ip\":\"" + ip_of(t) + "\""),
              std::string::npos)
        << json;
}

TEST_F(Cli, TransfersAreByteIdentical) {
    SimTerminal &t = start_terminal();
    write_file(device_path(t, "/logs/big.bin"), pattern(25000, 2));
    write_file(host_path("up.bin"), pattern(9000, 3));
    write_file(host_path("fw.bin"), pattern(7000, 4));
    write_file(host_path("doc.bin"), pattern(3000, 5));
    struct Case {
        std::vector<std::string> args;
        const char *done;
        std::function<bool()> arrived;
    } cases[] = {
        {{"get", "/logs/big.bin", host_path("got.bin").string()}, "downloaded /logs/big.bin",
         [&] { return read_file(host_path("got.bin")) == pattern(25000, 2); }},
        {{"put", host_path("up.bin").string(), "/up/file.bin"}, "uploaded ",
         [&] { return read_file(device_path(t, "/up/file.bin")) == pattern(9000, 3); }},
        {{"update", host_path("fw.bin").string()}, "taken by the terminal",
         [&] { return read_file(device_path(t, Puller::kFirmwarePath)) == pattern(7000, 4); }},
        {{"doc", "att", host_path("doc.bin").string()}, "sent att document",
         [&] { return read_file(device_path(t, "/qlda.wts")) == pattern(3000, 5); }},
        {{"doc", "rule", host_path("doc.bin").string()}, "sent rule document",
         [&] { return read_file(device_path(t, "/qlgz.wts")) == pattern(3000, 5); }},
        {{"doc", "note", host_path("doc.bin").string()}, "sent note document",
         [&] { return read_file(device_path(t, "/qlzm.wts")) == pattern(3000, 5); }},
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
            fs::remove(host_path("got.bin"));
            std::string name = c.args[0] + " " + c.args[1] + (json ? " --json" : "");
            ChildRun r = tessel(&t, json, c.args);
            EXPECT_EQ(r.status, 0) << name << "\n" << r;
            EXPECT_NE(r.out.find(c.done), std::string::npos) << name << "\n" << r;
            if (json) {
                EXPECT_EQ(r.out.rfind("{\"ok\":true,\"done\":", 0), 0u) << name << "\n" << r;
            }
            // Output is not a terminal: no progress bar.
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << name << "\n" << r;
            EXPECT_TRUE(eventually(c.arrived, 3000)) << name;
        }
    }
    // Errors of transfers name the cause.
    ChildRun missing = tessel(&t, false, {"put", host_path("missing").string(), "/x"});
    EXPECT_EQ(missing.status, 2) << missing;
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing;
    ChildRun finger = tessel(&t, true, {"finger", "send", "1", "10", host_path("doc.bin").string()});
    EXPECT_EQ(finger.status, 6) << finger;
    EXPECT_NE(finger.out.find("\"ok\":false"), std::string::npos) << finger;
    EXPECT_NE(finger.out.find("finger index must be 0 to 9"), std::string::npos) << finger;
}

TEST_F(Cli, RecordsAreTakenAcknowledgedAndFollowed) {
    SimTerminal &t = start_terminal();
    for (int i = 0; i < 3; ++i) t.behaviour().add_record(make_record(1, "user" + std::to_string(i) + ",in"));
    ChildRun text = tessel(&t, false, {"records", "--ack-mode", "--count", "3"});
    EXPECT_EQ(text.status, 0) << text;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(text.out.find("line: user" + std::to_string(i) + ",in"), std::string::npos) << text;
    EXPECT_TRUE(eventually([&] { return t.behaviour().summary().records_delivered == 3; }));

    t.behaviour().add_record(make_record(1, "user9,out"));
    ChildRun json = tessel(&t, true, {"records"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_NE(json.out.find("{\"dev_id\":" + id_of(t) + ",\"type\":"), std::string::npos) << json;
    EXPECT_NE(json.out.find("\"line\":\"user9,out\"}"), std::string::npos) << json;

    // --follow keeps taking records until it is told to stop, then ends cleanly.
    for (int i = 0; i < 2; ++i) t.behaviour().add_record(make_record(1, "follow" + std::to_string(i)));
    ChildRun follow = tessel(&t, true, {"records", "--follow", "--ack-mode"},
                        [](const std::string &out) { return count_of(out, "\"line\":\"follow") == 2; });
    EXPECT_EQ(follow.status, 0) << follow;
    EXPECT_FALSE(follow.killed) << follow;
    EXPECT_EQ(count_of(follow.out, "\"line\":\"follow"), 2) << follow;
    EXPECT_TRUE(eventually([&] { return t.behaviour().summary().records_delivered == 6; }));
}

TEST_F(Cli, FramesAreCollectedAndAutosaved) {
    SimTerminal &t = start_terminal();
    t.behaviour().add_frame(Frame{"cam:1/2024-03-01/pic1.jpg", pattern(8000, 6)});
    const fs::path dir = host_path("frames");
    ChildRun r = tessel(&t, true, {"frames", dir.string(), "--count", "1"});
    EXPECT_EQ(r.status, 0) << r;
    const fs::path file = dir / ("frame_" + id_of(t) + "_1.jpg");
    EXPECT_NE(r.out.find("\"name\":\"cam:1/2024-03-01/pic1.jpg\""), std::string::npos) << r;
    EXPECT_EQ(read_file(file), pattern(8000, 6));

    t.behaviour().add_frame(Frame{"cam:1/2024-03-01/pic2.jpg", pattern(5000, 7)});
    const fs::path autodir = host_path("auto");
    fs::create_directories(autodir);
    ChildRun a = tessel(&t, false, {"frames", "--autosave", autodir.string(), "--for", "3000"},
                   [&](const std::string &) { return fs::exists(autodir / id_of(t) / "1" / "pic2.jpg"); });
    EXPECT_EQ(a.status, 0) << a;
    EXPECT_EQ(read_file(autodir / id_of(t) / "1" / "pic2.jpg"), pattern(5000, 7));
}

TEST_F(Cli, WaitOnlineSeesATerminalLinkByItself) {
    uint16_t port = free_port();
    SimTerminal &t = start_terminal(kKeyText, port);
    ChildRun r = tessel(nullptr, true, {"wait-online", "8000"}, {}, port);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("{\"dev_id\":" + id_of(t) + ",\"online\":true}"), std::string::npos) << r;
}

TEST_F(Cli, SetIpChangesTheTerminalsAddress) {
    // Each run moves its terminal away, so text and JSON get one each.
    for (bool json : {false, true}) {
        SimTerminal &t = start_terminal();
        uint32_t moved = kNet + 0x0100u + static_cast<uint32_t>(slot_ * 8 + json);
        ChildRun r = tessel(&t, json, {"set-ip", format_ipv4(moved), "255.255.0.0", "127.30.0.254"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("address set to " + format_ipv4(moved)), std::string::npos) << r;
        EXPECT_TRUE(eventually([&] { return t.address() == moved; }, 2000));
        EXPECT_EQ(t.mask(), 0xFFFF0000u);
    }
}

// Bad arguments: usage help on stderr, status 2, never a crash; with --json
// the error is a JSON object as well.
TEST_F(Cli, BadArgumentsGetUsageHelp) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "usage: tessel [options] <command>"},
        {{"no-such-command"}, "unknown command no-such-command"},
        {{"--port", "x", "cmd", "a"}, "--port: not a number"},
        {{"--port", "70000", "status"}, "--port: not a number"},
        {{"--port"}, "--port needs a number"},
        {{"--bogus", "status"}, "unknown option --bogus"},
        {{"--key", "00112233445566778899AABBCCDDEEFF", "status"}, "visible to every user"},
        {{"cmd"}, "usage: tessel cmd TEXT"},
        {{"cmd", "a", "b"}, "usage: tessel cmd TEXT"},
        {{"ls"}, "usage: tessel ls DIR"},
        {{"mv", "/a"}, "usage: tessel mv OLD NEW"},
        {{"time", "set"}, "usage: tessel time set"},
        {{"time", "get", "now"}, "usage: tessel time set"},
        {{"status", "--nope"}, "usage: tessel status"},
        {{"search", "soon"}, "usage: tessel search"},
        {{"doc", "memo", "/etc/hostname"}, "usage: tessel doc"},
        {{"photo", "send", "abc", "/etc/hostname"}, "usage: tessel photo"},
        {{"finger", "send", "1", "x", "/etc/hostname"}, "usage: tessel finger"},
        {{"records", "--count", "0"}, "usage: tessel records"},
        {{"frames"}, "usage: tessel frames"},
        {{"frames", "--autosave", "/tmp", "--for", "soon"}, "--for takes milliseconds"},
        {{"update", "/nonexistent/image"}, "cannot read /nonexistent/image"},
        {{"update", "/tmp", "--wait", "x"}, "usage: tessel update"},
        {{"set-ip", "1.2.3.4"}, "usage: tessel set-ip"},
        {{"cmd", "beep"}, "needs a terminal: --device ADDRESS or --id N"},
        {{"demo", "extra"}, "usage: tessel demo"},
    };
    for (const auto &c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            std::string name;
            for (const auto &a : args) name += a + " ";
            ChildRun r = run_tessel(args, env_for(nullptr));
            EXPECT_EQ(r.signal, 0) << name << "\n" << r;
            EXPECT_EQ(r.status, 2) << name << "\n" << r;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << name << "\n" << r;
            if (!c.args.empty()) {
                EXPECT_NE(r.err.find("tessel --help"), std::string::npos) << name << "\n" << r;
            }
            if (json && !c.args.empty()) {
                EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":\"usage\"", 0), 0u) << name << "\n" << r;
            }
        }
    }
    // No key at all, or a malformed one: refused before anything starts.
    ChildRun nokey = run_tessel({"--device", "127.30.255.1", "status"}, {{"NUV_LINK_KEY", ""}});
    EXPECT_EQ(nokey.status, 2) << nokey;
    EXPECT_NE(nokey.err.find("no link key: set NUV_LINK_KEY or use --key-file"), std::string::npos) << nokey;
    ChildRun badkey = run_tessel({"--device", "127.30.255.1", "status"}, {{"NUV_LINK_KEY", "12ab"}});
    EXPECT_EQ(badkey.status, 2) << badkey;
    EXPECT_NE(badkey.err.find("32 upper-case hexadecimal digits"), std::string::npos) << badkey;
    ChildRun nofile = run_tessel({"--key-file", host_path("none").string(), "--device", "127.30.255.1", "status"}, {});
    EXPECT_EQ(nofile.status, 2) << nofile;
    EXPECT_NE(nofile.err.find("cannot read key file"), std::string::npos) << nofile;

    ChildRun help = run_tessel({"--help"}, {});
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_NE(help.out.find("Keys are never taken from the command line"), std::string::npos) << help;
}

TEST_F(Cli, KeyFromAFileIsUsed) {
    SimTerminal &t = start_terminal();
    const fs::path key = host_path("link.key");
    write_file(key, Bytes(kKeyText, kKeyText + 32));
    std::map<std::string, std::string> env = env_for(&t);
    env["NUV_LINK_KEY"] = kOtherKeyText;  // the file wins over the environment
    ChildRun r = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--key-file",
                        key.string(), "--device", ip_of(t), "cmd", "beep"},
                       env);
    EXPECT_EQ(r.status, 0) << r;
}

TEST_F(Cli, UnreachableTerminalAndWrongKey) {
    // Nothing listens at this address.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"--timeout", "300", "--server-ip", "127.0.0.1", "--port",
                                         std::to_string(free_port()), "--device", "127.30.255.9", "status"};
        if (json) args.insert(args.begin(), "--json");
        ChildRun r = run_tessel(args, env_for(nullptr));
        EXPECT_EQ(r.status, 3) << r;
        EXPECT_NE(r.err.find("connecting to 127.30.255.9: no terminal answered at that address"), std::string::npos)
            << r;
        if (json) {
            EXPECT_NE(r.out.find("{\"ok\":false,\"error\":\"connecting to 127.30.255.9\",\"result\":-1"),
                      std::string::npos)
                << r;
        }
    }
    // A terminal with another key can read nothing the server sends: by
    // address it looks absent (status 3, the key named); by id the invitation
    // goes out but no link report comes back (status 4 with the key hint).
    SimTerminal &other = start_terminal(kOtherKeyText);
    ChildRun by_address = tessel(&other, false, {"cmd", "beep"});
    EXPECT_EQ(by_address.status, 3) << by_address;
    EXPECT_NE(by_address.err.find("and the key (NUV_LINK_KEY)"), std::string::npos) << by_address;
    ChildRun by_id = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--timeout", "600",
                                 "--id", id_of(other), "cmd", "beep"},
                                env_for(&other));
    EXPECT_EQ(by_id.status, 4) << by_id;
    EXPECT_NE(by_id.err.find("connecting to dev_id " + id_of(other) +
                             ": no link report arrived: check the dev_id, the key (NUV_LINK_KEY)"),
              std::string::npos)
        << by_id;
    // The same terminal by id with the right key works.
    SimTerminal &right = start_terminal();
    ChildRun ok = run_tessel({"--server-ip", "127.0.0.1", "--port", std::to_string(free_port()), "--id", id_of(right),
                              "cmd", "beep"},
                             env_for(&right));
    EXPECT_EQ(ok.status, 0) << ok;
}

TEST_F(Cli, DemoRunsEveryStep) {
    ChildRun r = run_tessel({"demo"}, {{"NUV_LINK_KEY", ""}, {"NUV_LINK_SEARCH", ""}, {"NUV_LINK_BROADCAST", ""}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("all 15 steps succeeded"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r;
}

}  // namespace
