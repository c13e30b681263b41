// Reading record lines, settings and URLs: tables of cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collector.h"
#include "record_line.h"
#include "settings.h"
#include "store.h"

namespace nuv::collect {
namespace {

TEST(RecordLine, UsualShapeIsParsedOthersKeptRaw) {
    struct Case {
        const char *raw;
        const char *user, *at, *state;  // null: not parsed
    } cases[] = {
        {"4436,2024-03-01 08:07:17,in,1001", "4436", "2024-03-01 08:07:17", "in"},
        {"17\t2024-02-29 23:59:59\tout", "17", "2024-02-29 23:59:59", "out"},
        {"A17, 2024-12-31 00:00:00 ,check-in\r", "A17", "2024-12-31 00:00:00", "check-in"},
        {"17,2023-02-29 08:00:00,in", nullptr, nullptr, nullptr},  // not a leap year
        {"17,2024-13-01 08:00:00,in", nullptr, nullptr, nullptr},
        {"17,2024-01-01 24:00:00,in", nullptr, nullptr, nullptr},
        {"17,2024-01-01 08:00,in", nullptr, nullptr, nullptr},
        {"17,2024-01-01 08:00:00", nullptr, nullptr, nullptr},  // no state
        {",2024-01-01 08:00:00,in", nullptr, nullptr, nullptr},
        {"1 7,2024-01-01 08:00:00,in", nullptr, nullptr, nullptr},
        {"door opened", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"17,2024-01-01 08:00:00,\xff", nullptr, nullptr, nullptr},  // not UTF-8: raw only
    };
    for (const Case &c : cases) {
        ParsedLine p = parse_line(c.raw);
        EXPECT_EQ(p.user_id.has_value(), c.user != nullptr) << c.raw;
        if (c.user) {
            EXPECT_EQ(*p.user_id, c.user) << c.raw;
            EXPECT_EQ(*p.punched_at, c.at) << c.raw;
            EXPECT_EQ(*p.state, c.state) << c.raw;
        }
    }
}

TEST(RecordLine, Utf8) {
    struct Case {
        std::string s;
        bool ok;
    } cases[] = {
        {"plain", true},          {"caf\xc3\xa9", true},      {"\xe2\x82\xac", true},   {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},          {"\xe2\x82", false},        {"\x80", false},          {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xff", false},         {"a\xc3(", false},
    };
    for (const Case &c : cases) EXPECT_EQ(is_utf8(c.s), c.ok) << c.s;
}

TEST(RecordLine, TerminalNamesBecomeOneSafeComponent) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"entrance/2024/a.jpg", "entrance_2024_a.jpg"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {"..", "_."},
        {"", "frame"},
        {"a\\b c.jpg", "a_b_c.jpg"},
    };
    for (const Case &c : cases) EXPECT_EQ(safe_component(c.in), c.out) << c.in;
    EXPECT_EQ(safe_component(std::string(300, 'x')).size(), 100u);
}

TEST(Clock, CivilTimeRoundTrips) {
    for (int64_t t : {0LL, 951782400LL /* 2000-02-29 */, 1709251199LL, 4102444799LL}) {
        auto back = parse_civil(format_civil(t));
        ASSERT_TRUE(back) << t;
        EXPECT_EQ(*back, t);
    }
    EXPECT_EQ(format_civil(1709251199), "2024-02-29 23:59:59");
    EXPECT_FALSE(parse_civil("2024-02-30 00:00:00"));
}

TEST(Settings, ZoneOffsets) {
    EXPECT_EQ(zone_offset("UTC", 0), 0);
    EXPECT_EQ(zone_offset("+05:30", 0), 19800);
    EXPECT_EQ(zone_offset("-03:00", 0), -10800);
    EXPECT_TRUE(zone_offset("local", 0));
    EXPECT_FALSE(zone_offset("+15:00", 0));
    EXPECT_FALSE(zone_offset("Europe/Berlin", 0));
}

class TomlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "nuv-toml-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    std::filesystem::path dir_;
};

TEST_F(TomlTest, FullFileIsRead) {
    std::string key = write("site.key", "00112233445566778899aabbccddeeff\n");
    std::string path = write("c.toml", "db = \"postgresql://collector@db/site\"\n"
                                       "server_ip = \"127.0.0.1\"\nport = 6010\n"
                                       "key_file = \"" + key + "\"\nframes = \"/var/lib/f\"\n"
                                       "time_zone = \"+01:00\"\nlog_level = \"debug\"\n"
                                       "[clock]\nsync = false\nmax_drift = 5\ninterval = 60\n"
                                       "[[terminal]]\naddress = \"10.0.0.20\"\nport = 4000\nname = \"Door\"\n"
                                       "[[terminal]]\ndev_id = 1002\ntime_zone = \"UTC\"\n");
    Settings s;
    std::string error;
    ASSERT_TRUE(load_toml(path, s, error)) << error;
    ASSERT_TRUE(finish_settings(s, error)) << error;
    EXPECT_EQ(s.db, "postgresql://collector@db/site");
    EXPECT_EQ(s.port, 6010);
    EXPECT_EQ(s.key, "00112233445566778899AABBCCDDEEFF");
    EXPECT_FALSE(s.clock.sync);
    EXPECT_EQ(s.clock.max_drift_s, 5);
    EXPECT_EQ(s.log_level, LogLevel::kDebug);
    ASSERT_EQ(s.terminals.size(), 2u);
    EXPECT_EQ(s.terminals[0].address, "10.0.0.20");
    EXPECT_EQ(s.terminals[0].port, 4000);
    EXPECT_EQ(s.terminals[1].dev_id, 1002u);
    EXPECT_EQ(s.terminals[1].time_zone, "UTC");
}

TEST_F(TomlTest, BadSettingsAreNamed) {
    std::string key = write("k", "ABCD");
    std::string bad_key = write("bad", "not hex");
    struct Case {
        std::string toml;
        std::string says;
    } cases[] = {
        {"port = 70000\n", "port wants a whole number 1..65535"},
        {"port = \"x\"\n", "port"},
        {"db = 5\n", "db wants a text"},
        {"key = \"00FF\"\n", "keys go in a file"},
        {"colour = 1\n", "unknown setting 'colour'"},
        {"log_level = \"loud\"\n", "log_level"},
        {"[clock]\nmax_drift = 0\n", "max_drift"},
        {"[clock]\nsync = 1\n", "clock.sync"},
        {"[[terminal]]\nname = \"x\"\n", "needs an address or a dev_id"},
        {"[[terminal]]\naddress = \"10.0.0.300\"\n", "terminal.address"},
        {"[[terminal]]\naddress = \"10.0.0.3\"\ncolour = 2\n", "unknown terminal setting 'colour'"},
        {"port = = 1\n", "c.toml:1"},
        {"key_file = \"" + key + "\"\ntime_zone = \"Mars\"\n", "time_zone"},
        {"key_file = \"" + bad_key + "\"\n", "key_file"},
        {"key_file = \"/nonexistent/key\"\n", "key_file: cannot read"},
        {"key_file = \"" + key + "\"\nserver_ip = \"localhost\"\n", "server_ip"},
    };
    for (const Case &c : cases) {
        Settings s;
        std::string error;
        std::string path = write("c.toml", c.toml);
        bool ok = load_toml(path, s, error) && finish_settings(s, error);
        EXPECT_FALSE(ok) << c.toml;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.toml << " -> " << error;
    }
}

TEST(Urls, PasswordsAreHidden) {
    EXPECT_EQ(redact_url("postgresql://u:pw@h:5432/db"), "postgresql://u:***@h:5432/db");
    EXPECT_EQ(redact_url("postgresql://u@h/db"), "postgresql://u@h/db");
    EXPECT_EQ(redact_url("host=h password=pw dbname=x"), "host=h password=*** dbname=x");
    EXPECT_EQ(redact_url("postgresql://h/db?password=pw&x=1"), "postgresql://h/db?password=***&x=1");
}

}  // namespace
}  // namespace nuv::collect
