# The desktop shell: GTK3, WebKitGTK 4.1, libsoup 3 and GIO, the embedded interface and the shell's
# own unit tests. Included by the top CMakeLists after the kavrin_shell target exists.
pkg_check_modules(KAVRIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 gio-unix-2.0)
pkg_check_modules(KAVRIN_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(KAVRIN_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# GTK's -pthread would define _REENTRANT and make the core's precompiled header unusable for the
# shell; threads are linked through Threads::Threads anyway.
get_target_property(_kavrin_gtk_opts PkgConfig::KAVRIN_GTK INTERFACE_COMPILE_OPTIONS)
if(_kavrin_gtk_opts)
  list(REMOVE_ITEM _kavrin_gtk_opts "-pthread")
  set_target_properties(PkgConfig::KAVRIN_GTK PROPERTIES INTERFACE_COMPILE_OPTIONS "${_kavrin_gtk_opts}")
endif()

# The build tool that compresses the interface into a generated table.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::KAVRIN_BROTLI PkgConfig::KAVRIN_GLIB Threads::Threads)

set(KAVRIN_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
# Globbed at configure time and checked again on every build, so a rebuilt interface (new hashed
# file names) re-runs the embedding.
file(GLOB_RECURSE KAVRIN_UI_FILES CONFIGURE_DEPENDS ${KAVRIN_UI_DIST}/*)
set(KAVRIN_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(KAVRIN_ASSETS_BLOB ${CMAKE_BINARY_DIR}/generated/embedded_assets.blob)
add_custom_command(
  OUTPUT ${KAVRIN_ASSETS_CPP} ${KAVRIN_ASSETS_BLOB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${KAVRIN_UI_DIST} ${KAVRIN_ASSETS_CPP} ${KAVRIN_ASSETS_BLOB}
  DEPENDS embed_assets ${KAVRIN_UI_FILES}
  COMMENT "Embedding the interface (ui/dist)"
  VERBATIM)
# The generated source pulls the blob in with .incbin: recompile it when the blob changes.
set_source_files_properties(${KAVRIN_ASSETS_CPP} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${KAVRIN_ASSETS_BLOB}
                            SKIP_PRECOMPILE_HEADERS ON)
target_sources(kavrin_shell PRIVATE ${KAVRIN_ASSETS_CPP})
# The updater and the cloud client: HTTP through libcurl, signatures through OpenSSL (Ed25519, BLAKE2b).
pkg_check_modules(KAVRIN_NET REQUIRED IMPORTED_TARGET libcurl libcrypto)
target_link_libraries(kavrin_shell PUBLIC PkgConfig::KAVRIN_GTK PkgConfig::KAVRIN_BROTLI PkgConfig::KAVRIN_NET)

# The vendor's cloud and release server, and the updater's public key (Base64 of a minisign public-key
# file). Both empty by default: then no update check and no error report ever leaves the computer.
set(KAVRIN_CLOUD_URL "" CACHE STRING "base address of the cloud service and release server (https://…)")
set(KAVRIN_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public key that signs updates")
# The key that signs the cloud catalogue's recipe packages; empty by default: every package is refused.
set(KAVRIN_CATALOGUE_PUBLIC_KEY "" CACHE STRING "Base64 of the 32-byte Ed25519 key that signs recipe packages")
target_compile_definitions(kavrin_shell PRIVATE KAVRIN_CLOUD_URL="${KAVRIN_CLOUD_URL}"
                           KAVRIN_UPDATER_PUBKEY="${KAVRIN_UPDATER_PUBKEY}"
                           KAVRIN_CATALOGUE_PUBLIC_KEY="${KAVRIN_CATALOGUE_PUBLIC_KEY}")

# The shell's unit tests (pure logic: assets, grants, store, single instance, bridge checks). They are
# *.cc so the core's test glob leaves them to this binary, which links the shell.
if(KAVRIN_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB KAVRIN_SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/tests/shell/*.cc)
  if(KAVRIN_SHELL_TEST_SOURCES)
    add_executable(kavrin_shell_tests ${KAVRIN_SHELL_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/core/tests/support/test_support.cpp)
    target_include_directories(kavrin_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tests)
    # XTest moves the pointer of the drag-out test's own X server.
    pkg_check_modules(KAVRIN_XTST REQUIRED IMPORTED_TARGET xtst x11)
    target_link_libraries(kavrin_shell_tests PRIVATE kavrin_shell kavrin_core GTest::gtest GTest::gtest_main
                          PkgConfig::KAVRIN_XTST)
    target_precompile_headers(kavrin_shell_tests REUSE_FROM kavrin_core)
    target_compile_definitions(kavrin_shell_tests PRIVATE KAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               KAVRIN_BIN="$<TARGET_FILE:kavrin>")
    target_compile_definitions(kavrin_shell_tests PRIVATE
                               KAVRIN_RELEASE_DOUBLE="${CMAKE_SOURCE_DIR}/testenv/release_double.py")
    gtest_discover_tests(kavrin_shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()

  # A notification daemon for the window tests' private session bus: it records what it is sent.
  add_executable(fake-notifyd ${CMAKE_SOURCE_DIR}/core/tools/fake_notifyd.cpp)
  target_link_libraries(fake-notifyd PRIVATE PkgConfig::KAVRIN_GLIB PkgConfig::KAVRIN_GTK)
endif()
