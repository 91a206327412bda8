# SPDX-License-Identifier: BSD-2-Clause
# CPPFLAGS, CFLAGS, CXXFLAGS and LDFLAGS from the environment are how a
# distribution or a user states its own choice of flags, so they must come
# after the project's flags to win: the last -O or -D on a command line is
# the one that counts. CMake would put CFLAGS, CXXFLAGS and LDFLAGS in front
# of everything instead, and ignores CPPFLAGS. So they are read here once,
# at the first configure (as CMake reads them), into cache variables, taken
# out of the environment before project() can read them, and appended to
# every target last, by quorvane_append_environment_flags().

# Must run before project().
function(quorvane_capture_environment_flags)
  foreach(var IN ITEMS CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    if(NOT DEFINED CACHE{QUORVANE_ENV_${var}})
      set(QUORVANE_ENV_${var} "$ENV{${var}}" CACHE STRING
        "${var} from the environment at the first configure, added after the project's own flags")
    endif()
    unset(ENV{${var}})
  endforeach()
endfunction()

# The flags of one language, CPPFLAGS first, as one string. debhelper
# appends CPPFLAGS to CFLAGS and CXXFLAGS itself, since CMake would drop
# them; they are taken only once then.
function(quorvane_compile_flags_of lang out)
  set(flags "${QUORVANE_ENV_${lang}FLAGS}")
  string(FIND " ${flags} " " ${QUORVANE_ENV_CPPFLAGS} " included)
  if(included EQUAL -1)
    set(flags "${QUORVANE_ENV_CPPFLAGS} ${flags}")
  endif()
  string(STRIP "${flags}" flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# True when every option of $options (a string) is a word of the
# environment's flags for $lang (C, CXX or LD): the environment's flags are
# appended to every line anyway, so the project need not add them again.
function(quorvane_environment_gives lang options out)
  if(lang STREQUAL "LD")
    set(flags "${QUORVANE_ENV_LDFLAGS}")
  else()
    quorvane_compile_flags_of(${lang} flags)
  endif()
  separate_arguments(given UNIX_COMMAND "${flags}")
  separate_arguments(wanted UNIX_COMMAND "${options}")
  foreach(option IN LISTS wanted)
    if(NOT option IN_LIST given)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# True when the environment already decides on _FORTIFY_SOURCE, one way or
# the other; the project then leaves the macro alone.
function(quorvane_environment_sets_fortify out)
  string(FIND "${QUORVANE_ENV_CPPFLAGS} ${QUORVANE_ENV_CFLAGS} ${QUORVANE_ENV_CXXFLAGS}"
    "_FORTIFY_SOURCE" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(quorvane_targets_in dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quorvane_targets_in("${subdir}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Call last in the top-level CMakeLists.txt, once every target exists, so
# that the flags follow each target's own options too. SHELL: keeps each
# string whole and in its order: CMake would otherwise drop an option it has
# already seen, breaking pairs such as -Xlinker -z -Xlinker now.
function(quorvane_append_environment_flags)
  quorvane_compile_flags_of(C cflags)
  quorvane_compile_flags_of(CXX cxxflags)
  quorvane_targets_in("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(NOT cflags STREQUAL "")
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C>:SHELL:${cflags}>")
    endif()
    if(NOT cxxflags STREQUAL "")
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:${cxxflags}>")
    endif()
    if(NOT QUORVANE_ENV_LDFLAGS STREQUAL "" AND NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      target_link_options(${target} PRIVATE "SHELL:${QUORVANE_ENV_LDFLAGS}")
    endif()
  endforeach()
endfunction()
