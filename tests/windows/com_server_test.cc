// The built NUV_link_api.dll as an in-process COM server under the system's
// own tools: regsvr32 registers and unregisters it, the registry is read
// back, and clients create the class by its name.
// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <gtest/gtest.h>
#include <ole2.h>
#include <olectl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The three GUIDs differ in their last two digits only (03, 02, 00), so they are easily swapped;
// they must equal the ones the library registers.
const std::wstring kAppId = L"{5E0C7A21-3B4D-4F8E-9A61-2C7D9E4B1A03}";
const std::wstring kClsid = L"{5E0C7A21-3B4D-4F8E-9A61-2C7D9E4B1A02}";
const std::wstring kLibid = L"{5E0C7A21-3B4D-4F8E-9A61-2C7D9E4B1A00}";

// A null module handle stands for the test program itself. Both the DLL and client.js are looked
// for in its directory.
std::wstring here() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

std::wstring dll_path() {
    return here() + L"\\NUV_link_api.dll";
}

// Runs a program of the system and returns its exit code (-1: did not finish).
int run(const std::wstring &command_line, DWORD limit_ms = 60000) {
    // CreateProcessW may write into the command line, so it gets a buffer of its own; the closing
    // NUL has to be added because the range stops before it.
    std::vector<wchar_t> cmd(command_line.begin(), command_line.end());
    cmd.push_back(0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return -2;
    // Stays -1 unless the program ends within the limit; a program that could not be started gives
    // -2 above.
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, limit_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// /s suppresses the message boxes, which nobody would close in an automatic run, leaving regsvr32
// to hang until the 60-second limit. The quotes keep a path with spaces together.
int regsvr32(bool unregister) {
    return run(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dll_path() + L"\"");
}

bool key_exists(const std::wstring &path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

struct KeyContent {
    std::map<std::wstring, std::wstring> values;  // "" is the default value
    std::set<std::wstring> subkeys;
};

// Collects one level of a key: subkey names and string values. Both loops end at the first call
// that does not succeed, normally because no entry is left. out is added to, not cleared, so
// callers pass an empty one.
bool read_key(const std::wstring &path, KeyContent &out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Reset in each round, because the call overwrites it with the length of the name found.
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.subkeys.insert(name);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD len = 256, type = 0;
        BYTE data[2048];
        DWORD size = sizeof data;
        if (RegEnumValueW(key, i, name, &len, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << name;
        // size counts bytes and includes a stored NUL. Going through c_str() cuts the string
        // there, so that it compares equal to a plain literal.
        out.values[name] = std::wstring(reinterpret_cast<wchar_t *>(data), size / sizeof(wchar_t)).c_str();
    }
    RegCloseKey(key);
    return true;
}

struct ExpectedKey {
    std::wstring path;
    std::map<std::wstring, std::wstring> values;
    std::set<std::wstring> subkeys;
};

// The full content of each key the registration must leave, subkeys included, so that an entry too
// many fails as well as a missing one. The type library is checked separately, and InprocServer32
// names the DLL beside the test program.
std::vector<ExpectedKey> expected_keys() {
    return {
        {L"AppID\\" + kAppId, {{L"", L"NUV_link_api"}}, {}},
        {L"AppID\\NUV_link_api.DLL", {{L"AppID", kAppId}}, {}},
        {L"NUV_link_api.Vanto_API.1", {{L"", L"Vanto_API Class"}}, {L"CLSID"}},
        {L"NUV_link_api.Vanto_API.1\\CLSID", {{L"", kClsid}}, {}},
        {L"NUV_link_api.Vanto_API", {{L"", L"Vanto_API Class"}}, {L"CLSID", L"CurVer"}},
        {L"NUV_link_api.Vanto_API\\CLSID", {{L"", kClsid}}, {}},
        {L"NUV_link_api.Vanto_API\\CurVer", {{L"", L"NUV_link_api.Vanto_API.1"}}, {}},
        {L"CLSID\\" + kClsid,
         {{L"", L"Vanto_API Class"}, {L"AppID", kAppId}},
         {L"ProgID", L"VersionIndependentProgID", L"Programmable", L"InprocServer32", L"TypeLib"}},
        {L"CLSID\\" + kClsid + L"\\ProgID", {{L"", L"NUV_link_api.Vanto_API.1"}}, {}},
        {L"CLSID\\" + kClsid + L"\\VersionIndependentProgID", {{L"", L"NUV_link_api.Vanto_API"}}, {}},
        {L"CLSID\\" + kClsid + L"\\Programmable", {}, {}},
        {L"CLSID\\" + kClsid + L"\\InprocServer32", {{L"", dll_path()}, {L"ThreadingModel", L"Free"}}, {}},
        {L"CLSID\\" + kClsid + L"\\TypeLib", {{L"", kLibid}}, {}},
    };
}

void expect_registered() {
    for (const ExpectedKey &want : expected_keys()) {
        SCOPED_TRACE(want.path);
        KeyContent got;
        ASSERT_TRUE(read_key(want.path, got));
        EXPECT_EQ(got.subkeys, want.subkeys);
        std::map<std::wstring, std::wstring> values = got.values;
        // The path is compared without regard to case, since Windows paths may be stored in
        // another spelling. It is then replaced by dll_path(), so the exact comparison of the maps
        // below does not fail on case.
        auto module = values.find(L"");
        if (want.path.ends_with(L"InprocServer32") && module != values.end()) {
            EXPECT_EQ(CompareStringOrdinal(module->second.c_str(), -1, dll_path().c_str(), -1, TRUE),
                      CSTR_EQUAL)
                << std::string(module->second.begin(), module->second.end());
            module->second = dll_path();
        }
        EXPECT_EQ(values, want.values);
    }
    KeyContent lib;
    ASSERT_TRUE(read_key(L"TypeLib\\" + kLibid + L"\\1.0", lib));
    EXPECT_EQ(lib.values[L""], L"NUV_link_api 1.0 Class Library");
}

class ComServerTest : public ::testing::Test {
  protected:
    // If registration fails, the ASSERT skips the case body, but TearDown still runs and tries to
    // unregister.
    void SetUp() override { ASSERT_EQ(regsvr32(false), 0); }
    void TearDown() override { EXPECT_EQ(regsvr32(true), 0); }
};

TEST_F(ComServerTest, RegistrationWritesExactlyTheKeysOfTheScripts) {
    expect_registered();
}

TEST_F(ComServerTest, RegisteringTwiceLeavesOneCleanClassKey) {
    HKEY key = nullptr;
    // Plants one subkey directly under the class key and, next, one a level deeper. The second
    // registration must clear the class key with all it contains, or read_key() would find Stale
    // and Old.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, (L"CLSID\\" + kClsid + L"\\Stale").c_str(), &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, (L"CLSID\\" + kClsid + L"\\Programmable\\Old").c_str(), &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(regsvr32(false), 0);
    expect_registered();
}

TEST(ComServerUnregisterTest, RemovesItsKeysAndKeepsTheRoots) {
    ASSERT_EQ(regsvr32(false), 0);
    ASSERT_EQ(regsvr32(true), 0);
    for (const ExpectedKey &k : expected_keys())
        EXPECT_FALSE(key_exists(k.path)) << std::string(k.path.begin(), k.path.end());
    EXPECT_FALSE(key_exists(L"TypeLib\\" + kLibid + L"\\1.0"));
    // AppID and CLSID are shared with the classes of other programs, so they must outlive the
    // library's own keys.
    EXPECT_TRUE(key_exists(L"AppID"));
    EXPECT_TRUE(key_exists(L"CLSID"));
    CLSID clsid{};
    EXPECT_NE(CLSIDFromProgID(L"NUV_link_api.Vanto_API", &clsid), S_OK);
}

// The registration entry points called directly, for their HRESULT.
HRESULT call_entry(const char *name) {
    HMODULE dll = LoadLibraryW(dll_path().c_str());
    if (!dll) return HRESULT_FROM_WIN32(GetLastError());
    // The cast goes through void * because GetProcAddress returns a different function type. A
    // missing export gives E_NOTIMPL, and a DLL that cannot be loaded gives the system's error as
    // an HRESULT.
    auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE *)()>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
    HRESULT hr = entry ? entry() : E_NOTIMPL;
    FreeLibrary(dll);
    return hr;
}

// Someone else's subkey, with a default value of its own, inside a key that
// unregistration removes: the key cannot go without destroying it, so it
// stays, loses our values, and unregistration says it did not finish. Once
// the subkey is gone, unregistering again completes.
TEST(ComServerUnregisterTest, KeyHoldingAForeignSubkeyStaysAndUnregistrationFails) {
    struct Case {
        std::wstring parent;
        // Decides how far a blocked unregistration gets. If a class key stays,
        // AppID\NUV_link_api.DLL is still there afterwards. If the key under AppID is the blocked
        // one, the class has already gone and the DLL entry goes too.
        bool class_script;  // the key belongs to the class script (104), else to the AppID script (101)
    };
    const Case cases[] = {
        {L"NUV_link_api.Vanto_API", true},
        {L"NUV_link_api.Vanto_API.1", true},
        {L"AppID\\" + kAppId, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.parent.begin(), c.parent.end()));
        ASSERT_EQ(regsvr32(false), 0);
        const std::wstring foreign = c.parent + L"\\OtherVendor";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, foreign.c_str(), &key), ERROR_SUCCESS);
        const wchar_t theirs[] = L"their data";
        // sizeof takes in the closing NUL, as REG_SZ data should: 11 characters of 2 bytes make
        // 22.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(theirs), sizeof theirs);
        RegCloseKey(key);

        EXPECT_EQ(call_entry("DllUnregisterServer"), SELFREG_E_CLASS);
        KeyContent kept, other;
        ASSERT_TRUE(read_key(c.parent, kept));
        // Our own subkeys and values are gone; what remains is just the foreign subkey that blocks
        // the deletion.
        EXPECT_EQ(kept.subkeys, std::set<std::wstring>{L"OtherVendor"});
        EXPECT_TRUE(kept.values.empty());
        ASSERT_TRUE(read_key(foreign, other));
        EXPECT_EQ(other.values[L""], theirs);
        // The class is gone as far as clients can tell.
        EXPECT_FALSE(key_exists(L"CLSID\\" + kClsid));
        CLSID clsid{};
        EXPECT_NE(CLSIDFromProgID(L"NUV_link_api.Vanto_API", &clsid), S_OK);
        EXPECT_FALSE(key_exists(L"TypeLib\\" + kLibid + L"\\1.0"));
        // The application identifier is removed only after the class is.
        EXPECT_EQ(key_exists(L"AppID\\NUV_link_api.DLL"), c.class_script);

        ASSERT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, foreign.c_str()), ERROR_SUCCESS);
        // The second run meets keys the first has removed and still returns S_OK.
        EXPECT_EQ(call_entry("DllUnregisterServer"), S_OK);
        for (const ExpectedKey &k : expected_keys())
            EXPECT_FALSE(key_exists(k.path)) << std::string(k.path.begin(), k.path.end());
        EXPECT_TRUE(key_exists(L"AppID"));
        EXPECT_TRUE(key_exists(L"CLSID"));
    }
}

