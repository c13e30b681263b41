// Tessel_init against a link server that cannot be bound. The program runs
// from a folder of its own: NUV_BINDING_CASE says what lies beside it.
#include <gtest/gtest.h>

#include <string>

#include "NUV_link_api.h"
#include "core/runtime.h"
#include "platform/platform.h"

namespace {

std::string g_warning_text, g_warning_caption;  // written by the sink, on the test thread only

void capture(const char *text, const char *caption) {
    g_warning_text = text;
    g_warning_caption = caption;
}

TEST(LinkServerBinding, FailsInitWithWarning) {
    nuv::runtime().start_keepalive = false;
    nuv::platform::set_warning_sink(&capture);
    EXPECT_EQ(Tessel_init("127.0.0.1", 9000, ""), TESSEL_E_NO_DEVICE);
    EXPECT_EQ(g_warning_caption, "Error");
    // The box text as hosts know it, then (POSIX only) where it looked and why each place failed.
    const std::string box = std::string("Load ") + nuv::platform::library_file_name("NUV_link_server") + " Error!";
    EXPECT_EQ(g_warning_text.substr(0, box.size()), box);
#if !defined(_WIN32)
    EXPECT_NE(g_warning_text.find(" (tried /"), std::string::npos) << g_warning_text;
    EXPECT_NE(g_warning_text.find(nuv::platform::library_file_name("NUV_link_server") + std::string(": ")),
              std::string::npos)
        << g_warning_text;
#else
    EXPECT_EQ(g_warning_text, box);
#endif
    EXPECT_EQ(nuv::runtime().initialised.load(), 0);
    // A second try fails the same way and stays uninitialised.
    g_warning_text.clear();
    EXPECT_EQ(Tessel_init("127.0.0.1", 9000, ""), TESSEL_E_NO_DEVICE);
    EXPECT_FALSE(g_warning_text.empty());
}

}  // namespace
