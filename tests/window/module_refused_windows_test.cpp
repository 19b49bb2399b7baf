// Runtime detection when neither the disk nor the memory copy can be loaded: both
// operations report the same error, and the memory load is not retried.
#include "module.h"

#include <gtest/gtest.h>

#include "../windows-window/loader-image.h"
#include "chromium_windows.h"

namespace qs {
std::string_view webview2LoaderImage() {
  ++test::imageRequests;
  static const std::string damaged = "MZ but nothing a loader could use";
  return damaged;
}
}  // namespace qs

namespace {

TEST(RuntimeDetection, RefusedImageGivesTheLoaderError) {
  qs::Result<std::string> v = qs::GetInstalledVersion();
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.value, "");
  const std::string& text = v.err.message();
  EXPECT_EQ(text.rfind("Unable to load WebView2Loader.dll from disk: ", 0), 0u) << text;
  std::size_t memory = text.find(" -- or from memory: ");
  ASSERT_NE(memory, std::string::npos) << text;
  EXPECT_GT(memory, std::string("Unable to load WebView2Loader.dll from disk: ").size());
  // The in-memory loader's refusal is kept as the cause.
  ASSERT_TRUE(v.err.cause());
  EXPECT_EQ(text.substr(memory + 20), v.err.cause().message());
  EXPECT_NE(v.err.cause().message().find("invalid DLL image"), std::string::npos);
  // A copy that is there but refused is no missing loader: the runtime-missing message.
  EXPECT_EQ(v.err.kind(), qs::ErrorKind::other);

  qs::Result<HRESULT> hr = qs::CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(hr.err);
  EXPECT_EQ(hr.err.message(), text);
  EXPECT_TRUE(qs::GetInstalledVersion().err.is(v.err.cause()));
  EXPECT_EQ(qs::test::imageRequests, 1);
}

}  // namespace
