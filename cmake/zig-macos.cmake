# Cross-compiles for macOS on Linux with Zig (scripts/install-zig.sh fetches it), which brings
# the macOS headers, libSystem stubs and its own libc++. Pick the architecture with
# -DCORVEL_MACOS_ARCH=aarch64 (the default) or x86_64. The binaries cannot run here: the build
# proves that the code compiles and links against the macOS headers and libraries.

set(CORVEL_MACOS_ARCH aarch64 CACHE STRING "Architecture of the macOS build: aarch64 or x86_64")
set_property(CACHE CORVEL_MACOS_ARCH PROPERTY STRINGS aarch64 x86_64)
if(CORVEL_MACOS_ARCH STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(CORVEL_MACOS_ARCH STREQUAL "x86_64")
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
    message(FATAL_ERROR "CORVEL_MACOS_ARCH must be aarch64 or x86_64, not '${CORVEL_MACOS_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
# Zig 0.11 carries the SDK of macOS 13, its newest; a program built for 13 runs on 14 and later.
set(CMAKE_SYSTEM_VERSION 13.0)
set(CMAKE_C_COMPILER_TARGET ${CORVEL_MACOS_ARCH}-macos.13.0)
set(CMAKE_CXX_COMPILER_TARGET ${CORVEL_MACOS_ARCH}-macos.13.0)

# The wrappers run `zig cc`, `zig c++`, `zig ar` and `zig ranlib`.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "")

# Zig sets the target's version itself (from the target above) and has no SDK directory:
# the flags CMake derives from these would be ignored or misread.
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# Nothing of the Linux host may leak in: no host headers or libraries are searched. The
# header-only packages (nlohmann_json, CLI11) come from a small prefix that holds only their
# headers and their own CMake configuration files, copied from the Debian packages; pointing
# at /usr itself would put /usr/include, glibc's headers, on every compile line.
set(corvelHostPackages ${CMAKE_BINARY_DIR}/host-packages)
get_property(corvelInTryCompile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT corvelInTryCompile)
    foreach(headers nlohmann CLI)
        if(NOT EXISTS ${corvelHostPackages}/usr/include/${headers} AND EXISTS /usr/include/${headers})
            file(MAKE_DIRECTORY ${corvelHostPackages}/usr/include)
            file(CREATE_LINK /usr/include/${headers} ${corvelHostPackages}/usr/include/${headers} SYMBOLIC)
        endif()
    endforeach()
    foreach(config nlohmann_json CLI11)
        if(EXISTS /usr/share/cmake/${config})
            file(COPY /usr/share/cmake/${config} DESTINATION ${corvelHostPackages}/usr/share/cmake)
        endif()
    endforeach()
endif()
set(CMAKE_FIND_ROOT_PATH ${corvelHostPackages})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
