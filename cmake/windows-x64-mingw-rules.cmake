# Read after CMake's rules for MinGW (CMAKE_USER_MAKE_RULES_OVERRIDE_CXX):
# their link of a program first archives its objects with ar, which, not
# told the objects' format, tries every plugin of the bfd-plugins folders on
# them, LLVM's among them where clang is installed. Told it, ar loads none,
# and writes the same archive.
string(REPLACE "<CMAKE_AR> qc " "<CMAKE_AR> --target=pe-x86-64 qc "
  CMAKE_CXX_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")
