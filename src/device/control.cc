// Control exports: free-text commands (with and without an answer), lock,
// clock and address settings.
#include <cctype>
#include <cstring>
#include <string_view>

#include "NUV_link_api.h"
#include "core/bytes.h"
#include "core/link_server.h"
#include "core/op_state.h"
#include "core/request.h"
#include "core/text.h"
#include "device/packed_time.h"
#include "messages/catalogue.h"
#include "platform/platform.h"

namespace nuv {
namespace {

constexpr size_t kMaxCommandLength = 1024;
constexpr size_t kCommandMeasureBound = 1100;
constexpr size_t kCommandHeader = 8;
constexpr size_t kReplyMeasureBound = 1024;
constexpr size_t kMaxReplyCopy = 1020;
constexpr uint16_t kAddressPort = 3350;
constexpr int32_t kAddressAckTimeoutMs = 500;
constexpr uint32_t kNotAnAddress = 0xFFFFFFFFu;

// One message of the command channel: type 16 (command) or 5 (command with
// answer), number at bytes 4-7 filled by the exchange, text and NUL from 8.
struct CommandMessage {
    uint8_t bytes[kCommandHeader + kMaxCommandLength + 1];
    uint16_t length;
};

// False when the text is longer than a terminal takes; a null text is empty.
bool build_command(MessageType type, const char *cmd_line, CommandMessage &out) {
    const size_t n = bounded_length(cmd_line, kCommandMeasureBound);
    if (n > kMaxCommandLength) return false;
    out.length = static_cast<uint16_t>(kCommandHeader + n + 1);
    MessageWriter w(out.bytes, out.length);
    w.u8(0, type_byte(type));
    w.text(kCommandHeader, std::string_view(cmd_line ? cmd_line : "", n));
    return true;
}

int32_t send_command(int32_t dev_id, const char *cmd_line, int32_t timeout) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    CommandMessage msg;
    if (!build_command(MessageType::kCommand, cmd_line, msg)) return TESSEL_E_REFUSED;
    int32_t state;
    {
        platform::LockGuard guard(entry->request_lock);
        state = exchange(*entry, msg.bytes, msg.length, RequestSpec{kOpCommand, true}, timeout);
    }
    if (state == kOpIdle) return TESSEL_OK;
    return state == kOpRefused ? TESSEL_E_REFUSED : TESSEL_E_TIMEOUT;
}

int32_t send_command_with_answer(int32_t dev_id, const char *cmd_line, int32_t *ret_int, char *ret_text,
                                 int32_t timeout) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    CommandMessage msg;
    if (!build_command(MessageType::kCommandReturn, cmd_line, msg)) return TESSEL_E_REFUSED;
    platform::LockGuard guard(entry->request_lock);
    entry->cmd_ret_text[0] = '\0';
    const int32_t state =
        exchange(*entry, msg.bytes, msg.length, RequestSpec{kOpCommandReturn, true}, timeout);
    if (state == kOpIdle) {
        // The type 6 handler wrote both before it moved op_state. A null output
        // is skipped rather than written through.
        if (ret_int) *ret_int = entry->cmd_ret_int.load();
        if (ret_text) {
            size_t n = bounded_length(entry->cmd_ret_text, kReplyMeasureBound);
            if (n > kMaxReplyCopy) n = kMaxReplyCopy;
            std::memcpy(ret_text, entry->cmd_ret_text, n);
            ret_text[n] = '\0';
        }
        return TESSEL_OK;
    }
    return state == kOpCommandReturn ? TESSEL_E_REFUSED : TESSEL_E_TIMEOUT;
}

int32_t lock_device(int32_t dev_id, int32_t islock, int32_t timeout) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    uint8_t msg[10];
    MessageWriter w(msg, sizeof msg);
    w.u8(0, type_byte(MessageType::kLock));
    w.u8(2, static_cast<uint8_t>(islock & 0xFF));
    platform::LockGuard guard(entry->request_lock);
    return exchange(*entry, msg, sizeof msg, RequestSpec{kOpLock, false}, timeout) == kOpIdle
               ? TESSEL_OK
               : TESSEL_E_TIMEOUT;
}

