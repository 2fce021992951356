# kivrel_library(<name> [DEPS ...]): one static library from the *.cpp files of the current folder.
function(kivrel_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main_[^/]*\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_definitions(${name} PRIVATE KIVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# kivrel_tests(<lib> [extra libs...]): one test executable per tests/*_test.cpp of the current folder.
# Each depends on the folder's executables, which tests start as real processes.
function(kivrel_tests lib)
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
  get_property(executables DIRECTORY PROPERTY KIVREL_EXECUTABLES)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    add_executable(${n} ${t} ${support})
    if(executables)
      add_dependencies(${n} ${executables})
    endif()
    set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${n} PRIVATE ${lib} ${ARGN} kivrel_test_support GTest::gtest_main
                                       GTest::gmock)
    target_compile_definitions(${n} PRIVATE
      KIVREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KIVREL_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared"
      KIVREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${n} DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endfunction()

# kivrel_executable(<name> <main source> <libs...>): a thin executable, installed under bin/.
function(kivrel_executable name main)
  add_executable(${name} ${main})
  set_property(DIRECTORY APPEND PROPERTY KIVREL_EXECUTABLES ${name})
  target_link_libraries(${name} PRIVATE ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
