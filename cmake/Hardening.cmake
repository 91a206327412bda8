# SPDX-License-Identifier: BSD-2-Clause
# The hardening a Debian package gets from hardening=+all, for every build:
# the command reads untrusted datagrams from the network. Each flag is
# probed, since not every target has it (-fcf-protection exists only on
# x86, -mbranch-protection only on arm64), and the probe compiles with the
# environment's flags, which may choose the target.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# flags: one option, or options that only make sense together. Left out
# for a language whose flags from the environment (dpkg-buildflags', say)
# give them already, so that no compile line names them twice; those come
# last on every line, so the build is no weaker for it.
function(quorvane_add_compile_options_if_supported flags)
  string(MAKE_C_IDENTIFIER "QUORVANE_HAS${flags}" result)
  check_cxx_compiler_flag("${flags}" ${result})
  if(NOT ${result})
    return()
  endif()
  separate_arguments(options UNIX_COMMAND "${flags}")
  foreach(lang IN ITEMS C CXX)
    quorvane_environment_gives(${lang} "${flags}" given)
    if(NOT given)
      list(TRANSFORM options REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:${lang}>:\\1>"
        OUTPUT_VARIABLE for_lang)
      add_compile_options(${for_lang})
    endif()
  endforeach()
endfunction()

# Left out, likewise, when the environment's LDFLAGS give it already.
function(quorvane_add_linker_option_if_supported option)
  quorvane_environment_gives(LD "-Wl,${option}" given)
  if(given)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "QUORVANE_LINKER_HAS_${option}" result)
  check_linker_flag(CXX "LINKER:${option}" ${result})
  if(${result})
    add_link_options("LINKER:${option}")
  endif()
endfunction()

# glibc's checked string and I/O functions. They need the optimiser (glibc
# warns at -O0, and the debug build treats warnings as errors), so only the
# optimised configurations get them. -U first: some compilers define the
# macro themselves, and a second definition would be warned about.
function(quorvane_fortify)
  quorvane_environment_sets_fortify(environment_decides)
  if(environment_decides)
    return()
  endif()
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
endfunction()

function(quorvane_harden)
  quorvane_compile_flags_of(CXX CMAKE_REQUIRED_FLAGS)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang only warns about a flag its target ignores.
    string(APPEND CMAKE_REQUIRED_FLAGS " -Werror=unused-command-line-argument")
  endif()
  separate_arguments(CMAKE_REQUIRED_LINK_OPTIONS UNIX_COMMAND "${QUORVANE_ENV_LDFLAGS}")

  check_pie_supported(OUTPUT_VARIABLE why LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
    # CMake compiles the static libraries as -fPIC then, which would keep
    # the compiler from inlining one of their functions into another in
    # case a shared library's caller swapped it; but they only ever go into
    # executables, where nothing can be swapped, so the copy path keeps the
    # code it has as a PIE.
    quorvane_add_compile_options_if_supported(-fno-semantic-interposition)
  else()
    message(WARNING "No position-independent executables here: ${why}")
  endif()

  foreach(flags IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                         -mbranch-protection=standard "-Wformat -Werror=format-security")
    quorvane_add_compile_options_if_supported("${flags}")
  endforeach()
  quorvane_fortify()
  quorvane_add_linker_option_if_supported(-z,relro)
  quorvane_add_linker_option_if_supported(-z,now)
endfunction()
