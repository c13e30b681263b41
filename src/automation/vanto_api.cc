// CVanto_API: the automation class. Every method converts its arguments, calls
// the export of the same operation once and converts the results back; the
// operation's result goes to pret and the HRESULT stays S_OK.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "NUV_link_api.h"
#include "automation/com_module.h"

namespace nuv::automation {
namespace {

// Size of the narrow buffer behind every [out] BSTR*.
constexpr size_t kOutTextSize = 1024;

// Thrown by Arguments::out() and text() for a null client pointer and turned into E_POINTER by
// forward(). The throw happens while the export's argument list is still being built, so the
// export has not run by then.
struct NullOutPointer {};

// The conversions of one call. Inputs live until the call returns; outputs are
// written back only by finish(), after the export has run.
class Arguments {
  public:
    Arguments() = default;
    // The export works on addresses inside this object, and the slots carry the client's pointers;
    // a copy would have its own buffers but write to the same targets.
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    // [in] BSTR: a narrow copy in the system ANSI code page; null stays null.
    const char *in(BSTR text) {
        // Null and empty stay distinct here, although a null BSTR conventionally means an empty
        // string: null reaches the export as a null pointer, a zero-length BSTR as "".
        if (!text) return nullptr;
        // The length comes from the BSTR's prefix, so characters after an embedded null are
        // converted too; code that reads the result as a C string still stops at that null.
        UINT wide_len = SysStringLen(text);
        // The slot is added before any conversion, so each return below hands out a pointer that
        // inputs_ owns.
        auto &copy = inputs_.emplace_back();
        // WideCharToMultiByte treats a length of 0 as an error, so the empty text is answered
        // before the call.
        if (wide_len == 0) return copy.c_str();
        // The first pass only measures. The result counts bytes, not characters: two characters
        // that take two bytes each in the code page give n = 4 for wide_len = 2. No terminator is
        // counted because the length is passed explicitly; std::string adds its own.
        int n =
            WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(wide_len), nullptr, 0, nullptr, nullptr);
        // A text that cannot be converted reaches the export as an empty string; the call itself
        // goes on.
        if (n <= 0) return copy.c_str();
        copy.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(wide_len), copy.data(), n, nullptr, nullptr);
        return copy.c_str();
    }

    // [out] long*: a local set to 0, copied out afterwards whatever the result.
    int32_t *out(LONG *target) {
        // Client pointers are tested here and not in finish(), so that a null one is found before
        // the operation has had any effect.
        if (!target) throw NullOutPointer{};
        // LONG is a long and int32_t an int, two distinct types even at the same width, so the
        // export writes to a local and finish() assigns it across.
        auto &slot = longs_.emplace_back();
        slot.target = target;
        return &slot.value;
    }

    // [out] BSTR*: a zero-filled local buffer, converted afterwards whatever
    // the result.
    char *text(BSTR *target) {
        if (!target) throw NullOutPointer{};
        auto &slot = texts_.emplace_back();
        slot.target = target;
        // The pointer goes to the export without a size, so kOutTextSize must not be smaller than
        // the longest text an export writes, terminator included. The zero fill makes an untouched
        // buffer come out as an empty string.
        slot.buffer.assign(kOutTextSize, '\0');
        return slot.buffer.data();
    }

    // Writes every output. Either all outputs are written or, when a string
    // cannot be allocated, none and E_OUTOFMEMORY.
    HRESULT finish() {
        // Strings are all allocated first and stored second, because allocating is the only step
        // that can fail; until the loop after this one, they belong to this function.
        std::vector<BSTR> made;
        // With the room reserved, push_back below cannot throw, so no string is lost between its
        // allocation and its place in the list.
        made.reserve(texts_.size());
        for (auto &slot : texts_) {
            BSTR b = to_bstr(slot.buffer.data());
            if (!b) {
                for (BSTR m : made) SysFreeString(m);
                return E_OUTOFMEMORY;
            }
            made.push_back(b);
        }
        // From here nothing can fail. Each string now belongs to the client, and the old value of
        // an [out] target is overwritten without being read or freed.
        for (size_t i = 0; i < texts_.size(); ++i) *texts_[i].target = made[i];
        for (auto &slot : longs_) *slot.target = slot.value;
        return S_OK;
    }

