# Helpers every unit uses, so a unit's CMakeLists.txt only names its sources and dependencies.

# Designated initialisers that leave members at their defaults are the intended style.
# g++ 12 at -O3 reports overlapping copies inside std::string's own operator+ that cannot
# happen (a known false positive of that compiler), so -Wrestrict stays off.
set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVANE_WARNINGS -Wno-restrict)
endif()

# corvane_unit(<name> SOURCES ... DEPS ...): a static library target corvane_<name>.
function(corvane_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${U_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(corvane_${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_${name} PUBLIC ${U_DEPS})
endfunction()

# corvane_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest program registered with CTest.
# Each case becomes its own CTest test, labelled "unit" unless LABELS says otherwise.
# On Windows only tests marked WINDOWS are built and run: the rest still lean on Linux helpers.
function(corvane_test name)
  # SERIAL: the tests must run alone (they look at every process of the machine, say).
  cmake_parse_arguments(T "WINDOWS;SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(WIN32 AND NOT T_WINDOWS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "CORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}" RUN_SERIAL ${T_SERIAL}
    DISCOVERY_TIMEOUT 60)
endfunction()

include(GoogleTest)

# corvane_fuzz(<name> SOURCE <file> DEPS ...): the libFuzzer target <name>_fuzz in fuzz builds;
# in ordinary Linux builds <name>_fuzz_replay runs the seed corpus in fuzz/corpus beside the
# source as the CTest test <test>.
function(corvane_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;TEST" "DEPS" ${ARGN})
  if(CORVANE_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCE})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  elseif(BUILD_TESTING AND NOT WIN32)
    add_executable(${name}_fuzz_replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/agent/pkg/config/fuzz/replay_main.cpp)
    target_compile_options(${name}_fuzz_replay PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name}_fuzz_replay PRIVATE ${F_DEPS})
    get_filename_component(dir ${F_SOURCE} DIRECTORY)
    add_test(NAME ${F_TEST} COMMAND ${name}_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/corpus)
    set_tests_properties(${F_TEST} PROPERTIES LABELS unit)
  endif()
endfunction()
