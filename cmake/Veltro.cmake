# Shared build settings and helpers for every folder of the tree.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# Warnings for our own targets only.
add_library(veltro_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(veltro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                   -Wno-sign-conversion -Wnon-virtual-dtor)
endif()

if(VELTRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
endif()

# Botan 3.7.1, static, from the cache that scripts/build-botan.sh fills.
if(NOT VELTRO_BOTAN_PREFIX)
  if(WIN32)
    set(_botan_target mingw)
  else()
    set(_botan_target native)
  endif()
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-botan.sh --prefix ${_botan_target}
    OUTPUT_VARIABLE VELTRO_BOTAN_PREFIX
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(VELTRO_BOTAN_PREFIX ${VELTRO_BOTAN_PREFIX} CACHE PATH "Prefix of the static Botan 3 build")
if(NOT EXISTS ${VELTRO_BOTAN_PREFIX}/include/botan-3/botan/build.h)
  message(FATAL_ERROR "Botan not found under ${VELTRO_BOTAN_PREFIX}: run scripts/setup.sh first")
endif()
add_library(veltro_botan INTERFACE)
target_include_directories(veltro_botan SYSTEM INTERFACE ${VELTRO_BOTAN_PREFIX}/include/botan-3)
target_link_libraries(veltro_botan INTERFACE ${VELTRO_BOTAN_PREFIX}/lib/libbotan-3.a Threads::Threads)
if(WIN32)
  target_link_libraries(veltro_botan INTERFACE bcrypt ws2_32)
endif()

# Standalone Asio, header-only. The cross build points VELTRO_ASIO_INCLUDE at a folder that holds
# only Asio, so the host's /usr/include never reaches the cross compiler.
add_library(veltro_asio INTERFACE)
target_compile_definitions(veltro_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(VELTRO_ASIO_INCLUDE)
  target_include_directories(veltro_asio SYSTEM INTERFACE ${VELTRO_ASIO_INCLUDE})
endif()
target_link_libraries(veltro_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(veltro_asio INTERFACE ws2_32 mswsock)
endif()

if(VELTRO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# veltro_add_library(<name> [SOURCES ...] [LIBS ...]): a static library with include/ as its
# public header folder and our warnings.
function(veltro_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE veltro_warnings)
endfunction()

# veltro_add_test(<name> <sources...> [LIBS ...]): a GoogleTest executable registered with CTest.
function(veltro_add_test name)
  if(NOT VELTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main veltro_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
