// The pieces of an in-process COM server that the automation class and its
// registration share: the identifiers, the module's lock count and the
// module's own file.
#pragma once

// windows.h first: the other system headers rely on its types.
#include <windows.h>
//
#include <ole2.h>

#include <string>

#include "NUV_link_api_h.h"  // generated from NUV_link_api.idl

namespace nuv::automation {

// {5E0C7A21-3B4D-4F8E-9A61-2C7D9E4B1A03}: the application identifier.
extern const GUID APPID_NUV_link_api;

// Objects alive plus LockServer(TRUE) calls not yet undone; the library may be
// unloaded only while it is 0.
void module_lock();
void module_unlock();
long module_lock_count();

// Full path of the file that holds this code (the DLL, or a test program that
// links the automation class in), and its folder; empty when unknown.
std::string module_path();
std::wstring module_path_wide();

// The type information of IVanto_API, loaded once from this module's type
// library resource. Returns an added reference, or null with hr set.
ITypeInfo *vanto_type_info(HRESULT &hr);

// Creates a CVanto_API: outer non-null aggregates it (riid must then be IUnknown).
HRESULT create_vanto_api(IUnknown *outer, REFIID riid, void **ppv);

// The class object, created on first use and kept while the library is loaded.
HRESULT get_class_object(REFCLSID clsid, REFIID riid, void **ppv);

}  // namespace nuv::automation

namespace nuv::automation {

// What DllRegisterServer and DllUnregisterServer do.
HRESULT register_server();
HRESULT unregister_server();

}  // namespace nuv::automation
