# SPDX-License-Identifier: BSD-2-Clause
# Builds for another Debian architecture with Debian's cross compiler, the
# g++-<triplet> package's <triplet>-g++, which the preset names as
# CMAKE_CXX_COMPILER. The target's C library and headers live under
# /usr/<triplet>.
get_filename_component(compiler "${CMAKE_CXX_COMPILER}" NAME)
string(REGEX REPLACE "-g\\+\\+$" "" triplet "${compiler}")
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${triplet}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)

# Libraries, headers and packages come from the target's tree only; the
# programs run during the build (ninja, the compilers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
