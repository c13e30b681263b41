#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "device/device_info.h"
#include "support/fake_link_server.h"

namespace nuv::test {
namespace {

constexpr uint32_t kIp = 0xC0A8010A;  // 192.168.1.10
constexpr std::array<uint8_t, 6> kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

DeviceRecord sample_record(uint32_t dev_id = 42) {
    DeviceRecord r(dev_id, 3);
    r.ip(kIp)
        .mask(0xFFFFFF00)
        .gateway(0xC0A80101)
        .server_ip(0xC0A80102)
        .server_id(-7)
        .device_port(5010)
        .server_port(65535)
        .mac(kMac)
        .lock_state(2)
        .firmware("V1.2")
        .serial("SN123");
    return r;
}

std::string line_of(const DeviceInfo &info, TimeField time) {
    char out[TESSEL_INFO_TEXT_SIZE];
    std::memset(out, 'x', sizeof out);
    size_t n = write_device_line(info, time, out);
    EXPECT_EQ(n, std::strlen(out));
    return out;
}

TEST(DeviceInfoFill, EveryFieldFromTheRecordByOffset) {
    DeviceRecord r = sample_record();
    // Garbage after the NUL of a text and in bytes the fill does not read.
    r.data()[69] = 'Z';
    r.data()[8] = 0xEE;
    DeviceInfo info;
    std::memset(&info, 0xAB, sizeof info);
    fill_device_info(info, r.data());

    const auto *b = reinterpret_cast<const uint8_t *>(&info);
    EXPECT_EQ(info.dev_id, 42);
    EXPECT_EQ(info.dev_type, 3);
    const uint8_t ip_bytes[4] = {192, 168, 1, 10}, mask_bytes[4] = {255, 255, 255, 0};
    const uint8_t gw_bytes[4] = {192, 168, 1, 1}, ser_bytes[4] = {192, 168, 1, 2};
    EXPECT_EQ(std::memcmp(b + 8, ip_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(b + 12, mask_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(b + 16, gw_bytes, 4), 0);
    EXPECT_EQ(info.dev_port, 5010);
    EXPECT_EQ(std::memcmp(b + 24, ser_bytes, 4), 0);
    EXPECT_EQ(info.ser_port, 65535);  // zero-extended, not sign-extended
    EXPECT_EQ(info.ser_id, -7);
    EXPECT_EQ(std::memcmp(info.dev_mac, kMac.data(), 6), 0);
    EXPECT_EQ(info.reserved[0] | info.reserved[1], 0);
    EXPECT_EQ(info.lock_state, 2);
    EXPECT_STREQ(info.dev_ver, "V1.2");
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(info.dev_ver[i], 0) << i;
    EXPECT_STREQ(info.dev_sn, "SN123");
    for (char c : info.dev_time) EXPECT_EQ(c, 0);
}

TEST(DeviceInfoFill, HighLockStateAndFullTexts) {
    DeviceRecord r(1);
    r.lock_state(255).firmware(std::string(32, 'v')).serial(std::string(32, 's'));
    DeviceInfo info;
    fill_device_info(info, r.data());
    EXPECT_EQ(info.lock_state, 255);
    EXPECT_EQ(std::string(info.dev_ver, 32), std::string(32, 'v'));
    EXPECT_EQ(std::string(info.dev_sn, 32), std::string(32, 's'));
}

TEST(DeviceInfoFill, NullRecordGivesZeros) {
    DeviceInfo info;
    std::memset(&info, 0xAB, sizeof info);
    fill_device_info(info, nullptr);
    const auto *b = reinterpret_cast<const uint8_t *>(&info);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(DeviceLine, MatchesTheFormatByteForByte) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    EXPECT_EQ(line_of(info, TimeField::kNull),
              "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,NULL,"
              "SN123,V1.2");
}

TEST(DeviceLine, DeviceTimeFieldAsStoredOrEmpty) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    EXPECT_EQ(
        line_of(info, TimeField::kDeviceTime),
        "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,,SN123,V1.2");
    std::strcpy(info.dev_time, "2024-02-29 23:59:58");
    EXPECT_EQ(line_of(info, TimeField::kDeviceTime),
              "3,192.168.1.10,255.255.255.0,192.168.1.1,5010,192.168.1.2,65535,-7,00:11:22:33:44:55,2,"
              "2024-02-29 23:59:58,SN123,V1.2");
}

TEST(DeviceLine, UpperCaseMacAndTextsBoundedByTheirFields) {
    DeviceInfo info{};
    const uint8_t mac[6] = {0xAB, 0xCD, 0xEF, 0x0A, 0xFF, 0x01};
    std::memcpy(info.dev_mac, mac, 6);
    // 32 characters without a NUL in each text field: the next field must not
    // run into the line.
    std::memset(info.dev_ver, 'v', 32);
    std::memset(info.dev_time, 't', 32);
    std::memset(info.dev_sn, 's', 32);
    std::string line = line_of(info, TimeField::kDeviceTime);
    EXPECT_EQ(line, "0,0.0.0.0,0.0.0.0,0.0.0.0,0,0.0.0.0,0,0,AB:CD:EF:0A:FF:01,0," + std::string(32, 't') +
                        "," + std::string(32, 's') + "," + std::string(32, 'v'));
}

TEST(DeviceLine, WidestRecordFitsTheCallersBuffer) {
    DeviceInfo info;
    std::memset(&info, 0xFF, sizeof info);  // addresses 255.255.255.255, no NUL in any text
    info.dev_type = info.dev_port = info.ser_port = info.ser_id = info.lock_state = INT32_MIN;
    char out[TESSEL_INFO_TEXT_SIZE + 16];
    std::memset(out, 'x', sizeof out);
    size_t n = write_device_line(info, TimeField::kDeviceTime, out);
    EXPECT_LT(n, static_cast<size_t>(TESSEL_INFO_TEXT_SIZE));
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[TESSEL_INFO_TEXT_SIZE], 'x');  // nothing written past the caller's 255 bytes
    // Not cut: the line ends with the whole version field.
    EXPECT_EQ(std::string(out + n - 32, 32), std::string(32, '\xFF'));
}

TEST(DeviceLine, SmallBufferIsCutAndTerminated) {
    DeviceInfo info;
    fill_device_info(info, sample_record().data());
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(write_device_line(info, TimeField::kNull, out, 6), 5u);
    EXPECT_STREQ(out, "3,192");
    EXPECT_EQ(out[6], 'x');
    EXPECT_EQ(write_device_line(info, TimeField::kNull, out, 0), 0u);
    EXPECT_EQ(out[0], '3');
}

}  // namespace
}  // namespace nuv::test
