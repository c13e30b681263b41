# The Windows zip (cpack -G ZIP in the windows build): both DLLs, the type
# library, the headers, register and unregister steps, JScript and VBScript
# samples, and a README that says which methods script clients can call.
install(TARGETS NUV_link_api NUV_link_server RUNTIME DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_BINARY_DIR}/src/automation/NUV_link_api.tlb DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_SOURCE_DIR}/include/NUV_link_api.h ${CMAKE_SOURCE_DIR}/include/NUV_link_server.h
  DESTINATION include COMPONENT windows)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/register.cmd ${CMAKE_CURRENT_LIST_DIR}/unregister.cmd
  DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.txt DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/samples/sample.js ${CMAKE_CURRENT_LIST_DIR}/samples/sample.vbs
  DESTINATION samples COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME NUV_link)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME NUV_link-${PROJECT_VERSION}-win32)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_MONOLITHIC_INSTALL OFF)
include(CPack)
