// The shared library is the core archive linked whole; this unit only gives the
// linker a member so the library is not empty on every toolchain.
extern "C" int nuv_link_api_anchor() { return 0; }
