// The automation class through IDispatch, as late-bound clients and scripting
// bridges call it (names looked up, arguments by reference for the outputs),
// against stand-ins of the exports.
// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <gtest/gtest.h>
#include <ole2.h>

#include <string>
#include <vector>

#include "automation/com_module.h"
#include "export_doubles.h"

namespace nuv::test {
namespace {

using automation::create_vanto_api;

// The methods in dispatch-identifier order, from 1.
const wchar_t *const kMethods[] = {
    L"set_agent_key",    L"init",           L"connect_dev",     L"disconnect_dev",  L"get_online",
    L"get_onlineEx",     L"get_remain",     L"lock_dev",        L"set_datatime",    L"send_docfile",
    L"get_process",      L"send_cmd",       L"send_cmd_ret",    L"get_record",      L"file_getlist",
    L"file_mkdir",       L"file_delete",    L"file_rename",     L"file_get",        L"file_send",
    L"get_frame",        L"connect_noip",   L"get_wait_online", L"select_dev",      L"select_record",
    L"select_frame",     L"autosave_frame", L"search_go",       L"search_get_Ex",   L"set_ip",
    L"search_get",       L"record_mode",    L"record_ack",      L"send_att_doc",    L"send_att_rule",
    L"send_att_note",    L"send_att_photo", L"send_att_finger", L"send_access_doc", L"delete_att_photo",
    L"delete_att_finger"};

// One argument of a late-bound call: a value, or a reference to a client
// variable for an output.
struct Arg {
    // Copied as plain bits and never cleared, so a BSTR stays with its owner. A referenced
    // variable must outlive the call that uses it.
    VARIANT v;
    static Arg i4(LONG value) {
        Arg a;
        VariantInit(&a.v);
        a.v.vt = VT_I4;
        a.v.lVal = value;
        return a;
    }
    static Arg bstr(BSTR value) {  // not owned
        Arg a;
        VariantInit(&a.v);
        a.v.vt = VT_BSTR;
        a.v.bstrVal = value;
        return a;
    }
    // The callee writes straight into the test's own variable through plVal, so a start value that
    // survives the call shows that nothing was written.
    static Arg ref(LONG *target) {
        Arg a;
        VariantInit(&a.v);
        a.v.vt = VT_BYREF | VT_I4;
        a.v.plVal = target;
        return a;
    }
    // The callee may store a new BSTR in the variable; the test then owns that string and has to
    // free it.
    static Arg ref(BSTR *target) {
        Arg a;
        VariantInit(&a.v);
        a.v.vt = VT_BYREF | VT_BSTR;
        a.v.pbstrVal = target;
        return a;
    }
};

// Gives each test a fresh log and a new instance held through IDispatch alone. call() looks the
// name up, invokes it and leaves the HRESULT in hr_; strings made with text() live until TearDown.
class FacadeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log is shared by the whole process, so results set by an earlier test would
        // otherwise answer this one's calls.
        export_log().reset();
        ASSERT_EQ(create_vanto_api(nullptr, IID_IDispatch, reinterpret_cast<void **>(&disp_)), S_OK);
    }
    void TearDown() override {
        // TearDown also runs after the assertion in SetUp has failed, when disp_ may still be
        // null.
        if (disp_) disp_->Release();
        for (BSTR b : owned_) SysFreeString(b);
    }

    // The fixture frees the string in TearDown, so a test must not free it as well. L"" gives a
    // real BSTR of length 0, not a null one.
    BSTR text(const wchar_t *s) {
        BSTR b = SysAllocString(s);
        owned_.push_back(b);
        return b;
    }

    // Uses EXPECT because ASSERT cannot return from a function that has a value. On failure the
    // caller gets an identifier that names no method, and the Invoke that follows fails too.
    DISPID id_of(const wchar_t *name) {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << name;
        return id;
    }

