// The tessel tool: state of one run and the helpers every command uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors.h"
#include "output.h"

namespace CLI {
class App;
}

namespace tessel_cli {

struct Options {
    std::string server_ip = "0.0.0.0";
    int port = 5010;
    std::string device_ip;  // connect by address
    int64_t device_id = 0;  // connect by id
    int dev_port = 3350;
    int32_t timeout = 3000;
    bool json = false;
    std::string key_file, agent_key_file;
    std::string log_level = "warning";
};

struct Context {
    Options opt;
    Output out;
    int32_t dev_id = 0;  // the connected terminal
    std::string command;  // "get", "photo send", ... for messages
};

// A bad argument: the error (JSON or stderr) with a pointer to the command's
// help; returns kExitUsage.
int usage_error(Context &ctx, const std::string &message);
// A failed library call: "<what>: <likely causes>"; returns its exit status.
int fail(Context &ctx, Op op, int32_t result, const std::string &what, const std::vector<Json> *partial = nullptr);
// A failure found by the tool itself.
int fail_local(Context &ctx, int status, const std::string &message, const std::vector<Json> *partial = nullptr);

// Starts the library with the key from --key-file or NUV_LINK_KEY.
int start_library(Context &ctx);
// Connects the terminal named by --device or --id; a usage error without one.
int connect_terminal(Context &ctx);
bool has_terminal(const Context &ctx);
// After the arguments are checked: the library started and, as the command
// wants, the terminal connected (kOptional: when one is named).
enum class Terminal { kNone, kOptional, kRequired };
int begin(Context &ctx, Terminal need);

// One command: where CLI11 put it, and what runs when it was chosen.
struct Command {
    CLI::App *app;
    std::function<int(Context &)> run;
};
using Commands = std::vector<Command>;

void add_device_commands(CLI::App &app, Commands &commands);
void add_file_commands(CLI::App &app, Commands &commands);
void add_push_commands(CLI::App &app, Commands &commands);
void add_key_commands(CLI::App &app, Commands &commands);
void add_demo_command(CLI::App &app, Commands &commands);

// Interruption. SIGINT and SIGTERM set a flag; commands that wait in a loop
// poll stopped() and end cleanly. While a blocking library call runs, a
// watcher ends the process instead: it runs the registered cleanup (remove a
// partial download), reports the interruption and exits 130 / 143.
void install_stop_handlers(Context &ctx);
bool stopped();
int stop_status();  // 130 or 143 once stopped(), else 0
// Reports the interruption in the usual error shape; returns stop_status().
int interrupted(Context &ctx, const std::string &what, const std::vector<Json> *partial = nullptr);
// Sleeps up to ms; false when a stop came first.
bool sleep_unless_stopped(int64_t ms);
// Runs a blocking call; a stop meanwhile runs cleanup and ends the process.
int32_t run_blocking(Context &ctx, const std::string &what, const std::function<int32_t()> &call,
                     const std::function<void()> &cleanup = {});

// Progress of a transfer on standard error when it is a terminal (never in
// JSON mode): total, percentage, rate and time left. position() returns bytes
// done so far, or a negative value when unknown at the moment.
class Progress {
public:
    Progress(Context &ctx, std::string label, int64_t total, std::function<int64_t()> position);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

private:
    struct Impl;
    Impl *impl_;
};

// "1.2 MB", "850 B": for progress and listings.
std::string size_text(double bytes);

int run_demo(Context &ctx);

}  // namespace tessel_cli
