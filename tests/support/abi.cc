// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/abi.h"

#include <elf.h>
#include <sys/syscall.h>

#include <fstream>

namespace testing_support {
namespace {

// Class and machine from an ELF header, in the file's own byte order;
// {0, 0} if path is no ELF file.
std::pair<int, int> ClassAndMachine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[EI_MAG0] != ELFMAG0 ||
      header[EI_MAG1] != ELFMAG1 || header[EI_MAG2] != ELFMAG2 || header[EI_MAG3] != ELFMAG3) {
    return {0, 0};
  }
  // e_machine follows e_type, right after e_ident.
  const unsigned char* machine = header + EI_NIDENT + 2;
  const int value =
      header[EI_DATA] == ELFDATA2MSB ? machine[0] << 8 | machine[1] : machine[1] << 8 | machine[0];
  return {header[EI_CLASS], value};
}

// The class and machine of the tests' own build. Where the compiler names
// them, from the compiler, so that a misreading of the header cannot pass
// for a match; elsewhere read from the build itself.
std::pair<int, int> OwnClassAndMachine() {
#if defined(__x86_64__)
  return {sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32, EM_X86_64};
#elif defined(__i386__)
  return {ELFCLASS32, EM_386};
#else
  return ClassAndMachine("/proc/self/exe");
#endif
}

}  // namespace

bool IsNativeExecutable(const std::string& path) {
  const std::pair<int, int> program = ClassAndMachine(path);
  return program.first != 0 && program == OwnClassAndMachine();
}

bool IsNativeProcess(pid_t pid) {
  return IsNativeExecutable("/proc/" + std::to_string(pid) + "/exe");
}

AbiCalls CallsOf(pid_t pid) {
  if (!IsNativeProcess(pid)) return {};
  return {
#ifdef SYS_poll
      {SYS_poll, SYS_ppoll},
#else
      {SYS_ppoll},
#endif
#ifdef SYS_nanosleep
      {SYS_nanosleep, SYS_clock_nanosleep},
#else
      {SYS_clock_nanosleep},
#endif
#ifdef SYS_recv
      {SYS_recvfrom, SYS_recv}};
#else
      {SYS_recvfrom}};
#endif
}

}  // namespace testing_support
