# Helpers shared by every module folder.

# Warnings for all of the project's own code (generated sources opt out with -w).
# GCC's -Wconversion and -Wshadow hold for this tree; clang's -Wconversion also
# counts sign changes, so the clang build (asan) keeps the common set.
# VELMORA_WERROR makes every warning an error.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wshadow> $<$<COMPILE_LANGUAGE:CXX>:-Wconversion>)
endif()
if(VELMORA_WERROR)
  add_compile_options(-Werror)
endif()

# The test programs of the core and capture modules: the sanitizer presets
# build only this target and run only these tests (labels "core" and "capture...").
add_custom_target(velmora_sanitizer_tests)

# velmora_module(NAME SOURCES ... [DEPS ...] [QT])
# One static library per module; the include root is the "desktop" folder, so
# headers are included as "internal/<module>/<file>.h".
function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [LOCKS ...])
# LOCKS names resources (such as the shared test display) that its tests never share with
# another test that names them at the same time.
# A GoogleTest executable registered with CTest test by test.
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
    if(T_LABELS MATCHES "^(core|capture)")
      add_dependencies(velmora_sanitizer_tests ${name})
    endif()
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every folder below root that holds a CMakeLists.txt, parents first.
function(velmora_add_module_dirs root)
  file(GLOB_RECURSE lists RELATIVE ${root} ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${root}/${dir})
  endforeach()
endfunction()

# velmora_fuzz(NAME SOURCES ... [DEPS ...])
# A libFuzzer target, built only with VELMORA_FUZZ (the asan preset). Its seed
# corpus lives in the module folder under fuzz/NAME/seeds and the inputs that
# once failed under fuzz/NAME/crashes; scripts/fuzz finds both through the
# file written to <build>/fuzz-targets/NAME.
function(velmora_fuzz name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(velmora_fuzzers ${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}\n")
endfunction()
