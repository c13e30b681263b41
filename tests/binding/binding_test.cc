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
    EXPECT_EQ(g_warning_text, std::string("Load ") + nuv::platform::library_file_name("NUV_link_server") + " Error!");
    EXPECT_EQ(nuv::runtime().initialised.load(), 0);
    // A second try fails the same way and stays uninitialised.
    g_warning_text.clear();
    EXPECT_EQ(Tessel_init("127.0.0.1", 9000, ""), TESSEL_E_NO_DEVICE);
    EXPECT_FALSE(g_warning_text.empty());
}

}  // namespace
