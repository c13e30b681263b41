#include "automation/com_module.h"

#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace nuv::automation {

const GUID APPID_NUV_link_api = {
    0x5e0c7a21, 0x3b4d, 0x4f8e, {0x9a, 0x61, 0x2c, 0x7d, 0x9e, 0x4b, 0x1a, 0x03}};

namespace {

// Process-wide lock count of the module; changed atomically by any thread.
std::atomic<long> g_lock_count{0};

HMODULE own_module() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &self);
    return self;
}

// The cached type information of IVanto_API: loaded on first use under
// g_type_info_lock, then kept (with its reference) for the life of the process.
platform::Lock &type_info_lock() {
    static platform::Lock lock;
    return lock;
}
ITypeInfo *g_type_info = nullptr;

}  // namespace

void module_lock() {
    g_lock_count.fetch_add(1, std::memory_order_acq_rel);
}
void module_unlock() {
    g_lock_count.fetch_sub(1, std::memory_order_acq_rel);
}
long module_lock_count() {
    return g_lock_count.load(std::memory_order_acquire);
}

std::wstring module_path_wide() {
    HMODULE self = own_module();
    if (!self) return {};
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(self, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string module_path() {
    std::wstring wide = module_path_wide();
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow.data(), n, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(n - 1));
    return narrow;
}

ITypeInfo *vanto_type_info(HRESULT &hr) {
    platform::LockGuard guard(type_info_lock());
    if (!g_type_info) {
        // The type library resource of this very module: it always matches the
        // code, registered or not.
        std::wstring path = module_path_wide();
        if (path.empty()) {
            hr = HRESULT_FROM_WIN32(GetLastError());
            return nullptr;
        }
        ITypeLib *lib = nullptr;
        hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
        if (FAILED(hr)) return nullptr;
        hr = lib->GetTypeInfoOfGuid(IID_IVanto_API, &g_type_info);
        lib->Release();
        if (FAILED(hr)) {
            g_type_info = nullptr;
            return nullptr;
        }
    }
    hr = S_OK;
    g_type_info->AddRef();
    return g_type_info;
}

}  // namespace nuv::automation
