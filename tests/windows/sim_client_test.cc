// Windows clients against a virtual terminal of the Linux simulator over
// loopback UDP, started by sim-e2e.sh, which passes the addresses in
// NUV_SIM_SERVER_PORT, NUV_SIM_KEY, NUV_SIM_DEV_IP and NUV_SIM_DEV_PORT. Each
// case runs in a process of its own (the library initialises once).
// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <string>

#include "NUV_link_api.h"

namespace {

// Two end-to-end cases drive a simulated terminal through the link library, one by exported C
// functions and one by late-bound COM calls. Both first fill this struct from the environment, and
// skip when it is incomplete. They then initialise the library against the loopback server,
// connect to get a positive device id, and pass that id to the later calls until they disconnect.
// The COM case goes through LateBound, which turns a method name and a list of VARIANTs into one
// Invoke; the small VARIANT builders below supply its inputs and by-reference outputs.
struct SimSetup {
    std::string key, dev_ip;
    int server_port = 0, dev_port = 0;
};

// Returns false, leaving s untouched, unless all four variables are set. The offset gives each
// case its own server port: with a base of 9000, the C case uses 9000 and the COM case 9001.
bool setup(SimSetup &s, int port_offset) {
    const char *port = std::getenv("NUV_SIM_SERVER_PORT"), *key = std::getenv("NUV_SIM_KEY"),
               *ip = std::getenv("NUV_SIM_DEV_IP"), *dev_port = std::getenv("NUV_SIM_DEV_PORT");
    if (!port || !key || !ip || !dev_port) return false;
    s = {key, ip, std::atoi(port) + port_offset, std::atoi(dev_port)};
    return true;
}

// Fn comes from decltype on the header's declaration, so a changed signature reaches the call
// sites at compile time. A missing export gives null, so check the result before calling it.
template <typename Fn>
Fn entry(HMODULE dll, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

// The C interface of the DLL, found by name as other languages' hosts do.
TEST(SimCInterface, DrivesTheTerminal) {
    SimSetup s;
    if (!setup(s, 0)) GTEST_SKIP() << "run by sim-e2e.sh";
    HMODULE dll = LoadLibraryA("NUV_link_api.dll");
    ASSERT_NE(dll, nullptr);
    auto init = entry<decltype(&Tessel_init)>(dll, "Tessel_init");
    auto connect = entry<decltype(&Tessel_connect_dev)>(dll, "Tessel_connect_dev");
    auto send_cmd = entry<decltype(&Tessel_send_cmd)>(dll, "Tessel_send_cmd");
    auto send_cmd_ret = entry<decltype(&Tessel_send_cmd_ret)>(dll, "Tessel_send_cmd_ret");
    auto get_online = entry<decltype(&Tessel_get_online)>(dll, "Tessel_get_online");
    auto lock = entry<decltype(&Tessel_lock_dev)>(dll, "Tessel_lock_dev");
    auto disconnect = entry<decltype(&Tessel_disconnect_dev)>(dll, "Tessel_disconnect_dev");
    // One check for all the lookups, before the first call through any of them.
    ASSERT_TRUE(init && connect && send_cmd && send_cmd_ret && get_online && lock && disconnect);

    ASSERT_EQ(init("127.0.0.1", s.server_port, s.key.c_str()), 0);
    int32_t dev = connect(s.dev_ip.c_str(), s.dev_port, 3000);
    ASSERT_GT(dev, 0);
    EXPECT_EQ(send_cmd(dev, "beep", 3000), 0);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t code = -1;
    char answer[TESSEL_REPLY_TEXT_SIZE] = {};
    EXPECT_EQ(send_cmd_ret(dev, "ping", &code, answer, 3000), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(answer, "pong");
    DeviceInfo info{};
    EXPECT_EQ(get_online(dev, 0, &info, 3000), 1);
    EXPECT_EQ(info.dev_id, dev);
    EXPECT_EQ(lock(dev, 1, 3000), 0);
    EXPECT_EQ(lock(dev, 0, 3000), 0);
    EXPECT_EQ(disconnect(dev), 0);
}

// A late-bound client of the registered class: names, then Invoke with the
// outputs by reference, as scripting bridges call it.
class LateBound {
public:
    // Borrows the pointer without AddRef, so the caller must keep its reference until the last
    // call.
    explicit LateBound(IDispatch *d) : d_(d) {}
    HRESULT hr = S_OK;
    // Takes the arguments in declared order. LONG_MIN means that the lookup or Invoke failed, or
    // that the result was not a VT_I4; hr tells these apart.
    LONG call(const wchar_t *name, std::initializer_list<VARIANT> args) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        hr = d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return LONG_MIN;
        std::vector<VARIANT> reversed(args.begin(), args.end());
        // DISPPARAMS holds arguments last first: for init(server, port, key), element 0 is key and
        // element 2 is server.
        std::reverse(reversed.begin(), reversed.end());
        DISPPARAMS p{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        VARIANT r;
        VariantInit(&r);
        hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
        return SUCCEEDED(hr) && r.vt == VT_I4 ? r.lVal : LONG_MIN;
    }

private:
    IDispatch *d_;
};

VARIANT i4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
// The VARIANT only borrows the string: call() never clears its arguments, so the caller still
// frees the BSTR.
VARIANT str(BSTR b) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = b;
    return x;
}
VARIANT ref(LONG *p) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BYREF | VT_I4;
    x.plVal = p;
    return x;
}
// The callee stores a string through p, so the variable must outlive the call. Start it at null
// and free it afterwards.
VARIANT ref(BSTR *p) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BYREF | VT_BSTR;
    x.pbstrVal = p;
    return x;
}
// Uses the stored length, so embedded nulls survive; a null BSTR becomes a visible marker instead
// of a crash.
std::wstring text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : L"<null>"; }

