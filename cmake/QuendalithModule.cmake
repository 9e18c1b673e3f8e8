# qw_module(NAME DEPS <targets...> [TEST_DEPS <targets...>]
#           [EXTRA_SOURCES <files...>] [ALONE <test stems...>])
#
# One static library per source folder: every *.cc of the folder itself
# that is not a test. Sub-folders never join it: testing/ holds the
# test-only helpers, which must stay out of the shared library: headers,
# and sources (testing/*.cc) that join every test program of the module.
# Such a source may replace a library function that stands alone in its
# file (a link seam: the test program's definition comes first, so the
# archive's member is never pulled in), giving tests a hook the library
# does not pay for.
# The *_test.cc files beside it link into one test program per folder,
# NAME_tests, and the threaded suites (*_threads_test.cc) into a second,
# NAME_threads_tests, which also runs under ThreadSanitizer (the "thread"
# build builds only those). One program per folder keeps the number of
# sanitizer links small; ctest runs each program as a few GoogleTest shards
# so the suites still spread over the cores. EXTRA_SOURCES (e.g. generated
# at build time) join the library. Tests named in ALONE depend on
# process-wide first use (OpenSSL set-up, resolver state) and get a program
# of their own.
function(qw_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXTRA_SOURCES;ALONE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources "")
  set(test_sources "")
  set(threads_sources "")
  set(alone_sources "")
  foreach(src ${all_sources})
    get_filename_component(src_stem ${src} NAME_WE)
    if(src_stem IN_LIST ARG_ALONE)
      list(APPEND alone_sources ${src})
    elseif(src MATCHES "_threads_test\\.cc$")
      list(APPEND threads_sources ${src})
    elseif(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  file(GLOB testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cc)

  set(target qw_${name})
  if(lib_sources OR ARG_EXTRA_SOURCES)
    add_library(${target} STATIC ${lib_sources} ${ARG_EXTRA_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope}
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} ${scope} ${ARG_DEPS})
  target_compile_definitions(${target} ${scope} QUENDALITH_BUILDING_LIBRARY=1)
  set_property(GLOBAL APPEND PROPERTY QW_MODULES ${target})

  if(NOT QW_BUILD_TESTS OR QW_SANITIZE STREQUAL "fuzz")
    return()
  endif()
  string(REPLACE "/" "_" stem ${name})
  if(NOT QW_SANITIZE STREQUAL "thread")
    qw_test_program(${stem}_tests ${target} "${ARG_TEST_DEPS}" ${test_sources})
  endif()
  qw_test_program(${stem}_threads_tests ${target} "${ARG_TEST_DEPS}" ${threads_sources})
  foreach(src ${alone_sources})
    get_filename_component(src_stem ${src} NAME_WE)
    if(QW_SANITIZE STREQUAL "thread" AND NOT src_stem MATCHES "_threads_test$")
      continue()
    endif()
    qw_test_program(${stem}_${src_stem} ${target} "${ARG_TEST_DEPS}" ${src})
  endforeach()
endfunction()

