# SPDX-License-Identifier: BSD-2-Clause
# Shared part of the toolchain files beside it: builds for another Debian
# architecture with Debian's cross compilers (the g++-<triplet> packages),
# whose C library and headers live under /usr/<triplet>. The including file
# sets QUORVANE_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR, and may set
# QUORVANE_CROSS_QEMU to the qemu-user program that runs the target's code.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVANE_CROSS_TRIPLET}-g++)

# Libraries, headers and packages come from the target's tree only; the
# programs run during the build (ninja, the compilers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake run the target's programs (try_run, tests) through qemu-user;
# -L points its loader at the target's C library.
if(QUORVANE_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_CROSS_QEMU} -L /usr/${QUORVANE_CROSS_TRIPLET})
endif()
