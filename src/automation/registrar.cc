// Self-registration: the application-identifier script (101) and the class
// script (104) as tables of keys, a small registrar that runs them in either
// direction, and the two entry points the registration tool calls.
#include <string>
#include <vector>

#include "automation/com_module.h"
//
#include <olectl.h>  // SELFREG_E_CLASS

namespace nuv::automation {
namespace {

enum class OnUnregister {
    kKeep,        // the key itself stays (shared roots: AppID, CLSID)
    kRemove,      // removed; one that holds someone else's subkey stays, stripped of our values
    kRemoveTree,  // removed with all its subkeys
};

struct Value {
    const wchar_t *name;  // null: the key's default value
    const wchar_t *data;  // may contain %APPID%, %CLSID%, %LIBID%, %MODULE%
};

struct Key {
    const wchar_t *path;  // under HKEY_CLASSES_ROOT
    std::vector<Value> values;
    OnUnregister on_unregister;
    bool force_remove = false;  // deleted with its subkeys before it is written
};

// Script 101: the application identifier.
const std::vector<Key> &app_id_script() {
    static const std::vector<Key> keys = {
        {L"AppID", {}, OnUnregister::kKeep},
        {L"AppID\\%APPID%", {{nullptr, L"NUV_link_api"}}, OnUnregister::kRemove},
        {L"AppID\\NUV_link_api.DLL", {{L"AppID", L"%APPID%"}}, OnUnregister::kRemove},
    };
    return keys;
}

// Script 104: the class Vanto_API, its names and its server.
const std::vector<Key> &class_script() {
    static const std::vector<Key> keys = {
        {L"NUV_link_api.Vanto_API.1", {{nullptr, L"Vanto_API Class"}}, OnUnregister::kRemove},
        {L"NUV_link_api.Vanto_API.1\\CLSID", {{nullptr, L"%CLSID%"}}, OnUnregister::kRemove},
        {L"NUV_link_api.Vanto_API", {{nullptr, L"Vanto_API Class"}}, OnUnregister::kRemove},
        {L"NUV_link_api.Vanto_API\\CLSID", {{nullptr, L"%CLSID%"}}, OnUnregister::kRemove},
        {L"NUV_link_api.Vanto_API\\CurVer", {{nullptr, L"NUV_link_api.Vanto_API.1"}}, OnUnregister::kRemove},
        {L"CLSID", {}, OnUnregister::kKeep},
        {L"CLSID\\%CLSID%",
         {{nullptr, L"Vanto_API Class"}, {L"AppID", L"%APPID%"}},
         OnUnregister::kRemoveTree,
         true},
        {L"CLSID\\%CLSID%\\ProgID", {{nullptr, L"NUV_link_api.Vanto_API.1"}}, OnUnregister::kRemove},
        {L"CLSID\\%CLSID%\\VersionIndependentProgID",
         {{nullptr, L"NUV_link_api.Vanto_API"}},
         OnUnregister::kRemove},
        {L"CLSID\\%CLSID%\\Programmable", {}, OnUnregister::kRemove, true},
        {L"CLSID\\%CLSID%\\InprocServer32",
         {{nullptr, L"%MODULE%"}, {L"ThreadingModel", L"Free"}},
         OnUnregister::kRemove},
        {L"CLSID\\%CLSID%\\TypeLib", {{nullptr, L"%LIBID%"}}, OnUnregister::kRemove},
    };
    return keys;
}

std::wstring braced(const GUID &guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// The registrar's replacement variables.
std::wstring expand(const wchar_t *pattern, const std::wstring &module) {
    struct Variable {
        const wchar_t *name;
        std::wstring value;
    };
    const Variable vars[] = {{L"%APPID%", braced(APPID_NUV_link_api)},
                             {L"%CLSID%", braced(CLSID_Vanto_API)},
                             {L"%LIBID%", braced(LIBID_NUV_link_apiLib)},
                             {L"%MODULE%", module}};
    std::wstring out = pattern;
    for (const auto &v : vars) {
        std::wstring name = v.name;
        for (size_t pos = out.find(name); pos != std::wstring::npos;
             pos = out.find(name, pos + v.value.size()))
            out.replace(pos, name.size(), v.value);
    }
    return out;
}

HRESULT from_status(LONG status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

bool has_subkeys(HKEY key) {
    DWORD count = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           count > 0;
}

// Deletes a key and everything below it; a missing key counts as deleted.
LONG delete_tree(HKEY root, const std::wstring &path) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    for (;;) {
        wchar_t name[256];
        DWORD len = 256;
        status = RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) break;
        status = delete_tree(key, name);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (status != ERROR_NO_MORE_ITEMS && status != ERROR_SUCCESS) return status;
    status = RegDeleteKeyW(root, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

HRESULT register_script(const std::vector<Key> &script, const std::wstring &module) {
    for (const Key &k : script) {
        std::wstring path = expand(k.path, module);
        if (k.force_remove) {
            LONG status = delete_tree(HKEY_CLASSES_ROOT, path);
            if (status != ERROR_SUCCESS) return from_status(status);
        }
        HKEY key = nullptr;
        LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) return from_status(status);
        for (const Value &v : k.values) {
            std::wstring data = expand(v.data, module);
            status = RegSetValueExW(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                                    static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
            if (status != ERROR_SUCCESS) break;
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return from_status(status);
    }
    return S_OK;
}

// Children before parents. A key that is to be removed but holds a subkey of
// someone else's is not deleted with it (that would destroy another program's
// registration): the values we wrote are taken out of it, the rest of the
// script still runs, and the script fails with SELFREG_E_CLASS, so that the
// caller learns the registration is not wholly gone.
HRESULT unregister_script(const std::vector<Key> &script, const std::wstring &module) {
    HRESULT result = S_OK;
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        std::wstring path = expand(it->path, module);
        LONG status = ERROR_SUCCESS;
        if (it->on_unregister == OnUnregister::kKeep) continue;
        if (it->on_unregister == OnUnregister::kRemoveTree) {
            status = delete_tree(HKEY_CLASSES_ROOT, path);
        } else {
            HKEY key = nullptr;
            status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key);
            if (status == ERROR_FILE_NOT_FOUND) continue;
            if (status != ERROR_SUCCESS) return from_status(status);
            bool busy = has_subkeys(key);
            if (busy) {
                for (const Value &v : it->values) {
                    LONG gone = RegDeleteValueW(key, v.name);
                    if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) status = gone;
                }
            }
            RegCloseKey(key);
            if (status != ERROR_SUCCESS) return from_status(status);
            if (busy) {
                result = SELFREG_E_CLASS;
                continue;
            }
            status = RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        }
        if (status != ERROR_SUCCESS) return from_status(status);
    }
    return result;
}

std::wstring folder_of(const std::wstring &path) {
    auto pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos);
}

HRESULT register_type_library(const std::wstring &module) {
    ITypeLib *lib = nullptr;
    HRESULT hr = LoadTypeLibEx(module.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr)) return hr;
    // RegisterTypeLib takes writable strings; it does not change them.
    std::wstring path = module;
    std::wstring help_dir = folder_of(module);
    hr = RegisterTypeLib(lib, path.data(), help_dir.empty() ? nullptr : help_dir.data());
    lib->Release();
    return hr;
}

HRESULT unregister_type_library(const std::wstring &module) {
    // Not registered (an earlier unregistration got this far): nothing to do,
    // so that unregistering again can finish what the first run could not.
    HKEY registered = nullptr;
    std::wstring version_key = L"TypeLib\\" + braced(LIBID_NUV_link_apiLib) + L"\\1.0";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, version_key.c_str(), 0, KEY_READ, &registered) == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (registered) RegCloseKey(registered);
    // The locale and system kind as the type library itself states them.
    LCID lcid = LOCALE_NEUTRAL;
    SYSKIND kind = SYS_WIN32;
    ITypeLib *lib = nullptr;
    if (SUCCEEDED(LoadTypeLibEx(module.c_str(), REGKIND_NONE, &lib))) {
        TLIBATTR *attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            lcid = attr->lcid;
            kind = attr->syskind;
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return UnRegisterTypeLib(LIBID_NUV_link_apiLib, 1, 0, lcid, kind);
}

// The registration runs in the system default locale and gives the caller's
// thread its own back, whatever the outcome.
class SystemLocale {
  public:
    SystemLocale() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocale() { SetThreadLocale(saved_); }
    SystemLocale(const SystemLocale &) = delete;
    SystemLocale &operator=(const SystemLocale &) = delete;

  private:
    LCID saved_;
};

}  // namespace

HRESULT register_server() {
    SystemLocale locale;
    std::wstring module = module_path_wide();
    if (module.empty()) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr = register_script(app_id_script(), module);
    if (SUCCEEDED(hr)) hr = register_script(class_script(), module);
    if (SUCCEEDED(hr)) hr = register_type_library(module);
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT unregister_server() {
    SystemLocale locale;
    std::wstring module = module_path_wide();
    if (module.empty()) return HRESULT_FROM_WIN32(GetLastError());
    // The class and its type library go together, even when a key of the
    // class had to stay; the application identifier only after both.
    HRESULT hr = unregister_script(class_script(), module);
    if (SUCCEEDED(hr) || hr == SELFREG_E_CLASS) {
        HRESULT lib = unregister_type_library(module);
        if (SUCCEEDED(hr)) hr = lib;
    }
    if (SUCCEEDED(hr)) hr = unregister_script(app_id_script(), module);
    return SUCCEEDED(hr) ? S_OK : hr;
}

}  // namespace nuv::automation

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return nuv::automation::register_server();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return nuv::automation::unregister_server();
}