    // Invokes a method by name; the arguments in declaration order. Returns
    // pret, or LONG_MIN when the call failed (hr_ tells why).
    LONG call(const wchar_t *name, std::vector<Arg> args) {
        // IDispatch takes arguments last to first: autosave_frame(0, dir) is sent with dir at
        // index 0 and the integer at index 1. The vector must stay alive until Invoke returns,
        // since params points into it.
        std::vector<VARIANT> reversed;
        for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->v);
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        VARIANT result;
        VariantInit(&result);
        UINT arg_err = 0;
        hr_ = disp_->Invoke(id_of(name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                            nullptr, &arg_err);
        // LONG_MIN is not a result any test here sets, so a failed dispatch cannot pass for an
        // export's answer.
        if (FAILED(hr_)) return LONG_MIN;
        // The method's own HRESULT comes back in hr_, the export's result in this variant. A VT_I4
        // owns no memory, so the variant needs no clearing.
        EXPECT_EQ(result.vt, VT_I4);
        return result.lVal;
    }

    // Keeps null and empty apart in comparisons: null becomes "<null>", an empty BSTR becomes "".
    // The length is the BSTR's own, so embedded NULs would be kept.
    static std::wstring str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : L"<null>"; }

    IDispatch *disp_ = nullptr;
    HRESULT hr_ = S_OK;
    std::vector<BSTR> owned_;
};

// Dispatch identifiers, names and the order of the table of operations, and
// every method reaching the export of its own name.
TEST_F(FacadeTest, EveryMethodHasItsIdSlotAndExport) {
    ITypeInfo *info = nullptr;
    ASSERT_EQ(disp_->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
    TYPEATTR *attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    // The default description is the dispatch view of a dual interface, so the kind is
    // TKIND_DISPATCH although the dual flag is set.
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    // attr is reused for the second description below, so this one goes back first, to the type
    // info that lent it.
    info->ReleaseTypeAttr(attr);
    // The dual interface's own description carries the table offsets.
    HREFTYPE ref = 0;
    ITypeInfo *dual = nullptr;
    // Index -1 asks a dual interface for its other half, here from the dispatch view to the view
    // with the virtual table.
    ASSERT_EQ(info->GetRefTypeOfImplType(-1, &ref), S_OK);
    ASSERT_EQ(info->GetRefTypeInfo(ref, &dual), S_OK);
    ASSERT_EQ(dual->GetTypeAttr(&attr), S_OK);
    // Counts the interface's own methods, without the inherited ones. It has to hold before the
    // loop, which indexes both the functions and kMethods up to 40.
    ASSERT_EQ(attr->cFuncs, 41);
    dual->ReleaseTypeAttr(attr);

    for (UINT i = 0; i < 41; ++i) {
        FUNCDESC *fd = nullptr;
        ASSERT_EQ(dual->GetFuncDesc(i, &fd), S_OK);
        BSTR name = nullptr;
        UINT got = 0;
        // Room for one name yields the method's name without those of its parameters. The string
        // belongs to the caller and is freed at the end of the pass.
        ASSERT_EQ(dual->GetNames(fd->memid, &name, 1, &got), S_OK);
        SCOPED_TRACE(str(name));
        EXPECT_EQ(fd->memid, static_cast<MEMBERID>(i + 1));
        EXPECT_EQ(str(name), kMethods[i]);
        // IUnknown (3) and IDispatch (4) come first.
        EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void *)));
        EXPECT_EQ(id_of(kMethods[i]), static_cast<DISPID>(i + 1));

        // Call it with neutral arguments of the declared kinds.
        std::vector<LONG> longs(fd->cParams, 0);
        // Sized in full beforehand with one slot per parameter, because references to the elements
        // are handed out below and growth would leave them dangling.
        std::vector<BSTR> texts(fd->cParams, nullptr);
        std::vector<Arg> args;
        for (SHORT p = 0; p < fd->cParams; ++p) {
            const ELEMDESC &e = fd->lprgelemdescParam[p];
            // The return value is no argument for a late-bound caller; Invoke delivers it in the
            // result variant.
            if (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
            const TYPEDESC &t = e.tdesc;
            if (t.vt == VT_I4) {
                args.push_back(Arg::i4(0));
            } else if (t.vt == VT_BSTR) {
                args.push_back(Arg::bstr(text(L"")));
            } else {
                // What is neither an integer nor a text must be an output, and its pointed-to type
                // decides which kind of client variable it refers to.
                ASSERT_EQ(t.vt, VT_PTR);
                if (t.lptdesc->vt == VT_I4)
                    args.push_back(Arg::ref(&longs[p]));
                else
                    args.push_back(Arg::ref(&texts[p]));
            }
        }
        // Clears the previous pass, so that exactly one logged call can be expected below.
        export_log().reset();
        // Each method gets its own number, 100 for the first and 140 for the last. A call routed
        // to another export would find no entry there and return 0. These values are neither 0 nor
        // 1, so get_online and both search exports leave their outputs alone.
        export_log()
            .results[std::string("Tessel_") + std::string(kMethods[i], kMethods[i] + wcslen(kMethods[i]))] =
            static_cast<int32_t>(100 + i);
        EXPECT_EQ(call(kMethods[i], std::move(args)), static_cast<LONG>(100 + i));
        ASSERT_EQ(export_log().calls.size(), 1u);
        EXPECT_EQ(export_log().calls[0],
                  std::string("Tessel_") + std::string(kMethods[i], kMethods[i] + wcslen(kMethods[i])));
        // Slots of parameters that are not text outputs are still null, which SysFreeString
        // accepts.
        for (BSTR b : texts) SysFreeString(b);
        SysFreeString(name);
        dual->ReleaseFuncDesc(fd);
    }
    dual->Release();
    info->Release();
}

