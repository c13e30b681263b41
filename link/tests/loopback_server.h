// A link server on 127.0.0.1 under the tests' key, enabled, for the fixtures
// that play the host against real terminals.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "link/server.h"
#include "test_support.h"

namespace nuv::link::test {

// Null, with the reason in error, when the server cannot start.
inline std::unique_ptr<Server> start_loopback_server(uint16_t port, const NetworkSettings &network, bool goodbye,
                                                     ServerCallbacks callbacks, std::string &error) {
    ServerConfig config;
    config.bind = {loopback(0, 1), port};
    config.key = kKey;
    config.network = network;
    config.goodbye_on_stop = goodbye;
    auto server = Server::start(config, std::move(callbacks), error);
    if (server) server->enable(true);
    return server;
}

}  // namespace nuv::link::test
