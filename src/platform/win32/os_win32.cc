
// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/log_hook.h"
#include "platform/platform.h"

namespace nuv::platform {

struct LibraryHandle {
    HMODULE module;
};

LibraryHandle *open_library(const std::string &path) {
    // A full path: the link server's own imports are then looked for beside it.
    HMODULE h = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return nullptr;
    return new LibraryHandle{h};  // a bound library lives as long as the process
}

std::string last_library_error() {
    // The Windows box keeps its fixed text; no detail is added there.
    return {};
}

void close_library(LibraryHandle *lib) {
    if (!lib) return;
    FreeLibrary(lib->module);
    delete lib;
}

void *find_symbol(LibraryHandle *lib, const char *name) {
    if (!lib) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(lib->module, name));
}

const char *library_file_name(const char *base) {
    static thread_local std::string name;
    name = std::string(base) + ".dll";
    return name.c_str();
}

namespace {

std::string folder_of(const std::string &path) {
    auto pos = path.find_last_of("\\/");
    if (pos == std::string::npos) return {};
    // Keep the separator of a drive root ("C:\") so the result still names it.
    if (pos == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, pos);
}

// Full file name of a module; GetModuleFileNameA truncates silently, so the
// buffer grows until the name fits.
std::string module_file_name(HMODULE module) {
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::string(buf.data(), n);
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

// Process-wide: written only by tests, read by any thread that warns.
std::atomic<WarningSink> g_warning_sink{nullptr};

// Process-wide count of warning boxes on screen, each on its own thread:
// raised by the thread that warns, lowered by the box's thread when closed.
constexpr int kMaxOpenBoxes = 8;
std::atomic<int> g_open_boxes{0};

}  // namespace

std::string module_directory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&module_directory), &self))
        return {};
    return folder_of(module_file_name(self));
}

std::string executable_directory() {
    return folder_of(module_file_name(nullptr));
}

void warning_box(const char *text, const char *caption) {
    if (WarningSink sink = g_warning_sink.load(std::memory_order_acquire)) {
        sink(text ? text : "", caption ? caption : "");
        return;
    }
    if (send_to_log_hook(warning_level(caption), text, caption)) return;
    // The box is modal, and the thread that warns is usually a network thread
    // holding a stream lock: the box gets a thread of its own, so the caller
    // goes on at once. A terminal repeating a bad start could open boxes
    // without end; past kMaxOpenBoxes the warning goes to the debugger output.
    std::string t = text ? text : "", c = caption ? caption : "";
    if (g_open_boxes.fetch_add(1) < kMaxOpenBoxes &&
        start_detached_thread([t, c] {
            MessageBoxA(nullptr, t.c_str(), c.c_str(), MB_OK | MB_ICONWARNING);
            g_open_boxes.fetch_sub(1);
        }))
        return;
    g_open_boxes.fetch_sub(1);
    OutputDebugStringA((c + ": " + t + "\n").c_str());
}

void set_warning_sink(WarningSink sink) {
    g_warning_sink.store(sink, std::memory_order_release);
}

namespace {

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

bool parse_date_strict(const char *text, DateTime &out);

namespace {

// Digits and separators only: a text whose fields the variant parser would
// read by the locale's order, or even swap when one is out of range.
bool numeric_only(const char *text) {
    for (; *text; ++text) {
        char c = *text;
        if (!(c >= '0' && c <= '9') && c != '-' && c != '/' && c != ':' && c != ' ' && c != '.') return false;
    }
    return true;
}

}  // namespace

// The system's variant date parser for the user's default locale decides what
// is a date, with one exception: a text of digits and separators only is read
// field by field in the library's own forms (yyyy-mm-dd hh:mm:ss and the
// shorter ones), because the variant parser reads such fields in the locale's
// order and swaps a month above 12 with the day ("2016-13-01" would become 13
// January): a terminal would be set to a date nobody asked for. Every result
// is range-checked before it is trusted.
bool parse_date(const char *text, DateTime &out) {
    if (!text || !*text) return false;
    if (numeric_only(text)) return parse_date_strict(text, out);
    int wide_len = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (wide_len <= 0) return false;
    std::wstring wide(static_cast<size_t>(wide_len), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), wide_len) != wide_len) return false;
    DATE date = 0;
    if (FAILED(VarDateFromStr(wide.data(), LOCALE_USER_DEFAULT, 0, &date))) return false;
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return false;
    DateTime d{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    if (d.year < 1900 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > days_in_month(d.year, d.month) || d.hour > 23 || d.minute > 59 || d.second > 59)
        return false;
    out = d;
    return true;
}

bool make_directory(const std::string &path) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// MoveFileA never replaces an existing target.
bool move_no_replace(const std::string &from, const std::string &to) {
    return MoveFileA(from.c_str(), to.c_str()) != 0;
}

bool remove_file(const std::string &path) {
    return DeleteFileA(path.c_str()) != 0;
}

int64_t file_size(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void raise_open_file_limit(int count) {
    _setmaxstdio(count);
}

}  // namespace nuv::platform
