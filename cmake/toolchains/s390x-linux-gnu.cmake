# SPDX-License-Identifier: BSD-2-Clause
# 64-bit big-endian IBM Z (Debian's s390x), with g++-s390x-linux-gnu; runs
# on other hosts under qemu-s390x from qemu-user.
set(QUORVANE_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUORVANE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
