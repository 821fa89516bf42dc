# The Windows cross toolchain: MinGW-w64 for x86_64 with POSIX threads (std::thread and
# std::mutex need them in GCC 12), static executables that need no DLL beside them, and the
# static libraries that scripts/windows-deps builds as the only third-party libraries found.
#
#   scripts/windows-deps
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake   (or --preset windows)
#
# NUV_WINDOWS_DEPS (cache variable or environment) is the dependency prefix, by default
# build-windows/deps of this source tree. scripts/windows-deps builds its CMake dependencies with
# this same file, so both see one set of compilers and flags.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NUV_MINGW_TRIPLET x86_64-w64-mingw32)

if(NOT NUV_WINDOWS_DEPS)
  if(DEFINED ENV{NUV_WINDOWS_DEPS} AND NOT "$ENV{NUV_WINDOWS_DEPS}" STREQUAL "")
    set(NUV_WINDOWS_DEPS "$ENV{NUV_WINDOWS_DEPS}")
  else()
    get_filename_component(NUV_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps"
      ABSOLUTE)
  endif()
endif()
set(NUV_WINDOWS_DEPS "${NUV_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows dependencies")
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NUV_WINDOWS_DEPS)

find_program(NUV_MINGW_CC ${NUV_MINGW_TRIPLET}-gcc-posix)
find_program(NUV_MINGW_CXX ${NUV_MINGW_TRIPLET}-g++-posix)
if(NOT NUV_MINGW_CC OR NOT NUV_MINGW_CXX)
  message(FATAL_ERROR "${NUV_MINGW_TRIPLET}-g++-posix not found "
    "(Debian package g++-mingw-w64-x86-64-posix; scripts/setup installs it)")
endif()
set(CMAKE_C_COMPILER ${NUV_MINGW_CC})
set(CMAKE_CXX_COMPILER ${NUV_MINGW_CXX})
set(CMAKE_RC_COMPILER ${NUV_MINGW_TRIPLET}-windres)

# Libraries, headers and CMake packages only from the dependency prefix and the MinGW sysroot
# (where Debian's libz-mingw-w64-dev puts zlib); never from Linux's /usr. Programs (pkg-config,
# python3) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${NUV_WINDOWS_DEPS} /usr/${NUV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library (.dll.a) found first would make the program need a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} "${NUV_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Executables carry libgcc, libstdc++ and winpthreads inside: they run from any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# lld links several times faster than GNU ld. This GCC is configured with GNU ld's full path, so
# -fuse-ld=lld only takes effect when ${NUV_MINGW_TRIPLET}-ld.lld sits beside it; otherwise it
# silently keeps GNU ld. Without that name, a collect2 stand-in found first through -B hands the
# link to ld.lld, which accepts collect2's arguments for MinGW (-m i386pep selects its COFF
# driver). Either way the linker must name itself LLD, or GNU ld stays. The choice is made once
# per build folder and handed to try_compile projects, which read this file again for every check.
set(_nuv_shim_dir "${NUV_WINDOWS_DEPS}/toolchain-bin")
function(nuv_write_collect2_shim ld_lld)
  set(text "#!/bin/sh\n# collect2 stand-in written by cmake/mingw-w64.cmake.\nexec '${ld_lld}' \"$@\"\n")
  set(old "")
  if(EXISTS "${_nuv_shim_dir}/collect2")
    file(READ "${_nuv_shim_dir}/collect2" old)
  endif()
  if(NOT old STREQUAL text)
    file(MAKE_DIRECTORY "${_nuv_shim_dir}")
    file(WRITE "${_nuv_shim_dir}/collect2" "${text}")
    file(CHMOD "${_nuv_shim_dir}/collect2" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()
if(NOT DEFINED NUV_LLD_FLAGS)
  set(_nuv_flags "")
  if(NOT DEFINED NUV_LLD OR NUV_LLD)
    execute_process(COMMAND ${NUV_MINGW_CC} -fuse-ld=lld -Wl,--version
      OUTPUT_VARIABLE _nuv_ld_version ERROR_VARIABLE _nuv_ld_version
      RESULT_VARIABLE _nuv_ld_status)
    if(_nuv_ld_status EQUAL 0 AND _nuv_ld_version MATCHES "LLD")
      set(_nuv_flags "-fuse-ld=lld")
    else()
      find_program(NUV_LD_LLD ld.lld)
      if(NUV_LD_LLD)
        nuv_write_collect2_shim("${NUV_LD_LLD}")
        execute_process(COMMAND ${NUV_MINGW_CC} -B${_nuv_shim_dir}/ -Wl,--version
          OUTPUT_VARIABLE _nuv_ld_version ERROR_VARIABLE _nuv_ld_version
          RESULT_VARIABLE _nuv_ld_status)
        if(_nuv_ld_status EQUAL 0 AND _nuv_ld_version MATCHES "LLD")
          set(_nuv_flags "-B${_nuv_shim_dir}/")
        endif()
      endif()
    endif()
  endif()
  set(NUV_LLD_FLAGS "${_nuv_flags}" CACHE INTERNAL "Linker flags that select lld, if any")
elseif(NUV_LLD_FLAGS MATCHES "^-B" AND NUV_LD_LLD)
  # The prefix may have been rebuilt since the choice: the stand-in must still be there.
  nuv_write_collect2_shim("${NUV_LD_LLD}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NUV_LLD_FLAGS)
if(NUV_LLD_FLAGS)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${NUV_LLD_FLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${NUV_LLD_FLAGS}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " ${NUV_LLD_FLAGS}")
  # CMakeLists.txt then leaves the linker as it is.
  set(NUV_TOOLCHAIN_LINKER lld)
else()
  set(NUV_TOOLCHAIN_LINKER bfd)
endif()

# Wine runs the test programs, so that gtest_discover_tests can list their cases. Without it the
# cases are listed when ctest runs (where Wine may be by then), not after each link, which would
# fail on a program this machine cannot start.
# Debian's wine64 keeps its loader in /usr/lib/wine; the wine package adds /usr/bin/wine.
# scripts/windows-deps builds the libraries without it, so that no configure check of theirs
# depends on whether Wine is installed.
if(NOT NUV_WINDOWS_DEPS_BUILD)
  find_program(NUV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(NUV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NUV_WINE})
else()
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
