# qw_hot_path_layout_unpromised(OUT), for tests/e2e/CMakeLists.txt and its
# script-mode test: reads only the compiler, flag, linker and LTO variables
# of the build, so it runs without a project too.

# Sets `out` to why this build does not promise the send path's grouped
# layout, or to "" when it does: GCC (which groups `hot` functions from
# -O2 on, -freorder-functions), no LTO, and the GNU linker or gold.
function(qw_hot_path_layout_unpromised out)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  set(link "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${type}}")
  # The last -O wins, as with the compiler; none means -O0.
  set(level "-O0")
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
  if(levels)
    list(GET levels -1 level)
    string(STRIP "${level}" level)
  endif()
  # LTO by CMake's switch (-flto=auto with GCC): the build type's own
  # setting, where there is one, decides over the general one, as for the
  # targets it starts.
  if(DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION_${type})
    set(ipo "${CMAKE_INTERPROCEDURAL_OPTIMIZATION_${type}}")
  else()
    set(ipo "${CMAKE_INTERPROCEDURAL_OPTIMIZATION}")
  endif()
  string(REGEX MATCHALL "(^| )-fuse-ld=[^ ]*" linkers "${link}")
  set(linker "")
  if(linkers)
    list(GET linkers -1 linker)
    string(REGEX REPLACE ".*-fuse-ld=" "" linker "${linker}")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(reason "compiled by ${CMAKE_CXX_COMPILER_ID}; only GCC groups the functions marked hot")
  elseif(NOT level MATCHES "^-O([2-9]|fast)$")
    set(built "build type ${CMAKE_BUILD_TYPE}")
    if(NOT CMAKE_BUILD_TYPE)
      set(built "no build type")
    endif()
    string(CONCAT reason "${built}: compiled at ${level}; GCC groups the functions marked hot "
                         "only from -O2 on")
  elseif(flags MATCHES "-fno-reorder-functions")
    string(CONCAT reason "-fno-reorder-functions leaves the functions marked hot where their "
                         "files put them")
  elseif(ipo OR "${flags} ${link}" MATCHES "-flto($|[ =])")
    set(reason "link-time optimization inlines functions of the send path away")
  elseif(linker AND NOT linker MATCHES "^(bfd|gold)$")
    set(reason "linked by ${linker}, which does not keep the functions marked hot together")
  else()
    set(reason "")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()