    // The calling thread's ANSI code page, as the text came from the export.
    static BSTR to_bstr(char *narrow) {
        // Both conversions below look for a terminator (length -1), and this one guarantees it
        // even when the text fills the buffer. The argument must therefore be writable and at
        // least kOutTextSize bytes long.
        narrow[kOutTextSize - 1] = '\0';
        // The count includes the terminator: "abc" gives n = 4.
        int n = MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, -1, nullptr, 0);
        // 1 means only a terminator and 0 a failed conversion; both become an empty string. Null
        // is thus left to mean one thing to the callers, that memory ran out.
        if (n <= 1) return SysAllocString(L"");
        // SysAllocStringLen adds room for a terminator beyond the length it is given, so n - 1
        // characters hold all n that the next conversion writes. For "abc" the BSTR has length 3
        // and the fourth character is the null.
        BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n - 1));
        if (!b) return nullptr;
        MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, -1, b, n);
        return b;
    }

  private:
    // Pairs the client's pointer with the local that the export fills in its place.
    struct LongSlot {
        LONG *target = nullptr;
        int32_t value = 0;
    };
    // The buffer holds the export's narrow text until finish() converts it; the target is not
    // touched before that.
    struct TextSlot {
        BSTR *target = nullptr;
        std::vector<char> buffer;
    };
    // Deques: adding a slot never moves the ones whose addresses the export holds.
    std::deque<std::string> inputs_;
    std::deque<LongSlot> longs_;
    std::deque<TextSlot> texts_;
};

