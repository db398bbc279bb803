# Helpers shared by every package's CMakeLists.txt.

# kelmoria_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels>] [TIMEOUT <s>]
#               [WINDOWS_SKIP <Suite.Case...>] [PROGRAMS <targets...>] [DEPENDS <targets...>])
# One CTest test of GoogleTest cases. WINDOWS_SKIP names cases the Windows
# build's run leaves out (the caller says why). PROGRAMS names programs of
# the build the test starts: each is built before the test, and its path
# reaches the test in the environment variable named after it
# (kelmoria-test-plugin: KELMORIA_TEST_PLUGIN_EXE), read with
# testsupport/built_program.h. Not a compile definition: a path of the build
# tree differs in every clone, and ccache does not rewrite it there. DEPENDS
# names other targets to build before the test (files it reads, a program
# it finds by a path of its own).
#
# All tests of one area (src/config, src/modules, sdk, ...) compile into one
# program, <area>_tests, made by kelmoria_test_programs once every package
# joined, and the CTest test <name> runs that program filtered to the test
# suites its own sources define, each in a process of its own. One program
# per test would compile every test file alone, each parsing GoogleTest,
# gRPC and protocol buffers again, where the area's files batch (about half
# of a cold build went on test files); and the Windows build, which links
# every library statically, would spend minutes of linking and gigabytes.
# There is no target <name>: what a package would ask of one (a
# dependency, a library) goes into the arguments, which the area's program
# takes. A source's properties (SKIP_UNITY_BUILD_INCLUSION) are set in its
# package as usual: the program takes them over.
function(kelmoria_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WINDOWS_SKIP;PROGRAMS;DEPENDS" ${ARGN})
  if(T_PROGRAMS)
    list(APPEND T_LIBS kelmoria_test_support)
  endif()
  kelmoria_test_area(area)
  set_property(GLOBAL APPEND PROPERTY KELMORIA_TEST_AREAS ${area})
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path "${src}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KELMORIA_TEST_SOURCES_${area} "${path}")
    set_property(GLOBAL APPEND PROPERTY KELMORIA_TEST_SOURCE_DIRS_${area} "${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KELMORIA_TEST_LIBS_${area} ${T_LIBS})
  set_property(GLOBAL APPEND PROPERTY KELMORIA_TEST_DEPENDS_${area} ${T_PROGRAMS} ${T_DEPENDS})
  kelmoria_test_suites(suites ${T_SOURCES})
  # The filter selects by suite: a suite of two tests of one program would
  # run in both.
  foreach(suite IN LISTS suites)
    get_property(owner GLOBAL PROPERTY KELMORIA_TEST_SUITE_${area}_${suite})
    if(owner AND NOT owner STREQUAL name)
      message(FATAL_ERROR "test suite ${suite} of ${name} is also one of ${owner}, in the same "
        "program ${area}_tests: rename one")
    endif()
    set_property(GLOBAL PROPERTY KELMORIA_TEST_SUITE_${area}_${suite} ${name})
  endforeach()
  kelmoria_test_suite_filter(filter ${suites})
  if(WIN32 AND T_WINDOWS_SKIP)
    list(JOIN T_WINDOWS_SKIP ":" skipped)
    string(APPEND filter "-${skipped}")
  endif()
  add_test(NAME ${name} COMMAND ${area}_tests --gtest_filter=${filter})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Under a sanitizer every test runs several times slower (tsan 5-15x);
  # the fuzz build's suite runs under address and undefined-behaviour checks.
  if(KELMORIA_SANITIZE OR KELMORIA_FUZZ)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 6")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  foreach(program IN LISTS T_PROGRAMS)
    kelmoria_program_variable(variable ${program})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "${variable}=$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# The environment variable that hands the path of the build's program
# <target> to tests and benchmarks: kelmoria-agent, KELMORIA_AGENT_EXE.
function(kelmoria_program_variable out target)
  string(TOUPPER "${target}_EXE" variable)
  string(REPLACE "-" "_" variable "${variable}")
  set(${out} ${variable} PARENT_SCOPE)
endfunction()

# A test's own sources are compiled for a quick build, not for speed: the
# code they test comes from the libraries, built as the agent ships, and the
# tests spend their time waiting on sockets and processes. At -O2 gcc spent
# about two thirds more time on a heavy test file than at -Og (mingw a third
# more); clang, with the fuzz build's address and undefined-behaviour checks,
# twice as long at -O1 as at -O0. A build without optimization keeps its own.
# At -Og gcc's flow analysis reports uninitialised reads inside the standard
# library's own templates (std::stop_source's constructor) that -O2 does not;
# the libraries keep the warning.
function(kelmoria_test_code_flags target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(flags -O0)
  else()
    set(flags -Og -Wno-maybe-uninitialized)
  endif()
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${flags}>")
endfunction()

# The area a package's tests join: the folder under src/, or the top-level
# folder (sdk, testing, bench).
function(kelmoria_test_area out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 area)
  list(LENGTH parts n)
  if(area STREQUAL "src" AND n GREATER 1)
    list(GET parts 1 area)
  endif()
  set(${out} ${area} PARENT_SCOPE)
endfunction()

# The test suites the given sources define: plain and fixture suites, their
# parameterised and typed forms.
function(kelmoria_test_suites out)
  set(suites "")
  foreach(src IN LISTS ARGN)
    get_filename_component(path "${src}" ABSOLUTE)
    file(STRINGS "${path}" lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\( *[A-Za-z0-9_]+")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites "${suite}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "no test suites found in ${ARGN}")
  endif()
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# A --gtest_filter value that selects the given suites in each form.
function(kelmoria_test_suite_filter out)
  set(patterns "")
  foreach(suite IN LISTS ARGN)
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*" "*/${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# Called once after every package joined: one program per area of the
# tests (see kelmoria_test).
function(kelmoria_test_programs)
  get_property(areas GLOBAL PROPERTY KELMORIA_TEST_AREAS)
  if(NOT areas)
    return()
  endif()
  list(REMOVE_DUPLICATES areas)
  foreach(area IN LISTS areas)
    get_property(sources GLOBAL PROPERTY KELMORIA_TEST_SOURCES_${area})
    get_property(dirs GLOBAL PROPERTY KELMORIA_TEST_SOURCE_DIRS_${area})
    get_property(libs GLOBAL PROPERTY KELMORIA_TEST_LIBS_${area})
    get_property(depends GLOBAL PROPERTY KELMORIA_TEST_DEPENDS_${area})
    # A file two tests list compiles once.
    set(unique ${sources})
    list(REMOVE_DUPLICATES unique)
    add_executable(${area}_tests ${unique})
    if(libs)
      list(REMOVE_DUPLICATES libs)
    endif()
    target_link_libraries(${area}_tests PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main
      Threads::Threads)
    if(WIN32)
      target_link_libraries(${area}_tests PRIVATE kelmoria_windows_test_init)
    endif()
    if(depends)
      list(REMOVE_DUPLICATES depends)
      add_dependencies(${area}_tests ${depends})
    endif()
    kelmoria_test_code_flags(${area}_tests)
    # Source properties belong to the folder that set them, the package's;
    # the program is made here.
    foreach(src dir IN ZIP_LISTS sources dirs)
      foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${src}" DIRECTORY "${dir}" ${prop})
        if(value)
          set_source_files_properties("${src}" TARGET_DIRECTORY ${area}_tests PROPERTIES ${prop} "${value}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# kelmoria_bench(<name> SOURCES <files...> LIBS <targets...> [PROGRAMS <targets...>])
# PROGRAMS as for kelmoria_test: built before the benchmark, their paths
# read from the environment, which scripts/bench.sh sets from the list the
# benchmarks' PROGRAMS make (KELMORIA_BENCH_PROGRAMS).
function(kelmoria_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(B_PROGRAMS)
    add_dependencies(${name} ${B_PROGRAMS})
    target_link_libraries(${name} PRIVATE kelmoria_test_support)
    set_property(GLOBAL APPEND PROPERTY KELMORIA_BENCH_PROGRAMS ${B_PROGRAMS})
  endif()
endfunction()

# A cross build runs the host's code generators (the cross-built ones are
# programs for the target); a native build uses the ones its packages name.
if(CMAKE_CROSSCOMPILING)
  find_program(KELMORIA_PROTOC protoc REQUIRED)
  find_program(KELMORIA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
else()
  set(KELMORIA_PROTOC protobuf::protoc)
  set(KELMORIA_GRPC_CPP_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
endif()

# kelmoria_proto_library(<target> PROTOS <files relative to proto/> [GRPC] [DEPS <targets>]
#                         [ROOT <dir>])
# Generates C++ from .proto files under ${PROJECT_SOURCE_DIR}/proto into the
# build tree; includes then read "plugin/v1/plugin.pb.h" and the like.
# ROOT replaces proto/ as the import root, for test-only protos kept beside
# their tests (ROOT ${PROJECT_SOURCE_DIR}/src, PROTOS yamux/testdata/x.proto).
function(kelmoria_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;DEPS" ${ARGN})
  set(out_dir "${PROJECT_BINARY_DIR}/proto_gen")
  set(proto_root "${PROJECT_SOURCE_DIR}/proto")
  if(P_ROOT)
    set(proto_root "${P_ROOT}")
  endif()
  set(srcs "")
  foreach(rel IN LISTS P_PROTOS)
    get_filename_component(stem "${rel}" NAME_WE)
    get_filename_component(dir "${rel}" DIRECTORY)
    set(base "${out_dir}/${dir}/${stem}")
    set(outs "${base}.pb.cc" "${base}.pb.h")
    set(args --cpp_out=${out_dir})
    if(P_GRPC)
      list(APPEND outs "${base}.grpc.pb.cc" "${base}.grpc.pb.h")
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${KELMORIA_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${KELMORIA_PROTOC} -I ${proto_root} ${args} ${proto_root}/${rel}
      DEPENDS ${proto_root}/${rel} ${KELMORIA_PROTOC}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${target} STATIC ${srcs})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# Batched compilation (KELMORIA_UNITY_BATCH=N): each target's own sources
# compile N to a unit, which saves the cost of parsing the same heavy headers
# (gRPC, protobuf, the standard library) once per file; 0 compiles every file
# alone. CMake's own unity build writes each source's absolute path into its
# unit, so a clone at another path misses ccache's direct mode and pays the
# preprocessor for every unit; these units name sources from the tree's root
# ("src/gateway/stream_control.cc", found through the root as an include
# directory of the unit alone, which ccache rewrites relative to the clone),
# so their text is the same in every clone. The root comes first in the
# unit's search path; that changes no include of ours, since every include
# that starts with one of the root's folders (sdk/, testing/, fuzz/, proto/)
# already means the root's.
set(KELMORIA_UNITY_BATCH 0 CACHE STRING "Sources per batched compile unit; 0 compiles each alone")

# Called once, after every target is defined: batches the sources of every
# library and program of ours. A source stays out (compiled alone) when it
# is generated, carries compile settings of its own, is shared by two
# targets of one folder (whose marks would clash) or is marked
# SKIP_UNITY_BUILD_INCLUSION, the named exceptions that cannot share a unit.
function(kelmoria_batch_sources)
  if(NOT KELMORIA_UNITY_BATCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KELMORIA_UNITY_BATCH must be a number, not '${KELMORIA_UNITY_BATCH}'")
  endif()
  if(KELMORIA_UNITY_BATCH LESS 2)
    return()
  endif()
  kelmoria_batch_targets_under("${PROJECT_SOURCE_DIR}" targets)
  # Sources that two targets of one folder list: their HEADER_FILE_ONLY mark
  # would take them out of both.
  set(seen "")
  set(shared "")
  foreach(t IN LISTS targets)
    kelmoria_batch_candidates(${t} sources)
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(src IN LISTS sources)
      if("${dir}|${src}" IN_LIST seen)
        list(APPEND shared "${dir}|${src}")
      else()
        list(APPEND seen "${dir}|${src}")
      endif()
    endforeach()
  endforeach()
  set(units 0)
  set(batched 0)
  foreach(t IN LISTS targets)
    kelmoria_batch_candidates(${t} sources)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(bin ${t} BINARY_DIR)
    set(mine "")
    foreach(src IN LISTS sources)
      if(NOT "${dir}|${src}" IN_LIST shared)
        list(APPEND mine "${src}")
      endif()
    endforeach()
    list(LENGTH mine n)
    set(index 0)
    while(n GREATER 1)
      set(batch "")
      set(text "// Generated by kelmoria_batch_sources (cmake/kelmoria.cmake).\n")
      foreach(i RANGE 1 ${KELMORIA_UNITY_BATCH})
        if(NOT mine)
          break()
        endif()
        list(POP_FRONT mine src)
        list(APPEND batch "${src}")
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      list(LENGTH mine n)
      set(unit "${bin}/kelmoria_batch/${t}_${index}.cc")
      # Written only when its text changes, so that a configure run does not
      # rebuild every unit.
      set(old "")
      if(EXISTS "${unit}")
        file(READ "${unit}" old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE "${unit}" "${text}")
      endif()
      target_sources(${t} PRIVATE "${unit}")
      # GCC's -Wsubobject-linkage spares the main file only: a class of a
      # source that holds a member of that source's anonymous namespace
      # warns once the source is included, although each source still
      # reaches one unit of the program, just as it reached one object.
      set_source_files_properties("${unit}" TARGET_DIRECTORY ${t} PROPERTIES
        INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}"
        COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
      # Still the target's sources (an IDE lists them), no longer compiled
      # on their own.
      set_source_files_properties(${batch} TARGET_DIRECTORY ${t} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR index "${index} + 1")
      math(EXPR units "${units} + 1")
      list(LENGTH batch k)
      math(EXPR batched "${batched} + ${k}")
    endwhile()
  endforeach()
  message(STATUS "Batched compilation: ${batched} sources in ${units} units of up to ${KELMORIA_UNITY_BATCH}")
endfunction()

# The libraries and programs defined in <dir> and the folders below it.
function(kelmoria_batch_targets_under dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(result "")
  foreach(t IN LISTS found)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND result ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kelmoria_batch_targets_under("${sub}" below)
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The C++ sources of <target> that may share a unit, as absolute paths in
# the target's order.
function(kelmoria_batch_candidates target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(result "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${dir}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
    if(rel MATCHES "^\\.\\./")
      continue()
    endif()
    set(alone FALSE)
    foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_DEFINITIONS
                 COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(NOT alone)
      list(APPEND result "${path}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