TEST_F(FacadeTest, SendCmdRetPassesTextAndFillsOutputs) {
    export_log().results["Tessel_send_cmd_ret"] = 0;
    export_log().out_a = 42;
    export_log().out_text = "state=ok";
    // Starts at a value other than 42 and 0, so a missing write and a mere clearing both show.
    LONG ret_int = -7;
    BSTR ret_text = nullptr;
    EXPECT_EQ(call(L"send_cmd_ret", {Arg::i4(5), Arg::bstr(text(L"get state")), Arg::ref(&ret_int),
                                     Arg::ref(&ret_text), Arg::i4(1000)}),
              0);
    // One text for a call with five arguments: the integers and the two outputs are not logged.
    ASSERT_EQ(export_log().texts.size(), 1u);
    EXPECT_EQ(export_log().texts[0], std::optional<std::string>("get state"));
    EXPECT_EQ(ret_int, 42);
    EXPECT_EQ(str(ret_text), L"state=ok");
    SysFreeString(ret_text);
}

// Outputs are written whatever the result: zero and empty where the export
// left them alone.
TEST_F(FacadeTest, GetRecordWithNothingPendingGivesZeroAndEmpty) {
    export_log().results["Tessel_get_record"] = -2;
    export_log().out_a = 9;  // not written by the stand-in on failure
    // Must end as 0: 77 would mean the output was skipped, 9 that the export's value leaked
    // through despite the failure.
    LONG type = 77;
    BSTR line = nullptr;
    EXPECT_EQ(call(L"get_record", {Arg::i4(3), Arg::ref(&type), Arg::ref(&line), Arg::i4(100)}), -2);
    EXPECT_EQ(type, 0);
    // Clients get an allocated empty string, not a null one, even though the export wrote no text.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(str(line), L"");
    SysFreeString(line);
}

TEST_F(FacadeTest, SearchGetExWithoutResult) {
    export_log().results["Tessel_search_get_Ex"] = -1;
    // Both start nonzero, so the zeros expected after the failed search prove a write.
    LONG devid = 5, devtype = 6;
    BSTR infotext = nullptr;
    EXPECT_EQ(call(L"search_get_Ex", {Arg::ref(&devid), Arg::ref(&devtype), Arg::ref(&infotext)}), -1);
    EXPECT_EQ(devid, 0);
    EXPECT_EQ(devtype, 0);
    EXPECT_EQ(str(infotext), L"");
    SysFreeString(infotext);

    export_log().results["Tessel_search_get_Ex"] = 0;
    export_log().out_a = 1234;
    export_log().out_b = 3;
    export_log().out_text = "1234,3,192.168.1.10";
    EXPECT_EQ(call(L"search_get_Ex", {Arg::ref(&devid), Arg::ref(&devtype), Arg::ref(&infotext)}), 0);
    EXPECT_EQ(devid, 1234);
    EXPECT_EQ(devtype, 3);
    // The text arrives whole, commas included; its first two fields are not used to fill the
    // integer outputs.
    EXPECT_EQ(str(infotext), L"1234,3,192.168.1.10");
    SysFreeString(infotext);
}