// Runs one method: converts, calls, converts back.
template <typename Call>
HRESULT forward(LONG *pret, Call call) {
    // Tested before the export runs, because without pret the operation's result could not be
    // reported.
    if (!pret) return E_POINTER;
    try {
        // Declared inside the try block, so the inputs and buffers outlive both the export and
        // finish() and are freed on every way out.
        Arguments a;
        // The lambda's argument list does the conversions, so they are all complete before the
        // export is entered.
        int32_t result = call(a);
        HRESULT hr = a.finish();
        // The operation has already taken place at this point; the client gets E_OUTOFMEMORY and
        // pret keeps its old value.
        if (FAILED(hr)) return hr;
        *pret = result;
        // S_OK says only that the call was carried out. A client learns whether the operation
        // succeeded from pret.
        return S_OK;
    } catch (const NullOutPointer &) {
        // C++ exceptions must not cross a COM interface, so the ones the conversions raise end
        // here as HRESULTs.
        return E_POINTER;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// "%d.%d.%d.%d" from the four bytes of an address in network order.
std::string dotted(uint32_t network_order) {
    // Copying the bytes as they lie in memory needs no byte swap: network order puts the first
    // part of the address at the lowest address on any machine.
    unsigned char b[4];
    std::memcpy(b, &network_order, 4);
    char text[kOutTextSize];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Reads exactly six bytes from m and pads each to two upper-case digits: 00 1A 2B 03 04 05 gives
// "00:1A:2B:03:04:05".
std::string mac_text(const uint8_t *m) {
    char text[kOutTextSize];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

// A DeviceInfo field text, bounded by its array.
template <size_t N>
std::string field_text(const char (&field)[N]) {
    // A text that fills its array needs no terminator: strnlen stops at N, and the string takes
    // all N characters.
    return std::string(field, strnlen(field, N));
}

// The out-parameters filled from a DeviceInfo: every text converted first, then
// everything stored, so that a failed allocation leaves the client's values.
class InfoWriter {
  public:
    // The target is only remembered here; finish() writes it. It is not tested for null, so
    // callers check their pointers beforehand.
    void text(BSTR *target, const std::string &value) {
        std::vector<char> narrow(kOutTextSize, '\0');
        // At most 1023 bytes are copied, which leaves the last of the 1024 as terminator. The
        // buffer has the full size because to_bstr() writes to its last byte.
        std::memcpy(narrow.data(), value.data(), std::min(value.size(), kOutTextSize - 1));
        BSTR b = Arguments::to_bstr(narrow.data());
        // A failure is noted and the remaining fields are still converted, so callers need only
        // the one check on finish(). The null entry added below does no harm, since SysFreeString
        // ignores null.
        if (!b) failed_ = true;
        texts_.push_back({target, b});
    }
    void number(LONG *target, int32_t value) { longs_.push_back({target, value}); }
    // Call it once, after the last field: it either passes the strings to the client or frees
    // them, and in the second case no number is written either.
    HRESULT finish() {
        if (failed_) {
            for (auto &t : texts_) SysFreeString(t.value);
            return E_OUTOFMEMORY;
        }
        for (auto &t : texts_) *t.target = t.value;
        for (auto &l : longs_) *l.target = l.value;
        return S_OK;
    }

  private:
    // The value is owned by the writer until finish() stores or frees it.
    struct Text {
        BSTR *target;
        BSTR value;
    };
    struct Number {
        LONG *target;
        int32_t value;
    };
    std::vector<Text> texts_;
    std::vector<Number> longs_;
    bool failed_ = false;
};

// Splits COM identity in two so that the object can be aggregated. The IUnknown methods inherited
// through IVanto_API delegate to outer_, while Inner does the real interface lookup and counting.
// Standing alone, outer_ points at inner_ and both routes end in the same count.
class CVanto_API final : public IVanto_API {
  public:
    // The outer unknown is stored without AddRef: the outer object owns this one, and a reference
    // back would keep both alive for ever. The count starts at 0, so the creator has to take the
    // first reference. The module stays locked for the object's whole life.
    explicit CVanto_API(IUnknown *outer) : inner_(this), outer_(outer ? outer : &inner_) { module_lock(); }
    ~CVanto_API() {
        // Gives back the one reference that type_info() cached; it is null if no client ever used
        // late binding on this object.
        if (ITypeInfo *info = type_info_.load()) info->Release();
        module_unlock();
    }
    CVanto_API(const CVanto_API &) = delete;
    CVanto_API &operator=(const CVanto_API &) = delete;

    // Returned without an added reference. This is the only route to the non-delegating unknown,
    // which whoever creates the object must hold to control its lifetime.
    IUnknown *inner() { return &inner_; }

    // IUnknown of the interface: the controlling unknown's (the outer object's
    // when aggregated).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        // Asking the controlling unknown keeps COM's identity rule: a query for IUnknown gives the
        // same pointer from whichever interface it starts, aggregated or not.
        return outer_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    // IDispatch, served from the type library.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo **info) override {
        // The out pointer is cleared before the index test, so a client never finds a stale
        // pointer after an error.
        if (!info) return E_POINTER;
        *info = nullptr;
        // The object describes a single interface, matching the count of 1 above, so 0 is the only
        // valid index.
        if (index != 0) return DISP_E_BADINDEX;
        // The reference added by vanto_type_info() goes straight to the client, who releases it.
        // The cached one is not used, since it belongs to this object.
        HRESULT hr = S_OK;
        *info = vanto_type_info(hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR *names, UINT count, LCID,
                                            DISPID *ids) override {
        // IDispatch reserves this parameter and requires IID_NULL.
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo *info = nullptr;
        HRESULT hr = type_info(info);
        if (FAILED(hr)) return hr;
        // The type information is borrowed from the cache, so it is not released here. The locale
        // is ignored: names are looked up in the one type description.
        return DispGetIDsOfNames(info, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS *params,
                                     VARIANT *result, EXCEPINFO *excep, UINT *arg_err) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo *info = nullptr;
        HRESULT hr = type_info(info);
        if (FAILED(hr)) return hr;
        // The type information unpacks the variants and calls the method through the interface's
        // vtable. It must therefore get the IVanto_API pointer, and the type library must describe
        // the same method order and signatures as the compiled interface.
        return info->Invoke(static_cast<IVanto_API *>(this), id, flags, params, result, excep, arg_err);
    }

    // The signatures follow the interface generated from the IDL; override makes the compiler
    // reject one that no longer matches it. All of them take the operation's result pointer last.
    HRESULT STDMETHODCALLTYPE set_agent_key(BSTR pagent_key, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE init(BSTR pser_ip, LONG pser_port, BSTR pkey, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE connect_dev(BSTR pdev_ip, LONG pdev_port, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE disconnect_dev(LONG pdev_id, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_online(LONG pdev_id, LONG pmode, LONG *pret_dev_type, BSTR *pret_ip,
                                         BSTR *pret_mask, BSTR *pret_gateway, LONG *pret_dev_port,
                                         BSTR *pret_ser_ip, LONG *pret_ser_port, LONG *pret_ser_id,
                                         BSTR *pret_dev_mac, LONG *pret_lock_state, BSTR *pret_dev_ver,
                                         BSTR *pret_dev_time, BSTR *pret_dev_sn, LONG ptimeout,
                                         LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_onlineEx(LONG pdev_id, LONG pmode, BSTR *pret_devinfo, LONG ptimeout,
                                           LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_remain(LONG pdev_id, LONG *premain_record, LONG *premain_file,
                                         LONG *pret) override;
    HRESULT STDMETHODCALLTYPE lock_dev(LONG pdev_id, LONG pislock, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE set_datatime(LONG pdev_id, BSTR pdatatime, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_docfile(LONG pdev_id, LONG pfile_type, BSTR pfile_name,
                                           BSTR pdoc_file_path, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_process(LONG pdev_id, LONG *poffset, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_cmd(LONG pdev_id, BSTR pcmd_line, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_cmd_ret(LONG pdev_id, BSTR pcmd_line, LONG *pcmd_ret_int,
                                           BSTR *pcmd_ret_strbuf, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_record(LONG pdev_id, LONG *pret_type, BSTR *pret_char, LONG ptimeout,
                                         LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_getlist(LONG pdev_id, BSTR pdev_dir, BSTR *plist_buf, LONG *pfile_size,
                                           LONG pis_next, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_mkdir(LONG pdev_id, BSTR pdev_dir, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_delete(LONG pdev_id, BSTR pdev_file, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_rename(LONG pdev_id, BSTR pold_path, BSTR pnew_path, LONG ptimeout,
                                          LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_get(LONG pdev_id, BSTR pdev_path, BSTR plocal_path, LONG ptimeout,
                                       LONG *pret) override;
    HRESULT STDMETHODCALLTYPE file_send(LONG pdev_id, BSTR plocal_path, BSTR pdev_path, LONG ptimeout,
                                        LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_frame(LONG pdev_id, BSTR *pinfo_buf, BSTR ppic_path, LONG ptimeout,
                                        LONG *pret) override;
    HRESULT STDMETHODCALLTYPE connect_noip(LONG pdev_id, LONG pdev_port, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE get_wait_online(LONG *pdev_id, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE select_dev(LONG pmode, LONG pgoto_first, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE select_record(LONG *pdev_id, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE select_frame(LONG *pdev_id, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE autosave_frame(LONG pis_start, BSTR psave_dir, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE search_go(LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE search_get_Ex(LONG *pret_devid, LONG *pret_devtype, BSTR *pret_devinfo,
                                            LONG *pret) override;
    HRESULT STDMETHODCALLTYPE set_ip(LONG pdev_id, BSTR pip_addr, BSTR pmask_addr, BSTR pgateway_addr,
                                     LONG *pret) override;
    HRESULT STDMETHODCALLTYPE search_get(LONG *pret_devid, LONG *pret_devtype, BSTR *pret_ip, BSTR *pret_mask,
                                         BSTR *pret_gateway, LONG *pret_dev_port, BSTR *pret_ser_ip,
                                         LONG *pret_ser_port, LONG *pret_ser_id, BSTR *pret_dev_mac,
                                         LONG *pret_lock_state, BSTR *pret_dev_ver, BSTR *pret_dev_sn,
                                         LONG *pret) override;
    HRESULT STDMETHODCALLTYPE record_mode(LONG pmode, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE record_ack(LONG pdev_id, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_att_doc(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout,
                                           LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_att_rule(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout,
                                            LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_att_note(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout,
                                            LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_att_photo(LONG pdev_id, LONG puser_id, BSTR pdoc_file_path, LONG ptimeout,
                                             LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_att_finger(LONG pdev_id, LONG puser_id, LONG pfinger_index,
                                              BSTR pdoc_file_path, LONG ptimeout, LONG *pret) override;
    HRESULT STDMETHODCALLTYPE send_access_doc(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout,
                                              LONG *pret) override;
    HRESULT STDMETHODCALLTYPE delete_att_photo(LONG pdev_id, LONG puser_id, LONG ptimeout,
                                               LONG *pret) override;
    HRESULT STDMETHODCALLTYPE delete_att_finger(LONG pdev_id, LONG puser_id, LONG pfinger_index,
                                                LONG ptimeout, LONG *pret) override;

  private:
    // The non-delegating unknown: identity and lifetime of this object.
    class Inner final : public IUnknown {
      public:
        // Keeps a plain back pointer: Inner is a member of the object it points to, so the two
        // share one lifetime.
        explicit Inner(CVanto_API *self) : self_(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
            if (!ppv) return E_POINTER;
            // IUnknown must yield this non-delegating object; handing out the IVanto_API pointer
            // instead would send an outer object's queries and releases back to itself.
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown *>(this);
            } else if (riid == IID_IDispatch || riid == IID_IVanto_API) {
                *ppv = static_cast<IVanto_API *>(self_);
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            // The reference is added through the pointer being returned, so it lands on the right
            // count: on refs_ for IUnknown, on the controlling unknown for the other two
            // interfaces.
            static_cast<IUnknown *>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
        ULONG STDMETHODCALLTYPE Release() override {
            // The new count is kept in a local because refs_ no longer exists once self_ is
            // deleted; this Inner goes with it.
            long left = --refs_;
            if (left == 0) delete self_;
            return static_cast<ULONG>(left);
        }

      private:
        CVanto_API *self_;
        // Starts at 0, not 1; create_vanto_api() takes a temporary reference before it queries.
        std::atomic<long> refs_{0};
    };

    // The type information, fetched on first use by this instance.
    HRESULT type_info(ITypeInfo *&info) {
        // Acquire pairs with the release in the exchange below, so a thread that sees the pointer
        // also sees what was written before it was published. On success info is a borrowed
        // pointer, valid as long as this object; callers do not release it.
        ITypeInfo *cached = type_info_.load(std::memory_order_acquire);
        if (!cached) {
            HRESULT hr = S_OK;
            ITypeInfo *fresh = vanto_type_info(hr);
            // A failure is not cached, so the next call tries again.
            if (!fresh) return hr;
            ITypeInfo *expected = nullptr;
            // Free-threaded clients may get here together, and only the first stores its pointer.
            // The strong form matters: a weak exchange may fail with expected still null, and null
            // would then be returned as a success.
            if (type_info_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                cached = fresh;
            } else {
                // Another thread was first: the extra reference is dropped, and the failed
                // exchange has put that thread's pointer into expected.
                fresh->Release();
                cached = expected;
            }
        }
        info = cached;
        return S_OK;
    }

    Inner inner_;
    // Never null: the outer object's unknown when aggregated, otherwise inner_. No reference is
    // held on it.
    IUnknown *outer_;
    // Holds one reference from the first successful late-bound call until the destructor.
    std::atomic<ITypeInfo *> type_info_{nullptr};
};

// The simplest use of forward(): the narrow key lives in the Arguments object, so the export must
// not need the pointer after it returns unless it makes a copy.
HRESULT CVanto_API::set_agent_key(BSTR pagent_key, LONG *pret) {
    return forward(pret,
                   [&]([[maybe_unused]] Arguments &a) { return Tessel_set_agent_key(a.in(pagent_key)); });
}

HRESULT CVanto_API::init(BSTR pser_ip, LONG pser_port, BSTR pkey, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_init(a.in(pser_ip), pser_port, a.in(pkey));
    });
}

HRESULT CVanto_API::connect_dev(BSTR pdev_ip, LONG pdev_port, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_connect_dev(a.in(pdev_ip), pdev_port, ptimeout);
    });
}

HRESULT CVanto_API::disconnect_dev(LONG pdev_id, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_disconnect_dev(pdev_id); });
}

// Hands over the device information as one text. Unlike get_online(), it goes through forward(),
// so pret_devinfo is replaced whatever the result, with an empty string if the export wrote
// nothing.
HRESULT CVanto_API::get_onlineEx(LONG pdev_id, LONG pmode, BSTR *pret_devinfo, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_get_onlineEx(pdev_id, pmode, a.text(pret_devinfo), ptimeout);
    });
}

// Both counters are set even when the export fails, to 0 if it left them alone; a client must look
// at pret before it believes a 0.
HRESULT CVanto_API::get_remain(LONG pdev_id, LONG *premain_record, LONG *premain_file, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_get_remain(pdev_id, a.out(premain_record), a.out(premain_file));
    });
}

HRESULT CVanto_API::lock_dev(LONG pdev_id, LONG pislock, LONG ptimeout, LONG *pret) {
    return forward(
        pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_lock_dev(pdev_id, pislock, ptimeout); });
}

HRESULT CVanto_API::set_datatime(LONG pdev_id, BSTR pdatatime, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_set_datatime(pdev_id, a.in(pdatatime), ptimeout);
    });
}

HRESULT CVanto_API::send_docfile(LONG pdev_id, LONG pfile_type, BSTR pfile_name, BSTR pdoc_file_path,
                                 LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_docfile(pdev_id, pfile_type, a.in(pfile_name), a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::get_process(LONG pdev_id, LONG *poffset, LONG *pret) {
    return forward(
        pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_get_process(pdev_id, a.out(poffset)); });
}

HRESULT CVanto_API::send_cmd(LONG pdev_id, BSTR pcmd_line, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_cmd(pdev_id, a.in(pcmd_line), ptimeout);
    });
}

// C++ does not fix the order in which in(), out() and text() run here. That is harmless because
// each adds to its own list and no earlier slot moves.
HRESULT CVanto_API::send_cmd_ret(LONG pdev_id, BSTR pcmd_line, LONG *pcmd_ret_int, BSTR *pcmd_ret_strbuf,
                                 LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_cmd_ret(pdev_id, a.in(pcmd_line), a.out(pcmd_ret_int), a.text(pcmd_ret_strbuf),
                                   ptimeout);
    });
}

HRESULT CVanto_API::get_record(LONG pdev_id, LONG *pret_type, BSTR *pret_char, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_get_record(pdev_id, a.out(pret_type), a.text(pret_char), ptimeout);
    });
}

// The listing is limited to 1023 bytes by the text buffer. pis_next is passed on unchanged, and no
// position in the listing is kept on this side.
HRESULT CVanto_API::file_getlist(LONG pdev_id, BSTR pdev_dir, BSTR *plist_buf, LONG *pfile_size,
                                 LONG pis_next, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_getlist(pdev_id, a.in(pdev_dir), a.text(plist_buf), a.out(pfile_size), pis_next,
                                   ptimeout);
    });
}

HRESULT CVanto_API::file_mkdir(LONG pdev_id, BSTR pdev_dir, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_mkdir(pdev_id, a.in(pdev_dir), ptimeout);
    });
}

HRESULT CVanto_API::file_delete(LONG pdev_id, BSTR pdev_file, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_delete(pdev_id, a.in(pdev_file), ptimeout);
    });
}

HRESULT CVanto_API::file_rename(LONG pdev_id, BSTR pold_path, BSTR pnew_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_rename(pdev_id, a.in(pold_path), a.in(pnew_path), ptimeout);
    });
}

HRESULT CVanto_API::file_get(LONG pdev_id, BSTR pdev_path, BSTR plocal_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_get(pdev_id, a.in(pdev_path), a.in(plocal_path), ptimeout);
    });
}

HRESULT CVanto_API::file_send(LONG pdev_id, BSTR plocal_path, BSTR pdev_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_file_send(pdev_id, a.in(plocal_path), a.in(pdev_path), ptimeout);
    });
}

// ppic_path is an input, a path passed to the export; only pinfo_buf comes back to the client.
HRESULT CVanto_API::get_frame(LONG pdev_id, BSTR *pinfo_buf, BSTR ppic_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_get_frame(pdev_id, a.text(pinfo_buf), a.in(ppic_path), ptimeout);
    });
}

HRESULT CVanto_API::connect_noip(LONG pdev_id, LONG pdev_port, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_connect_noip(pdev_id, pdev_port, ptimeout);
    });
}

// pdev_id is an output here, unlike in most methods: its incoming value is ignored, and it becomes
// 0 if the export stores nothing.
HRESULT CVanto_API::get_wait_online(LONG *pdev_id, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_get_wait_online(a.out(pdev_id), ptimeout);
    });
}

