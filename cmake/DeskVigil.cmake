# dv_library(<package> SOURCES ... [DEPS ...])
# Declares the static library dv_<package> for one folder under src/. Headers are
# included as "<package>/<file>.h" from src/.
function(dv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# dv_unit_test(<package> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary per package, registered with CTest case by case. The
# label "concurrency" marks the binaries `make tsan` runs.
function(dv_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE dv_${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Tests build records with designated initializers and leave the rest defaulted.
  # Their own code needs little optimising: -O1 compiles in two thirds of -O2's time.
  target_compile_options(test_${name} PRIVATE -Wno-missing-field-initializers -O1)
  if(NOT ARG_LABELS)
    set(ARG_LABELS ${name})
  endif()
  # The ThreadSanitizer build compiles only these (target concurrency_tests).
  if(ARG_LABELS STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY DV_CONCURRENCY_TESTS test_${name})
  endif()
  # One label only: discovered tests cannot carry a list here.
  gtest_discover_tests(test_${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 LABELS ${ARG_LABELS})
endfunction()
