# The warnings the project's own C and C++ code is built with, all of them errors: a warning that is
# let stand soon hides among others. Only warnings the code keeps clean are here; GCC (host, MinGW)
# and clang (fuzz) both know each of them.
#
# Included by the root CMakeLists.txt after GoogleTest's sources are added (they are third-party code
# and keep their own flags) and by bench/ftp, which is a project of its own. windres never sees them.
set(MIVORA_WARNING_OPTIONS
    -Wall -Wextra -Werror
    # A name that hides another (a member by a parameter, an outer variable by a loop's) is a
    # misreading waiting to happen.
    -Wshadow
    -Wundef
    -Wformat=2
    -Wimplicit-fallthrough)
set(MIVORA_CXX_WARNING_OPTIONS
    -Wnon-virtual-dtor
    -Woverloaded-virtual
    # Casts say which conversion they make (static_cast, reinterpret_cast, ...).
    -Wold-style-cast
    -Wextra-semi)
foreach(option IN LISTS MIVORA_WARNING_OPTIONS)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${option}>)
endforeach()
foreach(option IN LISTS MIVORA_CXX_WARNING_OPTIONS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${option}>)
endforeach()
