# veltro_desktop: the program around the backend (included by this folder's CMakeLists.txt; a
# return() here ends only this file).

# Build-time settings; all public values. The updater key is a minisign public-key file in base64
# (this one decodes to "untrusted comment: minisign public key: 48A4205C79C6490D" and its key
# line); the release key is an ML-DSA-87 public key as hex. Their private halves are not in the
# tree: a release build sets its own.
set(VELTRO_UPDATE_HOST "veltro.app" CACHE STRING "Host of the update server (feed and updater)")
set(VELTRO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ4QTQyMDVDNzlDNjQ5MEQKUldRTlNjWjVYQ0NrU0locGZIdWtpUnBZajZ5cXZ2U2ZPTGNJcUl4TTJ3eXplbGF6V3I3QTh2RzcK"
    CACHE STRING "The updater's minisign public key file, base64")
set(VELTRO_RELEASE_KEY_FILE ${CMAKE_CURRENT_SOURCE_DIR}/keys/release-key.hex
    CACHE FILEPATH "The pinned ML-DSA-87 release key, 5184 hex digits")
set(VELTRO_PUBLISHER "Veltro" CACHE STRING "The publisher named in the package and resources")
set(VELTRO_PAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../../console/dist
    CACHE PATH "The built console page embedded into the program")

if(WIN32)
  # The program itself is not linked for Windows (no WebView2 here); its resource script is
  # compiled by windres and checked by a small program that reads the resources back.
  if(VELTRO_TESTS)
    enable_language(RC)
    set(VELTRO_RC_ICON ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico)
    set(VELTRO_RC_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/windows/veltro_desktop.manifest)
    configure_file(windows/veltro_desktop.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/generated/veltro_desktop.rc @ONLY)
    veltro_add_test(veltro_desktop_resources_test tests/resources_test.cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/generated/veltro_desktop.rc LIBS version)
    if(TARGET veltro_desktop_resources_test)
      target_compile_definitions(veltro_desktop_resources_test PRIVATE
                                 VELTRO_TEST_PUBLISHER="${VELTRO_PUBLISHER}")
    endif()
  endif()
  return()
endif()
if(NOT TARGET veltro_webview)
  message(STATUS "veltro_desktop skipped: lib/webview is not part of this build")
  return()
endif()
if(NOT EXISTS ${VELTRO_PAGE_DIR}/index.html)
  message(WARNING "veltro_desktop skipped: ${VELTRO_PAGE_DIR} has no built page. Build it with "
                  "`cd apps/console && npm ci && npm run build` (`make build` does) and configure "
                  "again.")
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELTRO_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(VELTRO_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)

file(READ ${VELTRO_RELEASE_KEY_FILE} VELTRO_RELEASE_KEY_HEX)
string(STRIP "${VELTRO_RELEASE_KEY_HEX}" VELTRO_RELEASE_KEY_HEX)
string(LENGTH "${VELTRO_RELEASE_KEY_HEX}" _key_length)
if(NOT _key_length EQUAL 5184 OR NOT VELTRO_RELEASE_KEY_HEX MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "${VELTRO_RELEASE_KEY_FILE}: expected 5184 lower-case hex digits")
endif()
string(LENGTH "${VELTRO_UPDATER_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152 OR NOT VELTRO_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "VELTRO_UPDATER_PUBKEY: expected 152 characters of base64")
endif()
if(NOT VELTRO_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "VELTRO_UPDATE_HOST: expected a host name")
endif()
if(VELTRO_PUBLISHER MATCHES "[\"\\\\]")
  message(FATAL_ERROR "VELTRO_PUBLISHER: no quotes or backslashes")
endif()
configure_file(src/build_settings.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.cpp
               @ONLY)

# The page, compressed into a generated table on every build (rewritten only when it changed).
add_executable(veltro_embed_page tools/embed_page.cpp)
target_include_directories(veltro_embed_page PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(veltro_embed_page PRIVATE PkgConfig::VELTRO_BROTLI_ENC veltro_warnings)
set(_page_table ${CMAKE_CURRENT_BINARY_DIR}/generated/page_table.cpp)
add_custom_target(veltro_desktop_page_table
  COMMAND veltro_embed_page ${VELTRO_PAGE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128.png
          ${_page_table}
  BYPRODUCTS ${_page_table}
  COMMENT "Embedding the console page"
  VERBATIM)
add_library(veltro_desktop_page STATIC ${_page_table})
target_include_directories(veltro_desktop_page PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
add_dependencies(veltro_desktop_page veltro_desktop_page_table)

veltro_add_library(veltro_desktop_program
  SOURCES src/page_assets.cpp src/window_grant.cpp src/app_config.cpp src/dispatcher.cpp
          src/entry.cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.cpp
  LIBS veltro_desktop_core veltro_webview veltro_logging veltro_update veltro_desktop_page
       PkgConfig::VELTRO_BROTLI_DEC fmt::fmt)

add_executable(veltro_desktop src/main.cpp)
target_link_libraries(veltro_desktop PRIVATE veltro_desktop_program veltro_warnings)
# Keep our static libraries' symbols out of the program's dynamic symbol table: otherwise the
# program's copies of inline library code (std::shared_ptr's, say) interpose the copies inside
# WebKit, and a sanitizer build's instrumented copy then runs on WebKit's objects.
target_link_options(veltro_desktop PRIVATE -Wl,--exclude-libs,ALL)

veltro_add_test(veltro_desktop_program_test
  tests/page_assets_test.cpp tests/window_grant_test.cpp tests/app_config_test.cpp
  tests/dispatcher_test.cpp tests/entry_test.cpp
  LIBS veltro_desktop_program veltro_allocation_count PkgConfig::VELTRO_BROTLI_ENC)
if(TARGET veltro_desktop_program_test)
  target_compile_definitions(veltro_desktop_program_test PRIVATE
    VELTRO_TEST_PAGE_DIR="${VELTRO_PAGE_DIR}"
    VELTRO_TEST_RELEASE_KEY_FILE="${VELTRO_RELEASE_KEY_FILE}")
endif()

# The real window under Xvfb, driven by WebKitWebDriver, against the test gateway program.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(VELTRO_TESTS AND Python3_FOUND AND "tests/support" IN_LIST VELTRO_FOLDERS)
  add_test(NAME veltro_desktop_window_e2e
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_e2e.py
                   --program $<TARGET_FILE:veltro_desktop>
                   --gateway $<TARGET_FILE:veltro_test_gateway>
                   --work-dir ${CMAKE_CURRENT_BINARY_DIR}/window_e2e
                   --lsan-suppressions ${PROJECT_SOURCE_DIR}/lib/webview/tests/lsan_webkit.supp)
  set_tests_properties(veltro_desktop_window_e2e PROPERTIES
    TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS "veltro_desktop_window")
endif()
