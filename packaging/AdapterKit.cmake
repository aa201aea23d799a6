# The adapter kit: what adapter makers build against. Its install rules
# belong to the component Development (the package tolvarine-dev):
#   include/tolvarine/{session/TolvarineAdapter.h,format/Json.h}
#   share/pkgconfig/tolvarine-adapter.pc      (prefix found from its own place)
#   share/doc/tolvarine/examples/KTSampleAdapter.c
# and, for the package only (component DebianKit), a second
# tolvarine-adapter.pc in /usr/share/pkgconfig, where pkg-config looks
# without PKG_CONFIG_PATH, naming the package prefix.
#
# Included from packaging/CMakeLists.txt after TOLVARINE_PACKAGE_PREFIX is set.

install(FILES ${CMAKE_SOURCE_DIR}/session/TolvarineAdapter.h
        DESTINATION include/tolvarine/session COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/format/Json.h
        DESTINATION include/tolvarine/format COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/adapters/KTSampleAdapter.c
        DESTINATION share/doc/tolvarine/examples COMPONENT Development)

# <prefix>/share/pkgconfig/tolvarine-adapter.pc finds <prefix> two folders up.
set(KIT_PREFIX "\${pcfiledir}/../..")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvarine-adapter.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/kit/tolvarine-adapter.pc @ONLY)
set(KIT_PREFIX "${TOLVARINE_PACKAGE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvarine-adapter.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/kit-debian/tolvarine-adapter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kit/tolvarine-adapter.pc
        DESTINATION share/pkgconfig COMPONENT Development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kit-debian/tolvarine-adapter.pc
        DESTINATION /usr/share/pkgconfig COMPONENT DebianKit EXCLUDE_FROM_ALL)
