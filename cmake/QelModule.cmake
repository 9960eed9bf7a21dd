# qel_module(DEPS <targets...>)
#
# Called from src/<path>/CMakeLists.txt. Builds the folder's *.cpp (not recursive; main.cpp
# excluded) into the static library qel_<path with / as _>, e.g. src/server/app -> qel_server_app,
# with src/ as its include root. When tests/<path>/ holds *.cpp files they become the test
# executable test_<path with _> linked with the library, tests/support and GoogleTest, and one
# CTest entry of the same name.
function(qel_module)
  cmake_parse_arguments(QM "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  set(lib qel_${flat})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${QM_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${QM_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QEL_LIBRARIES ${lib})
  set(test_dir ${CMAKE_SOURCE_DIR}/tests/${rel})
  if(QEL_BUILD_TESTS AND EXISTS ${test_dir})
    file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
    if(tests)
      set(exe test_${flat})
      add_executable(${exe} ${tests})
      target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(${exe} PRIVATE ${lib} ${QM_TEST_DEPS} qel_test_support
        GTest::gtest GTest::gmock GTest::gtest_main)
      add_test(NAME ${flat} COMMAND ${exe})
      set_tests_properties(${flat} PROPERTIES TIMEOUT 600
        ENVIRONMENT "QEL_OFFLINE=1;QEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()
endfunction()
