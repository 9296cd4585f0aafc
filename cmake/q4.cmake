# Build helpers shared by every folder.

include(GoogleTest)

# Every test executable, and every fuzz target; scripts/test reads the fuzz targets' names and seed
# folders from fuzz_targets.txt in the build folder rather than searching for executables.
add_custom_target(q4_all_tests)
add_custom_target(q4_fuzz_targets)
set_property(GLOBAL PROPERTY Q4_FUZZ_LIST "")

# q4_library(<folder> [DEPS lib...])
# Static library q4_<folder> from the .cpp, .c and .S files of src/<folder> (not recursive unless
# SUBDIRS names subfolders). Headers are included as "q4/x.h" (src/include) or "<folder>/x.h" (src).
function(q4_library name)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS;EXTRA_SOURCES" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  set(globs ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  foreach(s ${A_SUBDIRS})
    list(APPEND globs ${dir}/${s}/*.cpp ${dir}/${s}/*.c ${dir}/${s}/*.S)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(APPEND srcs ${A_EXTRA_SOURCES})
  if(srcs)
    add_library(q4_${name} STATIC ${srcs})
    target_include_directories(q4_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(q4_${name} PUBLIC ${A_DEPS})
  else()
    add_library(q4_${name} INTERFACE)
    target_include_directories(q4_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(q4_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# The test framework's header alone costs a test file about as much as its own code (a fifth of an
# end-to-end file's compile), so it and the standard headers nearly every test includes are parsed
# once per build, into one precompiled header that every test executable reuses. Test code keeps
# line tables only: a failure's backtrace needs no more, and full debug information of the
# framework's templates was an eighth of a test file's compile.
set(Q4_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <cstring> <cstdlib> <cstdio>
    <cstdint> <fstream> <sstream> <map> <set> <algorithm> <chrono> <thread> <functional> <memory>)
set(Q4_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)
# The test programs may be linked by another linker than the product's (scripts/test names gold where
# it is installed): gold placed the image as the default does (-Ttext-segment) in a third of its time
# for the largest test program, and the test programs are most of a build's links. The product keeps
# the default linker, whose output scripts/check-symbols reads.
set(Q4_TEST_LINKER "" CACHE STRING "linker of the test programs (-fuse-ld=NAME); empty: the default")

# The test framework's templates are instantiated again in every file that uses them, which is most
# of a test file's compile even with the shared header: the test files of one executable are
# compiled in batches of Q4_TEST_UNITY (one file that includes them), which cut their compile to a
# quarter. A file that defines at file scope a name another test file of its executable defines too
# (a reply code, a fixture, a helper) is compiled on its own: tests/unity_own.txt lists those, and
# scripts/unity-own remakes the list. 0, the default of a developer's build, compiles every test file on
# its own; scripts/test (and so CI) builds with batches of 8.
# Such files still share a batch with files of their executable they do not clash with: a line "PATH
# GROUP" puts the file in the executable's batch GROUP (a number), which scripts/unity-own chose and
# checked. Compiled alone, each cost as much as five files in a batch, and they were two thirds of the
# tests' compile.
set(Q4_TEST_UNITY 0 CACHE STRING "test files compiled together in one batch (0: each on its own)")
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/unity_own.txt _q4_own_lines REGEX "^[^#]")
set(Q4_TEST_OWN "")
foreach(line ${_q4_own_lines})
  string(REGEX MATCH "^([^ ]+)( +([0-9]+))?$" _ "${line}")
  list(APPEND Q4_TEST_OWN ${CMAKE_MATCH_1})
  if(NOT CMAKE_MATCH_3 STREQUAL "")
    set("Q4_TEST_GROUP_${CMAKE_MATCH_1}" ${CMAKE_MATCH_3})
  endif()
endforeach()
# A build folder may add its own: scripts/test moves there the files of a batch that did not compile
# together, so a test file added without remaking the list costs a longer build, not a failed one.
# Those are compiled alone, whatever group the list gave them.
if(EXISTS ${CMAKE_BINARY_DIR}/unity_own.txt)
  file(STRINGS ${CMAKE_BINARY_DIR}/unity_own.txt Q4_TEST_OWN_HERE REGEX "^[^#]")
  list(APPEND Q4_TEST_OWN ${Q4_TEST_OWN_HERE})
  foreach(rel ${Q4_TEST_OWN_HERE})
    unset("Q4_TEST_GROUP_${rel}")
  endforeach()
endif()

# Takes out of the list named by srcs_var the files the list puts in a group and puts in their place
# one source per group that includes them, as CMake's own batches do; the file is rewritten only when
# its text changes, so a configure rebuilds nothing.
function(_q4_test_groups target srcs_var)
  set(srcs ${${srcs_var}})
  set(groups "")
  foreach(f ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(DEFINED "Q4_TEST_GROUP_${rel}")
      set(g ${Q4_TEST_GROUP_${rel}})
      list(APPEND groups ${g})
      string(APPEND text_${g} "#include \"${f}\"\n")
      list(REMOVE_ITEM srcs ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(g ${groups})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity_groups/${target}_${g}.cxx)
    file(CONFIGURE OUTPUT ${out} CONTENT "${text_${g}}" @ONLY)
    set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    list(APPEND srcs ${out})
  endforeach()
  set(${srcs_var} ${srcs} PARENT_SCOPE)
endfunction()

# The one target whose precompiled header the test executables reuse; made with their options.
function(q4_test_pch_target)
  if(TARGET q4_test_pch OR Q4_FUZZ)
    return()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/q4_test_pch.cpp CONTENT "// the test executables' shared header\n")
  add_library(q4_test_pch OBJECT ${CMAKE_BINARY_DIR}/q4_test_pch.cpp)
  target_link_libraries(q4_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(q4_test_pch PRIVATE ${Q4_TEST_COMPILE_OPTIONS})
  target_precompile_headers(q4_test_pch PRIVATE ${Q4_TEST_PCH_HEADERS})
endfunction()

# q4_tests(<folder> [SUBDIRS dir...] [DEPS lib...] [PURE])
# tests/<folder>/unit_*.cpp -> test_<folder>_unit (label unit), proc_*.cpp -> test_<folder>_proc
# (label proc), e2e_*.cpp -> test_<folder>_e2e (label e2e). Files without such a prefix
# (fixtures, helpers) go into every executable of the folder. SUBDIRS names subfolders whose files
# join the folder's executables as if they lay at its top (they follow the source's subfolders). The sanitizer build builds every label;
# the fuzzing build builds no tests. PURE is accepted for older folders and means nothing now.
function(q4_tests name)
  cmake_parse_arguments(A "PURE" "" "DEPS;ENV;SUBDIRS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/tests/${name})
  set(dirs ${dir})
  foreach(s ${A_SUBDIRS})
    list(APPEND dirs ${dir}/${s})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE globs)
  file(GLOB all CONFIGURE_DEPENDS ${globs})
  set(common "")
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(NOT base MATCHES "^(unit|proc|e2e)_")
      list(APPEND common ${f})
    endif()
  endforeach()
  foreach(label unit proc e2e)
    if(Q4_FUZZ)
      continue()
    endif()
    list(TRANSFORM dirs APPEND /${label}_*.cpp OUTPUT_VARIABLE globs)
    file(GLOB srcs CONFIGURE_DEPENDS ${globs})
    if(NOT srcs)
      continue()
    endif()
    set(t test_${name}_${label})
    set(all_srcs ${srcs} ${common})
    if(Q4_TEST_UNITY GREATER 0)
      _q4_test_groups(${t} all_srcs)
    endif()
    add_executable(${t} ${all_srcs})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src
                               ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${t} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # Test code is compiled without optimisation: the test framework's templates make up most of the
    # build's time, and optimising them buys nothing; the code under test keeps the build's flags.
    target_compile_options(${t} PRIVATE ${Q4_TEST_COMPILE_OPTIONS})
    if(Q4_TEST_LINKER)
      target_link_options(${t} PRIVATE -fuse-ld=${Q4_TEST_LINKER})
    endif()
    q4_test_pch_target()
    target_precompile_headers(${t} REUSE_FROM q4_test_pch)
    if(Q4_TEST_UNITY GREATER 0)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${Q4_TEST_UNITY})
      foreach(f ${srcs} ${common})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
        if(rel IN_LIST Q4_TEST_OWN)
          set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
    target_compile_definitions(${t} PRIVATE Q4_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
                               Q4_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(props LABELS ${label})
    if(A_ENV)
      list(APPEND props ENVIRONMENT "${A_ENV}")
    endif()
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    add_dependencies(q4_all_tests ${t})
  endforeach()
endfunction()

# q4_fuzz(<name> SOURCES f.cpp DEPS lib...): a libFuzzer target, built only with Q4_FUZZ.
function(q4_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT Q4_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${A_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  add_dependencies(q4_fuzz_targets fuzz_${name})
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    set(seeds "")
  endif()
  set_property(GLOBAL APPEND PROPERTY Q4_FUZZ_LIST "$<TARGET_FILE:fuzz_${name}> ${seeds}")
endfunction()

# Writes the fuzz targets (executable and seed folder, one a line) once every folder has been read.
function(q4_write_fuzz_list)
  get_property(list GLOBAL PROPERTY Q4_FUZZ_LIST)
  string(REPLACE ";" "\n" lines "${list}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}\n")
endfunction()

# q4_bench(<name> SOURCES f.cpp DEPS lib... [SMOKE arg...] [NO_SMOKE]): a Google Benchmark program
# bench_<name>. Shared helpers: "common/bench_ratio.h" (repetition times, medians, the closing ratio=N
# line).
# Every bench program also runs once among the tests (label bench, test bench_smoke.<name>), so that
# one which no longer boots its machine, logs on or gets the answers it checks fails there instead of
# rotting unseen: only its exit status counts, never its ratio. SMOKE gives the arguments of its
# smallest form (its own size argument, or Google Benchmark's flags for the shortest timing); all the
# smoke runs together must stay near a minute on two cores. NO_SMOKE leaves out a program whose
# smallest form takes longer than that (say why beside it).
function(q4_bench name)
  cmake_parse_arguments(A "NO_SMOKE" "" "SOURCES;DEPS;SMOKE" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src
                             ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  if(NOT A_NO_SMOKE)
    add_test(NAME bench_smoke.${name} COMMAND bench_${name} ${A_SMOKE})
    set_tests_properties(bench_smoke.${name} PROPERTIES LABELS bench)
  endif()
endfunction()

# The flags of a Google Benchmark program's smallest timing (a repetition count or time that the
# program sets itself still holds).
set(Q4_BENCH_SMOKE_FLAGS --benchmark_min_time=0.001 --benchmark_repetitions=1)

# Every library of the product, for the product's executables and the bench programs. Each library is
# linked whole: the subsystems call one another in both directions, and a neighbour that is referenced
# only weakly (a service that may be absent in a test build) must still be present in the product.
# Services whose owners are not in the tree yet have strong stubs in their owners' folders.
# The link is made once every folder has been read, so q4_link_product may be called from any folder.
function(q4_link_product target)
  # A deferred call's arguments are evaluated when it runs, so the name is put in literally.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _q4_link_product_now [[${target}]])")
endfunction()

function(_q4_link_product_now target)
  set(libs "")
  # In link order: a library before those it declares as dependencies (the image calls the run time
  # and the monitor), so that none is named twice.
  foreach(n api debug zelrpc parent image runtime vmhost monitor interp sql bridges)
    if(TARGET q4_${n})
      get_target_property(type q4_${n} TYPE)
      # A folder without sources yet is an interface library: nothing of it to link.
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND libs q4_${n})
        # Also where it comes in as another library's declared dependency.
        set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_q4_${n} WHOLE_ARCHIVE)
      endif()
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>" Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
