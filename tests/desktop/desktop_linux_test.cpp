// Registration of the studio link with the desktop: the desktop entry, the edit of
// mimeapps.list and the files written.
#include "desktop_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The expected line carries no line end, so each case can add "\n", "\r\n" or nothing and so check
// which ending the edit leaves.
const std::string kEntry = "x-scheme-handler/quarro-studio=quarro-studio.desktop";

// Binary mode keeps "\r\n" and NUL bytes as they are. A file that can't be opened reads as "", the
// same as an empty one, so a missing file shows up as a mismatch with the expected content.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The folder must exist already, since a failed open is not reported
// here. The stream closes on return, so the bytes are in place before the code under test reads
// them.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// The search includes the newline before "Exec=", so only a whole line can match; at + 1 then
// skips that newline. With no such line, at is npos, at + 1 wraps to 0 and the first line of the
// entry comes back, which fails the comparison.
std::string execLine(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

TEST(DesktopEntry, Content) {
  EXPECT_EQ(qs::desktop::desktopEntry("/opt/quarro/quarro-studio"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quarro Studio\n"
            "Exec=\"/opt/quarro/quarro-studio\" %u\n"
            "MimeType=x-scheme-handler/quarro-studio;\n"
            "NoDisplay=true\n");
}

// For one backslash in the path, quoting makes two and the value escape four, written as eight in
// the C++ literal. A quote mark becomes \" and then \\". Newline and tab get just the value
// escape, a single backslash and a letter, because a raw newline would end the Exec line early.
TEST(DesktopEntry, ProgramPathIsQuotedAndEscaped) {
  struct {
    std::string path, exec;
  } cases[] = {
      {"/home/me/My Apps/quarro-studio", "Exec=\"/home/me/My Apps/quarro-studio\" %u"},
      // Quoting escapes " ` $ \ with a backslash; the value escape then doubles every
      // backslash; "%" is doubled for the field codes.
      {"/a\"b", "Exec=\"/a\\\\\"b\" %u"},
      {"/a`b$c", "Exec=\"/a\\\\`b\\\\$c\" %u"},
      {"/a\\b", "Exec=\"/a\\\\\\\\b\" %u"},
      {"/100%/x %u", "Exec=\"/100%%/x %%u\" %u"},
      {"/a\nb\tc", "Exec=\"/a\\nb\\tc\" %u"},
  };
  for (const auto& c : cases) EXPECT_EQ(execLine(qs::desktop::desktopEntry(c.path)), c.exec);
}

// The rules pinned here: the key's line is replaced where it stands, but only inside [Default
// Applications]; a missing key goes right below the header; a missing group goes at the end, after
// a newline if the last line lacks one. Every other byte stays. The last case passes a length of
// 20 because its text holds a NUL, at which a plain literal would stop after 14 bytes.
TEST(MimeApps, DefaultHandlerEdit) {
  struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"empty file", "", "[Default Applications]\n" + kEntry + "\n"},
      {"other groups only", "[Added Associations]\ntext/html=a.desktop;\n",
       "[Added Associations]\ntext/html=a.desktop;\n[Default Applications]\n" + kEntry + "\n"},
      {"no final newline", "[Added Associations]\nfoo=bar",
       "[Added Associations]\nfoo=bar\n[Default Applications]\n" + kEntry + "\n"},
      {"group without the entry", "# mine\n[Default Applications]\ntext/html=ff.desktop\n\n",
       "# mine\n[Default Applications]\n" + kEntry + "\ntext/html=ff.desktop\n\n"},
      {"group header last, no newline", "[Default Applications]", "[Default Applications]\n" + kEntry + "\n"},
      {"entry replaced in place", "[Default Applications]\na=b\nx-scheme-handler/quarro-studio=old.desktop\nc=d\n",
       "[Default Applications]\na=b\n" + kEntry + "\nc=d\n"},
      {"entry with spaces", "[Default Applications]\n  x-scheme-handler/quarro-studio = old\n",
       "[Default Applications]\n" + kEntry + "\n"},
      {"entry without newline", "[Default Applications]\nx-scheme-handler/quarro-studio=old",
       "[Default Applications]\n" + kEntry},
      {"CRLF lines", "[Default Applications]\r\nx-scheme-handler/quarro-studio=old\r\na=b\r\n",
       "[Default Applications]\r\n" + kEntry + "\r\na=b\r\n"},
      {"same key in another group stays",
       "[Added Associations]\nx-scheme-handler/quarro-studio=other.desktop;\n"
       "[Default Applications]\na=b\n",
       "[Added Associations]\nx-scheme-handler/quarro-studio=other.desktop;\n"
       "[Default Applications]\n" +
           kEntry + "\na=b\n"},
      {"similar keys and comments stay",
       "[Default Applications]\n#x-scheme-handler/quarro-studio=c\n"
       "x-scheme-handler/quarro-studio2=d\n",
       "[Default Applications]\n" + kEntry +
           "\n#x-scheme-handler/quarro-studio=c\n"
           "x-scheme-handler/quarro-studio2=d\n"},
      {"already set", "[Default Applications]\n" + kEntry + "\n", "[Default Applications]\n" + kEntry + "\n"},
      {"odd bytes elsewhere", std::string("\xff\xfe junk  \n[x]\n\0k=v \n", 20),
       std::string("\xff\xfe junk  \n[x]\n\0k=v \n", 20) + "[Default Applications]\n" + kEntry + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::desktop::withDefaultHandler(c.before), c.after) << c.name;
}

// data and config are only paths below a fresh root. Neither is created here, so each test decides
// what exists before the registration runs.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qs-desktop-XXXXXX").string();
    // mkdtemp writes the final name over the six X's in the buffer it is given, hence the writable
    // string.
    root = mkdtemp(tmpl.data());
    data = root / "data";
    config = root / "config";
  }
  // Runs after a failed ASSERT too, so a test that stops early still removes its folder.
  void TearDown() override { fs::remove_all(root); }
  fs::path root, data, config;
};

