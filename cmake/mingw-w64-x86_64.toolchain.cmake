# Cross-build for 64-bit Windows with MinGW-w64 (posix threads), from Debian.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(R62_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${R62_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${R62_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${R62_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${R62_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs need no MinGW DLLs beside them: the C++ runtime and winpthread go in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# The host's pkg-config would hand out Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under wine (scripts/test-windows.sh), and are listed when ctest starts.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST CACHE STRING "")

# Packages the target has none of: the host's header-only ones and sources, made targets.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "")
