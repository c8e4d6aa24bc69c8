# Shared build settings and helpers for every folder of the tree.
include_guard(GLOBAL)

find_package(Threads REQUIRED)

# The cross build has no MinGW libfmt: it builds fmt's compiled part from Debian's fmt headers,
# reached through a folder that holds only them (the host's /usr/include never reaches the cross
# compiler). Asio comes the same way.
function(veltro_host_headers_dir out name)
  set(dir ${CMAKE_BINARY_DIR}/host-headers/${name})
  foreach(entry IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${entry})
      message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh --windows first")
    endif()
    if(NOT EXISTS ${dir}/${entry})
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK /usr/include/${entry} ${dir}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

if(CMAKE_CROSSCOMPILING AND WIN32)
  veltro_host_headers_dir(_fmt_include fmt fmt)
  add_library(veltro_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/fmt_compiled.cpp)
  target_include_directories(veltro_fmt SYSTEM PUBLIC ${_fmt_include})
  add_library(fmt::fmt ALIAS veltro_fmt)
  if(NOT VELTRO_ASIO_INCLUDE)
    veltro_host_headers_dir(_asio_include asio asio asio.hpp)
    set(VELTRO_ASIO_INCLUDE ${_asio_include} CACHE PATH "Folder holding only the Asio headers")
  endif()
else()
  find_package(fmt REQUIRED)
endif()

# Warnings for our own targets only.
add_library(veltro_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(veltro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                   -Wno-sign-conversion -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 false positives: -Wrestrict inside libstdc++'s string concatenation at -O3 (GCC bug
    # 105651), and -Wsubobject-linkage for coroutine frames once a unity build includes the .cpp.
    target_compile_options(veltro_warnings INTERFACE -Wno-restrict -Wno-subobject-linkage)
  endif()
endif()

if(VELTRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build instruments our libraries with the sanitizers (fuzz/CMakeLists.txt): every program
# that links one needs their runtime, or it fails to link on __asan_init.
if(VELTRO_FUZZ)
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
  # Botan's MinGW build compiles with -fstack-protector, whose runtime (libssp) MinGW only links
  # when the flag is also given to the linker.
  target_link_options(veltro_botan INTERFACE -fstack-protector)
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
  # The cross build links a GoogleTest built for Windows by scripts/build-googletest.sh.
  if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT GTest_DIR)
    execute_process(
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-googletest.sh --prefix mingw
      OUTPUT_VARIABLE _gtest_prefix
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS ${_gtest_prefix}/lib/cmake/GTest/GTestConfig.cmake)
      message(FATAL_ERROR "GoogleTest for Windows not found under ${_gtest_prefix}: run scripts/setup.sh --windows first")
    endif()
    set(GTest_DIR ${_gtest_prefix}/lib/cmake/GTest CACHE PATH "GoogleTest built for Windows")
  endif()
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
  if(CMAKE_CROSSCOMPILING)
    # Listing and starting every test case through the emulator (Wine) is slow and fragile: the
    # cross build registers each test program as one test, run through CMAKE_CROSSCOMPILING_EMULATOR.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    # Above two runs of the emulator's own limit (scripts/wine/run.sh): a program taken for hung
    # runs once more.
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# veltro_add_fuzz_replay(<name> <sources...> [LIBS ...] [SEEDS ...] [ARGS ...]): a fuzz target
# built without libFuzzer as <name>_replay (fuzz/replay_main.cpp: the files named on its
# command line, then the target's seeds and deterministic mutations of them), run by CTest as
# <name>_fuzz_smoke in builds with tests, so that the ordinary and sanitizer runs check it too. The
# seed files are passed only where the program reads host paths (not under Wine).
function(veltro_add_fuzz_replay name)
  cmake_parse_arguments(ARG "" "" "LIBS;SEEDS;ARGS" ${ARGN})
  set(replay ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(${name}_replay ${ARG_UNPARSED_ARGUMENTS} ${replay}/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${replay})
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} veltro_warnings)
  if(NOT VELTRO_TESTS)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name}_fuzz_smoke COMMAND ${name}_replay ${ARG_ARGS})
  else()
    add_test(NAME ${name}_fuzz_smoke COMMAND ${name}_replay ${ARG_ARGS} ${ARG_SEEDS})
  endif()
endfunction()
