# Shared build settings and helpers.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's notes that the ABI of 32-byte aligned parameters changed in GCC 4.6
  # concern objects built by compilers older than any this tree supports.
  add_compile_options(-Wno-psabi)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when the compiler reports C++20
  # concepts in full; clang 16 implements them but still reports 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L
                      -Wno-builtin-macro-redefined -Wno-unused-private-field)
endif()

if(QO_FUZZ)
  # Coverage for libFuzzer in every library; the targets add the runtime.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QO_SANITIZE)
  add_compile_options(-fsanitize=${QO_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QO_SANITIZE})
endif()

# qo_library(<name> <deps...>): the static library qo_<name> from every source
# file under src/<name>.
function(qo_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(NOT sources)
    # A library whose first sources have not landed yet.
    set(empty ${CMAKE_BINARY_DIR}/qo_${name}_empty.cc)
    file(WRITE ${empty} "// No sources yet.\n")
    set(sources ${empty})
  endif()
  add_library(qo_${name} STATIC ${sources})
  target_include_directories(qo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qo_${name} PUBLIC ${ARGN})
endfunction()

# Release builds pack the executables' relative relocations (DT_RELR, which
# glibc 2.36 applies): the position-independent binary's ~74,000 pointer
# fix-ups shrink from a 1.7 MB table to 12 KB, which the loader reads and
# applies faster at every start. Other builds keep their flags, so their
# trees are not relinked.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QO_LINKER_PACKS_RELOCS)
  if(QO_LINKER_PACKS_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()
