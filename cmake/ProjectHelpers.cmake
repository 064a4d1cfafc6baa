# add_subsystem_library(<name> SOURCES ... [DEPS ...]): a static library whose public include root is src/,
# so headers are included as "<folder>/<file>.h".
function(add_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# add_project_test(<name> SOURCES ... [DEPS ...] [LABELS unit|gui|e2e|slow] [TIMEOUT s] [WORLD]): one gtest
# binary; every test case runs in a process of its own so that process-wide singletons never leak from one case
# into the next.
# Binaries labelled gui get a main that initialises GTK on X11. Tests labelled gui or e2e share one display and
# one session bus, so they hold the "display" lock and never run at the same time as each other.
# WORLD runs each test case in the stand-in world (tools/in-world): every outside service host of the build
# resolves to 127.0.0.1, where the test answers them with testsupport::StandInWorld.
function(add_project_test name)
  cmake_parse_arguments(ARG "WORLD" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_WORLD)
    get_property(world_hosts GLOBAL PROPERTY WORLD_HOSTS)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                 ${PROJECT_SOURCE_DIR}/tools/in-world --hosts ${world_hosts})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(main test_main)
  if("gui" IN_LIST ARG_LABELS)
    set(main test_main_gui)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support ${main} GTest::gtest GTest::gmock)
  # Test code needs no debug information (a failure names its file and line by itself) and little
  # optimisation; the two made up a large part of the build. The libraries under test keep both.
  target_compile_options(${name} PRIVATE -O1 -g0 -pthread)
  target_precompile_headers(${name} REUSE_FROM test_pch)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # A list of labels does not survive gtest_discover_tests' PROPERTIES; a script read after the discovered
  # tests sets them (and the display lock) on every test of the binary.
  set(extra "")
  if("gui" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    set(extra " RESOURCE_LOCK display")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${extra})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
