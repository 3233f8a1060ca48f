# corvina_precompile(<target> <header>...)
# Precompiles standard and third-party headers that (nearly) every C++ source
# of the target includes anyway; parsing them is most of a library source's
# compile time. The header is built with the target's own flags. Project
# headers stay out: a source that leaves out a counting or macro-carrying
# header must not get it. Below three sources building it costs more than it
# saves.
function(corvina_precompile target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  set(headers ${ARGN})
  if(count LESS 3 OR NOT headers)
    return()
  endif()
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# corvina_without_pch(<source>...)
# g++ 12 loses the diagnostic pragmas of headers read from a precompiled
# header, and with them libstdc++'s silencing of a false -Warray-bounds on
# std::string copies: the sources that trip it parse their headers.
function(corvina_without_pch)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# corvina_test_target(<target> [<header>...])
# A test executable: its own sources build without debug information (the
# libraries under test keep theirs), which is a quarter of their compile time
# and most of their link time; the checks are the same. GoogleTest, and the
# given headers its sources share, are precompiled.
function(corvina_test_target target)
  target_compile_options(${target} PRIVATE -g0)
  corvina_precompile(${target} gtest/gtest.h ${ARGN})
endfunction()

# corvina_core(<dir-name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#              [PCH <headers>...] [TEST_PCH <headers>...])
# Builds cores/<dir-name>/src/**.cpp into a static library whose include root is
# src/, and cores/<dir-name>/tests/*.cpp into one test executable for ctest
# (not in the ThreadSanitizer tree, which has its own; cmake/TsanTests.cmake).
# PCH and TEST_PCH name the system headers to precompile (corvina_precompile).
function(corvina_core name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(target corvina-${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS} Threads::Threads PRIVATE ${C_PRIVATE_DEPS})
    corvina_precompile(${target} ${C_PCH})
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
    corvina_test_target(${name}-tests ${C_TEST_PCH})
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
