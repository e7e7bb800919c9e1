# Helpers that keep each area's CMakeLists.txt to one line.
#
# An area is a folder under src/ with a CMakeLists.txt holding one line,
#
#     vortell_area(<name> DEPS <areas and libraries>...)
#
# e.g. `vortell_area(db DEPS models core SQLite::SQLite3)`. Areas are found by the top-level list
# at any depth (src/<area>, src/platform/<area>, src/telephony/sip, ...). DEPS names the areas the
# area includes directly, by area name (`core`) or target name (`vortell_core`), and the outside
# libraries it uses (anything that is not an area name).
#
# Dependencies are real: every area compiles against an include folder of its own holding only its
# own headers and the headers of the areas it depends on (directly or through them), so an include
# of an area not below it fails to build. Headers named `*_impl.h` are private to their area (and
# its tests). The areas must form a layering: a cycle stops the configuration and names it.

# The compiler cache serves a fresh clone at another path too (CI clones the tree anew into a
# folder of its own): the build gives ccache its base folder, the source tree, so that the paths
# it hands the compiler are relative to it, and keeps the build folder out of the hash (debug
# information then names the folder of the clone that compiled an object first). What the compiler
# itself writes into an object is kept free of the tree's absolute place as well: `__FILE__` is
# relative to the target's build folder (-fmacro-prefix-map, vortell_target_defaults), and the
# folders the tests read from come from one small file of their own (tests/source_tree.h). Measured
# on a second clone at another path: every batch of a warm build is a cache hit.
find_program(CCACHE_PROGRAM ccache)
find_program(VORTELL_ENV_PROGRAM env)
if(CCACHE_PROGRAM AND VORTELL_ENV_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VORTELL_ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
elseif(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# UBSan's checks on every memory access (null, alignment, pointer-overflow) are the costliest part
# of the test build: a third of each batch's compile time and more than half its object (measured
# on the db area and the update tests: 98 s -> 64 s, 58 -> 27 MB). They are off unless asked for:
# AddressSanitizer still checks every access (a null dereference is its SEGV report, with the
# stack), the code avoids casting byte buffers to wider types (it assembles them), and every other
# UBSan check stays (overflow, shifts, bounds, enums, bools, vptr, return, nonnull...).
option(VORTELL_SANITIZE_ACCESSES "With the sanitizers: UBSan's null, alignment and pointer-overflow checks too" OFF)

if(VORTELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(NOT VORTELL_SANITIZE_ACCESSES)
    add_compile_options(-fno-sanitize=alignment,null,pointer-overflow)
  endif()
  # AddressSanitizer's checks are calls into its runtime instead of code inlined at every access,
  # and the frames for finding use after return (which the runtime finds only when asked to, and
  # nothing asks) are not compiled in: the same faults are found, at a fifth less compile time of
  # an area (measured on the db area: 57 -> 49 s of CPU, and 61 -> 57 s for the frames).
  add_compile_options(--param=asan-instrumentation-with-call-threshold=0 --param=asan-use-after-return=0)
  # The test build is position-dependent: its programs are fixed-address executables with
  # compressed line tables, and its code is compiled for that. A position-independent program
  # carries a run-time relocation for every pointer in its data, and the sanitizers' descriptors
  # of each check make that millions (130 MB of relocations in a 450 MB test program). Measured
  # on the engine's test program: 333 MB and 3.5 s to link as PIE, 203 MB and 2.0 s so, and it
  # starts faster; on the db area, 66 -> 61 s of CPU to compile without -fPIC. Backtraces still
  # name the file and line. The optimised build stays position-independent.
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_compile_options(-fno-pie)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie -Wl,--compress-debug-sections=zlib")
endif()

# lld links the large sanitizer programs about three times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VORTELL_HAVE_LLD)
if(VORTELL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Both presets compile each area's files (and each test program's) as one batch
# (CMAKE_UNITY_BUILD with a batch size of 0): the headers and the template code they share are then
# compiled once per area instead of once per file. Measured on the providers area, four batches of
# eight files took 282 s of CPU and one batch 147 s; the release build gains as much. A file's own
# helpers therefore live in an anonymous namespace under names no other file of its area uses (a
# clash shows at once, since every file of an area meets every other); an area's loggers are in
# its `log_impl.h`. In a batch,
# GCC treats every file but the first as a header and warns about types of anonymous namespaces
# in coroutine frames, which is harmless there.
if(CMAKE_UNITY_BUILD)
  add_compile_options(-Wno-subobject-linkage)
endif()

# Where the per-area include folders are made.
set(VORTELL_AREA_INCLUDES ${CMAKE_BINARY_DIR}/area-includes)

# Precompiled headers: the outside headers nearly every file includes (the standard library's
# common ones, JSON, fmt and spdlog for every area on top of core, Asio for those on top of the
# runtime, GoogleTest for the test programs) are parsed once per target instead of once per file.
# Only outside headers go in, never ours, so a file still has to include what it uses from the
# system's own areas; a file that builds with them keeps building without them (configure with
# -DVORTELL_PCH=OFF to check). Off by default: with one batch per area the headers are already
# parsed once per target, and most of a batch's compile time goes to generating code, not to
# parsing (about 60 % at -O0 with the sanitizers). Measured on the providers area: 64.6 s of CPU
# with the precompiled headers against 65.7 s without, plus 13 s and 181 MB to make them.
option(VORTELL_PCH "Precompile the heavy outside headers once per target" OFF)

set(_vortell_pch_std <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <vector>)
set(_vortell_pch_core <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
set(_vortell_pch_runtime <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(_vortell_pch_tests <gtest/gtest.h> <gmock/gmock.h>)

# Gives `target` its precompiled headers, chosen by the areas it builds on (`areas`: names, with
# their own dependencies included) and, with TESTS, those of a test program.
function(_vortell_pch target areas)
  if(NOT VORTELL_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  set(headers ${_vortell_pch_std})
  if("core" IN_LIST areas)
    list(APPEND headers ${_vortell_pch_core})
  endif()
  if("runtime" IN_LIST areas)
    list(APPEND headers ${_vortell_pch_runtime})
  endif()
  if(P_TESTS)
    list(APPEND headers ${_vortell_pch_tests})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Boost.Asio's coroutine frames come from their promise's operator new
# (awaitable_frame_base::operator new -> thread_info_base::allocate, the thread's cached block or a
# new aligned one) and go back through the same class's operator delete (-> deallocate, which
# caches the block or frees it): a matching pair. With std::aligned_alloc as Asio's aligned
# allocator, g++ 12 at -O2 inlines the allocation down to aligned_alloc inside the coroutine but
# not the release, takes the class's operator delete for a mismatch with aligned_alloc and warns
# (-Wmismatched-new-delete) at the coroutine's closing brace, in our file, for whichever frames
# its inliner chose. Asio's other aligned allocator on this system (Boost.Align: posix_memalign,
# released by free) is the same memory to the allocator but not an allocation function to g++,
# so no frame is misread and the warning stays on everywhere. It is defined for every file of the
# build, third-party ones included, since Asio's aligned_new/aligned_delete are inline functions
# that every file must compile alike.
add_compile_definitions(BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)

# Every target of the project's own code (areas, test programs, benchmarks, the program) warns with
# -Wall -Wextra, and with VORTELL_WERROR (the test builds) a warning fails its build. Third-party
# code (whisper.cpp, ggml) keeps its own flags.
function(vortell_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # `__FILE__` names a source relative to the target's build folder, where CTest runs its tests
  # (a test may find a file beside its source so), the same in every clone (see the compiler cache
  # above).
  file(RELATIVE_PATH up ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=${up}/)
  if(VORTELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vortell_area(<name> [RECURSE] [DEPS <areas and libraries>...])
# Builds every .cpp of the calling folder (and its subfolders with RECURSE, leaving out nested
# areas) into the static library vortell_<name>, which the vortell executable links.
function(vortell_area name)
  cmake_parse_arguments(A "RECURSE" "" "DEPS" ${ARGN})
  get_property(known GLOBAL PROPERTY VORTELL_AREAS)
  if(vortell_${name} IN_LIST known)
    message(FATAL_ERROR "vortell_area(${name}): the name is taken by another area")
  endif()
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    _vortell_outside_nested_areas(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  # Outside libraries are linked here, where their imported targets are visible; areas (which
  # may be added later) once all are known, in vortell_finish_areas.
  set(area_deps)
  set(libraries)
  # A dependency is an area when it is named `vortell_<area>` or, bare, names an area (known only
  # once all are added: a bare name that is not an area is linked as a system library, as `dl`).
  foreach(dep IN LISTS A_DEPS)
    if(dep MATCHES "::" OR (TARGET ${dep} AND NOT dep MATCHES "^vortell_"))
      list(APPEND libraries ${dep})
    else()
      list(APPEND area_deps ${dep})
    endif()
  endforeach()
  if(srcs)
    add_library(vortell_${name} STATIC ${srcs})
    vortell_target_defaults(vortell_${name})
    target_link_libraries(vortell_${name} PUBLIC ${libraries})
  else()
    # An area of headers only (or one whose first source is not written yet).
    add_library(vortell_${name} INTERFACE)
    target_link_libraries(vortell_${name} INTERFACE ${libraries})
  endif()
  set_property(GLOBAL APPEND PROPERTY VORTELL_AREAS vortell_${name})
  set_property(GLOBAL PROPERTY VORTELL_AREA_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY VORTELL_AREA_DEPS_${name} "${area_deps}")
endfunction()

# Drops from the list `var` the files that lie in an area folder nested below `dir`.
function(_vortell_outside_nested_areas var dir)
  get_property(area_dirs GLOBAL PROPERTY VORTELL_AREA_DIRS)
  set(kept)
  foreach(file IN LISTS ${var})
    set(inside_nested FALSE)
    foreach(other IN LISTS area_dirs)
      string(FIND "${other}" "${dir}/" other_below)
      string(FIND "${file}" "${other}/" file_in_other)
      if(other_below EQUAL 0 AND file_in_other EQUAL 0)
        set(inside_nested TRUE)
      endif()
    endforeach()
    if(NOT inside_nested)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# The areas `name` depends on, directly or through others, in `var`; stops at a cycle.
function(_vortell_area_closure name var)
  set(done)
  set(todo ${name})
  set(path_${name} ${name})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY VORTELL_AREA_DEPS_RESOLVED_${current})
    foreach(dep IN LISTS deps)
      if(dep STREQUAL name)
        message(FATAL_ERROR "The areas form a cycle: ${path_${current}} -> ${name}. "
                            "Move what both need below both.")
      endif()
      if(NOT dep IN_LIST done AND NOT dep IN_LIST todo)
        list(APPEND todo ${dep})
        set(path_${dep} "${path_${current}} -> ${dep}")
      endif()
    endforeach()
    if(NOT current STREQUAL name)
      list(APPEND done ${current})
    endif()
  endwhile()
  set(${var} ${done} PARENT_SCOPE)
endfunction()

# Fills `root` with links to the headers of area `name` (all of them with PRIVATE, else those
# not named *_impl.h), under their paths below src/.
function(_vortell_link_headers name root which)
  get_property(dir GLOBAL PROPERTY VORTELL_AREA_DIR_${name})
  file(GLOB_RECURSE headers ${dir}/*.h)
  _vortell_outside_nested_areas(headers ${dir})
  foreach(header IN LISTS headers)
    get_filename_component(file_name ${header} NAME)
    set(is_private FALSE)
    if(file_name MATCHES "_impl\\.h$")
      set(is_private TRUE)
    endif()
    if((which STREQUAL "PRIVATE" AND NOT is_private) OR (which STREQUAL "PUBLIC" AND is_private))
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${header})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${rel_dir})
    file(CREATE_LINK ${header} ${root}/${rel} SYMBOLIC)
  endforeach()
endfunction()

# Called once every area has been added: resolves the dependencies, refuses cycles, links each
# area with its dependencies and gives it its include folders:
#   area-includes/<name>/public   its public headers and those of every area below it
#   area-includes/<name>/private  its own *_impl.h headers (the area itself and its tests)
function(vortell_finish_areas)
  get_property(areas GLOBAL PROPERTY VORTELL_AREAS)
  set(names)
  foreach(target IN LISTS areas)
    string(REGEX REPLACE "^vortell_" "" name ${target})
    list(APPEND names ${name})
  endforeach()
  foreach(name IN LISTS names)
    get_property(deps GLOBAL PROPERTY VORTELL_AREA_DEPS_${name})
    set(area_deps)
    set(system_libraries)
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^vortell_" "" short ${dep})
      if(short IN_LIST names)
        list(APPEND area_deps ${short})
      elseif(dep MATCHES "^vortell_")
        message(FATAL_ERROR "vortell_area(${name}): `${dep}` is not an area")
      else()
        list(APPEND system_libraries ${dep})
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY VORTELL_AREA_DEPS_RESOLVED_${name} "${area_deps}")
    set_property(GLOBAL PROPERTY VORTELL_AREA_SYSTEM_LIBS_${name} "${system_libraries}")
  endforeach()

  # New or removed headers re-run this, so the include folders always match src/.
  file(GLOB_RECURSE all_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h)
  file(REMOVE_RECURSE ${VORTELL_AREA_INCLUDES})
  foreach(name IN LISTS names)
    _vortell_area_closure(${name} below)
    set(root ${VORTELL_AREA_INCLUDES}/${name})
    file(MAKE_DIRECTORY ${root}/public ${root}/private)
    foreach(area IN LISTS name below)
      _vortell_link_headers(${area} ${root}/public PUBLIC)
    endforeach()
    _vortell_link_headers(${name} ${root}/private PRIVATE)

    get_property(area_deps GLOBAL PROPERTY VORTELL_AREA_DEPS_RESOLVED_${name})
    list(TRANSFORM area_deps PREPEND vortell_)
    set_property(GLOBAL PROPERTY VORTELL_AREA_CLOSURE_${name} "${name};${below}")
    get_property(system_libraries GLOBAL PROPERTY VORTELL_AREA_SYSTEM_LIBS_${name})
    get_target_property(type vortell_${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(vortell_${name} INTERFACE ${root}/public)
      target_link_libraries(vortell_${name} INTERFACE ${area_deps} ${system_libraries})
    else()
      target_include_directories(vortell_${name} PRIVATE ${root}/private PUBLIC ${root}/public)
      target_link_libraries(vortell_${name} PUBLIC ${area_deps} ${system_libraries})
      _vortell_pch(vortell_${name} "${name};${below}")
    endif()
  endforeach()
endfunction()

# vortell_private_headers(<target> <area>)
# Lets a test program (or tool) of an area include that area's private *_impl.h headers.
function(vortell_private_headers target area)
  target_include_directories(${target} BEFORE PRIVATE ${VORTELL_AREA_INCLUDES}/${area}/private)
endfunction()

# vortell_tests(<name> [AREA <area>] [SOURCES <files>...] [DEPS <targets>...] [LABELS <labels>...]
#               [ARGS <arguments>...])
# Builds every *_test.cpp and *_support.cpp of the calling folder (or only SOURCES, relative to
# it) into the test program test_<name>, registered with CTest as the test <name> under the label
# <name> (plus LABELS), run with ARGS. The tests of an area may use its private headers: those of
# the area <name>, or of AREA.
function(vortell_tests name)
  cmake_parse_arguments(T "" "AREA" "SOURCES;DEPS;LABELS;ARGS" ${ARGN})
  if(T_SOURCES)
    set(srcs)
    foreach(src IN LISTS T_SOURCES)
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND srcs ${src})
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  endif()
  if(NOT T_AREA)
    set(T_AREA ${name})
  endif()
  add_executable(test_${name} ${srcs})
  vortell_target_defaults(test_${name})
  vortell_sanitizer_suppressions(test_${name})
  # The areas below the program, for its precompiled headers.
  set(areas)
  foreach(dep IN LISTS T_DEPS)
    string(REGEX REPLACE "^vortell_" "" short ${dep})
    get_property(closure GLOBAL PROPERTY VORTELL_AREA_CLOSURE_${short})
    list(APPEND areas ${closure})
  endforeach()
  _vortell_pch(test_${name} "${areas}" TESTS)
  if(TARGET vortell_${T_AREA})
    vortell_private_headers(test_${name} ${T_AREA})
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  vortell_test_path(test_${name} VORTELL_TEST_FIXTURES SOURCE tests/fixtures)
  # One CTest entry per program: a process per test case would pay the sanitizer start-up
  # thousands of times. `test_<name> --gtest_filter=...` runs a single case.
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1 ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${name};${T_LABELS}")
endfunction()

# vortell_test_path(<target> <macro> SOURCE|BUILD <path in that tree>)
# Defines <macro> for <target> as the path's place (a std::string): `VORTELL_TEST_PEERS + "/x.py"`.
# The place is found through tests/source_tree.h, which a file using the macro includes; the
# target's objects then carry no absolute path (see the compiler cache at the top).
function(vortell_test_path target macro tree relative)
  if(tree STREQUAL "SOURCE")
    set(fn source_path)
  elseif(tree STREQUAL "BUILD")
    set(fn build_path)
  else()
    message(FATAL_ERROR "vortell_test_path(${target} ${macro}): SOURCE or BUILD, not ${tree}")
  endif()
  if(NOT TARGET vortell_test_tree)
    add_library(vortell_test_tree STATIC ${PROJECT_SOURCE_DIR}/tests/source_tree.cpp)
    vortell_target_defaults(vortell_test_tree)
    target_include_directories(vortell_test_tree PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(vortell_test_tree PRIVATE VORTELL_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
                                                         VORTELL_BUILD_TREE="${PROJECT_BINARY_DIR}")
  endif()
  target_link_libraries(${target} PRIVATE vortell_test_tree)
  target_compile_definitions(${target} PRIVATE "${macro}=::vortell::test::${fn}(\"${relative}\")")
endfunction()

# vortell_sanitizer_suppressions(<target>)
# Links tests/sanitizer_suppressions.cpp into a program of the sanitizer build (the test programs,
# and the program and its benchmarks in the test build). The file names its folder's ubsan.supp by
# its absolute place, which the sanitizers need before the program runs: it is compiled apart from
# the target's batch, so that the batch stays the same in every clone.
function(vortell_sanitizer_suppressions target)
  set(file ${PROJECT_SOURCE_DIR}/tests/sanitizer_suppressions.cpp)
  target_sources(${target} PRIVATE ${file})
  set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS VORTELL_UBSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/ubsan.supp")
endfunction()
