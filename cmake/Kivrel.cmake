# Warnings for every target. GCC 12 (12.1 up to the last 12.x release) reports -Wrestrict on
# std::string's char_traits copies once -O2/-O3 inlines them (GCC bugs 105329 and 105651, both
# regressions of the 12 series): the overlap it names cannot happen, so for those versions the
# warning is off in optimised builds only; debug builds and other compilers keep it.
add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

# kivrel_library(<name> [PARTS folder...] [DEPS ...]): one static library from the *.cpp files of
# the current folder and of the named part folders below it.
# Unity batches (KIVREL_UNITY_BUILD) compile the headers and templates the files share once per
# batch; file-local names therefore stay distinct within a folder.
function(kivrel_library name)
  cmake_parse_arguments(A "" "" "PARTS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(part ${A_PARTS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${part}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  list(FILTER srcs EXCLUDE REGEX "/main_[^/]*\\.cpp$")
  add_library(${name} STATIC ${srcs})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KIVREL_UNITY_BUILD})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_definitions(${name} PRIVATE KIVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# kivrel_tests(<lib> [extra libs...]): the folder's tests/*_test.cpp as one test executable,
# <folder>_tests, and its tests/*_support.cpp as one helper library compiled once. One executable
# per subsystem is linked once instead of once per file, and its unity build instantiates the
# shared templates (GoogleTest, JSON) once per batch; ctest still runs every test case on its own.
# The executable depends on the folder's executables, which tests start as real processes.
function(kivrel_tests lib)
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  if(NOT tests)
    return()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(n ${folder}_tests)
  set(defs
    KIVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIVREL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
    KIVREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(libs ${lib} ${ARGN} kivrel_test_support GTest::gtest GTest::gmock)
  if(support)
    add_library(${folder}_test_helpers STATIC ${support})
    target_link_libraries(${folder}_test_helpers PUBLIC ${libs})
    target_compile_definitions(${folder}_test_helpers PRIVATE ${defs})
    list(PREPEND libs ${folder}_test_helpers)
  endif()
  add_executable(${n} ${tests})
  get_property(executables DIRECTORY PROPERTY KIVREL_EXECUTABLES)
  if(executables)
    add_dependencies(${n} ${executables})
  endif()
  set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                        UNITY_BUILD ${KIVREL_UNITY_BUILD})
  target_link_libraries(${n} PRIVATE ${libs} GTest::gtest_main)
  target_compile_definitions(${n} PRIVATE ${defs})
  gtest_discover_tests(${n} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# kivrel_executable(<name> <main source> <libs...>): a thin executable, installed under bin/.
function(kivrel_executable name main)
  add_executable(${name} ${main})
  set_property(DIRECTORY APPEND PROPERTY KIVREL_EXECUTABLES ${name})
  target_link_libraries(${name} PRIVATE ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
