# Every library comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(SDL2 REQUIRED)
find_package(Vulkan REQUIRED)
find_package(zstd REQUIRED)
find_package(zydis REQUIRED)  # Zydis::Zydis
find_package(xbyak REQUIRED)  # xbyak::xbyak (header-only)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
if(ZEPH_TESTS OR ZEPH_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(ZEPH_BENCH)
  find_package(benchmark REQUIRED)
endif()

# SDL2's config exports SDL2::SDL2 on Debian; older configs only set variables.
if(NOT TARGET SDL2::SDL2)
  add_library(SDL2::SDL2 INTERFACE IMPORTED)
  target_include_directories(SDL2::SDL2 INTERFACE ${SDL2_INCLUDE_DIRS})
  target_link_libraries(SDL2::SDL2 INTERFACE ${SDL2_LIBRARIES})
endif()
