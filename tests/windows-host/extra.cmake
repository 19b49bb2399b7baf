# Windows host tests that need more than the generic test rule: the WinHTTP proxy cases
# run through site-bridge.mjs, which starts the Node upstreams for the program under Wine.
if(QS_PLATFORM STREQUAL "windows")
  find_program(QS_NODE node REQUIRED)
  set(here ${CMAKE_CURRENT_LIST_DIR})

  add_executable(winhttp_proxy_test ${here}/winhttp_proxy_test.cpp)
  target_include_directories(winhttp_proxy_test PRIVATE ${here} ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(winhttp_proxy_test PRIVATE qs_studio ${QS_GTEST} ws2_32)
  target_compile_definitions(winhttp_proxy_test PRIVATE QS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(winhttp_proxy_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${QS_NODE};${here}/site-bridge.mjs;${CMAKE_CROSSCOMPILING_EMULATOR}")
  gtest_discover_tests(winhttp_proxy_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
