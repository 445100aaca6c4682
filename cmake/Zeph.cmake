# Project conventions: one static library per source folder, one test binary per library.

set(ZEPH_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)

# Adds every folder below `root` that holds a CMakeLists.txt, in a stable order, so that
# a new folder joins the build without touching a shared file.
function(zeph_add_all_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

function(zeph_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZEPH_WERROR)
    # The false positives of g++ 12's inlining into the standard library are silenced where they
    # stand (orbis/common/false_positives.h); any other warning fails the build.
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zeph_library(NAME name [DEPS ...] [PRIVATE_DEPS ...] [SOURCES ...])
# Without SOURCES it takes every .cpp/.c/.S file of the calling folder (not below it).
function(zeph_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # Only the tests' support libraries hand tests/ on; the runtime's libraries never see it.
  cmake_path(IS_PREFIX ZEPH_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR} under_tests)
  if(under_tests)
    target_include_directories(${A_NAME} PUBLIC ${ZEPH_TESTS_DIR})
  endif()
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  zeph_warnings(${A_NAME})
endfunction()

# An executable of the tests' side (a test, benchmark or fuzz target): the calling folder's .cpp
# files unless sources are given, with tests/ on its include path.
function(zeph_tests_side_executable name)
  set(sources ${ARGN})
  if(NOT sources)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${ZEPH_TESTS_DIR})
endfunction()

# zeph_test(NAME name [SANITIZE] [DEPS ...] [SOURCES ...] [ENV VAR=VALUE ...] [LABELS ...])
# One GoogleTest binary; each test case becomes a CTest test. SANITIZE marks a binary that leaves
# the guest address space alone and installs no fault handlers of its own, so it also runs in the
# AddressSanitizer/UBSan build (whose shadow memory covers the guest's fixed addresses).
function(zeph_test)
  cmake_parse_arguments(A "SANITIZE" "NAME" "DEPS;SOURCES;ENV;LABELS" ${ARGN})
  if(ZEPH_SANITIZE AND NOT A_SANITIZE)
    return()
  endif()
  zeph_tests_side_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
      ZEPH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEPH_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ZEPH_NID_NAMES_FILE="${ZEPH_NID_NAMES}" ZEPH_HOMEBREW_DIR="${ZEPH_HOMEBREW_DIR}")
  zeph_warnings(${A_NAME})
  include(GoogleTest)
  set(props ENVIRONMENT "SDL_VIDEODRIVER=dummy")
  # The test's own variables come through env(1): the discovered tests take a property list
  # apart, so only one variable would survive as ENVIRONMENT.
  if(A_ENV)
    set_target_properties(${A_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "env;${A_ENV}")
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zeph_bench(NAME name [DEPS ...] [SOURCES ...]): a Google Benchmark binary, built, not run by CI.
function(zeph_bench)
  cmake_parse_arguments(A "" "NAME" "DEPS;SOURCES" ${ARGN})
  zeph_tests_side_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  zeph_warnings(${A_NAME})
endfunction()

# zeph_fuzz(NAME name [DEPS ...] [SOURCES ...] [SECONDS n]): a libFuzzer target (fuzz build only),
# registered as a CTest test that runs it for a bounded time. The test's run has a fixed seed, so a
# failure it finds comes back on the next run; longer searches run the target by hand.
function(zeph_fuzz)
  cmake_parse_arguments(A "" "NAME;SECONDS" "DEPS;SOURCES" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  zeph_tests_side_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  # Shared fuzz helpers are included as "fuzz/support/...".
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zeph_fuzz_all ${A_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} -seed=1 -max_total_time=${A_SECONDS} -rss_limit_mb=2048 ${corpus})
endfunction()

# zeph_hle_table(TARGET target TABLE file.hle-table): generates the body lists of the table's
# sections (see src/orbis/core/loader/tools/nid_table_gen.cpp) as "<table file name>.inc" in the
# target's generated include folder. The library includes it once (in its registration.cpp, or
# where its bodies are file-local) after the declarations its rows name, so a row naming a missing
# body fails to compile at its table line.
function(zeph_hle_table)
  cmake_parse_arguments(A "" "TARGET;TABLE" "" ${ARGN})
  get_filename_component(name ${A_TABLE} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/${name}.inc
    COMMAND nid_table_gen --bodies ${A_TABLE} ${dir}/${name}.inc
    DEPENDS ${A_TABLE} nid_table_gen
    COMMENT "Generating the body lists of ${name}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${dir}/${name}.inc)
  target_include_directories(${A_TARGET} PRIVATE ${dir})
endfunction()

# zeph_checked_file(VAR FILE SHA256 WHAT HINT): VAR is FILE when it is there with that sha256, else
# empty with a status line saying "WHAT: ..." and why (HINT tells how to get it).
function(zeph_checked_file var file sha256 what hint)
  set(${var} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    message(STATUS "${what}: ${file} not found (${hint})")
    return()
  endif()
  file(SHA256 "${file}" got)
  if(NOT got STREQUAL sha256)
    message(STATUS "${what}: ${file} has sha256 ${got}, expected ${sha256}")
    return()
  endif()
  set(${var} "${file}" PARENT_SCOPE)
endfunction()

# zeph_outside_data_file(VAR NAME SHA256 WHAT): VAR is the path of the outside data file NAME
# (fetched by scripts/fetch-outside-data.sh into ZEPH_OUTSIDE_DATA_DIR, the environment's
# ZEPH_OUTSIDE_DATA_DIR or the user's cache) when it is there with that sha256, else empty with a
# status line saying "WHAT: ..." and why.
set(ZEPH_OUTSIDE_DATA_DIR "" CACHE PATH "Folder of the fetched outside data files (default: the user's cache)")
function(zeph_outside_data_file var name sha256 what)
  set(dir "${ZEPH_OUTSIDE_DATA_DIR}")
  if(NOT dir)
    if(DEFINED ENV{ZEPH_OUTSIDE_DATA_DIR})
      set(dir "$ENV{ZEPH_OUTSIDE_DATA_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(dir "$ENV{XDG_CACHE_HOME}/zeph-outside-data")
    else()
      set(dir "$ENV{HOME}/.cache/zeph-outside-data")
    endif()
  endif()
  zeph_checked_file(found "${dir}/${name}" ${sha256} "${what}" "run scripts/fetch-outside-data.sh")
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
