// The class object of CVanto_API and the two entry points through which the
// COM runtime gets it and asks whether the library may be unloaded.
#include <atomic>
#include <new>

#include "automation/com_module.h"
#include "platform/platform.h"

namespace nuv::automation {
namespace {

class VantoClassFactory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The class object lives as long as the library, which holds one
    // reference of its own. Every reference a client holds counts in the
    // module's lock count: a client that keeps the class object and calls
    // CreateInstance later must not find the library unloaded under it.
    ULONG STDMETHODCALLTYPE AddRef() override {
        module_lock();
        return static_cast<ULONG>(++refs_);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        long left = --refs_;
        module_unlock();
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
        return create_vanto_api(outer, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            module_lock();
        else
            module_unlock();
        return S_OK;
    }

  private:
    std::atomic<long> refs_{1};
};

// The class object: created on the first request under class_object_lock(),
// then kept until the process ends; g_factory is read under the same lock.
platform::Lock &class_object_lock() {
    static platform::Lock lock;
    return lock;
}
VantoClassFactory *g_factory = nullptr;

}  // namespace

HRESULT get_class_object(REFCLSID clsid, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_Vanto_API) return CLASS_E_CLASSNOTAVAILABLE;
    VantoClassFactory *factory = nullptr;
    {
        platform::LockGuard guard(class_object_lock());
        if (!g_factory) g_factory = new (std::nothrow) VantoClassFactory();
        factory = g_factory;
    }
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, ppv);
}

}  // namespace nuv::automation

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
    return nuv::automation::get_class_object(clsid, riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return nuv::automation::module_lock_count() == 0 ? S_OK : S_FALSE;
}
