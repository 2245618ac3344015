# File names of the Windows build (read after CMake's platform rules, through
# CMAKE_USER_MAKE_RULES_OVERRIDE of toolchain-mingw32.cmake): the DLL is
# kiv.dll; its import library stays libkiv.dll.a, so that hosts link with -lkiv.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
