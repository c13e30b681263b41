// The tessel tool: shared state of one run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"
#include "output.h"

namespace tessel_cli {

struct Options {
    std::string server_ip = "0.0.0.0";
    int port = 5010;
    std::string device_ip;  // connect by address
    int32_t device_id = 0;  // connect by id
    int dev_port = 3350;
    int32_t timeout = 3000;
    bool json = false;
    std::string key_file, agent_key_file;
};

struct Context {
    Options opt;
    Output out{false};
    std::vector<std::string> args;  // the subcommand's own arguments
    int32_t dev_id = 0;             // the connected terminal
};

// Prints the error line (stderr, or JSON on stdout) and returns the exit status.
int fail(Context &ctx, Op op, int32_t result, const std::string &what);
int usage_error(const std::string &message);

// Starts the library with the key from the environment or a file.
int start_library(Context &ctx);
// Connects the terminal named by --device or --id; fails when neither is given.
int connect_terminal(Context &ctx);

// Runs fn while a progress bar fed by Tessel_get_process is drawn on a
// terminal (nothing when stderr is not one). total: bytes, or 0 if unknown.
int32_t with_progress(Context &ctx, const std::string &label, int64_t total, int32_t (*fn)(void *), void *arg);

// SIGINT / SIGTERM end the waiting loops cleanly instead of killing the process.
void install_stop_handlers();
bool stop_requested();
// Sleeps up to ms; false when a stop was requested first.
bool sleep_unless_stopped(int64_t ms);

int run_demo(Context &ctx);

}  // namespace tessel_cli
