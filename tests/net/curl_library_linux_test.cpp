// libcurl is opened by the first exchange, not by the program's start, and a library that
// cannot be opened, or lacks a function the client calls, is named in the error.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "curl-library.h"
#include "https-client.h"

namespace {

bool curlLoaded() {
  void* h = dlopen(qs::curllib::kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(CurlLibrary, TheFirstExchangeOpensIt) {
  ASSERT_FALSE(curlLoaded()) << "this program must not link libcurl itself";
  auto client = qs::newHttpsClient(qs::ClientOptions{std::chrono::seconds(2), ""});
  ASSERT_TRUE(client);
  EXPECT_FALSE(curlLoaded()) << "making the client opened libcurl";

  qs::ClientRequest req;
  req.method = "GET";
  req.url = "https://127.0.0.1:1/";  // refused at once: only the library matters here
  auto answer = client->send(req);
  EXPECT_TRUE(answer.err);
  EXPECT_TRUE(curlLoaded());
  EXPECT_FALSE(qs::curllib::load());
}

TEST(CurlLibrary, ProbeNamesWhatIsMissing) {
  struct Case {
    const char* library;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {qs::curllib::kLibrary, ""},
      {"libqs-absent.so.1", "couldn't load libqs-absent.so.1: "},
      {"libz.so.1", "libz.so.1 has no function curl_global_init"},
  };
  for (const Case& c : cases) {
    qs::Error e = qs::curllib::probe(c.library);
    if (!*c.error) {
      EXPECT_FALSE(e) << c.library << ": " << e.message();
      continue;
    }
    ASSERT_TRUE(e) << c.library;
    EXPECT_EQ(e.kind(), qs::ErrorKind::missing) << c.library;
    EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << c.library << ": " << e.message();
  }
}

}  // namespace