// A client that keeps the class object: the runtime's unused-library sweep
// must leave the library loaded until the client lets go of it, and unload it
// afterwards.
TEST_F(ComServerTest, HeldClassObjectKeepsTheLibraryLoaded) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(kClsid.c_str(), &clsid), S_OK);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void **>(&factory)),
              S_OK);
    // GetModuleHandleW does not raise the module's reference count, so these checks do not keep
    // the library loaded themselves.
    ASSERT_NE(GetModuleHandleW(L"NUV_link_api.dll"), nullptr);
    for (int i = 0; i < 3; ++i) {
        // The delay of 0 asks for an immediate unload. With the default delay the library could
        // stay for minutes even when unused, and the check would prove nothing.
        CoFreeUnusedLibrariesEx(0, 0);
        Sleep(20);
    }
    ASSERT_NE(GetModuleHandleW(L"NUV_link_api.dll"), nullptr) << "unloaded while a client holds its class object";

    IDispatch *disp = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&disp)), S_OK);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"get_record")};
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    disp->Release();
    // LockServer counts as well.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    ASSERT_NE(GetModuleHandleW(L"NUV_link_api.dll"), nullptr) << "unloaded while locked";
    // A class object is fetched again to undo the lock, which counts for the whole library and not
    // for the object that set it.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void **>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();

    // Nothing held: the sweep may now unload it.
    bool unloaded = false;
    // Tries for up to about 50 x 20 ms = 1 second, since unloading may need more than one sweep.
    for (int i = 0; i < 50 && !unloaded; ++i) {
        CoFreeUnusedLibrariesEx(0, 0);
        unloaded = GetModuleHandleW(L"NUV_link_api.dll") == nullptr;
        if (!unloaded) Sleep(20);
    }
    EXPECT_TRUE(unloaded);
}