TEST(SimLateBound, OutputsOfTheTerminal) {
    SimSetup s;
    if (!setup(s, 1)) GTEST_SKIP() << "run by sim-e2e.sh";
    // S_FALSE would mean COM was already initialised on this thread, so S_OK also checks for a
    // fresh start.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"NUV_link_api.Vanto_API", &clsid), S_OK);
    IDispatch *d = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void **>(&d)),
              S_OK);
    LateBound api(d);
    // Widens char by char, which is enough for ASCII text.
    std::wstring wkey(s.key.begin(), s.key.end()), wip(s.dev_ip.begin(), s.dev_ip.end());
    BSTR server = SysAllocString(L"127.0.0.1"), key = SysAllocString(wkey.c_str()), ip = SysAllocString(wip.c_str());
    ASSERT_EQ(api.call(L"init", {str(server), i4(s.server_port), str(key)}), 0);

    // Search: the terminal answers through the link server's search list.
    EXPECT_GE(api.call(L"search_go", {i4(500)}), 1);
    LONG devid = 0, devtype = 0;
    BSTR line = nullptr;
    EXPECT_EQ(api.call(L"search_get_Ex", {ref(&devid), ref(&devtype), ref(&line)}), 0);
    EXPECT_GT(devid, 0);
    EXPECT_NE(text(line).find(wip), std::wstring::npos) << std::string(line ? text(line).begin() : wip.begin(),
                                                                       line ? text(line).end() : wip.end());
    SysFreeString(line);

    LONG dev = api.call(L"connect_dev", {str(ip), i4(s.dev_port), i4(3000)});
    ASSERT_GT(dev, 0);
    LONG code = -1;
    BSTR answer = nullptr;
    BSTR ping = SysAllocString(L"ping");
    EXPECT_EQ(api.call(L"send_cmd_ret", {i4(dev), str(ping), ref(&code), ref(&answer), i4(3000)}), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text(answer), L"pong");
    SysFreeString(answer);

    LONG type = -1, port = -1, ser_port = -1, ser_id = -1, lock_state = -1;
    BSTR o[8] = {};
    // Sixteen arguments matched by position alone, so the order of numbers and strings here must
    // follow the method's signature.
    EXPECT_EQ(api.call(L"get_online", {i4(dev), i4(0), ref(&type), ref(&o[0]), ref(&o[1]), ref(&o[2]), ref(&port),
                                       ref(&o[3]), ref(&ser_port), ref(&ser_id), ref(&o[4]), ref(&lock_state),
                                       ref(&o[5]), ref(&o[6]), ref(&o[7]), i4(3000)}),
              1);
    EXPECT_EQ(text(o[0]), wip);
    EXPECT_EQ(port, s.dev_port);
    EXPECT_EQ(text(o[4]).size(), 17u);  // XX:XX:XX:XX:XX:XX
    EXPECT_EQ(text(o[5]), L"tessel-sim 1.0");
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text(o[7]).rfind(L"SIM", 0), 0u) << text(o[7]).size();
    for (BSTR b : o) SysFreeString(b);

    // A record pushed by the terminal, line by line.
    LONG rtype = -1;
    BSTR rec = nullptr;
    LONG got = api.call(L"get_record", {i4(dev), ref(&rtype), ref(&rec), i4(3000)});
    EXPECT_GE(got, 0);
    EXPECT_GT(SysStringLen(rec), 0u);
    SysFreeString(rec);

    EXPECT_EQ(api.call(L"disconnect_dev", {i4(dev)}), 0);
    for (BSTR b : {server, key, ip, ping}) SysFreeString(b);
    // The object has to be released before CoUninitialize, which may unload the DLL that holds its
    // code.
    d->Release();
    CoUninitialize();
}

}  // namespace
