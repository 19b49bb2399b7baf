// The studio link registration in the registry, the data folder variable and the
// Windows start-up texts. Each test writes under a private key of its own.
#include <gtest/gtest.h>

#include <string>

#include "desktop_windows.h"

namespace {

using qs::desktop::registerLinkUnder;

// A private stand-in for HKEY_CURRENT_USER, removed afterwards.
class TestRoot {
 public:
  // The process id and the tick count keep test runs at the same time, and tests one after
  // another, from sharing a key.
  TestRoot() {
    path_ = L"Software\\QuarroStudioTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    // EXPECT, because ASSERT contains a return statement that a constructor can't compile.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  ~TestRoot() {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  HKEY key() const { return key_; }

  // A key made volatile: the registry refuses non-volatile keys below it.
  void makeVolatile(const wchar_t* sub) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(key_, sub, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // Type and raw data of a value, or type 0 when missing.
  std::pair<DWORD, std::wstring> value(const wchar_t* sub, const wchar_t* name) {
    HKEY k;
    if (RegOpenKeyExW(key_, sub, 0, KEY_READ, &k) != ERROR_SUCCESS) return {0, L"<no key>"};
    DWORD type = 0, size = 0;
    // With no buffer, this call gives just the type and the size in bytes.
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      RegCloseKey(k);
      return {0, L"<no value>"};
    }
    // The size includes the stored terminating zero, so an empty REG_SZ of 2 bytes becomes one
    // L'\0', which is what sz(L"") expects.
    std::wstring data(size / sizeof(wchar_t), L'\0');
    RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(k);
    return {type, data};
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

const wchar_t* kScheme = L"Software\\Classes\\quarro-studio";
const wchar_t* kCommand = L"Software\\Classes\\quarro-studio\\shell\\open\\command";

// Data as stored: REG_SZ with its terminating zero.
std::pair<DWORD, std::wstring> sz(const std::wstring& s) { return {REG_SZ, s + L'\0'}; }

TEST(RegisterLink, WritesTheThreeValuesAndFollowsTheProgram) {
  TestRoot root;
  ASSERT_FALSE(registerLinkUnder(root.key(), L"C:\\Program Files\\Quarro Studio\\quarro-studio.exe"));
  // A null name reads the key's default value.
  EXPECT_EQ(root.value(kScheme, nullptr), sz(L"URL:Quarro Studio"));
  // Windows recognises a URL scheme by the presence of this value, so empty data is enough; the
  // test still tells it from a missing value, which has type 0.
  EXPECT_EQ(root.value(kScheme, L"URL Protocol"), sz(L""));
  EXPECT_EQ(root.value(kCommand, nullptr), sz(L"\"C:\\Program Files\\Quarro Studio\\quarro-studio.exe\" \"%1\""));

  // Moved and started again: the command names the new place; the rest stays.
  ASSERT_FALSE(registerLinkUnder(root.key(), L"D:\\Tools\\Studio \u00e9\\quarro-studio.exe"));
  EXPECT_EQ(root.value(kCommand, nullptr), sz(L"\"D:\\Tools\\Studio \u00e9\\quarro-studio.exe\" \"%1\""));
  EXPECT_EQ(root.value(kScheme, nullptr), sz(L"URL:Quarro Studio"));
}

TEST(RegisterLink, TheRunningProgramIsRegisteredUnderTheCurrentUser) {
  TestRoot root;
  // registerLink() takes no key, so HKEY_CURRENT_USER itself is pointed at the test key for this
  // process.
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root.key()), ERROR_SUCCESS);
  qs::Error err = qs::registerLink();
  // Undone before the ASSERT below, which may leave the test early. TestRoot's destructor also
  // deletes its path through HKEY_CURRENT_USER and needs the real one back.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ASSERT_FALSE(err) << err.message();
  auto path = qs::desktop::programPath();
  ASSERT_FALSE(path.err);
  EXPECT_EQ(root.value(kCommand, nullptr), sz(L"\"" + path.value + L"\" \"%1\""));
}

TEST(RegisterLink, RefusedWritesReturnTheErrorAndKeepEarlierValues) {
  {
    SCOPED_TRACE("the scheme key refused");
    TestRoot root;
    root.makeVolatile(L"Software\\Classes");
    qs::Error err = registerLinkUnder(root.key(), L"C:\\quarro-studio.exe");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
    // Type 0 is how value() reports a missing key or value.
    EXPECT_EQ(root.value(kScheme, nullptr).first, 0u);
  }
  {
    SCOPED_TRACE("the command key refused");
    TestRoot root;
    root.makeVolatile(L"Software\\Classes\\quarro-studio");  // its "shell" must be volatile too
    qs::Error err = registerLinkUnder(root.key(), L"C:\\quarro-studio.exe");
    ASSERT_TRUE(err);
    // The volatile scheme key already exists, so values can be written into it; only creating
    // "shell" below it is refused. Both scheme values are therefore present while the command is
    // missing.
    EXPECT_EQ(root.value(kScheme, nullptr), sz(L"URL:Quarro Studio"));
    EXPECT_EQ(root.value(kScheme, L"URL Protocol"), sz(L""));
    EXPECT_EQ(root.value(kCommand, nullptr).first, 0u);
  }
}

TEST(DataFolder, LocalAppDataVariable) {
  struct Case {
    const wchar_t* value;  // null: unset
    std::string folder;
  } cases[] = {
      {L"C:\\Users\\ada\\AppData\\Local", "C:\\Users\\ada\\AppData\\Local"},
      {L"C:\\Users\\\u00e9l\u00e8ve\\AppData\\Local", "C:\\Users\\\xc3\xa9l\xc3\xa8ve\\AppData\\Local"},
      {L"", ""},
      {nullptr, ""},
  };
  for (auto& c : cases) {
    // A null value deletes the variable.
    SetEnvironmentVariableW(L"LocalAppData", c.value);
    // The folder comes back as UTF-8: U+00E9 becomes the bytes C3 A9 and U+00E8 becomes C3 A8.
    EXPECT_EQ(qs::desktop::localAppData(), c.folder);
  }
}

TEST(StartupTexts, RuntimeMessageNamesTheDownloadPage) {
  const auto& t = qs::desktop::windowsMessages();
  const std::string lead = "Install Microsoft Edge WebView2 Runtime to open Quarro Studio. You can download it at ";
  // rfind with position 0 can match only at the start. This is an ASSERT because substr below
  // would throw on a message shorter than the lead.
  ASSERT_EQ(t.runtimeMissing.rfind(lead, 0), 0u);
  std::string address = t.runtimeMissing.substr(lead.size());
  // The address is shown without a scheme, and the sentence's full stop follows it directly.
  EXPECT_EQ(address.find("://"), std::string::npos);
  EXPECT_EQ(address.back(), '.');
  EXPECT_EQ(t.linkFailed, "Studio opened, but Windows couldn't register Edit in Studio.");
  EXPECT_EQ(t.loaderMissing, "Quarro Studio needs WebView2Loader.dll beside quarro-studio.exe. See README.txt.");
}

}  // namespace
