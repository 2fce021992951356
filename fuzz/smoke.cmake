# The fuzzing smoke of the normal test tree (label fuzz): the fuzz preset is built once, then
# each harness runs briefly from its seeds, with a fixed random seed so that a run repeats.
# Needs clang-14 (scripts/deps.sh --tests).
include(${CMAKE_CURRENT_LIST_DIR}/fuzzers.cmake)
find_program(KIVREL_CLANGXX14 clang++-14)
if(NOT KIVREL_CLANGXX14)
  message(STATUS "clang++-14 not found: the fuzzing smoke tests are left out (scripts/deps.sh --tests)")
  return()
endif()
set(KIVREL_FUZZ_SMOKE_SECONDS 15 CACHE STRING "How long the fuzzing smoke runs each harness")
add_test(NAME fuzz_build COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh --build)
# The longest tests start first (COST): on two cores the build of this tree is the longest.
set_tests_properties(fuzz_build PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_build TIMEOUT 2400
                     PROCESSORS 2 COST 2000)
foreach(name ${KIVREL_FUZZERS})
  add_test(NAME fuzz_${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh ${name} ${KIVREL_FUZZ_SMOKE_SECONDS}
                   -seed=1)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_build
                       TIMEOUT 300)
endforeach()
