// Stand-ins for the Tessel_* exports, for tests of the automation class alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NUV_link_api.h"

namespace nuv::test {

struct ExportLog {
    std::vector<std::string> calls;                 // export names, in call order
    std::vector<std::optional<std::string>> texts;  // text arguments of the last call; nullopt for null
    std::map<std::string, int32_t> results;         // result by export name; 0 when absent
    // Outputs of the exports that fill something.
    DeviceInfo info{};
    int32_t out_a = 0, out_b = 0;
    std::string out_text;

    void reset() { *this = ExportLog{}; }
};

ExportLog &export_log();

}  // namespace nuv::test
