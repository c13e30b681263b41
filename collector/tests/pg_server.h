// A real PostgreSQL server for one test program: initdb and pg_ctl in a
// temporary folder, on a free port, as an unprivileged user (nobody when the
// tests run as root, which initdb refuses), stopped at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nuv::collect::test {

// Binding with port 0 makes the system choose, and getsockname tells which port it chose. The
// socket is closed again so that the server can bind that port.
inline uint16_t free_tcp_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001u);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// After start, down and up may be called in turn: they use the same data folder and port, so a url
// handed out earlier holds again after a restart.
class PgServer {
  public:
    static constexpr const char *kBin = "/usr/lib/postgresql/15/bin";

    static bool available() { return std::filesystem::exists(std::string(kBin) + "/initdb"); }

    // Empty on success, else what went wrong.
    std::string start() {
        std::string templ = (std::filesystem::temp_directory_path() / "nuv-pg-XXXXXX").string();
        if (!::mkdtemp(templ.data())) return "mkdtemp failed";
        dir_ = templ;
        port_ = free_tcp_port();
        // mkdtemp makes the folder for its owner alone, so it has to be given to nobody before
        // initdb can write there. run puts as_ before each command, which makes the log files that
        // user's too.
        if (::geteuid() == 0) {
            passwd *pw = ::getpwnam("nobody");
            if (!pw) return "no user nobody to run PostgreSQL as";
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown failed";
            as_ = "runuser -u nobody -- ";
        }
        if (run(std::string(kBin) + "/initdb -D " + data() + " -A trust -U postgres --no-sync > " + dir_ +
                "/initdb.log 2>&1") != 0)
            return "initdb failed, see " + dir_ + "/initdb.log";
        return up() ? "" : "pg_ctl start failed, see " + dir_ + "/server.log";
    }
    bool up() {
        // -w waits up to 30 seconds until the server takes connections, and -k puts its socket in
        // this folder rather than the system's.
        return run(std::string(kBin) + "/pg_ctl -D " + data() + " -l " + dir_ + "/server.log -w -t 30 -o \"-p " +
                   std::to_string(port_) + " -k " + dir_ + " -c listen_addresses=127.0.0.1 -c fsync=on\" start" +
                   " > /dev/null 2>&1") == 0;
    }
    // Immediate: as a crash would take it away.
    bool down() {
        return run(std::string(kBin) + "/pg_ctl -D " + data() + " -m immediate -w stop > /dev/null 2>&1") == 0;
    }
    ~PgServer() {
        // Empty when start was not called or made no folder; there is then nothing to stop or
        // remove.
        if (dir_.empty()) return;
        down();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string &db = "postgres") const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
    }
    // A fresh database for one test.
    std::string create_db(const std::string &name) {
        // Two -c options, because DROP DATABASE cannot run inside a transaction and one string
        // with both statements would be one. The name is not quoted, so it has to be a plain
        // lower-case word: PostgreSQL would fold T1 to t1, while the url would still say T1.
        run(std::string(kBin) + "/psql -q -h 127.0.0.1 -p " + std::to_string(port_) + " -U postgres -c 'DROP DATABASE IF EXISTS " +
            name + "' -c 'CREATE DATABASE " + name + "' postgres > /dev/null 2>&1");
        return url(name);
    }

  private:
    std::string data() const { return dir_ + "/data"; }
    int run(const std::string &cmd) { return std::system((as_ + "sh -c '" + escape(cmd) + "'").c_str()); }
    static std::string escape(const std::string &s) {
        std::string out;
        // Closes the quotes, adds an escaped one and opens them again: a'b becomes a'\''b. This
        // lets create_db's quoted statements pass through the outer shell whole.
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }
    std::string dir_, as_;
    uint16_t port_ = 0;
};

}  // namespace nuv::collect::test
