# SPDX-License-Identifier: BSD-2-Clause
# 32-bit x86 (Debian's i386), with g++-i686-linux-gnu. The result runs on an
# amd64 host as it is, once libc6-i386 provides /lib/ld-linux.so.2.
set(QUORVANE_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
