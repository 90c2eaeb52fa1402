# corvatch_add_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest executable whose cases are discovered and registered with ctest.
function(corvatch_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Qt for Windows has its own platform only (run under Wine on a virtual
  # display); elsewhere the tests draw off any screen.
  set(_environment)
  if(NOT WIN32)
    set(_environment PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  # A value-parameterised case is named by its suite's name generator (the
  # fourth argument of INSTANTIATE_TEST_SUITE_P): ctest's name leaves out the
  # printed parameter, which for a struct is a dump of its bytes.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${_environment})
endfunction()
