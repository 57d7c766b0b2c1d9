# One static library per source folder, its sub-folders included. Sources are picked up by glob
# so that a new file needs no build edit; CONFIGURE_DEPENDS re-runs the glob on every build.
set(BRIVO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wformat=2 -Werror)

# GCC 12 at -O3 (the Release type) follows libstdc++'s inlined string and vector growth into
# paths that cannot run and reports them: "literal" + std::string draws a -Wrestrict overlap of
# ~2^63 bytes, and growing a short std::vector<uint8_t> (resize, insert of a range) draws
# -Warray-bounds or -Wstringop-overread/-overflow on the memcpy of the old elements. These are
# known false positives of that compiler release's access checks, and the patterns are everywhere
# in ordinary code. Only these access checks are switched off, only for GCC 12, only in Release;
# every other build type (-O2 included) and clang keep them as errors.
set(brivo_gcc12_release
    "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>")
foreach(flag -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  list(APPEND BRIVO_WARNINGS "$<${brivo_gcc12_release}:${flag}>")
endforeach()
unset(brivo_gcc12_release)

function(brivo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  # A program's entry point (<program>_main.cpp) is not part of the folder's library.
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  set(target brivo_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${BRIVO_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # A folder without sources yet still gives its dependents the include root.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The compile settings every test program shares, and with it the target that holds their
# precompiled header (which must be built with the same flags to be usable).
function(brivo_test_settings target)
  target_compile_options(${target} PRIVATE ${BRIVO_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/test)
  target_link_libraries(${target} PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  # In the sanitizer trees the test programs' own code (fixtures, assertions, RPC glue) is built
  # without optimisation, which halves its instrumented compile time; the code under test keeps
  # the tree's optimisation, and the sanitizers check both.
  if(BRIVO_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    # In the Release tree the same code is built at -O1, a quarter less compile time than -O3;
    # the code under test, the libraries and both programs, keeps the tree's -O3, as users build it.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
  # Wall-clock limits in tests are written for the Release tree; the sanitizer trees run the
  # same code several times slower, so tests multiply how long they wait by this factor, and check
  # a bound they state for the code's own speed only where it is 1 (test/test_util/time_bound.h).
  if(BRIVO_SANITIZE STREQUAL "thread")
    set(slowdown 8)
  elseif(BRIVO_SANITIZE STREQUAL "address")
    set(slowdown 4)
  else()
    set(slowdown 1)
  endif()
  target_compile_definitions(${target} PRIVATE
      BRIVO_TEST_SLOWDOWN=${slowdown}
      BRIVO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/test/data"
      BRIVO_BINARY_DIR="${PROJECT_BINARY_DIR}"
      BRIVOD_PATH="${PROJECT_BINARY_DIR}/bin/brivod"
      BRIVO_CLI_PATH="${PROJECT_BINARY_DIR}/bin/brivo-cli")
endfunction()

# One test program per source folder, from test/<folder>/*_test.cpp and its sub-folders (which
# mirror the source folder's). TIMEOUT is the most seconds ctest lets one of its tests run
# (default 600).
function(brivo_test_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # Every test program uses the one precompiled header of the tree, built once by a target of
  # its own; the group target builds every test program without the benchmarks.
  if(NOT TARGET brivo_test_pch)
    add_custom_target(brivo_tests)
    set(pch_src ${PROJECT_BINARY_DIR}/brivo_test_pch.cpp)
    file(CONFIGURE OUTPUT ${pch_src} CONTENT "// holds the test programs' precompiled header\n")
    add_library(brivo_test_pch OBJECT ${pch_src})
    brivo_test_settings(brivo_test_pch)
    target_precompile_headers(brivo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_headers.h)
  endif()
  set(target brivo_${name}_tests)
  add_executable(${target} ${srcs})
  brivo_test_settings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM brivo_test_pch)
  # The test files are compiled eight to a translation unit: most of a test file's compile time
  # goes to the headers it shares with the others (the test framework, the JSON library, the
  # project's own), which each unit then reads once instead of eight times. A test file's own
  # helpers must therefore have names no other test file of its folder gives a different meaning.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  add_dependencies(brivo_tests ${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
endfunction()

# Adds a dependency after the module exists (for folders that refer to each other).
function(brivo_module_link target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()

# A program built from src/<folder>/<file>_main.cpp and the folder's library, placed in bin/.
function(brivo_program name folder main)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${main})
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${main})
  target_compile_options(${name} PRIVATE ${BRIVO_WARNINGS})
  target_link_libraries(${name} PRIVATE brivo_${folder})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