// A null BSTR reaches the export as a null pointer, an empty one as "".
TEST_F(FacadeTest, NullTextReachesExportAsNull) {
    struct Case {
        BSTR dir;
        std::optional<std::string> seen;
    } cases[] = {{nullptr, std::nullopt},
                 {text(L""), std::string()},
                 {text(L"C:\\frames"), std::string("C:\\frames")}};
    for (const Case &c : cases) {
        // Without this, the texts of the previous case could satisfy the check if the export were
        // not reached.
        export_log().reset();
        EXPECT_EQ(call(L"autosave_frame", {Arg::i4(0), Arg::bstr(c.dir)}), 0);
        ASSERT_EQ(export_log().texts.size(), 1u);
        // Comparing optionals keeps the cases apart: nullopt differs from an optional holding "".
        EXPECT_EQ(export_log().texts[0], c.seen);
    }
}

// Client variables for one get_online call, preset to -5 and null so that untouched outputs can be
// recognised.
struct OnlineOuts {
    LONG dev_type = -5, dev_port = -5, ser_port = -5, ser_id = -5, lock_state = -5;
    BSTR ip = nullptr, mask = nullptr, gateway = nullptr, ser_ip = nullptr, mac = nullptr, ver = nullptr,
         time = nullptr, sn = nullptr;
    // Sixteen arguments in the declared order of get_online. The references point into this
    // object, so it must stay in place until the call has returned.
    std::vector<Arg> args(LONG dev_id) {
        return {Arg::i4(dev_id),     Arg::i4(0),         Arg::ref(&dev_type), Arg::ref(&ip),
                Arg::ref(&mask),     Arg::ref(&gateway), Arg::ref(&dev_port), Arg::ref(&ser_ip),
                Arg::ref(&ser_port), Arg::ref(&ser_id),  Arg::ref(&mac),      Arg::ref(&lock_state),
                Arg::ref(&ver),      Arg::ref(&time),    Arg::ref(&sn),       Arg::i4(500)};
    }
    // For strings the call allocated. An object holding a string from text() must not go through
    // here, as the fixture would free that string again.
    void free() {
        for (BSTR b : {ip, mask, gateway, ser_ip, mac, ver, time, sn}) SysFreeString(b);
    }
};

// A record with a different value in nearly every field, so that swapped outputs show up in the
// comparisons.
DeviceInfo sample_info() {
    DeviceInfo info{};
    info.dev_id = 1234;
    info.dev_type = 3;
    // Bytes are in the order they are printed and copied as they are, so the first byte in memory
    // is the first number of the dotted text on any byte order.
    const uint8_t ip[4] = {192, 168, 1, 10}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1},
                  ser[4] = {10, 0, 0, 2};
    memcpy(&info.ip, ip, 4);
    memcpy(&info.mask, mask, 4);
    memcpy(&info.gateway, gw, 4);
    memcpy(&info.ser_ip, ser, 4);
    info.dev_port = 3350;
    info.ser_port = 9000;
    info.ser_id = 17;
    // 0x00 checks that small bytes are padded to two digits, and the letters in the others that
    // the text is upper case.
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xe5};
    memcpy(info.dev_mac, mac, 6);
    info.lock_state = 1;
    snprintf(info.dev_ver, sizeof info.dev_ver, "V2.31");
    snprintf(info.dev_time, sizeof info.dev_time, "2016-04-22 13:45:30");
    memset(info.dev_sn, 'S', sizeof info.dev_sn);  // no NUL: bounded by the field
    return info;
}

