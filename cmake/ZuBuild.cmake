# Helpers shared by every folder. Sources are found by globbing, so adding a
# file needs no CMake edit.

# Each source defines its log module as `#define kModule "Name"`; in a unity
# build the macro is dropped after every file so the next file can define its own.
set(ZU_UNITY_AFTER "#undef kModule")

# zu_sources(OUT DIRS dir... TREES dir... [EXCLUDE dir...]): the .cpp files
# directly in each of DIRS and anywhere below each of TREES, less those below
# each of EXCLUDE.
function(zu_sources out)
  cmake_parse_arguments(ARG "" "" "DIRS;TREES;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(dir IN LISTS ARG_TREES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/")
  endforeach()
  list(SORT sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# zu_library(NAME DIRS dir... [TREES dir...] [EXCLUDE dir...] [DEPS lib...])
function(zu_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;TREES;EXCLUDE;DEPS" ${ARGN})
  zu_sources(sources DIRS ${ARG_DIRS} TREES ${ARG_TREES} EXCLUDE ${ARG_EXCLUDE})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD_CODE_AFTER_INCLUDE "${ZU_UNITY_AFTER}")
endfunction()

# zu_test(NAME DIRS dir... [TREES dir...] [DEPS lib...] [TIMEOUT s] [SHARDS n]):
# one GoogleTest executable per area, run by CTest with a time limit and
# with sanitizer reports failing the run. A program with SHARDS n runs as n
# CTest entries NAME_1ofn ... NAME_nofn, each taking every n-th test
# (GoogleTest's own sharding), so that each fits its limit with room on a
# busy machine and they run side by side; the target's ZU_TEST_ENTRIES
# names its entries, for properties set on all of them.
function(zu_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "DIRS;TREES;DEPS" ${ARGN})
  zu_sources(sources DIRS ${ARG_DIRS} TREES ${ARG_TREES})
  if(NOT sources)
    return()
  endif()
  # A limit for a program that hangs, not a judge of speed.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # GoogleTest's assertions expand to an if/else, so one under a bare if
  # warns about a dangling else that cannot happen.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_CODE_AFTER_INCLUDE "${ZU_UNITY_AFTER}")
  # LSAN_OPTIONS as scripts/test sets it (see there), for a program run by
  # ctest alone.
  set(environment "TZ=UTC;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1;LSAN_OPTIONS=intercept_tls_get_addr=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ZU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # Each entry keeps the settings store of the program's name (and anything
  # else under the configuration folder) in a folder of its own, not in the
  # person's ~/.config: entries of one program run side by side, and two of
  # them writing one store fail each other's tests.
  set(entries)
  if(ARG_SHARDS EQUAL 1)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-config/${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${environment};XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/${name}")
    list(APPEND entries ${name})
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(entry ${name}_${number}of${ARG_SHARDS})
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-config/${entry})
      add_test(NAME ${entry} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${entry} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${environment};XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/${entry};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND entries ${entry})
    endforeach()
  endif()
  set_target_properties(${name} PROPERTIES ZU_TEST_ENTRIES "${entries}")
endfunction()

# zu_layer(NAME DIRS dir... [TREES dir...] [EXCLUDE dir...] [DEPS lib...]): a layer's library. Platform and
# pluggable classes register with the class factory from static initialisers
# in files that no other code names, and a linker takes from an archive only
# the objects that something names: every program links the whole archive
# (NAME), so that no registration is lost. NAME_archive is the archive itself.
function(zu_layer name)
  cmake_parse_arguments(ARG "" "" "DIRS;TREES;EXCLUDE;DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  zu_sources(sources DIRS ${ARG_DIRS} TREES ${ARG_TREES} EXCLUDE ${ARG_EXCLUDE})
  if(NOT sources)
    # A layer with headers only so far.
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  zu_library(${name}_archive DIRS ${ARG_DIRS} TREES ${ARG_TREES} EXCLUDE ${ARG_EXCLUDE} DEPS ${ARG_DEPS})
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
endfunction()

# A build whose instrumentation makes everything several times slower
# (scripts/tsan) gives every test a time limit that many times longer.
set(ZU_TEST_TIME_SCALE 1 CACHE STRING "factor on every test's time limit")

# zu_scale_test_time_limits(): applies ZU_TEST_TIME_SCALE to the tests of
# the folder it is called in, at its end.
function(zu_scale_test_time_limits)
  if(ZU_TEST_TIME_SCALE EQUAL 1)
    return()
  endif()
  get_property(names DIRECTORY PROPERTY TESTS)
  foreach(name IN LISTS names)
    get_test_property(${name} TIMEOUT limit)
    if(NOT limit)
      set(limit 1500) # ctest's own default
    endif()
    math(EXPR limit "${limit} * ${ZU_TEST_TIME_SCALE}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit})
  endforeach()
endfunction()