HRESULT CVanto_API::select_dev(LONG pmode, LONG pgoto_first, LONG *pret) {
    return forward(pret,
                   [&]([[maybe_unused]] Arguments &a) { return Tessel_select_dev(pmode, pgoto_first); });
}

HRESULT CVanto_API::select_record(LONG *pdev_id, LONG ptimeout, LONG *pret) {
    return forward(
        pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_select_record(a.out(pdev_id), ptimeout); });
}

HRESULT CVanto_API::select_frame(LONG *pdev_id, LONG ptimeout, LONG *pret) {
    return forward(
        pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_select_frame(a.out(pdev_id), ptimeout); });
}

HRESULT CVanto_API::autosave_frame(LONG pis_start, BSTR psave_dir, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_autosave_frame(pis_start, a.in(psave_dir));
    });
}

HRESULT CVanto_API::search_go(LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_search_go(ptimeout); });
}

// Writes all three outputs whatever the result, whereas search_get() leaves the client's values
// alone unless the result is 0.
HRESULT CVanto_API::search_get_Ex(LONG *pret_devid, LONG *pret_devtype, BSTR *pret_devinfo, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_search_get_Ex(a.out(pret_devid), a.out(pret_devtype), a.text(pret_devinfo));
    });
}

// Any of the three addresses may be null and then reaches the export as a null pointer, not as an
// empty text.
HRESULT CVanto_API::set_ip(LONG pdev_id, BSTR pip_addr, BSTR pmask_addr, BSTR pgateway_addr, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_set_ip(pdev_id, a.in(pip_addr), a.in(pmask_addr), a.in(pgateway_addr));
    });
}

