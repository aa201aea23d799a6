# What the service's build and the fuzz build share: the project's facts
# (the version from VERSION, the parameter IV, the result codes), the
# generated headers and the settings every layer library compiles with.
# Include it after project(); TOLVARINE_SOURCE_DIR names the checkout's top
# folder. Defines:
#   TOLVARINE_VERSION        the text of VERSION ("1.0.22.0804")
#   TOLVARINE_PARAMETER_IV   cache: the IV of encrypted request parameters
#   TOLVARINE_GENERATED_DIR  the generated headers' folder
#   tolvarine_build_stamp    target: BuildStamp.h, refreshed on every build
#   tolvarine_build_settings INTERFACE target: include folders, definitions
# and writes ResultCodes.h (the result codes' C constants) from
# util/result_codes.tsv, again whenever the table changes.

# The version: one line of four dotted numbers in VERSION.
set(tolvarineVersionFile ${TOLVARINE_SOURCE_DIR}/VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tolvarineVersionFile})
file(STRINGS ${tolvarineVersionFile} TOLVARINE_VERSION LIMIT_COUNT 1)
if(NOT TOLVARINE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION: not four dotted numbers: '${TOLVARINE_VERSION}'")
endif()

set(TOLVARINE_PARAMETER_IV "3E1C3446A1EE2A712FCE6D3EFE965B70" CACHE STRING
    "Initialisation vector (32 hex digits) shared with pages for encrypted request parameters")

set(TOLVARINE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TOLVARINE_GENERATED_DIR})

# Build stamps: revision time of the checkout, refreshed on every build.
add_custom_target(tolvarine_build_stamp
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${TOLVARINE_SOURCE_DIR}
          -DOUTPUT=${TOLVARINE_GENERATED_DIR}/BuildStamp.h
          -P ${TOLVARINE_SOURCE_DIR}/cmake/BuildStamp.cmake
  BYPRODUCTS ${TOLVARINE_GENERATED_DIR}/BuildStamp.h
  COMMENT "Reading the revision time")

# The result codes' C constants, written at configure time like the path
# table (the file is rewritten only when its text changes).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TOLVARINE_FACTS_TOOL ${TOLVARINE_SOURCE_DIR}/tools/project-facts.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${TOLVARINE_SOURCE_DIR}/util/result_codes.tsv ${TOLVARINE_FACTS_TOOL})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${TOLVARINE_FACTS_TOOL} header ${TOLVARINE_GENERATED_DIR}/ResultCodes.h
  RESULT_VARIABLE factsResult)
if(NOT factsResult EQUAL 0)
  message(FATAL_ERROR "util/result_codes.tsv: the result codes' header could not be written")
endif()

# Every layer library links this: the checkout and the generated headers
# on the include path, the version, the IV and the test build's switch.
add_library(tolvarine_build_settings INTERFACE)
add_dependencies(tolvarine_build_settings tolvarine_build_stamp)
target_include_directories(tolvarine_build_settings INTERFACE
  ${TOLVARINE_SOURCE_DIR} ${TOLVARINE_GENERATED_DIR})
target_compile_definitions(tolvarine_build_settings INTERFACE
  TOLVARINE_VERSION="${TOLVARINE_VERSION}"
  TOLVARINE_PARAMETER_IV="${TOLVARINE_PARAMETER_IV}"
  $<$<BOOL:${TOLVARINE_ALLOC_FAULTS}>:TOLVARINE_ALLOC_FAULTS=1>)

# tolvarine_add_adapter(TARGET NAME FOLDER SOURCE...): an adapter library
# laid out as the service loads it: FOLDER/NAME.so (no "lib" prefix), with
# every symbol hidden but those the source exports, and the checkout's top
# folder on its include path for the adapter contract.
function(tolvarine_add_adapter target name folder)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${TOLVARINE_SOURCE_DIR})
endfunction()
