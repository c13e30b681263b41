# The receive path again, with a host thread making calls while the script runs.
add_executable(fuzz_receive_concurrent receive.cc)
target_compile_definitions(fuzz_receive_concurrent PRIVATE NUV_FUZZ_HOST_THREAD)
target_compile_options(fuzz_receive_concurrent PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_receive_concurrent PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_receive_concurrent PRIVATE nuv_fuzz_support)
