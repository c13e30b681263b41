#include "core/link_server.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace nuv {
namespace {

// Process-wide binding. g_api is written by bind_link_server (once, under
// g_bind_mutex) or by a test's install_link_server before any other thread
// runs, and published through g_active; readers load g_active only.
std::mutex g_bind_mutex;
LinkServerApi g_loaded;
const LinkServerApi *g_installed = nullptr;
std::atomic<const LinkServerApi *> g_active{nullptr};
int g_bind_outcome = 0;  // 0 not tried, 1 bound, -1 failed; guarded by g_bind_mutex
std::string g_load_tried;  // what the failed binding tried and why each failed; guarded by g_bind_mutex
const LinkServerApi g_none{};
platform::LibraryHandle *g_library = nullptr;  // the bound library, kept loaded; guarded by g_bind_mutex

template <typename Fn>
bool lookup(platform::LibraryHandle *lib, const char *name, Fn &slot) {
    slot = reinterpret_cast<Fn>(platform::find_symbol(lib, name));
    return slot != nullptr;
}

// tried: gains "path: why" for a folder that gave no usable link server.
bool load_from(const std::string &dir, LinkServerApi &api, std::string &tried) {
    if (dir.empty()) return false;
    std::string path = dir + platform::kPathSeparator + platform::library_file_name("NUV_link_server");
    auto note = [&](const std::string &why) {
        if (tried.find(path + ": ") == std::string::npos) tried += (tried.empty() ? "" : "; ") + path + ": " + why;
    };
    if (platform::file_size(path) < 0) {
        note("no such file");
        return false;
    }
    platform::LibraryHandle *lib = platform::open_library(path);
    if (!lib) {
        std::string why = platform::last_library_error();
        note(why.empty() ? "cannot be loaded" : why);
        return false;
    }
    LinkServerApi found;
    // The entry points the library calls must all be there; the four it never
    // calls are looked up for completeness only.
    bool ok = lookup(lib, "vanto_server_init", found.server_init);
    ok = lookup(lib, "vanto_server_send", found.server_send) && ok;
    ok = lookup(lib, "vanto_server_linkto", found.server_linkto) && ok;
    ok = lookup(lib, "vanto_kill_dev", found.kill_dev) && ok;
    ok = lookup(lib, "vanto_search_dev", found.search_dev) && ok;
    lookup(lib, "vanto_server_link_proxy", found.server_link_proxy);
    lookup(lib, "vanto_proxy_state", found.proxy_state);
    ok = lookup(lib, "vanto_server_enable", found.server_enable) && ok;
    lookup(lib, "vanto_server_sendack", found.server_sendack);
    ok = lookup(lib, "vanto_server_nolink_ack", found.server_nolink_ack) && ok;
    lookup(lib, "vanto_server_set", found.server_set);
    if (!ok) {
        platform::close_library(lib);
        note("an entry point is missing");
        return false;
    }
    api = found;
    g_library = lib;
    return true;
}

}  // namespace

const LinkServerApi &link_server() {
    const LinkServerApi *api = g_active.load(std::memory_order_acquire);
    return api ? *api : g_none;
}

void install_link_server(const LinkServerApi *api) {
    std::lock_guard<std::mutex> guard(g_bind_mutex);
    g_installed = api;
    g_active.store(api ? api : (g_bind_outcome == 1 ? &g_loaded : nullptr), std::memory_order_release);
}

bool bind_link_server() {
    std::lock_guard<std::mutex> guard(g_bind_mutex);
    if (g_installed) {
        g_active.store(g_installed, std::memory_order_release);
        return true;
    }
    if (g_bind_outcome == 0) {
        bool ok = load_from(platform::module_directory(), g_loaded, g_load_tried) ||
                  load_from(platform::executable_directory(), g_loaded, g_load_tried);
        g_bind_outcome = ok ? 1 : -1;
    }
    if (g_bind_outcome != 1) {
        std::string text = std::string("Load ") +
#if defined(_WIN32)
                           "NUV_link_server.dll"
#else
                           platform::library_file_name("NUV_link_server")
#endif
                           + " Error!";
#if !defined(_WIN32)
        // The box text stays as hosts know it; the detail tells a user where
        // the library looked and what the loader said.
        text += " (tried " + (g_load_tried.empty() ? std::string("no folder") : g_load_tried) + ")";
#endif
        platform::warning_box(text.c_str(), "Error");
        return false;
    }
    g_active.store(&g_loaded, std::memory_order_release);
    return true;
}

int32_t link_send(uint32_t dev_id, const uint8_t *message, uint16_t length) {
    auto fn = link_server().server_send;
    return fn ? fn(dev_id, message, length) : -1;
}
int32_t link_linkto(uint32_t dev_id, uint32_t ip, uint16_t port) {
    auto fn = link_server().server_linkto;
    return fn ? fn(dev_id, ip, port) : -1;
}
int32_t link_kill(uint32_t dev_id) {
    auto fn = link_server().kill_dev;
    return fn ? fn(dev_id) : -1;
}
int32_t link_search(uint16_t port, int32_t mode, const char *ip, vanto_search_cb cb) {
    auto fn = link_server().search_dev;
    return fn ? fn(port, mode, ip, cb) : -1;
}
int32_t link_nolink_ack(uint32_t dev_id, const char *ip, uint16_t port, const uint8_t *message, uint16_t length,
                        int32_t timeout_ms) {
    auto fn = link_server().server_nolink_ack;
    return fn ? fn(dev_id, ip, port, message, length, timeout_ms) : 0;
}

}  // namespace nuv
