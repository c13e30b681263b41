// TerminalActions over the library's C interface: what a host application
// can do with any terminal, nothing from the library's inside.
#pragma once

#include "collector/http/site.h"

namespace nuv::collect::http {

struct ActionTimeouts {
    int32_t request_ms = 3000;   // lock, clock, command, deletes
    int32_t transfer_ms = 5000;  // documents, photos, fingerprints: per stalled step
};

class LibraryActions : public TerminalActions {
  public:
    explicit LibraryActions(ActionTimeouts t = {}) : timeouts_(t) {}

    int32_t lock(uint32_t dev_id, bool locked) override;
    int32_t set_clock(uint32_t dev_id, const std::string &time) override;
    CommandAnswer command(uint32_t dev_id, const std::string &text, bool with_answer) override;
    int32_t send_photo(uint32_t dev_id, int32_t user_id, const std::string &file) override;
    int32_t delete_photo(uint32_t dev_id, int32_t user_id) override;
    int32_t send_finger(uint32_t dev_id, int32_t user_id, int32_t finger, const std::string &file) override;
    int32_t delete_finger(uint32_t dev_id, int32_t user_id, int32_t finger) override;
    int32_t send_document(uint32_t dev_id, DocumentKind kind, const std::string &file) override;
    int32_t start_firmware(uint32_t dev_id, const std::string &file) override;
    std::optional<int64_t> transfer_offset(uint32_t dev_id) override;

  private:
    const ActionTimeouts timeouts_;
};

}  // namespace nuv::collect::http
