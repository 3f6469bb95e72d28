# Flags for the project's own code (not for generated code).
set(DROVANTIS_WARNINGS -Wall -Wextra -Werror)
if(DROVANTIS_FUZZ)
  # The fuzz build uses clang, whose warning set differs; gcc keeps -Werror.
  set(DROVANTIS_WARNINGS -Wall -Wextra)
endif()

set(DROVANTIS_SAN_FLAGS "")
if(DROVANTIS_SANITIZE)
  set(DROVANTIS_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(DROVANTIS_TSAN)
  set(DROVANTIS_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(DROVANTIS_FUZZ)
  list(APPEND DROVANTIS_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(DROVANTIS_SAN_FLAGS)
  add_compile_options(${DROVANTIS_SAN_FLAGS})
  add_link_options(${DROVANTIS_SAN_FLAGS})
endif()

# drovantis_library(<name> [DEPS libs...]): the static library of the package
# in the current directory, from all its .cpp files.  Its target is
# drovantis_<name>; headers are included as "internal/<pkg>/x.h".
function(drovantis_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    # A package whose sources are still to come keeps the build configurable.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/drovantis_${name}_empty.cpp "")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/drovantis_${name}_empty.cpp)
  endif()
  add_library(drovantis_${name} STATIC ${srcs})
  target_include_directories(drovantis_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_compile_options(drovantis_${name} PRIVATE ${DROVANTIS_WARNINGS})
  target_link_libraries(drovantis_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# drovantis_tests(<name> LIBS libs... [SOURCES files...]): one GoogleTest
# program from the *_test.cpp files of the current directory, registered
# test by test with ctest.  Tests that need root skip themselves elsewhere.
function(drovantis_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${srcs})
  target_compile_options(test_${name} PRIVATE ${DROVANTIS_WARNINGS})
  target_compile_definitions(test_${name} PRIVATE
    DROVANTIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DROVANTIS_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DROVANTIS_TESTDATA_DIR="${DROVANTIS_TESTDATA_DIR}")
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    TEST_PREFIX "${name}.")
endfunction()

# drovantis_fuzz(<name> SOURCE file LIBS libs...): a libFuzzer target, only
# in a DROVANTIS_FUZZ build; scripts/fuzz runs it from tests/fuzz/<name>/corpus.
function(drovantis_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  if(NOT DROVANTIS_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  # scripts/fuzz runs every target from the top of the build directory.
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
