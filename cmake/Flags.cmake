# SPDX-License-Identifier: BSD-2-Clause
# Every build is hardened as Debian hardens its packages (hardening=+all):
# the command reads untrusted datagrams from the network. CPPFLAGS,
# CFLAGS, CXXFLAGS and LDFLAGS from the environment are how a distribution
# or a user states its own choice, so they come last on every compile and
# link line and win (the last -O or -D counts), and a hardening flag they
# give is not added again. CMake would put them first instead, and drop
# CPPFLAGS.

# Included before project(), which would read them too: taken into the
# cache at the first configure, as CMake takes them, and hidden from it.
# debhelper appends CPPFLAGS to CFLAGS and CXXFLAGS itself; once is enough.
foreach(lang IN ITEMS C CXX)
  set(flags "$ENV{${lang}FLAGS}")
  string(FIND " ${flags} " " $ENV{CPPFLAGS} " at)
  if(at EQUAL -1)
    string(STRIP "$ENV{CPPFLAGS} ${flags}" flags)
  endif()
  set(QUORVANE_${lang}FLAGS "${flags}" CACHE STRING
    "CPPFLAGS and ${lang}FLAGS from the environment at the first configure, last on each compile line")
  unset(ENV{${lang}FLAGS})
endforeach()
set(QUORVANE_LDFLAGS "$ENV{LDFLAGS}" CACHE STRING
  "LDFLAGS from the environment at the first configure, after the other link options")
unset(ENV{LDFLAGS})

# Called after project(), before any target.
function(quorvane_flags)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  # PIE support and each flag (or pair) are probed with the environment's
  # flags, which may choose the target: -fcf-protection exists only on x86,
  # -mbranch-protection only on arm64, and Clang only warns about a flag
  # its target ignores.
  set(CMAKE_REQUIRED_FLAGS "${QUORVANE_CXXFLAGS}")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    string(APPEND CMAKE_REQUIRED_FLAGS " -Werror=unused-command-line-argument")
  endif()
  separate_arguments(CMAKE_REQUIRED_LINK_OPTIONS UNIX_COMMAND "${QUORVANE_LDFLAGS}")
  check_pie_supported(OUTPUT_VARIABLE why LANGUAGES CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "No position-independent executables here: ${why}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ${CMAKE_CXX_LINK_PIE_SUPPORTED} PARENT_SCOPE)
  # -fno-semantic-interposition: for a PIE the static libraries are
  # compiled -fPIC, as if a caller could swap their functions, which would
  # keep the compiler from inlining them into each other; they only ever go
  # into executables.
  set(hardening)
  foreach(flags IN ITEMS -fno-semantic-interposition -fstack-protector-strong
      -fstack-clash-protection -fcf-protection -mbranch-protection=standard
      "-Wformat -Werror=format-security")
    string(MAKE_C_IDENTIFIER "QUORVANE_HAS${flags}" have)
    check_cxx_compiler_flag("${flags}" ${have})
    if(${have})
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(APPEND hardening ${flags})
    endif()
  endforeach()
  foreach(lang IN ITEMS C CXX)
    separate_arguments(given UNIX_COMMAND "${QUORVANE_${lang}FLAGS}")
    foreach(flag IN LISTS hardening)
      if(NOT flag IN_LIST given)
        add_compile_options("$<$<COMPILE_LANGUAGE:${lang}>:${flag}>")
      endif()
    endforeach()
  endforeach()
  # glibc's checked functions need the optimiser (glibc warns at -O0, which
  # the debug build turns into an error). -U first: some compilers define
  # the macro already.
  if(NOT "${QUORVANE_CFLAGS} ${QUORVANE_CXXFLAGS}" MATCHES "_FORTIFY_SOURCE")
    set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
  endif()
  # Every ELF linker knows these; there is nothing to probe.
  separate_arguments(given UNIX_COMMAND "${QUORVANE_LDFLAGS}")
  foreach(option IN ITEMS -z,relro -z,now)
    if(NOT "-Wl,${option}" IN_LIST given)
      add_link_options("LINKER:${option}")
    endif()
  endforeach()

  # CMake's own rules (Modules/CMake<LANG>Information.cmake), with the
  # environment's flags after everything CMake puts on the line. Executables
  # are all this project links; its libraries are archives.
  foreach(lang IN ITEMS C CXX)
    set(CMAKE_${lang}_COMPILE_OBJECT
      "<CMAKE_${lang}_COMPILER> <DEFINES> <INCLUDES> <FLAGS> ${QUORVANE_${lang}FLAGS} -o <OBJECT> -c <SOURCE>"
      PARENT_SCOPE)
    set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${QUORVANE_LDFLAGS} <OBJECTS> -o <TARGET> <LINK_LIBRARIES>"
      PARENT_SCOPE)
  endforeach()
endfunction()
