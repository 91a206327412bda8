# SPDX-License-Identifier: BSD-2-Clause
# 64-bit Arm (Debian's arm64), with g++-aarch64-linux-gnu; runs on other
# hosts under qemu-aarch64 from qemu-user.
set(QUORVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVANE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