// Unlike get_record, this method leaves the client's variables alone unless the export returns 1.
TEST_F(FacadeTest, GetOnlineFillsOutputsOnlyWhenOnline) {
    export_log().info = sample_info();
    // Both 0 and negative results count as no data, so a test for nonzero would wrongly accept -1.
    for (int32_t result : {0, -1, -2}) {
        SCOPED_TRACE(result);
        export_log().results["Tessel_get_online"] = result;
        OnlineOuts o;
        // Belongs to the fixture, which is why o is not freed in this loop. The method must
        // neither free nor replace it.
        o.ip = text(L"untouched");
        EXPECT_EQ(call(L"get_online", o.args(1234)), result);
        EXPECT_EQ(o.dev_type, -5);
        EXPECT_EQ(o.lock_state, -5);
        EXPECT_EQ(str(o.ip), L"untouched");
        EXPECT_EQ(o.mac, nullptr);
    }
    export_log().results["Tessel_get_online"] = 1;
    OnlineOuts o;
    EXPECT_EQ(call(L"get_online", o.args(1234)), 1);
    EXPECT_EQ(o.dev_type, 3);
    EXPECT_EQ(str(o.ip), L"192.168.1.10");
    EXPECT_EQ(str(o.mask), L"255.255.255.0");
    EXPECT_EQ(str(o.gateway), L"192.168.1.1");
    EXPECT_EQ(o.dev_port, 3350);
    EXPECT_EQ(str(o.ser_ip), L"10.0.0.2");
    EXPECT_EQ(o.ser_port, 9000);
    EXPECT_EQ(o.ser_id, 17);
    EXPECT_EQ(str(o.mac), L"00:1A:2B:C3:D4:E5");
    EXPECT_EQ(o.lock_state, 1);
    EXPECT_EQ(str(o.ver), L"V2.31");
    EXPECT_EQ(str(o.time), L"2016-04-22 13:45:30");
    // The field has no terminator, so all 32 characters must arrive and nothing from beyond the
    // field.
    EXPECT_EQ(str(o.sn), std::wstring(32, L'S'));
    o.free();
}

TEST_F(FacadeTest, SearchGetFillsOutputsOnlyOnSuccess) {
    export_log().info = sample_info();
    export_log().results["Tessel_search_get"] = -1;
    LONG devid = -5, devtype = -5, port = -5, ser_port = -5, ser_id = -5, lock = -5;
    BSTR ip = nullptr, mask = nullptr, gw = nullptr, ser_ip = nullptr, mac = nullptr, ver = nullptr,
         sn = nullptr;
    // Builds the list anew for each call over the same variables, so the second call starts from
    // what the failed one left. The order is that of search_get, which has no device time.
    auto args = [&] {
        return std::vector<Arg>{Arg::ref(&devid),  Arg::ref(&devtype), Arg::ref(&ip),     Arg::ref(&mask),
                                Arg::ref(&gw),     Arg::ref(&port),    Arg::ref(&ser_ip), Arg::ref(&ser_port),
                                Arg::ref(&ser_id), Arg::ref(&mac),     Arg::ref(&lock),   Arg::ref(&ver),
                                Arg::ref(&sn)};
    };
    EXPECT_EQ(call(L"search_get", args()), -1);
    EXPECT_EQ(devid, -5);
    EXPECT_EQ(ip, nullptr);
    export_log().results["Tessel_search_get"] = 0;
    EXPECT_EQ(call(L"search_get", args()), 0);
    // out_a is still 0 from the reset in SetUp, so 1234 can have come just from info.
    EXPECT_EQ(devid, 1234);  // the record's, not the export's integers
    EXPECT_EQ(devtype, 3);
    EXPECT_EQ(str(ip), L"192.168.1.10");
    EXPECT_EQ(str(mac), L"00:1A:2B:C3:D4:E5");
    EXPECT_EQ(str(ver), L"V2.31");
    for (BSTR b : {ip, mask, gw, ser_ip, mac, ver, sn}) SysFreeString(b);
}

// Early-bound callers get E_POINTER for a missing output instead of a crash,
// and the export does not run.
TEST_F(FacadeTest, NullOutputPointerIsRefused) {
    // Calls go through the virtual table here, since Invoke would stop a bad argument list before
    // the method saw it.
    IVanto_API *api = nullptr;
    ASSERT_EQ(disp_->QueryInterface(IID_IVanto_API, reinterpret_cast<void **>(&api)), S_OK);
    LONG ret = 0, type = 0;
    EXPECT_EQ(api->get_record(1, &type, nullptr, 10, &ret), E_POINTER);
    // The pointer for the return value counts as an output too, and with it null the HRESULT is
    // the one way to report anything.
    EXPECT_EQ(api->search_go(10, nullptr), E_POINTER);
    // Covers both calls above, as the log was last reset in SetUp.
    EXPECT_TRUE(export_log().calls.empty());
    api->Release();
}

