nuv_fuzz_target(listing nuv_api_core)
