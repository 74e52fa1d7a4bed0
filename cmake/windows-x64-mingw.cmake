# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix)
# and runs the tests under Wine (Debian: wine64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
# Named, not left to CMake's guess from the compiler's name: where the guess
# fails, configuring passes and the build stops on a missing windres. By its
# full path, so that the build runs the windres found here, and windres the
# preprocessor of its own folder, x86_64-w64-mingw32-gcc, not whichever is
# first on PATH.
find_program(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres REQUIRED)
# The link's ar told the objects' format, so that it loads no plugin.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/windows-x64-mingw-rules.cmake")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Cached, so that a builder can name another Wine, and scripts can read which
# one the tests ran.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64 CACHE FILEPATH
  "What runs the Windows programs that the tests start")
