/*
 * Implements library loading, folder lookup, warnings and file operations on POSIX calls. The
 * reason for a failed library load is kept per thread, so it must be read on the thread that made
 * the call, before its next load. A warning goes to the sink if one is set, else to the host's log
 * hook, else to standard error.
 */
#include <dlfcn.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/log_hook.h"
#include "platform/platform.h"

namespace nuv::platform {

bool parse_date_strict(const char *text, DateTime &out);

bool parse_date(const char *text, DateTime &out) { return parse_date_strict(text, out); }

struct LibraryHandle {
    void *handle;
};

namespace {
thread_local std::string t_library_error;  // per thread, so no lock
}  // namespace

std::string last_library_error() { return t_library_error; }

LibraryHandle *open_library(const std::string &path) {
    // RTLD_NOW resolves every undefined function at load, so a missing one fails here and not at
    // its first call.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message when read, so it is called once and the result kept; it may
        // be null.
        const char *why = dlerror();
        t_library_error = why ? why : "";
        return nullptr;
    }
    t_library_error.clear();
    return new LibraryHandle{h};  // a bound library lives as long as the process
}

void close_library(LibraryHandle *lib) {
    if (!lib) return;
    dlclose(lib->handle);
    delete lib;
}

void *find_symbol(LibraryHandle *lib, const char *name) { return lib ? dlsym(lib->handle, name) : nullptr; }

const char *library_file_name(const char *base) {
    // The returned pointer holds only until the next call on the same thread.
    static thread_local std::string name;
    name = std::string("lib") + base + ".so";
    return name.c_str();
}

namespace {
std::string folder_of(const std::string &path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return {};
    // The root keeps its slash: /opt/a.so gives /opt, but /a.so gives / and not an empty string,
    // which would mean unknown.
    return path.substr(0, pos == 0 ? 1 : pos);
}

// Process-wide: written only by tests, read by any thread that warns.
std::atomic<WarningSink> g_warning_sink{nullptr};
}  // namespace

std::string module_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&module_directory), &info) == 0 || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return folder_of(info.dli_fname);
    return folder_of(resolved);
}

std::string executable_directory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, hence the byte held back from its size.
    buf[n] = '\0';
    return folder_of(buf);
}

void warning_box(const char *text, const char *caption) {
    if (WarningSink sink = g_warning_sink.load(std::memory_order_acquire)) {
        sink(text ? text : "", caption ? caption : "");
        return;
    }
    if (send_to_log_hook(warning_level(caption), text, caption)) return;
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
}

void set_warning_sink(WarningSink sink) { g_warning_sink.store(sink, std::memory_order_release); }

bool make_directory(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    struct stat st {};
    // errno is tested before stat, which may overwrite it. An existing path that is not a
    // directory gives false.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both paths must lie on one file system, since a hard link cannot cross to another.
bool move_no_replace(const std::string &from, const std::string &to) {
    // link() fails with EEXIST instead of replacing, which rename() would do.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

bool remove_file(const std::string &path) { return unlink(path.c_str()) == 0; }

int64_t file_size(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

void raise_open_file_limit(int count) {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = static_cast<rlim_t>(count);
    if (rl.rlim_cur >= want) return;
    // The soft limit can rise only to the hard one: with a hard limit of 4096, a count of 8192
    // gives 4096.
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want ? want : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace nuv::platform
