# Helpers shared by every module folder.

# velmora_module(NAME SOURCES ... [DEPS ...] [QT])
# One static library per module; the include root is the "desktop" folder, so
# headers are included as "internal/<module>/<file>.h".
function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/desktop)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...])
# A GoogleTest executable registered with CTest test by test.
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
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
