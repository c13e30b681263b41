// PLACEHOLDER: the demo needs the embedded virtual terminal, not built yet.
#include <cstdio>

#include "cli.h"

namespace tessel_cli {
int run_demo(Context &) {
    std::fprintf(stderr, "tessel: the demo needs the terminal simulator, which is not built yet\n");
    return kExitFailure;
}
}  // namespace tessel_cli
