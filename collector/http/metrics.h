// /metrics in the Prometheus text format (version 0.0.4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/http/site.h"

namespace nuv::collect::http {

struct MetricsInput {
    SiteCounters site;
    uint64_t online = 0, offline = 0;
    std::vector<uint64_t> link_drops;  // by VANTO_DROP_* code
    uint64_t upload_bytes = 0;
    uint64_t responses[6] = {};  // by status class
};

std::string prometheus_text(const MetricsInput &in);

}  // namespace nuv::collect::http
