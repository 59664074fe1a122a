# Build conventions shared by every folder.
#
#   zorvik_library(<target> [SHARED] [DEPS <public deps>] [PRIVATE_DEPS <deps>])
#       One library per source folder: every .c/.cpp below the folder, except in
#       sub-folders that have a CMakeLists.txt of their own. Headers are included
#       from the repository root ("gp/Region.h", "Engine/Base/String.h").
#   zorvik_test(<target> DEPS <libs> [SOURCES <shared test sources>])
#       One GoogleTest program per test folder, from the .cpp files below it
#       (sub-folders with a CMakeLists.txt of their own are separate programs).
#   zorvik_fuzz(<name> SOURCES <files> DEPS <libs>)
#       A libFuzzer target. In the fuzz build it links libFuzzer; in the normal
#       build it links a replay driver and CTest replays tests/fuzz/corpus/<name>.
#   zorvik_bench(<target> DEPS <libs> [SOURCES <shared test sources>])
#       One Google Benchmark program per bench folder.

# zorvik_warnings: every target. zorvik_product_warnings: the libraries and
# the program, which also keep these stricter checks clean. ZORVIK_WERROR
# (on in `make test`) turns every warning into an error.
add_library(zorvik_warnings INTERFACE)
target_compile_options(zorvik_warnings INTERFACE -Wall -Wextra)
if(ZORVIK_WERROR)
  target_compile_options(zorvik_warnings INTERFACE -Werror)
endif()
add_library(zorvik_product_warnings INTERFACE)
target_link_libraries(zorvik_product_warnings INTERFACE zorvik_warnings)
target_compile_options(zorvik_product_warnings INTERFACE
  -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  -Wnull-dereference -Wdouble-promotion)

# Sources below `dir` matching the given patterns (default: .cpp and .c),
# leaving out sub-folders that have a CMakeLists.txt of their own.
function(zorvik_collect_sources out dir)
  set(patterns ${ARGN})
  if(NOT patterns)
    set(patterns *.cpp *.c)
  endif()
  list(TRANSFORM patterns PREPEND ${dir}/)
  file(GLOB_RECURSE candidates CONFIGURE_DEPENDS ${patterns})
  set(result)
  foreach(f IN LISTS candidates)
    get_filename_component(d ${f} DIRECTORY)
    set(owned TRUE)
    while(NOT d STREQUAL dir)
      if(EXISTS ${d}/CMakeLists.txt)
        set(owned FALSE)
        break()
      endif()
      get_filename_component(d ${d} DIRECTORY)
    endwhile()
    if(owned)
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(zorvik_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  zorvik_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SHARED)
    add_library(${name} SHARED ${srcs})
    if(ZORVIK_FUZZ)
      # clang links the sanitizer runtime into executables only; the fuzz
      # targets use the static libraries, never the run-time modules.
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  elseif(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} zorvik_product_warnings)
endfunction()

# A program that links the allocation counter routes the malloc family of its
# static libraries through it, so real-time tests see every allocation.
function(zorvik_wrap_allocations name sources)
  if("${sources}" MATCHES "AllocationCounter\\.cpp")
    target_link_options(${name} PRIVATE
      "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=posix_memalign,--wrap=aligned_alloc")
  endif()
endfunction()

# A test program of the ASan tree links at a fixed address. Its undefined-
# behaviour checks carry pointers to their source locations, well over a
# million of them in the larger programs; a position-independent program
# relocates each of them at every start, and CTest starts a program once per
# test: that took about half of a start, about a quarter of the whole run.
function(zorvik_link_fixed name)
  if(ZORVIK_SANITIZE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

# JACK_CLIENTS: the program's tests open clients of the one JACK server of
# the run. They take the server one test at a time: libjack's client close
# can hang or crash when many clients of one server open and close at once.
function(zorvik_test name)
  cmake_parse_arguments(ARG "JACK_CLIENTS" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ZORVIK_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  zorvik_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  add_executable(${name} ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock zorvik_warnings)
  target_compile_definitions(${name} PRIVATE
    ZORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zorvik_wrap_allocations(${name} "${ARG_SOURCES}")
  zorvik_link_fixed(${name})
  # Every test file includes gtest, many gmock: parsed once per program.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(ZORVIK_SANITIZE OR ZORVIK_TSAN)
    # The test sources themselves build unoptimised; the code under test keeps
    # its optimisation. Optimising gtest's expanded macros under the sanitizers
    # took about 40% of a test file's build time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  set(properties)
  if(ARG_JACK_CLIENTS)
    set(properties PROPERTIES RESOURCE_LOCK jack_server)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST ${properties})
endfunction()

function(zorvik_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZORVIK_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  elseif(ZORVIK_TESTS)
    # The replay driver is the same for every target: compiled once.
    if(NOT TARGET zorvik_fuzz_replay_main)
      add_library(zorvik_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      target_link_libraries(zorvik_fuzz_replay_main PRIVATE zorvik_warnings)
    endif()
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE zorvik_fuzz_replay_main)
    zorvik_link_fixed(fuzz_${name})
    add_test(NAME fuzz_replay.${name}
             COMMAND fuzz_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  else()
    return()
  endif()
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} zorvik_warnings)
endfunction()

function(zorvik_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  find_package(benchmark REQUIRED)
  zorvik_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  add_executable(${name} ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main zorvik_warnings)
  zorvik_wrap_allocations(${name} "${ARG_SOURCES}")
endfunction()

# Stamps a target with a version record in the ELF section ".zorvik.version",
# read back from the file without loading it (oslayer/ModuleVersion.h) and
# visible with `readelf -p .zorvik.version`.
function(zorvik_version_stamp target version product)
  string(MAKE_C_IDENTIFIER ${target} ident)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${ident}_version_stamp.c)
  file(WRITE ${stamp}.in
"/* generated by zorvik_version_stamp */
__attribute__((section(\".zorvik.version\"), used, visibility(\"hidden\")))
const char zorvik_version_record_${ident}[] = \"ZVERSION FileVersion=${version};ProductName=${product}\";
")
  configure_file(${stamp}.in ${stamp} COPYONLY)
  target_sources(${target} PRIVATE ${stamp})
endfunction()
