include(GoogleTest)
# zarni_library(NAME DIRS... LINKS... PRIVATE_LINKS... TEST_LINKS...): a static library from every .cpp
# under the named source folders. LINKS are what its public headers need; PRIVATE_LINKS stay inside.
# Its unit tests (tests/*.cpp) are one GoogleTest program whose cases ctest discovers one by one.
function(zarni_library name)
  cmake_parse_arguments(Z "" "" "DIRS;LINKS;PRIVATE_LINKS;TEST_LINKS" ${ARGN})
  set(srcs)
  foreach(d ${Z_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${Z_LINKS} PRIVATE ${Z_PRIVATE_LINKS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${Z_TEST_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}-tests PRIVATE ZARNI_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                               ZARNI_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}-tests TEST_PREFIX "${name}." PROPERTIES LABELS fast TIMEOUT 600
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
