# Every library comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(SDL2 REQUIRED)
# Xlib (libx11-dev, which SDL's package brings) for the loss of the display's connection.
find_package(X11 REQUIRED)
find_package(Vulkan REQUIRED)
find_package(zstd REQUIRED)
find_package(zydis REQUIRED)  # Zydis::Zydis
find_package(xbyak REQUIRED)  # xbyak::xbyak (header-only)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# stb_image_write of stb (libstb-dev) for the PNGs of frame captures and dumps.
find_path(ZEPH_STB_INCLUDE_DIR stb_image_write.h PATH_SUFFIXES stb REQUIRED)
find_library(ZEPH_STB_LIBRARY stb REQUIRED)
add_library(zeph_stb INTERFACE)
target_include_directories(zeph_stb INTERFACE ${ZEPH_STB_INCLUDE_DIR})
target_link_libraries(zeph_stb INTERFACE ${ZEPH_STB_LIBRARY})
# shaderc is linked statically with the glslang and SPIRV-Tools libraries of the system, so
# that one copy of each is in the program (Debian's shared shaderc carries parts of a glslang
# built apart from the system's and leaves the rest undefined).
find_library(ZEPH_SHADERC_COMBINED NAMES libshaderc_combined.a REQUIRED)
# glslang's own CMake package wants its command-line tool installed, so its static libraries are
# found by name.
find_package(SPIRV-Tools REQUIRED)
find_package(SPIRV-Tools-opt REQUIRED)
set(ZEPH_GLSLANG_LIBS)
foreach(lib SPIRV glslang MachineIndependent OSDependent GenericCodeGen OGLCompiler glslang-default-resource-limits)
  find_library(ZEPH_GLSLANG_${lib} NAMES lib${lib}.a REQUIRED)
  list(APPEND ZEPH_GLSLANG_LIBS ${ZEPH_GLSLANG_${lib}})
endforeach()
add_library(zeph_shaderc INTERFACE)
target_link_libraries(zeph_shaderc INTERFACE ${ZEPH_SHADERC_COMBINED}
    -Wl,--start-group ${ZEPH_GLSLANG_LIBS} $<TARGET_FILE:SPIRV-Tools-opt> $<TARGET_FILE:SPIRV-Tools-static>
    -Wl,--end-group SPIRV-Tools-opt SPIRV-Tools-static Threads::Threads)
# The SPIRV-Tools files inside the group follow shaderc on every link line: a program whose
# other libraries name SPIRV-Tools first would otherwise leave shaderc's uses unresolved.
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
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

# The MP3 codec of the audio decoding library: ffmpeg's MPEG-audio parser and decoder, and the
# sample-format conversion.
pkg_check_modules(FFMPEG_AUDIO REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample)

# Dear ImGui 1.86 (libimgui-dev, a static library) with stb (libstb-dev) for the overlay's images.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# libsquish (libsquish-dev), an independent DXT codec: the outside check and the benchmark
# reference of the prompt block codec. Found by name: its pkg-config file names no real include folder.
if(ZEPH_TESTS OR ZEPH_BENCH)
  find_path(ZEPH_SQUISH_INCLUDE_DIR squish.h REQUIRED)
  find_library(ZEPH_SQUISH_LIBRARY squish REQUIRED)
  add_library(zeph_squish INTERFACE)
  target_include_directories(zeph_squish INTERFACE ${ZEPH_SQUISH_INCLUDE_DIR})
  target_link_libraries(zeph_squish INTERFACE ${ZEPH_SQUISH_LIBRARY})
endif()
