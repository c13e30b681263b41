// A feature's share of a device entry, created the first time the feature
// touches that device, so an entry that only links carries none of the
// features' buffers. The entry owns each part and frees it with itself; a part
// once created lives as long as its entry, so references to it stay valid.
#pragma once

#include <atomic>
#include <utility>

namespace nuv {

// Base of every part, so the entry can free a part whose type only its
// feature's folder knows.
struct FeaturePart {
    virtual ~FeaturePart() = default;
};

template <typename Part>
class FeatureSlot {
public:
    FeatureSlot() = default;
    FeatureSlot(const FeatureSlot &) = delete;
    FeatureSlot &operator=(const FeatureSlot &) = delete;
    ~FeatureSlot() { delete part_.load(); }

    // The part, created on first use. Two threads that race here both get the
    // one that was published first; the loser's is freed before anyone sees it.
    // Const because making a part changes nothing a reader of the entry sees.
    // args are the part's constructor arguments, used only when it is made.
    template <typename... Args>
    Part &get(Args &&...args) const {
        if (Part *p = peek()) return *p;
        FeaturePart *made = new Part(std::forward<Args>(args)...);
        FeaturePart *expected = nullptr;
        if (!part_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            delete made;
            return *static_cast<Part *>(expected);
        }
        return *static_cast<Part *>(made);
    }
    // The part if it exists; null means the feature never touched the device.
    Part *peek() const { return static_cast<Part *>(part_.load(std::memory_order_acquire)); }

    bool made() const { return part_.load(std::memory_order_acquire) != nullptr; }

private:
    mutable std::atomic<FeaturePart *> part_{nullptr};
};

}  // namespace nuv
