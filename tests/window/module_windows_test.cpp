// Runtime detection with no loader library on disk: the memory copy (here the fake
// runtime's WebView2Loader.dll) is loaded once and serves both operations.
#include "module.h"

#include <gtest/gtest.h>

#include "../windows-window/loader-image.h"
#include "chromium_windows.h"

namespace qs {
std::string_view webview2LoaderImage() {
  static const std::string image = test::fileBesideTest("fake-runtime\\WebView2Loader.dll");
  ++test::imageRequests;
  return image;
}
}  // namespace qs

namespace {

struct Outcome {
  const wchar_t* switches;
  const char* version;
  const char* error;  // null for none
};

TEST(RuntimeDetection, MemoryCopyServesVersionAndEnvironment) {
  ASSERT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
  const Outcome outcomes[] = {
      {L"", "120.0.2210.91", nullptr},
      {L"version-missing", "", nullptr},  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
      {L"version-fail", "", "GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80070005"},
  };
  for (const Outcome& o : outcomes) {
    SetEnvironmentVariableW(L"QS_FAKE_WV2", o.switches);
    qs::Result<std::string> v = qs::GetInstalledVersion();
    EXPECT_EQ(v.value, o.version);
    EXPECT_EQ(v.err.message(), o.error ? o.error : "");
  }
  // The environment call reaches the same copy and hands back its HRESULT unchanged.
  SetEnvironmentVariableW(L"QS_FAKE_WV2", L"env-refuse");
  qs::Result<HRESULT> hr = qs::CreateCoreWebView2EnvironmentWithOptions(nullptr, L"C:\\data", nullptr, nullptr);
  EXPECT_FALSE(hr.err) << hr.err.message();
  EXPECT_EQ(hr.value, E_FAIL);
  SetEnvironmentVariableW(L"QS_FAKE_WV2", nullptr);
  // Loaded from memory, once; never from disk.
  EXPECT_EQ(qs::test::imageRequests, 1);
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
}

}  // namespace
