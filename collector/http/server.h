// The HTTP(S) server that carries the Api: cpp-httplib, TLS when a
// certificate and key are set, 127.0.0.1 unless told otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "collector/http/api.h"

namespace httplib {
class Server;
}

namespace nuv::collect::http {

struct ListenSettings {
    std::string address = "127.0.0.1";
    uint16_t port = 8080;  // 0: any free port (tests)
    std::string cert_file, key_file;  // both or neither
};

// "ADDR:PORT" (IPv4), as given to --http; false with the reason.
bool parse_listen(const std::string &text, ListenSettings &out, std::string &error);

// The link server's drop counters, read from the copy already loaded in this
// process; empty when there is none.
std::vector<uint64_t> link_server_counters();

class HttpServer {
  public:
    HttpServer(Api &api, ListenSettings settings);
    ~HttpServer();

    // Binds and serves on a thread of its own; false with the reason.
    bool start(std::string &error);
    void stop();
    uint16_t port() const { return port_; }
    bool tls() const { return !settings_.cert_file.empty(); }

  private:
    Api &api_;
    const ListenSettings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace nuv::collect::http
