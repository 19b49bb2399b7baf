# Windows window tests: the DLLs the in-memory loader is tested with and a fake WebView2
# runtime (WebView2Loader.dll) built from the program's own COM declarations.
if(QS_PLATFORM STREQUAL "windows")
  set(QS_WW ${CMAKE_CURRENT_LIST_DIR})

  add_library(qs-test-ordinal SHARED ${QS_WW}/test-ordinal.c ${QS_WW}/test-ordinal.def)
  set_target_properties(qs-test-ordinal PROPERTIES PREFIX "" OUTPUT_NAME qs-test-ordinal
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  add_library(qs-test-module SHARED ${QS_WW}/test-module.cpp ${QS_WW}/test-module.def)
  set_target_properties(qs-test-module PROPERTIES PREFIX "" OUTPUT_NAME qs-test-module
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(qs-test-module PRIVATE qs-test-ordinal)

  # The fake runtime sits in a folder of its own so that no test program finds it by the
  # ordinary DLL search.
  add_library(qs-fake-webview2 SHARED ${QS_WW}/fake-webview2/fake-webview2.cpp
    ${QS_WW}/fake-webview2/fake-webview2.def ${PROJECT_SOURCE_DIR}/window/corewebview2-iids_windows.cpp)
  set_target_properties(qs-fake-webview2 PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-runtime)
  target_include_directories(qs-fake-webview2 PRIVATE ${PROJECT_SOURCE_DIR}/window ${PROJECT_SOURCE_DIR}/base)
  target_link_libraries(qs-fake-webview2 PRIVATE winhttp ole32 user32)

  if(TARGET memory_module_windows_test)
    add_dependencies(memory_module_windows_test qs-test-module qs-test-ordinal)
  endif()
  foreach(t module_windows_test module_refused_windows_test webview_windows_test)
    if(TARGET ${t})
      add_dependencies(${t} qs-fake-webview2)
      if(TARGET quarro-studio)
        add_dependencies(${t} quarro-studio)
      endif()
    endif()
  endforeach()
endif()
