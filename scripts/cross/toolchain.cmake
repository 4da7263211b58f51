# Cross-compiling with Debian's cross compilers and multiarch libraries:
#   cmake -DCMAKE_TOOLCHAIN_FILE=scripts/cross/toolchain.cmake -DCHROMALOOM_TRIPLET=aarch64-linux-gnu
# (CHROMALOOM_MULTIARCH names the library folder where it differs from the compiler's triplet:
# i386-linux-gnu for i686-linux-gnu.)
# The built programs run through qemu-user (binfmt_misc), so tests that exec them work as usual.
set(CMAKE_SYSTEM_NAME Linux)
# CMake's own compile checks read this file again in a project of their own: pass the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CHROMALOOM_TRIPLET CHROMALOOM_MULTIARCH
     CHROMALOOM_SYSROOT)
if(NOT CHROMALOOM_TRIPLET)
  message(FATAL_ERROR "set CHROMALOOM_TRIPLET, for example aarch64-linux-gnu")
endif()
if(NOT CHROMALOOM_MULTIARCH)
  set(CHROMALOOM_MULTIARCH ${CHROMALOOM_TRIPLET})
endif()
string(REGEX MATCH "^[^-]+" processor "${CHROMALOOM_TRIPLET}")
if(processor MATCHES "^i.86$")
  set(processor i686)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${CHROMALOOM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CHROMALOOM_TRIPLET}-g++)
# Libraries and pkg-config files of the target's multiarch folders (or of an unpacked sysroot).
if(CHROMALOOM_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CHROMALOOM_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CHROMALOOM_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CHROMALOOM_SYSROOT}/usr/lib/${CHROMALOOM_MULTIARCH}/pkgconfig:${CHROMALOOM_SYSROOT}/usr/share/pkgconfig")
  # The libraries' own dependencies (libcurl's, libtiff's) are found there too when linking.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${CHROMALOOM_SYSROOT}/lib/${CHROMALOOM_MULTIARCH}:${CHROMALOOM_SYSROOT}/usr/lib/${CHROMALOOM_MULTIARCH}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CHROMALOOM_MULTIARCH}/pkgconfig:/usr/share/pkgconfig")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${CHROMALOOM_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
