# Cross build for Windows x64 with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QS_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QS_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QS_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QS_MINGW}-windres)
set(CMAKE_ASM_COMPILER ${QS_MINGW}-gcc-posix)
set(CMAKE_FIND_ROOT_PATH /usr/${QS_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# No mingw runtime DLLs next to the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 API level; UNICODE Win32 names.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

# Header-only Boost and nlohmann-json from the build machine, through a folder that holds
# only those two trees (never the build machine's libc headers).
set(QS_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${QS_HEADER_ONLY_DIR})
foreach(tree boost nlohmann)
  if(NOT EXISTS ${QS_HEADER_ONLY_DIR}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${QS_HEADER_ONLY_DIR}/${tree} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${QS_HEADER_ONLY_DIR})
