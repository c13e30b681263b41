// The demo embeds the terminal simulator, which is built for Linux only.
#include <cstdio>

#include "cli.h"

namespace tessel_cli {
int run_demo(Context &) {
    std::fprintf(stderr,
                 "tessel: the demo embeds the terminal simulator, which runs on Linux; run tessel-sim there and "
                 "point this tessel at it\n");
    return kExitFailure;
}
}  // namespace tessel_cli