int32_t set_clock(int32_t dev_id, const char *datatime, int32_t timeout) {
    DeviceEntry *entry = find_entry(dev_id);
    if (!entry) return TESSEL_E_NO_DEVICE;
    platform::DateTime when{};
    if (!platform::parse_date(datatime ? datatime : "", when)) return TESSEL_E_REFUSED;
    uint8_t msg[24];
    MessageWriter w(msg, sizeof msg);
    w.u8(0, type_byte(MessageType::kStatus));
    w.u8(2, 2);  // set the clock
    w.u32(4, encode_packed_time(when));
    std::memset(msg + 8, 0xFF, 16);
    platform::LockGuard guard(entry->request_lock);
    return exchange(*entry, msg, sizeof msg, RequestSpec{kOpClock, false}, timeout) == kOpIdle
               ? TESSEL_OK
               : TESSEL_E_TIMEOUT;
}

// One part of a dotted address in C notation: 0x.. hexadecimal, 0.. octal,
// else decimal. False for no digits, a bad octal digit or a value past 32 bits.
bool address_part(const char *&p, uint32_t &out) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    uint32_t base = 10;
    if (*p == '0') {
        ++p;
        base = 8;
        if (*p == 'x' || *p == 'X') {
            base = 16;
            ++p;
            if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
        }
    }
    uint64_t value = 0;
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        uint32_t digit;
        if (std::isdigit(c)) {
            digit = static_cast<uint32_t>(c - '0');
            if (digit >= base) return false;
        } else if (base == 16 && std::isxdigit(c)) {
            digit = static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
        } else {
            break;
        }
        value = value * base + digit;
        if (value > 0xFFFFFFFFu) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// The classic inet_addr reading: one to four parts, the last filling the bytes
// left (a, a.b with b in 24 bits, a.b.c with c in 16 bits, a.b.c.d), trailing
// white space allowed. Host order; 0xFFFFFFFF for anything else, as inet_addr
// gives, so 255.255.255.255 cannot be told from a bad text.
uint32_t parse_ipv4_host_order(const char *text) {
    if (!text) return kNotAnAddress;
    const char *p = text;
    uint32_t parts[4];
    int count = 0;
    for (;;) {
        if (!address_part(p, parts[count])) return kNotAnAddress;
        ++count;
        if (*p != '.') break;
        if (count == 4) return kNotAnAddress;
        ++p;
    }
    if (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) return kNotAnAddress;
    uint32_t value = parts[count - 1];
    const uint32_t last_limit[] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    if (value > last_limit[count - 1]) return kNotAnAddress;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return kNotAnAddress;
        value |= parts[i] << (24 - 8 * i);
    }
    return value;
}

int32_t set_address(int32_t dev_id, const char *ip, const char *mask, const char *gateway) {
    uint8_t msg[32];
    MessageWriter w(msg, sizeof msg);
    w.u8(0, type_byte(MessageType::kStatus));
    // Three unaligned host-order words, little-endian: 192.168.1.10 travels as 10, 1, 168, 192.
    w.u32(2, parse_ipv4_host_order(ip));
    w.u32(6, parse_ipv4_host_order(mask));
    w.u32(10, parse_ipv4_host_order(gateway));
    w.u16(14, kAddressPort);
    // The terminal need not be linked or known: the link server reaches it unlinked.
    const int32_t acked = link_nolink_ack(static_cast<uint32_t>(dev_id), "0.0.0.0", kAddressPort, msg,
                                          sizeof msg, kAddressAckTimeoutMs);
    return acked != 0 ? TESSEL_OK : TESSEL_E_TIMEOUT;
}

}  // namespace
}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd(int32_t dev_id, const char *cmd_line, int32_t timeout) {
    return nuv::send_command(dev_id, cmd_line, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_cmd_ret(int32_t dev_id, const char *cmd_line,
                                                      int32_t *cmd_ret_int, char *cmd_ret_strbuf,
                                                      int32_t timeout) {
    return nuv::send_command_with_answer(dev_id, cmd_line, cmd_ret_int, cmd_ret_strbuf, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_lock_dev(int32_t dev_id, int32_t islock, int32_t timeout) {
    return nuv::lock_device(dev_id, islock, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_datatime(int32_t dev_id, const char *datatime, int32_t timeout) {
    return nuv::set_clock(dev_id, datatime, timeout);
}
TESSEL_EXPORT int32_t TESSEL_CALL Tessel_set_ip(int32_t dev_id, const char *ip_addr, const char *mask_addr,
                                                const char *gateway_addr) {
    return nuv::set_address(dev_id, ip_addr, mask_addr, gateway_addr);
}

}  // extern "C"
