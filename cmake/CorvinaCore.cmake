# corvina_test_target(<target>)
# A test executable: its own sources build without debug information (the
# libraries under test keep theirs), which is a quarter of their compile time
# and most of their link time; the checks are the same.
function(corvina_test_target target)
  target_compile_options(${target} PRIVATE -g0)
endfunction()

# corvina_core(<dir-name> NAMESPACE <alias> [DEPS <targets>...] [TEST_DEPS <targets>...])
# Builds cores/<dir-name>/src/**.cpp into a static library whose include root is
# src/, and cores/<dir-name>/tests/*.cpp into one test executable for ctest
# (not in the ThreadSanitizer tree, which has its own; cmake/TsanTests.cmake).
function(corvina_core name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(target corvina-${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS} Threads::Threads PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${C_DEPS} Threads::Threads)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests AND NOT CORVINA_TSAN)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${target} ${C_TEST_DEPS} corvina-testing
      GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    corvina_test_target(${name}-tests)
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
