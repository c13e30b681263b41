/*
 * Turns a snapshot of counters into one text for a Prometheus scrape. For each metric,
 * prometheus_text first calls family for the HELP and TYPE lines and then appends the samples, the
 * order the text format expects. Nothing is kept between calls, so the counters must arrive in
 * MetricsInput as running totals.
 */
#include "collector/http/metrics.h"

#include <cstdio>

namespace nuv::collect::http {

namespace {

// The link server's drop reasons, in the order of its counters.
constexpr const char *kDropReasons[] = {"too_short",       "too_long", "bad_header",   "auth_failed",
                                        "unknown_session", "replayed", "unexpected",   "malformed",
                                        "not_enabled",     "agent_refused", "table_full", "send_failed"};

void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += " ";
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " ";
    out += type;
    out += "\n";
}

// The name carries its labels, if it has some; only whole numbers fit here.
void sample(std::string &out, const std::string &name, uint64_t v) { out += name + " " + std::to_string(v) + "\n"; }

}  // namespace

std::string prometheus_text(const MetricsInput &in) {
    std::string o;
    family(o, "tessel_records_stored_total", "counter", "Records stored in the database.");
    sample(o, "tessel_records_stored_total", in.site.records_stored);
    family(o, "tessel_records_acknowledged_total", "counter", "Records acknowledged to their terminals after commit.");
    sample(o, "tessel_records_acknowledged_total", in.site.records_acknowledged);
    family(o, "tessel_record_repeats_dropped_total", "counter", "Records that came again and were already stored.");
    sample(o, "tessel_record_repeats_dropped_total", in.site.repeats_dropped);
    family(o, "tessel_terminals", "gauge", "Known terminals by state.");
    sample(o, "tessel_terminals{state=\"online\"}", in.online);
    sample(o, "tessel_terminals{state=\"offline\"}", in.offline);
    family(o, "tessel_link_drops_total", "counter", "Datagrams the link server dropped, by reason.");
    // The index is the drop code, so both lists must keep the same order: link_drops[3] = 5 gives
    // reason="auth_failed" with 5. The shorter list ends the loop, and with no counters just the
    // two header lines appear.
    for (size_t i = 0; i < in.link_drops.size() && i < std::size(kDropReasons); ++i)
        sample(o, std::string("tessel_link_drops_total{reason=\"") + kDropReasons[i] + "\"}", in.link_drops[i]);
    family(o, "tessel_transfer_bytes_total", "counter", "Bytes moved: uploads taken by terminals, frames received.");
    sample(o, "tessel_transfer_bytes_total{direction=\"to_terminal\"}", in.upload_bytes);
    sample(o, "tessel_transfer_bytes_total{direction=\"frames\"}", in.site.frame_bytes);
    family(o, "tessel_db_latency_seconds", "summary", "Time spent in database operations.");
    char buf[64];
    // Seconds would lose their fraction in sample, so they are written here with six decimals: 1.5
    // becomes 1.500000.
    std::snprintf(buf, sizeof buf, "%.6f", in.site.db_seconds);
    o += std::string("tessel_db_latency_seconds_sum ") + buf + "\n";
    // The sum divided by this count gives the mean time of an operation.
    sample(o, "tessel_db_latency_seconds_count", in.site.db_operations);
    family(o, "tessel_http_responses_total", "counter", "HTTP responses by status class.");
    // Slot 0 of responses is not exported; slot 4 becomes code="4xx".
    for (int i = 1; i <= 5; ++i)
        sample(o, "tessel_http_responses_total{code=\"" + std::to_string(i) + "xx\"}", in.responses[i]);
    return o;
}

}  // namespace nuv::collect::http
