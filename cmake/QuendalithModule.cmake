# qw_module(NAME DEPS <targets...> [TEST_DEPS <targets...>]
#           [EXTRA_SOURCES <files...>])
#
# One static library per source folder: every *.cc that is not a test.
# Every *_test.cc beside it becomes its own test program linked with
# GoogleTest. EXTRA_SOURCES (e.g. generated at build time) join the library.
# Files named *_threads_test.cc hold the threaded suites: they
# also run under ThreadSanitizer (the "thread" build builds only those).
function(qw_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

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
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    if(QW_SANITIZE STREQUAL "thread" AND NOT stem MATCHES "_threads_test$")
      continue()
    endif()
    set(test_target ${name}_${stem})
    add_executable(${test_target} ${src})
    target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${test_target} COMMAND ${test_target})
    set_tests_properties(${test_target} PROPERTIES TIMEOUT 300
      ENVIRONMENT "QW_SOURCE_DIR=${PROJECT_SOURCE_DIR};QW_BINARY_DIR=${PROJECT_BINARY_DIR}")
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
  target_include_directories(quendalith_worker PUBLIC ${PROJECT_SOURCE_DIR}/include)
  set(script ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  target_link_options(quendalith_worker PRIVATE
    -Wl,--version-script=${script} -Wl,--no-undefined)
  set_target_properties(quendalith_worker PROPERTIES LINK_DEPENDS ${script})
endfunction()