TEST_F(Registration, WritesBothFilesAndKeepsOtherLines) {
  fs::create_directories(config);
  // The space after "ff.desktop" and the blank line are deliberate: an edit that trimmed or
  // rebuilt lines would lose them.
  const std::string mine = "[Default Applications]\ntext/html=ff.desktop \n\n[Added Associations]\n";
  writeFile(config / "mimeapps.list", mine);
  // A file created anew under the common umask of 022 would get 0644, so finding 0600 after the
  // edit shows that the mode was carried over.
  fs::permissions(config / "mimeapps.list", fs::perms(0600));

  // The result tests true on failure, so ASSERT_FALSE asks for success. The data folder does not
  // exist yet and has to be made by this call.
  ASSERT_FALSE(qs::desktop::registerLinkIn(data, config, "/opt/a/quarro-studio"));
  EXPECT_EQ(readFile(data / "applications/quarro-studio.desktop"), qs::desktop::desktopEntry("/opt/a/quarro-studio"));
  EXPECT_EQ(readFile(config / "mimeapps.list"),
            "[Default Applications]\n" + kEntry + "\ntext/html=ff.desktop \n\n[Added Associations]\n");
  EXPECT_EQ(fs::status(config / "mimeapps.list").permissions(), fs::perms(0600));

  // The program moved: the next start names the new path; the list stays as it is.
  ASSERT_FALSE(qs::desktop::registerLinkIn(data, config, "/opt/b/quarro-studio"));
  // The quotes are part of the search, so the whole path has to match and not just a piece of it.
  EXPECT_NE(readFile(data / "applications/quarro-studio.desktop").find("\"/opt/b/quarro-studio\""), std::string::npos);
  EXPECT_EQ(readFile(config / "mimeapps.list"),
            "[Default Applications]\n" + kEntry + "\ntext/html=ff.desktop \n\n[Added Associations]\n");
  // No temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "applications"), fs::directory_iterator()), 1);
}

