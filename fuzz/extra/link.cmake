# The link server's datagram decoder, with real crypto and, behind the
# NUV_FUZZ_NO_AUTH switch, once more past authentication. The switch is a
# compile definition of a separate copy of the protocol library that only the
# second target links; the shipped link server never sees it.
option(NUV_FUZZ_NO_AUTH "Also build the datagram decoder target that skips authentication" ON)
if(TARGET nuv_link_protocol)
  nuv_fuzz_target(link_datagram nuv_link_protocol)
  target_include_directories(fuzz_link_datagram PRIVATE ${CMAKE_SOURCE_DIR})
  if(NUV_FUZZ_NO_AUTH)
    add_library(nuv_link_protocol_noauth STATIC ${CMAKE_SOURCE_DIR}/link/protocol.cc ${CMAKE_SOURCE_DIR}/link/net.cc)
    target_compile_definitions(nuv_link_protocol_noauth PUBLIC NUV_FUZZ_NO_AUTH)
    target_include_directories(nuv_link_protocol_noauth PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(NUV_FUZZ_SODIUM REQUIRED IMPORTED_TARGET libsodium)
    target_link_libraries(nuv_link_protocol_noauth PUBLIC PkgConfig::NUV_FUZZ_SODIUM Threads::Threads)
    add_executable(fuzz_link_datagram_noauth link_datagram.cc)
    target_compile_options(fuzz_link_datagram_noauth PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_link_datagram_noauth PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_link_datagram_noauth PRIVATE nuv_link_protocol_noauth)
  endif()
endif()

# The terminal side's decoder, the same two ways.
if(TARGET nuv_link_protocol)
  nuv_fuzz_target(link_terminal_datagram nuv_link_protocol)
  # The target compiles terminal.cc itself (for its private types); the pool
  # it can be started on comes beside it.
  target_sources(fuzz_link_terminal_datagram PRIVATE ${CMAKE_SOURCE_DIR}/link/terminal_pool.cc)
  target_include_directories(fuzz_link_terminal_datagram PRIVATE ${CMAKE_SOURCE_DIR})
  if(NUV_FUZZ_NO_AUTH)
    add_executable(fuzz_link_terminal_datagram_noauth link_terminal_datagram.cc ${CMAKE_SOURCE_DIR}/link/terminal_pool.cc)
    target_compile_options(fuzz_link_terminal_datagram_noauth PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_link_terminal_datagram_noauth PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_link_terminal_datagram_noauth PRIVATE nuv_link_protocol_noauth)
  endif()
endif()
