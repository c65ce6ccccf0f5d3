# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so that std::thread and std::mutex work), run under Wine by ctest.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${ZELK_MINGW_TRIPLE}-gcc-ar-posix ${ZELK_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${ZELK_MINGW_TRIPLE}-gcc-ranlib-posix ${ZELK_MINGW_TRIPLE}-ranlib)

# Only the target's own libraries and headers; programs come from the build machine.
get_filename_component(ZELK_MINGW_BIN "${CMAKE_CXX_COMPILER}" DIRECTORY)
get_filename_component(ZELK_MINGW_PREFIX "${ZELK_MINGW_BIN}" DIRECTORY)
set(CMAKE_FIND_ROOT_PATH "${ZELK_MINGW_PREFIX}/${ZELK_MINGW_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the DLL and the programs import system DLLs only (the
# winpthread and libstdc++ DLLs are not on a Windows machine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under Wine.
find_program(ZELK_WINE NAMES wine wine64)
if(ZELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELK_WINE}")
endif()
