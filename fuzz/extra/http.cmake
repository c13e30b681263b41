# The collector's HTTP request handlers.
if(TARGET nuv_collect_http_core)
  nuv_fuzz_target(http_request nuv_collect_http_core)
endif()
