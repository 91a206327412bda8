// SPDX-License-Identifier: BSD-2-Clause
// The ABI of a program, read from its ELF header: the checks of system
// calls must tell a program of another ABI (a 32-bit x86 build on this
// kernel, say) from one of their own, whether or not this machine has one
// to run, so the header is made here rather than found.
#include "tests/support/abi.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/temp_file.h"

namespace testing_support {
namespace {

// Writes an ELF header of the class, byte order and machine to path.
void WriteHeader(const char* path, unsigned char elf_class, unsigned char order, int machine) {
  unsigned char header[64] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, elf_class, order, EV_CURRENT};
  header[EI_NIDENT] = ET_EXEC;
  const bool msb = order == ELFDATA2MSB;
  header[EI_NIDENT + 2] = static_cast<unsigned char>(msb ? machine >> 8 : machine & 0xff);
  header[EI_NIDENT + 3] = static_cast<unsigned char>(msb ? machine & 0xff : machine >> 8);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
}

struct AbiCase {
  std::string name;
  unsigned char elf_class;
  unsigned char order;
  int machine;
  bool native;
};

void PrintTo(const AbiCase& c, std::ostream* os) { *os << c.name; }

class AbiTest : public testing::TestWithParam<AbiCase> {};

TEST_P(AbiTest, ReadFromTheHeader) {
  const AbiCase& c = GetParam();
  const TempFile file;
  ASSERT_TRUE(file);
  WriteHeader(file.Path(), c.elf_class, c.order, c.machine);
  EXPECT_EQ(IsNativeExecutable(file.Path()), c.native);
}

const AbiCase kCases[] = {
#if defined(__x86_64__)
    {"X86_64", ELFCLASS64, ELFDATA2LSB, EM_X86_64, true},
    {"I386", ELFCLASS32, ELFDATA2LSB, EM_386, false},
#endif
    {"S390xBigEndian", ELFCLASS64, ELFDATA2MSB, EM_S390, false},
    {"NotElf", 0, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Headers, AbiTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AbiCase>& info) {
                           return info.param.name;
                         });

#if defined(__x86_64__) || defined(__i386__)
// This program's own file, read as the compiler says it was built.
TEST(Abi, OwnBuildIsNative) { EXPECT_TRUE(IsNativeExecutable("/proc/self/exe")); }
#endif

}  // namespace
}  // namespace testing_support
