# The Windows build (see scripts/windows/build): one static chromaloom.exe, with the libraries
# scripts/windows/build-deps made, and the unit tests that run under wine. Included from the top
# CMakeLists.txt when the target is Windows. Each concern's Windows side lives in a win/ folder
# beside the face it implements (platform/win, output/win, process/win).
target_link_options(chromaloom_flags INTERFACE -static)
target_compile_definitions(chromaloom_flags INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                                                      NOMINMAX)

set(deps $ENV{CHROMALOOM_WINDOWS_DEPS})
if(NOT deps)
  message(FATAL_ERROR "CHROMALOOM_WINDOWS_DEPS: the folder scripts/windows/build-deps printed")
endif()
add_library(windows_deps INTERFACE)
target_include_directories(windows_deps INTERFACE ${deps}/include)
target_link_libraries(windows_deps INTERFACE ${deps}/lib/libcfitsio.a ${deps}/lib/libtiff.a
                      ${deps}/lib/libz.a ${deps}/lib/libbz2.a bcrypt)

add_library(chromaloom_core STATIC
  app/channel_ratio.cpp
  app/sample_conversion.cpp
  fits/black_level.cpp
  core/sample_row.cpp
  core/work_pool.cpp
  platform/win/file_io.cpp platform/win/thread_signals.cpp platform/win/c_number.cpp
  platform/win/descriptors.cpp platform/win/memory_bound.cpp platform/win/file_facts.cpp
  platform/win/endings_held.cpp platform/win/standard_streams.cpp
  platform/win/inherited_descriptors.cpp platform/win/message_link.cpp)
target_link_libraries(chromaloom_core PUBLIC chromaloom_flags windows_deps)

add_library(chromaloom_fits STATIC fits/plane_reader.cpp fits/input_files.cpp
                                   fits/input_source.cpp fits/header_guard.cpp
                                   fits/header_bytes.cpp fits/header_cards.cpp
                                   fits/standard_input.cpp fits/held_input.cpp fits/decompressor.cpp
                                   fits/compressed_stream.cpp fits/image_section.cpp)
target_link_libraries(chromaloom_fits PUBLIC chromaloom_core)
add_library(chromaloom_tiff STATIC tiff/rgb_writer.cpp tiff/strip_layout.cpp tiff/output_file.cpp
                                   tiff/background_writer.cpp)
target_link_libraries(chromaloom_tiff PUBLIC chromaloom_core)
add_library(chromaloom_output STATIC output/win/output_target.cpp output/output_owner.cpp
                                     output/output.cpp)
target_link_libraries(chromaloom_output PUBLIC chromaloom_core)
add_library(chromaloom_process STATIC process/win/supervisor.cpp process/run_here.cpp
                                      process/win/confinement.cpp)
target_link_libraries(chromaloom_process PUBLIC chromaloom_output)

enable_language(RC)
add_executable(chromaloom app/main.cpp scripts/windows/chromaloom.rc)
target_link_libraries(chromaloom PRIVATE chromaloom_core chromaloom_fits chromaloom_tiff
                                         chromaloom_output chromaloom_process)

if(CHROMALOOM_TESTS)
  # GoogleTest from Debian's own sources of it (libgtest-dev), built for Windows here.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  add_executable(chromaloom_unit_tests tests/sample_conversion_test.cpp tests/parsers_test.cpp
                                       tests/work_pool_test.cpp tests/platform_test.cpp
                                       tests/support/temp_dir.cpp)
  target_link_libraries(chromaloom_unit_tests PRIVATE chromaloom_core gtest_main)
  include(GoogleTest)
  # Listed by running the program (under wine, the toolchain's emulator) when the tests run.
  gtest_discover_tests(chromaloom_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()

# For the Linux side's tests of chromaloom.exe: the exit code whole, a file held as a viewer holds
# it, Ctrl-Break.
add_executable(chromaloom-test-helper tests/windows/test_helper.cpp)
target_link_libraries(chromaloom-test-helper PRIVATE chromaloom_flags)


# chromaloom.exe whose working process lies on its link (CHROMALOOM_LIE): for the test that the
# supervisor believes none of it.
add_executable(chromaloom-lying app/main.cpp scripts/windows/chromaloom.rc
                                tests/windows/lying_link.cpp)
target_link_libraries(chromaloom-lying PRIVATE chromaloom_core chromaloom_fits chromaloom_tiff
                                               chromaloom_output chromaloom_process)
target_link_options(chromaloom-lying PRIVATE -Wl,--wrap=_ZN10chromaloom12send_messageEiPKvyi)
