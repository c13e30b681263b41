// The trace of a terminal: every application message sent and received, with
// the time, the direction, the type, the link number and a hex dump. For
// developers of host applications who want to see what went over the link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace nuv::sim {

class Trace {
  public:
    // Writes to out; closes it at the end when owned. Shared by many terminals.
    Trace(std::FILE *out, bool owned) : out_(out), owned_(owned) {}
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;
    // Opens path for writing ("-" is standard error); null with a reason on failure.
    static Trace *open(const std::string &path, std::string &error);

    void message(uint32_t dev_id, bool outbound, int32_t number, const uint8_t *data, size_t length);
    void note(uint32_t dev_id, const std::string &text);

  private:
    std::string stamp() const;
    std::mutex mutex_;  // one line group at a time
    std::FILE *out_;
    bool owned_;
};

}  // namespace nuv::sim
