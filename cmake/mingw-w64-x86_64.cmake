# Cross build for 64-bit Windows with Debian's clang and lld for the mingw-w64
# target, over mingw-w64's headers, C runtime and the libstdc++ of its g++
# (posix thread model, so that std::thread and std::mutex work); run under
# Wine by ctest. Debug information is CodeView, in a PDB beside each DLL and
# program, which Visual Studio and WinDbg read (they read no DWARF).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES clang-14 clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${ZELK_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZELK_MINGW_TRIPLE})
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
find_program(CMAKE_OBJCOPY NAMES ${ZELK_MINGW_TRIPLE}-objcopy llvm-objcopy-14)

# mingw-w64's own tree, and the libstdc++ of its g++: clang cannot read the
# version out of Debian's "12-posix" folder name, so it is named here.
set(ZELK_MINGW_SYSROOT /usr/${ZELK_MINGW_TRIPLE})
file(GLOB ZELK_MINGW_GCC_DIRS LIST_DIRECTORIES true "/usr/lib/gcc/${ZELK_MINGW_TRIPLE}/*-posix")
list(SORT ZELK_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET ZELK_MINGW_GCC_DIRS 0 ZELK_MINGW_GCC_DIR)
if(NOT EXISTS "${ZELK_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "no posix-thread libstdc++ of mingw-w64 below /usr/lib/gcc/${ZELK_MINGW_TRIPLE}: "
    "install g++-mingw-w64-x86-64-posix")
endif()
set(ZELK_CLANG_MINGW_FLAGS
  "--sysroot=${ZELK_MINGW_SYSROOT} -nostdinc++ \
-cxx-isystem ${ZELK_MINGW_GCC_DIR}/include/c++ \
-cxx-isystem ${ZELK_MINGW_GCC_DIR}/include/c++/${ZELK_MINGW_TRIPLE} \
-cxx-isystem ${ZELK_MINGW_GCC_DIR}/include/c++/backward")
# CodeView instead of DWARF wherever debug information is asked for (the
# flags reach the link line too, where they have nothing to do).
set(CMAKE_C_FLAGS_INIT "--sysroot=${ZELK_MINGW_SYSROOT} -gcodeview -Wno-unused-command-line-argument")
set(CMAKE_CXX_FLAGS_INIT "${ZELK_CLANG_MINGW_FLAGS} -gcodeview -Wno-unused-command-line-argument")

# Static runtime: the DLL and the programs import system DLLs only (the
# winpthread and libstdc++ DLLs are not on a Windows machine). Each image gets
# its PDB beside it, under its own name (lld's --pdb= with an empty name);
# the image names its PDB without the build folder, as a debugger looks for it
# beside the image or on its symbol path.
# The posix-thread libstdc++ needs winpthread, which g++ adds by itself; lld
# takes archives in any order, so it may come first.
set(ZELK_LINK_INIT "-fuse-ld=lld -static -L${ZELK_MINGW_GCC_DIR} -lpthread -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZELK_LINK_INIT}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZELK_LINK_INIT}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZELK_LINK_INIT}")
set(ZELK_WIN_PDB ON)
# lld's MinGW driver has --whole-archive but not --push-state, which CMake
# would take from the GNU ld it finds.
set(_CMAKE_LINKER_PUSHPOP_STATE_SUPPORTED FALSE CACHE INTERNAL "lld for mingw has no --push-state")

set(CMAKE_FIND_ROOT_PATH "${ZELK_MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs under Wine.
find_program(ZELK_WINE NAMES wine wine64)
if(ZELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELK_WINE}")
endif()