TEST_F(FacadeTest, UnknownNameAndInterfaceAreRefused) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"no_such_method")};
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    DISPPARAMS none{};
    // The interface argument of Invoke is reserved and must be IID_NULL. Identifier 1 is valid, so
    // the refusal comes from that argument, and before the missing parameter is noticed.
    EXPECT_EQ(disp_->Invoke(1, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr,
                            nullptr),
              DISP_E_UNKNOWNINTERFACE);
    IUnknown *other = nullptr;
    EXPECT_EQ(disp_->QueryInterface(IID_IClassFactory, reinterpret_cast<void **>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

// An outer object that counts its references, to see that an aggregated
// instance delegates to it.
class Outer : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        // Answers IUnknown itself, since an aggregate has one identity, the outer object's. Other
        // interfaces are asked of the inner object.
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Does not delete at 0, because the object lives on the test's stack; refs starts at 1 for the
    // test itself.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The inner object's own IUnknown, the one interface whose references are not passed on to the
    // outer object. The test releases it by hand.
    IUnknown *inner = nullptr;
    ULONG refs = 1;
};

TEST(AggregationTest, InnerObjectDelegatesToOuter) {
    Outer outer;
    void *p = nullptr;
    // An aggregated instance can be created through IUnknown alone, because the outer object needs
    // the inner one's own IUnknown to control its lifetime.
    EXPECT_EQ(create_vanto_api(&outer, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    // The count is shared by the process, so the checks are made relative to its value now.
    long before = automation::module_lock_count();
    ASSERT_EQ(create_vanto_api(&outer, IID_IUnknown, reinterpret_cast<void **>(&outer.inner)), S_OK);
    EXPECT_EQ(automation::module_lock_count(), before + 1);
    IDispatch *disp = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&disp)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the interface's AddRef went to the outer object
    IUnknown *identity = nullptr;
    ASSERT_EQ(disp->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
    // Asking the inner interface for IUnknown must lead to the outer object, or clients would see
    // two identities. This takes the outer count to 3, and the two releases below bring it back to
    // 1.
    EXPECT_EQ(identity, static_cast<IUnknown *>(&outer));
    identity->Release();
    disp->Release();
    EXPECT_EQ(outer.refs, 1u);
    // Reaches 0 because the inner count never rose above its first reference; the instance goes
    // and gives up its hold on the module.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(automation::module_lock_count(), before);
}

TEST(ClassObjectTest, ServesOnlyItsClassAndCountsLocks) {
    // A nonnull start value, so the check below proves that a refused request clears the output.
    void *p = reinterpret_cast<void *>(1);
    EXPECT_EQ(DllGetClassObject(IID_IDispatch, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_Vanto_API, IID_IClassFactory, nullptr), E_POINTER);
    IClassFactory *factory = nullptr, *again = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Vanto_API, IID_IClassFactory, reinterpret_cast<void **>(&factory)),
              S_OK);
    ASSERT_EQ(DllGetClassObject(CLSID_Vanto_API, IID_IClassFactory, reinterpret_cast<void **>(&again)), S_OK);
    // Both requests return the same class object, so each of them needs its own Release.
    EXPECT_EQ(factory, again);
    again->Release();
    // A client that holds the class object holds the library.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    IDispatch *disp = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&disp)), S_OK);
    factory->LockServer(TRUE);
    factory->Release();
    // An instance and a lock, no class object reference: each keeps it loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // With the instance gone, the server lock alone has to keep the library loaded.
    disp->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The earlier class object pointer was released, so a new one is needed to undo the lock. That
    // reference is then what keeps the library loaded until the final Release.
    ASSERT_EQ(DllGetClassObject(CLSID_Vanto_API, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
    factory->LockServer(FALSE);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory->Release();
    // Expects a count of zero for the whole module, so an object leaked by an earlier test in this
    // process would also fail here.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace nuv::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The tests run on this thread and create COM objects and type descriptions, so COM is set up
    // before them and closed after the fixtures have released their interfaces.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = RUN_ALL_TESTS();
    CoUninitialize();
    return rc;
}
