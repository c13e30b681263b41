// The HTTP side of tessel-collect in one piece: what main() starts after the
// collector and stops before it.
#pragma once

#include <memory>
#include <string>

#include "collector.h"
#include "collector/http/server.h"
#include "settings.h"

namespace nuv::collect::http {

struct HttpOptions {
    ListenSettings listen;    // --http ADDR:PORT, 127.0.0.1:8080 unless given
    std::string token_file;   // --http-token-file: needed to serve anything but /healthz
};

class HttpService {
  public:
    // nullptr with the reason (naming the setting) when it cannot start.
    static std::unique_ptr<HttpService> start(const HttpOptions &o, const Collector &collector,
                                              const Settings &settings, std::string &error);
    ~HttpService();
    uint16_t port() const;

  private:
    HttpService() = default;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace nuv::collect::http