HRESULT CVanto_API::record_mode(LONG pmode, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_record_mode(pmode); });
}

HRESULT CVanto_API::record_ack(LONG pdev_id, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) { return Tessel_record_ack(pdev_id); });
}

HRESULT CVanto_API::send_att_doc(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_att_doc(pdev_id, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::send_att_rule(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_att_rule(pdev_id, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::send_att_note(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_att_note(pdev_id, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::send_att_photo(LONG pdev_id, LONG puser_id, BSTR pdoc_file_path, LONG ptimeout,
                                   LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_att_photo(pdev_id, puser_id, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::send_att_finger(LONG pdev_id, LONG puser_id, LONG pfinger_index, BSTR pdoc_file_path,
                                    LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_att_finger(pdev_id, puser_id, pfinger_index, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::send_access_doc(LONG pdev_id, BSTR pdoc_file_path, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_send_access_doc(pdev_id, a.in(pdoc_file_path), ptimeout);
    });
}

HRESULT CVanto_API::delete_att_photo(LONG pdev_id, LONG puser_id, LONG ptimeout, LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_delete_att_photo(pdev_id, puser_id, ptimeout);
    });
}

HRESULT CVanto_API::delete_att_finger(LONG pdev_id, LONG puser_id, LONG pfinger_index, LONG ptimeout,
                                      LONG *pret) {
    return forward(pret, [&]([[maybe_unused]] Arguments &a) {
        return Tessel_delete_att_finger(pdev_id, puser_id, pfinger_index, ptimeout);
    });
}

// Does not use forward(): the export fills one DeviceInfo, which is spread over thirteen
// out-parameters, and these are written only for one particular result.
HRESULT CVanto_API::get_online(LONG pdev_id, LONG pmode, LONG *pret_dev_type, BSTR *pret_ip, BSTR *pret_mask,
                               BSTR *pret_gateway, LONG *pret_dev_port, BSTR *pret_ser_ip,
                               LONG *pret_ser_port, LONG *pret_ser_id, BSTR *pret_dev_mac,
                               LONG *pret_lock_state, BSTR *pret_dev_ver, BSTR *pret_dev_time,
                               BSTR *pret_dev_sn, LONG ptimeout, LONG *pret) {
    // All pointers are tested before the export runs, since InfoWriter stores through them
    // unchecked. A null one is an error even if the device turns out to be offline.
    if (!pret || !pret_dev_type || !pret_ip || !pret_mask || !pret_gateway || !pret_dev_port ||
        !pret_ser_ip || !pret_ser_port || !pret_ser_id || !pret_dev_mac || !pret_lock_state ||
        !pret_dev_ver || !pret_dev_time || !pret_dev_sn)
        return E_POINTER;
    try {
        // Zeroed first, so a field that the export leaves alone reads as 0 or an empty text.
        DeviceInfo info{};
        int32_t result = Tessel_get_online(pdev_id, pmode, &info, ptimeout);
        // Only an online answer fills the out-parameters; otherwise the
        // client's values stay as they were.
        if (result == 1) {
            InfoWriter w;
            w.number(pret_dev_type, info.dev_type);
            w.text(pret_ip, dotted(info.ip));
            w.text(pret_mask, dotted(info.mask));
            w.text(pret_gateway, dotted(info.gateway));
            w.number(pret_dev_port, info.dev_port);
            w.text(pret_ser_ip, dotted(info.ser_ip));
            w.number(pret_ser_port, info.ser_port);
            w.number(pret_ser_id, info.ser_id);
            w.text(pret_dev_mac, mac_text(info.dev_mac));
            w.number(pret_lock_state, info.lock_state);
            w.text(pret_dev_ver, field_text(info.dev_ver));
            w.text(pret_dev_time, field_text(info.dev_time));
            w.text(pret_dev_sn, field_text(info.dev_sn));
            // Nothing reaches the client before this call. If it fails, pret is left unwritten
            // along with the other outputs.
            HRESULT hr = w.finish();
            if (FAILED(hr)) return hr;
        }
        *pret = result;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// Works like get_online(), but here 0 is the result that fills the outputs, and there is no device
// time among them.
HRESULT CVanto_API::search_get(LONG *pret_devid, LONG *pret_devtype, BSTR *pret_ip, BSTR *pret_mask,
                               BSTR *pret_gateway, LONG *pret_dev_port, BSTR *pret_ser_ip,
                               LONG *pret_ser_port, LONG *pret_ser_id, BSTR *pret_dev_mac,
                               LONG *pret_lock_state, BSTR *pret_dev_ver, BSTR *pret_dev_sn, LONG *pret) {
    if (!pret || !pret_devid || !pret_devtype || !pret_ip || !pret_mask || !pret_gateway || !pret_dev_port ||
        !pret_ser_ip || !pret_ser_port || !pret_ser_id || !pret_dev_mac || !pret_lock_state ||
        !pret_dev_ver || !pret_dev_sn)
        return E_POINTER;
    try {
        DeviceInfo info{};
        int32_t devid = 0, devtype = 0;
        int32_t result = Tessel_search_get(&devid, &devtype, &info);
        // For any other result the client gets S_OK, the result in pret, and its other variables
        // unchanged.
        if (result == 0) {
            InfoWriter w;
            w.number(pret_devid, info.dev_id);
            w.number(pret_devtype, info.dev_type);
            w.text(pret_ip, dotted(info.ip));
            w.text(pret_mask, dotted(info.mask));
            w.text(pret_gateway, dotted(info.gateway));
            w.number(pret_dev_port, info.dev_port);
            w.text(pret_ser_ip, dotted(info.ser_ip));
            w.number(pret_ser_port, info.ser_port);
            w.number(pret_ser_id, info.ser_id);
            w.text(pret_dev_mac, mac_text(info.dev_mac));
            w.number(pret_lock_state, info.lock_state);
            w.text(pret_dev_ver, field_text(info.dev_ver));
            w.text(pret_dev_sn, field_text(info.dev_sn));
            HRESULT hr = w.finish();
            if (FAILED(hr)) return hr;
        }
        *pret = result;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

// The caller owns the reference returned in ppv. When aggregating, that pointer is the
// non-delegating unknown, which the outer object keeps and releases to end this one's life.
HRESULT create_vanto_api(IUnknown *outer, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands out its non-delegating unknown only.
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    // The nothrow form covers the object's own memory: a failed allocation gives null, and no
    // exception leaves the function.
    auto *object = new (std::nothrow) CVanto_API(outer);
    if (!object) return E_OUTOFMEMORY;
    IUnknown *inner = object->inner();
    // Guards the object during the query. Accepted, the count goes 0, 1, 2 and back to 1, the
    // caller's; refused, it goes 0, 1, 0 and the last Release deletes the object.
    inner->AddRef();
    HRESULT hr = inner->QueryInterface(riid, ppv);
    inner->Release();  // frees the object when riid was refused
    return hr;
}

}  // namespace nuv::automation