// As a scripting bridge calls it: a name, then Invoke with the outputs by reference.
TEST_F(ComServerTest, ProgIdCreatesTheClassAndNamesReachTheMethods) {
    CLSID by_name{}, by_version{}, want{};
    ASSERT_EQ(CLSIDFromString(kClsid.c_str(), &want), S_OK);
    ASSERT_EQ(CLSIDFromProgID(L"NUV_link_api.Vanto_API", &by_name), S_OK);
    ASSERT_EQ(CLSIDFromProgID(L"NUV_link_api.Vanto_API.1", &by_version), S_OK);
    EXPECT_TRUE(IsEqualCLSID(by_name, want));
    EXPECT_TRUE(IsEqualCLSID(by_version, want));

    IDispatch *disp = nullptr;
    ASSERT_EQ(CoCreateInstance(by_name, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void **>(&disp)),
              S_OK);
    // The pointer is taken from the loaded module without loading it once more. It is still valid
    // in the last check because the test sweeps no unused libraries in between.
    auto can_unload = reinterpret_cast<HRESULT(STDAPICALLTYPE *)()>(
        GetProcAddress(GetModuleHandleW(L"NUV_link_api.dll"), "DllCanUnloadNow"));
    ASSERT_NE(can_unload, nullptr);
    EXPECT_EQ(can_unload(), S_FALSE);

    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"search_get_Ex")};
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    // The number is part of the interface: a client that stored 29 calls this method without
    // asking for the name.
    EXPECT_EQ(id, 29);
    // Nothing was searched for: no result to take.
    LONG devid = 7, devtype = 7;
    // devid and devtype start at 7 so that the zeros checked below must come from the call.
    BSTR info = nullptr;
    VARIANT args[3];
    for (VARIANT &v : args) VariantInit(&v);
    // DISPPARAMS holds the arguments in reverse order, so args[2] is the first parameter, devid,
    // and args[0] the last, info.
    args[2].vt = VT_BYREF | VT_I4;
    args[2].plVal = &devid;
    args[1].vt = VT_BYREF | VT_I4;
    args[1].plVal = &devtype;
    args[0].vt = VT_BYREF | VT_BSTR;
    args[0].pbstrVal = &info;
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(
        disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
        S_OK);
    // S_OK says only that the call got through; the method's own -1, no result, comes back in the
    // VARIANT.
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, -1);
    EXPECT_EQ(devid, 0);
    EXPECT_EQ(devtype, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(SysStringLen(info), 0u);
    SysFreeString(info);
    disp->Release();
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(ComServerTest, ScriptClientCreatesByNameAndCallsByName) {
    // Runs in a process of its own, which has to find the class through the registry. client.js
    // must lie beside the test program and end with code 0.
    EXPECT_EQ(run(L"cscript.exe //nologo \"" + here() + L"\\client.js\" smoke"), 0);
}

// The C interface: every export by its plain name.
TEST(CInterfaceTest, ExportsHaveUndecoratedNames) {
    HMODULE dll = LoadLibraryW(dll_path().c_str());
    ASSERT_NE(dll, nullptr);
    const char *names[] = {"Tessel_init",
                           "Tessel_set_agent_key",
                           "Tessel_search_go",
                           "Tessel_search_get",
                           "Tessel_search_get_Ex",
                           "Tessel_connect_dev",
                           "Tessel_connect_noip",
                           "Tessel_disconnect_dev",
                           "Tessel_get_online",
                           "Tessel_get_onlineEx",
                           "Tessel_get_remain",
                           "Tessel_get_wait_online",
                           "Tessel_select_dev",
                           "Tessel_send_cmd",
                           "Tessel_send_cmd_ret",
                           "Tessel_lock_dev",
                           "Tessel_set_datatime",
                           "Tessel_set_ip",
                           "Tessel_file_getlist",
                           "Tessel_file_mkdir",
                           "Tessel_file_delete",
                           "Tessel_file_rename",
                           "Tessel_file_get",
                           "Tessel_file_send",
                           "Tessel_dev_update",
                           "Tessel_get_process",
                           "Tessel_send_docfile",
                           "Tessel_send_att_doc",
                           "Tessel_send_att_rule",
                           "Tessel_send_att_note",
                           "Tessel_send_att_photo",
                           "Tessel_send_att_finger",
                           "Tessel_send_access_doc",
                           "Tessel_delete_att_photo",
                           "Tessel_delete_att_finger",
                           "Tessel_get_record",
                           "Tessel_select_record",
                           "Tessel_record_mode",
                           "Tessel_record_ack",
                           "Tessel_get_frame",
                           "Tessel_select_frame",
                           "Tessel_autosave_frame",
                           "DllRegisterServer",
                           "DllUnregisterServer",
                           "DllGetClassObject",
                           "DllCanUnloadNow"};
    for (const char *name : names) EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
    // A decorated 32-bit __stdcall name ends in the size of its arguments: three of 4 bytes make
    // @12. Neither form may be exported.
    EXPECT_EQ(GetProcAddress(dll, "Tessel_init@12"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "_Tessel_init@12"), nullptr);
    // dev_id 0 never names a terminal.
    auto disconnect = reinterpret_cast<int32_t(__stdcall *)(int32_t)>(
        reinterpret_cast<void *>(GetProcAddress(dll, "Tessel_disconnect_dev")));
    // The pointer type above has to name __stdcall: on 32-bit Windows the called function removes
    // the arguments, and another convention would unbalance the stack.
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect(0), -1);
    FreeLibrary(dll);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Joins the multithreaded apartment before any test uses COM. It matches the registered
    // ThreadingModel Free, so objects are created in this apartment and called without a proxy.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = RUN_ALL_TESTS();
    CoUninitialize();
    return rc;
}
