# Cross build of the Windows programs with Debian's mingw-w64 (posix thread
# model, so std::thread and std::mutex work), run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNIK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs must start on a machine without the mingw run-time DLLs
# (libstdc++, libgcc, winpthread), so everything is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs whose entry is wmain link with TARNIK_WIN_UNICODE_ENTRY; a global
# -municode would break the ones that keep main (GoogleTest's, tarnikctl).
set(TARNIK_WIN_UNICODE_ENTRY -municode)

# CTest (and try_run) start every cross-built program through wine in a
# private prefix made for that run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
