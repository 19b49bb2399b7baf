// The saved name of a download: plain, and never one already in the folder.
#include "download-name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Case {
  const char* suggested;
  std::set<std::string> present;
  const char* expected;
};

TEST(DownloadName, PlainAndFree) {
  const Case cases[] = {
      {"Game.qrro", {}, "Game.qrro"},
      {"Game.qrro", {"Game.qrro"}, "Game (1).qrro"},
      {"Game.qrro", {"Game.qrro", "Game (1).qrro", "Game (2).qrro"}, "Game (3).qrro"},
      // A gap is filled first.
      {"Game.qrro", {"Game.qrro", "Game (2).qrro"}, "Game (1).qrro"},
      // Only the last component of any path counts.
      {"../../.bashrc", {}, ".bashrc"},
      {"..\\..\\evil.qrro", {}, "evil.qrro"},
      {"dir/", {}, "download"},
      {"", {}, "download"},
      {"..", {}, "download"},
      {".", {}, "download"},
      {"download", {"download"}, "download (1)"},
      // The last dot starts the extension; a leading dot starts a hidden name.
      {"My.Game.qrro", {"My.Game.qrro"}, "My.Game (1).qrro"},
      {".qrro", {".qrro"}, ".qrro (1)"},
      {"a\nb\x7f.qrro", {}, "a_b_.qrro"},
      {"Ünïcode 名前.qrro", {"Ünïcode 名前.qrro"}, "Ünïcode 名前 (1).qrro"},
  };
  for (const auto& c : cases) {
    auto taken = [&](const std::string& n) { return c.present.count(n) > 0; };
    EXPECT_EQ(qs::freeDownloadName(c.suggested, taken), c.expected) << c.suggested;
  }
}

TEST(DownloadName, EveryNameTakenKeepsTheNameSoNothingIsReplaced) {
  EXPECT_EQ(qs::freeDownloadName("Game.qrro", [](const std::string&) { return true; }), "Game.qrro");
}

}  // namespace