// Replacing the path in config by a new file would turn the link into a plain file and leave the
// linked one stale. The edit has to reach the link's target, and the final count shows that no
// temporary file stays beside that target.
TEST_F(Registration, LinkedListIsEditedInPlace) {
  fs::create_directories(config);
  fs::create_directories(root / "dotfiles");
  writeFile(root / "dotfiles/mimeapps.list", "[Default Applications]\na=b\n");
  fs::create_symlink(root / "dotfiles/mimeapps.list", config / "mimeapps.list");

  ASSERT_FALSE(qs::desktop::registerLinkIn(data, config, "/p"));
  EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
  EXPECT_EQ(readFile(root / "dotfiles/mimeapps.list"), "[Default Applications]\n" + kEntry + "\na=b\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "dotfiles"), fs::directory_iterator()), 1);
}

TEST_F(Registration, CreatesMissingFolders) {
  // Several levels are missing in each path. The mode is checked on "deep", a level in between,
  // because every folder created on the way has to be private, not just the last one.
  ASSERT_FALSE(qs::desktop::registerLinkIn(data / "deep/er", config / "x", "/p"));
  EXPECT_TRUE(fs::is_regular_file(data / "deep/er/applications/quarro-studio.desktop"));
  EXPECT_EQ(readFile(config / "x/mimeapps.list"), "[Default Applications]\n" + kEntry + "\n");
  EXPECT_EQ(fs::status(data / "deep").permissions(), fs::perms(0700));
}

TEST_F(Registration, FailuresLeaveFilesAlone) {
  // The configuration folder is a file.
  fs::create_directories(data);
  writeFile(root / "config", "not a folder");
  EXPECT_TRUE(qs::desktop::registerLinkIn(data, config, "/p"));
  EXPECT_EQ(readFile(root / "config"), "not a folder");

  // mimeapps.list is a folder.
  fs::remove(root / "config");
  fs::create_directories(config / "mimeapps.list");
  EXPECT_TRUE(qs::desktop::registerLinkIn(data, config, "/p"));
  EXPECT_TRUE(fs::is_directory(config / "mimeapps.list"));
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);

  // No folders known.
  EXPECT_TRUE(qs::desktop::registerLinkIn("", config, "/p"));
  // An empty path is what dataHome() and configHome() return when the environment names no folder.
  // Joined with a file name it would be relative to the current folder, so either one being empty
  // must give an error.
  EXPECT_TRUE(qs::desktop::registerLinkIn(data, "", "/p"));
}

// An XDG variable counts only when it holds an absolute path; unset, empty and relative values
// fall back to the folder under HOME. When HOME is unset or empty as well, the result is "".
TEST(BaseFolders, FromTheEnvironment) {
  struct {
    const char *xdgData, *xdgConfig, *home;
    std::string data, config;
  } cases[] = {
      {"/x/data", "/x/config", "/home/u", "/x/data", "/x/config"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"", "", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"relative", "rel", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"/x/data", nullptr, nullptr, "/x/data", ""},
      {nullptr, nullptr, nullptr, "", ""},
      {nullptr, nullptr, "", "", ""},
  };
  // Null and "" are different cases: null removes the variable, "" sets it to an empty value.
  auto set = [](const char* name, const char* v) {
    if (v)
      setenv(name, v, 1);
    else
      unsetenv(name);
  };
  // Each row sets or clears all three variables, so nothing carries over from the row before. The
  // functions must read the environment at every call; a cached result would fail from the second
  // row on.
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdgData);
    set("XDG_CONFIG_HOME", c.xdgConfig);
    set("HOME", c.home);
    EXPECT_EQ(qs::desktop::dataHome(), c.data);
    EXPECT_EQ(qs::desktop::configHome(), c.config);
  }
}

}  // namespace
