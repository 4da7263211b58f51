# The Windows cross-build, as far as it is ported (see scripts/windows/build): the conversion, the
# parsers, the pool and the system's own side of platform/, with their unit tests, which run under
# wine. Included from the top CMakeLists.txt when the target is Windows; the program itself is not
# built for Windows yet.
target_link_options(chromaloom_flags INTERFACE -static)

add_library(chromaloom_core STATIC
  app/channel_ratio.cpp
  app/sample_conversion.cpp
  fits/black_level.cpp
  core/sample_row.cpp
  core/work_pool.cpp
  platform/win/file_io.cpp platform/win/thread_signals.cpp platform/win/c_number.cpp
  platform/win/descriptors.cpp platform/win/memory_bound.cpp)
target_link_libraries(chromaloom_core PUBLIC chromaloom_flags)

if(CHROMALOOM_TESTS)
  # GoogleTest from Debian's own sources of it (libgtest-dev), built for Windows here.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  add_executable(chromaloom_unit_tests tests/sample_conversion_test.cpp tests/parsers_test.cpp
                                       tests/work_pool_test.cpp)
  target_link_libraries(chromaloom_unit_tests PRIVATE chromaloom_core gtest_main)
  include(GoogleTest)
  # Listed by running the program (under wine, the toolchain's emulator) when the tests run.
  gtest_discover_tests(chromaloom_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
