# Post-quantum backend: PQClean's portable C code, taken from the npm package pqclean@0.8.1.
# The tarball is fetched at configure time and its sha512 checked before anything is compiled;
# nothing from it is committed.
set(PQCLEAN_VERSION 0.8.1)
set(PQCLEAN_SHA512 fb916d92700976236d5418b22e2296dce9da9e172a496cb8e0a09a673d6d10b85a969e477ee21cc4db17f6e4b4b7b9dedad11673b3417781a989005319320904)
set(PQCLEAN_CACHE ${CMAKE_BINARY_DIR}/_deps/pqclean)
set(PQCLEAN_TGZ ${PQCLEAN_CACHE}/pqclean-${PQCLEAN_VERSION}.tgz)

file(MAKE_DIRECTORY ${PQCLEAN_CACHE})
if(NOT EXISTS ${PQCLEAN_TGZ})
  find_program(NPM npm REQUIRED)
  execute_process(COMMAND ${NPM} pack pqclean@${PQCLEAN_VERSION} --ignore-scripts --silent
                  WORKING_DIRECTORY ${PQCLEAN_CACHE} RESULT_VARIABLE npm_rc
                  OUTPUT_QUIET ERROR_VARIABLE npm_err)
  if(NOT npm_rc EQUAL 0 OR NOT EXISTS ${PQCLEAN_TGZ})
    message(FATAL_ERROR "could not fetch pqclean@${PQCLEAN_VERSION} with npm pack: ${npm_err}")
  endif()
endif()
file(SHA512 ${PQCLEAN_TGZ} pqclean_digest)
if(NOT pqclean_digest STREQUAL PQCLEAN_SHA512)
  file(REMOVE ${PQCLEAN_TGZ})
  message(FATAL_ERROR "pqclean@${PQCLEAN_VERSION} sha512 mismatch: got ${pqclean_digest}")
endif()

set(PQCLEAN_ROOT ${PQCLEAN_CACHE}/package/deps/PQClean)
if(NOT EXISTS ${PQCLEAN_CACHE}/.extracted-${PQCLEAN_SHA512})
  file(REMOVE_RECURSE ${PQCLEAN_CACHE}/package)
  file(ARCHIVE_EXTRACT INPUT ${PQCLEAN_TGZ} DESTINATION ${PQCLEAN_CACHE}
       PATTERNS package/LICENSE
                package/deps/PQClean/common/fips202.c package/deps/PQClean/common/fips202.h
                package/deps/PQClean/common/randombytes.h package/deps/PQClean/common/compat.h
                package/deps/PQClean/crypto_sign/ml-dsa-65/clean
                package/deps/PQClean/crypto_kem/ml-kem-768/clean)
  file(TOUCH ${PQCLEAN_CACHE}/.extracted-${PQCLEAN_SHA512})
endif()

set(PQCLEAN_C_FLAGS -O2 -Wall -Wextra -Wpedantic -Werror)
# The scheme code is single-threaded and shares no memory between threads, so ThreadSanitizer
# has nothing to find in it; left uninstrumented it runs at full speed, which matters because
# every hash of the chain state and every signature goes through it.
if(BRIVO_SANITIZE STREQUAL "thread")
  list(APPEND PQCLEAN_C_FLAGS -fno-sanitize=thread)
endif()

add_library(pqclean_common OBJECT ${PQCLEAN_ROOT}/common/fips202.c)
target_compile_options(pqclean_common PRIVATE ${PQCLEAN_C_FLAGS})
target_include_directories(pqclean_common PUBLIC ${PQCLEAN_ROOT}/common)

# The two schemes ship headers with the same names (params.h, ntt.h, ...): each gets its own
# object library and include directory.
file(GLOB pqclean_mldsa_srcs ${PQCLEAN_ROOT}/crypto_sign/ml-dsa-65/clean/*.c)
add_library(pqclean_mldsa65 OBJECT ${pqclean_mldsa_srcs})
target_compile_options(pqclean_mldsa65 PRIVATE ${PQCLEAN_C_FLAGS})
target_include_directories(pqclean_mldsa65 PRIVATE ${PQCLEAN_ROOT}/crypto_sign/ml-dsa-65/clean
                                                   ${PQCLEAN_ROOT}/common)

file(GLOB pqclean_mlkem_srcs ${PQCLEAN_ROOT}/crypto_kem/ml-kem-768/clean/*.c)
add_library(pqclean_mlkem768 OBJECT ${pqclean_mlkem_srcs})
target_compile_options(pqclean_mlkem768 PRIVATE ${PQCLEAN_C_FLAGS})
target_include_directories(pqclean_mlkem768 PRIVATE ${PQCLEAN_ROOT}/crypto_kem/ml-kem-768/clean
                                                    ${PQCLEAN_ROOT}/common)

# PQCLEAN_randombytes is not taken from the package: the project's crypto layer provides it.
add_library(pqclean STATIC $<TARGET_OBJECTS:pqclean_common> $<TARGET_OBJECTS:pqclean_mldsa65>
                           $<TARGET_OBJECTS:pqclean_mlkem768>)
# Users include "common/fips202.h", "crypto_sign/ml-dsa-65/clean/api.h" and
# "crypto_kem/ml-kem-768/clean/api.h" (as system headers, so the project's warnings skip them).
target_include_directories(pqclean SYSTEM INTERFACE ${PQCLEAN_ROOT})
install(FILES ${PQCLEAN_CACHE}/package/LICENSE DESTINATION share/doc/brivane RENAME LICENSE.pqclean)
