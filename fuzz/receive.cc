// The receive path: a script of link reports, inbound messages of every type
// for a few devices, and host calls that return at once, through the fake
// link server. Input layout, repeated: op (1 byte), device (1 byte), then for
// a message: sequence (1 byte, signed), length (2 bytes) and the bytes.
//
// Built a second time with NUV_FUZZ_HOST_THREAD (fuzz_receive_concurrent):
// the last byte of the input then gives a number of host calls (up to 15,
// one byte each before it: export and device) that a host thread makes while
// the script runs, among them requests that wait a few milliseconds for their
// answer, so an answer in the script may meet a waiting request. The fake's
// records are cleared between inputs there, so memory stays flat.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "NUV_link_api.h"
#include "core/dispatch.h"
#include "core/link_server.h"
#include "core/runtime.h"
#include "messages/catalogue.h"
#include "support/fake_link_server.h"

using nuv::test::FakeLinkServer;

namespace {

constexpr int kDevices = 4;
// Records the fake link server keeps for the devices, stable for the process.
uint8_t g_records[kDevices][128];

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    nuv::runtime().start_keepalive = false;
    nuv::install_link_server(FakeLinkServer::instance().api());
    Tessel_init("127.0.0.1", 9000, "00112233445566778899AABBCCDDEEFF");
}

uint32_t dev_id(uint8_t b) {
    return 100u + (b % kDevices) * 256u;
}  // all in one bucket

#ifdef NUV_FUZZ_HOST_THREAD
// One host call; requests wait at most 2 ms.
void host_call(uint8_t b) {
    int32_t id = static_cast<int32_t>(dev_id(b >> 4));
    int32_t out = 0, out2 = 0;
    char text[1100];
    DeviceInfo info{};
    switch (b % 8) {
        case 0:
            Tessel_get_online(id, 1, &info, 2);
            break;
        case 1:
            Tessel_send_cmd(id, "beep", 2);
            break;
        case 2:
            Tessel_send_cmd_ret(id, "echo x", &out, text, 2);
            break;
        case 3:
            Tessel_get_record(id, &out, text, 0);
            Tessel_record_ack(id);
            break;
        case 4:
            Tessel_select_record(&out, 1);
            break;
        case 5:
            Tessel_get_remain(id, &out, &out2);
            break;
        case 6:
            Tessel_lock_dev(id, b & 1, 2);
            break;
        case 7:
            Tessel_select_dev(1, 1);
            Tessel_select_dev(1, 0);
            break;
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup_once();
#ifdef NUV_FUZZ_HOST_THREAD
    FakeLinkServer::instance().reset();
    std::vector<uint8_t> host;
    if (size > 0) {
        size_t calls = data[size - 1] % 16;
        if (calls > size - 1) calls = size - 1;
        host.assign(data + size - 1 - calls, data + size - 1);
        size -= calls + 1;
    }
    std::thread host_thread([&host] {
        for (uint8_t b : host) host_call(b);
    });
    struct Join {
        std::thread &t;
        ~Join() { t.join(); }
    } join{host_thread};
#endif
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint8_t op = data[pos] % 8;
        uint32_t id = dev_id(data[pos + 1]);
        pos += 2;
        int32_t out = 0;
        char text[1100];
        switch (op) {
            case 0: {
                uint8_t *rec = g_records[(id - 100u) / 256u];
                std::memset(rec, 0, 128);
                std::memcpy(rec, &id, 4);
                rec[48] = static_cast<uint8_t>(1 + (pos & 1));
                FakeLinkServer::instance().link(id, rec);
                break;
            }
            case 1:
            case 2:
            case 3: {
                const bool catalogue_type = op == 3;
                if (pos + 3 > size) return 0;
                int32_t seq = static_cast<int8_t>(data[pos]);
                size_t len = data[pos + 1] | (data[pos + 2] << 8);
                pos += 3;
                if (len > size - pos) len = size - pos;
                // The exact length, so the sanitizer sees any read past the end.
                std::vector<uint8_t> msg(data + pos, data + pos + len);
                pos += len;
                // One op in three spends its message on a type the library handles,
                // so mutations of the type byte do not mostly land on ignored ones.
                if (catalogue_type && !msg.empty()) {
                    const auto &info = nuv::kMessageCatalogue[msg[0] % nuv::kMessageTypes];
                    msg[0] = nuv::type_byte(info.type);
                }
                nuv::receive_callback(id, 0, msg.data(), static_cast<uint32_t>(msg.size()), seq);
                break;
            }
            case 4:
                Tessel_get_record(static_cast<int32_t>(id), &out, text, 0);
                break;
            case 5:
                Tessel_select_record(&out, 0);
                Tessel_record_ack(static_cast<int32_t>(id));
                break;
            case 6:
                Tessel_get_remain(static_cast<int32_t>(id), &out, &out);
                Tessel_get_process(static_cast<int32_t>(id), &out);
                break;
            case 7:
                Tessel_get_online(static_cast<int32_t>(id), 0, nullptr, 0);
                Tessel_select_dev(1, 0);
                break;
        }
    }
    return 0;
}
