// The demo embeds the terminal simulator, which is built for Linux only.
#include <CLI/CLI.hpp>

#include "cli.h"

namespace tessel_cli {

int run_demo(Context &ctx) {
    return fail_local(ctx, kExitFailure,
                      "the demo embeds the terminal simulator, which runs on Linux; run tessel-sim there and point "
                      "this tessel at it");
}

void add_demo_command(CLI::App &app, Commands &commands) {
    CLI::App *c = app.add_subcommand("demo", "a guided tour (Linux only)");
    commands.push_back({c, run_demo});
}

}  // namespace tessel_cli
