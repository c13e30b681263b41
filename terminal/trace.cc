/*
 * Writes timestamped text entries about terminals to one stdio stream that many of them may share.
 * Each writer prints its whole entry under one mutex and flushes it, so entries do not interleave
 * and a process that dies later keeps them. The opener picks standard error or a file, and the
 * ownership flag it passes decides whether the destructor closes the stream.
 */
#include "terminal/trace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "terminal/wire.h"

namespace nuv::sim {

Trace::~Trace() {
    if (owned_ && out_) std::fclose(out_);
}

Trace *Trace::open(const std::string &path, std::string &error) {
    if (path == "-") return new Trace(stderr, false);
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return new Trace(f, true);
}

std::string Trace::stamp() const {
    using namespace std::chrono;
    auto now = system_clock::now();
    int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // No time zone is applied, so the stamps show UTC.
    CivilTime t = seconds_to_civil(ms / 1000);
    char text[40];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second,
                  static_cast<int>(ms % 1000));
    return text;
}

void Trace::message(uint32_t dev_id, bool outbound, int32_t number, const uint8_t *data, size_t length) {
    std::string dump = hex_dump(data, length, "    ");
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty message has no type byte to read and is shown as type 0.
    std::fprintf(out_, "%s dev %u %s type %u len %zu #%d\n%s", stamp().c_str(), dev_id,
                 outbound ? "sent" : "recv", length ? data[0] : 0u, length, number, dump.c_str());
    std::fflush(out_);
}

void Trace::note(uint32_t dev_id, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s dev %u %s\n", stamp().c_str(), dev_id, text.c_str());
    std::fflush(out_);
}

}  // namespace nuv::sim