# qw_test_program(NAME LIBRARY TEST_DEPS SOURCES...): one GoogleTest program,
# registered with ctest as up to four shards.
function(qw_test_program test_target library test_deps)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(count EQUAL 0)
    return()
  endif()
  # testing_sources: the calling qw_module's testing/*.cc.
  add_executable(${test_target} ${sources} ${testing_sources}
                 ${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cc)
  set_property(GLOBAL APPEND PROPERTY QW_MODULE_TEST_PROGRAMS ${test_target})
  target_link_libraries(${test_target} PRIVATE ${library} ${test_deps}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # GCC 12 takes string concatenations and vector resizes in optimised test
  # code for overlapping, oversized or out-of-bounds copies (false positives).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${test_target} PRIVATE -Wno-restrict -Wno-stringop-overflow
                           -Wno-array-bounds)
  endif()
  set(shards ${count})
  if(shards GREATER 4)
    set(shards 4)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test_name ${test_target})
    if(shards GREATER 1)
      set(test_name ${test_target}_${index})
    endif()
    add_test(NAME ${test_name} COMMAND ${test_target})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QW_SOURCE_DIR=${PROJECT_SOURCE_DIR};QW_BINARY_DIR=${PROJECT_BINARY_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# The shared library: every module linked whole, exporting only the C API
# (hidden visibility everywhere, and a version script as the final word).
function(qw_shared_library)
  get_property(modules GLOBAL PROPERTY QW_MODULES)
  set(stub ${PROJECT_BINARY_DIR}/quendalith_worker_stub.c)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "/* generated, do not edit: the shared library's objects come from its modules */\n")
  endif()
  add_library(quendalith_worker SHARED ${stub})
  set(whole "")
  set(interfaces "")
  foreach(m ${modules})
    get_target_property(type ${m} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND whole ${m})
    else()
      list(APPEND interfaces ${m})
    endif()
  endforeach()
  # Every object of every module goes in (as a whole archive would), taken
  # once each: a module that depends on another must not bring it twice. The
  # archives are linked as well for their external dependencies; the linker
  # pulls nothing more from them.
  foreach(m ${whole})
    target_sources(quendalith_worker PRIVATE $<TARGET_OBJECTS:${m}>)
  endforeach()
  target_link_libraries(quendalith_worker PRIVATE ${whole} ${interfaces})
  target_include_directories(quendalith_worker PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  set(script ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  target_link_options(quendalith_worker PRIVATE
    -Wl,--version-script=${script} -Wl,--no-undefined)
  set_target_properties(quendalith_worker PROPERTIES LINK_DEPENDS ${script})
endfunction()

# qw_confine_includes(TARGET HEADERS <paths...> FILES <names...> REASON <text>)
#
# Within module TARGET, only the files named (in its own folder) may reach
# the headers given, directly or through other headers; HEADERS are paths
# from the source root, a trailing "/" taking a whole folder. A confined
# header may include another, and the module's tests and testing/ are not
# held to it. tools/check_layers.py names the include line that breaks it,
# with REASON.
function(qw_confine_includes target)
  cmake_parse_arguments(ARG "" "REASON" "HEADERS;FILES" ${ARGN})
  qw_json_list(headers_json ${ARG_HEADERS})
  qw_json_list(files_json ${ARG_FILES})
  string(REPLACE "\"" "\\\"" reason "${ARG_REASON}")
  set_property(GLOBAL APPEND PROPERTY QW_CONFINED
    "{\"target\": \"${target}\", \"headers\": ${headers_json}, \"files\": ${files_json}, \"reason\": \"${reason}\"}")
endfunction()

# qw_write_layers(): writes <build>/layers.json, the modules in the order they
# were added, each with its folder and the targets it links, and every module
# test program with what it links. tools/check_layers.py reads it beside
# compile_commands.json to refuse an include of a module a target does not
# link. The file is written when the top-level CMakeLists.txt has been read
# to its end, so links made anywhere after this call count too, and both
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES are read (an INTERFACE link is
# a link as well; generator expressions are left to the checker to read).
function(qw_write_layers)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qw_write_layers_now)
endfunction()

# Every link of a target, whatever its kind or the scope it was made in.
function(qw_target_links out target)
  set(links "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(items)
      # "::@(directory)" and "::@" bracket links made from another folder.
      list(FILTER items EXCLUDE REGEX "^::@")
      list(APPEND links ${items})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} "${links}" PARENT_SCOPE)
endfunction()

function(qw_write_layers_now)
  get_property(modules GLOBAL PROPERTY QW_MODULES)
  get_property(programs GLOBAL PROPERTY QW_MODULE_TEST_PROGRAMS)
  set(json "{\n  \"modules\": [")
  set(sep "")
  foreach(m ${modules})
    qw_target_links(deps ${m})
    get_target_property(dir ${m} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    qw_json_list(deps_json ${deps})
    string(APPEND json "${sep}\n    {\"target\": \"${m}\", \"dir\": \"${dir}\", \"deps\": ${deps_json}}")
    set(sep ",")
  endforeach()
  string(APPEND json "\n  ],\n  \"tests\": {")
  set(sep "")
  foreach(p ${programs})
    qw_target_links(deps ${p})
    qw_json_list(deps_json ${deps})
    string(APPEND json "${sep}\n    \"${p}\": ${deps_json}")
    set(sep ",")
  endforeach()
  string(APPEND json "\n  },\n  \"confined\": [")
  get_property(confined GLOBAL PROPERTY QW_CONFINED)
  set(sep "")
  foreach(rule ${confined})
    string(APPEND json "${sep}\n    ${rule}")
    set(sep ",")
  endforeach()
  string(APPEND json "\n  ]\n}\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layers.json CONTENT "${json}" @ONLY)
endfunction()

function(qw_json_list out)
  set(items "")
  foreach(item ${ARGN})
    if(item AND NOT item MATCHES "-NOTFOUND$")
      string(REPLACE "\\" "\\\\" item "${item}")
      string(REPLACE "\"" "\\\"" item "${item}")
      list(APPEND items "\"${item}\"")
    endif()
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()
