# The adapter kit's CMake package, beside its headers and pkg-config file
# (component Development, the package tolvarine-dev):
#   share/cmake/TolvarineAdapter/TolvarineAdapterConfig.cmake
#   share/cmake/TolvarineAdapter/TolvarineAdapterConfigVersion.cmake
#                                            (the prefix found from its own place)
#   share/doc/tolvarine/examples/adapter-template/  (the template project)
# and, for the package only (component DebianKit), the same package in
# /usr/share/cmake, where find_package looks without CMAKE_PREFIX_PATH,
# naming the package prefix.
#
# Included from packaging/CMakeLists.txt after TOLVARINE_PACKAGE_PREFIX is set.

include(CMakePackageConfigHelpers)

set(kitCMakeDir share/cmake/TolvarineAdapter)
set(kitBuildDir ${CMAKE_CURRENT_BINARY_DIR}/kit-cmake)

# <prefix>/share/cmake/TolvarineAdapter finds <prefix> three folders up.
set(KIT_PREFIX_CODE
  "get_filename_component(_tolvarineKitPrefix \"\${CMAKE_CURRENT_LIST_DIR}/../../..\" ABSOLUTE)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kit/TolvarineAdapterConfig.cmake.in
               ${kitBuildDir}/prefix/TolvarineAdapterConfig.cmake @ONLY)
set(KIT_PREFIX_CODE "set(_tolvarineKitPrefix \"${TOLVARINE_PACKAGE_PREFIX}\")")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kit/TolvarineAdapterConfig.cmake.in
               ${kitBuildDir}/debian/TolvarineAdapterConfig.cmake @ONLY)
# 1.0.22.0804 meets find_package(TolvarineAdapter 1.0) and the like: the map
# and the entry points keep their form within a major version.
write_basic_package_version_file(${kitBuildDir}/TolvarineAdapterConfigVersion.cmake
  VERSION ${TOLVARINE_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)

install(FILES ${kitBuildDir}/prefix/TolvarineAdapterConfig.cmake
              ${kitBuildDir}/TolvarineAdapterConfigVersion.cmake
        DESTINATION ${kitCMakeDir} COMPONENT Development)
install(FILES ${kitBuildDir}/debian/TolvarineAdapterConfig.cmake
              ${kitBuildDir}/TolvarineAdapterConfigVersion.cmake
        DESTINATION /usr/${kitCMakeDir} COMPONENT DebianKit EXCLUDE_FROM_ALL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/adapter-template
        DESTINATION share/doc/tolvarine/examples COMPONENT Development)


# Test: from an empty staged install to a page's call of the template
# adapter (kit-test.sh).
if(TOLVARINE_BUILD_TESTS)
  add_test(NAME packaging.adapter_kit
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test/kit-test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(packaging.adapter_kit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
