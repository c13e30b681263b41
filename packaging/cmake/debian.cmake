# The Debian packages, one per component:
#   libnuvlink<soversion>  both libraries (runtime)
#   libnuvlink-dev         headers, pkg-config files, CMake package
#   tessel                 the tools tessel and tessel-sim
#   tessel-collect         the collector, its service, user and configuration
# Build them with: cpack --config <build>/CPackConfig.cmake (scripts/package-test).
set(NUV_RUNTIME_PACKAGE libnuvlink${NUV_SOVERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuvlink)
set(CPACK_PACKAGE_VENDOR "NUV link")
set(CPACK_PACKAGE_CONTACT "NUV link maintainers <maintainers@nuv-link.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's summary is the first line of its own description.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR under the real prefix, so rules that place files by
# the prefix (the collector's /etc/nuv) see /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Debug information stays in the build; the packages carry stripped files.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# dpkg-shlibdeps works out the system libraries; our own come from the list
# below, so it is pointed at the build's library folder for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(nuv_same_runtime "${NUV_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(CPACK_COMPONENTS_ALL runtime dev tools)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NUV_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "NUV link host library and link server
libNUV_link_api, the Tessel_* interface to networked time-attendance and
access-control terminals, and libNUV_link_server, the encrypted UDP
transport it loads from its own folder.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnuvlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${nuv_same_runtime}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "NUV link development files
Headers, pkg-config files (nuvlink, nuvlink-server) and the CMake package
NUVLink (targets NUVLink::api and NUVLink::server).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tessel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${nuv_same_runtime}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "NUV link tools: tessel and the terminal simulator
tessel runs every operation of the library from a shell; tessel-sim runs
virtual terminals for developing host applications without hardware.")

if(TARGET tessel-collect)
  list(APPEND CPACK_COMPONENTS_ALL collect)
  set(CPACK_DEBIAN_COLLECT_PACKAGE_NAME tessel-collect)
  set(CPACK_DEBIAN_COLLECT_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_COLLECT_PACKAGE_DEPENDS "${nuv_same_runtime}, passwd")
  set(CPACK_DEBIAN_COLLECT_DESCRIPTION "NUV link record collector service
tessel-collect takes the records terminals push, stores them (SQLite or
PostgreSQL) before it acknowledges them, and serves them over HTTP.")
  set(CPACK_DEBIAN_COLLECT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/collect/postinst ${CMAKE_CURRENT_SOURCE_DIR}/collect/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/collect/postrm ${CMAKE_CURRENT_SOURCE_DIR}/collect/conffiles)
  set(CPACK_DEBIAN_COLLECT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
