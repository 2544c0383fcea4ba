# What keeps a build short.
#
# Unity builds: most of a unit's time went into the headers every unit
# parses (the standard library, nlohmann/json, fmt, GoogleTest) and into the
# templates they instantiate, so the sources of each target are compiled a
# batch at a time, sharing that work. Names private to a source file must
# then be unique within its target: two files that both define a helper of
# one name in an unnamed namespace no longer compile. Set VARNELLE_UNITY=OFF
# to compile every file alone.
option(VARNELLE_UNITY "compile each target's sources in batches" ON)
if(VARNELLE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# mold links the test programs, with their debug information, several times
# faster than the default linker; the system's linker stands in without it.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" VARNELLE_HAVE_MOLD)
if(VARNELLE_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
