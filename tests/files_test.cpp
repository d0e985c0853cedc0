#include "files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <random>
#include <sstream>

#include "other_user.hpp"
#include "paths.hpp"

namespace porvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// --- escaping

TEST(Line, Table) {
  struct Case {
    std::string text, escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \u00e9", "plain \u00e9"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\x1f" "b", "a\\\x1e" "b"},
      {"\\n", "\\\\n"},
      {"\r\n\\\x1f", "\\r\\n\\\\\\\x1e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(ops::line(c.text), c.escaped);
    EXPECT_EQ(ops::unline(c.escaped), c.text);
  }
}

TEST(Unline, OddInputs) {
  EXPECT_EQ(ops::unline("trailing\\"), "trailing\\");
  EXPECT_EQ(ops::unline("\\x\\\\"), "x\\");
  EXPECT_EQ(ops::unline("\\"), "\\");
  EXPECT_EQ(ops::unline("\\\x1e"), "\x1f");
  EXPECT_EQ(ops::unline("\x1e"), "\x1e");
}

TEST(Line, RoundTripRandom) {
  const std::string alphabet = "\\\n\r\x1e\x1fnr a\xc3\xa9";
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    auto e = ops::line(s);
    ASSERT_EQ(e.find_first_of("\n\r\x1f"), std::string::npos);
    ASSERT_EQ(ops::unline(e), s);
  }
}

// --- drafts

Draft sample(std::string id, std::int64_t at) {
  Draft d;
  d.id = std::move(id);
  d.to = "alice@example.org";
  d.subject = "hello";
  d.body = "line one\nline two";
  d.at = at;
  return d;
}

TEST(Drafts, RoundTripsEverySpecialCharacter) {
  TempDir dir;
  auto path = dir / "drafts.txt";
  Draft a = sample("00112233aabbccdd", 1700000000);
  a.to = "back\\slash\r";
  a.subject = "tab\there \u00e9\x1f";
  a.body = "LF\nCR\rBS\\US\x1fRS\x1e end\\";
  a.headers = {"X-One: 1", "X-Two: a\x1f" "b", "", "weird\\n"};
  a.in_reply_to = std::string(64, 'f');
  Draft b = sample("ffeeddccbbaa9988", -42);
  b.headers = {"", ""};
  Draft c = sample("0000000000000000", 0);
  c.headers = {""};  // a lone empty line reads back as no lines
  c.to = c.subject = c.body = "";
  ASSERT_TRUE(ops::save_drafts(path, {a, b, c}));

  const auto text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\x1f'), 3 + 1);  // a: 3 separators, b: 1
  EXPECT_NE(text.find("draft2 ffeeddccbbaa9988 -42 -\n"), std::string::npos);

  auto back = ops::load_drafts(path);
  Draft c_back = c;
  c_back.headers.clear();
  EXPECT_EQ(back, (std::vector<Draft>{a, b, c_back}));
  EXPECT_FALSE(back[1].in_reply_to.has_value());
}

TEST(Drafts, ExactRecordText) {
  TempDir dir;
  Draft d = sample("abcd", 5);
  d.headers = {"A: 1", "B: 2"};
  d.in_reply_to = "ff";
  ASSERT_TRUE(ops::save_drafts(dir / "d", {d}));
  EXPECT_EQ(slurp(dir / "d"), "draft2 abcd 5 ff\nalice@example.org\nhello\nline one\\nline two\nA: 1\x1f" "B: 2\n");
}

TEST(Drafts, EmptyListEmptyFile) {
  TempDir dir;
  auto path = dir / "drafts.txt";
  write(path, "old content\n");
  ASSERT_TRUE(ops::save_drafts(path, {}));
  EXPECT_EQ(slurp(path), "");
  EXPECT_TRUE(ops::load_drafts(path).empty());
  EXPECT_TRUE(ops::load_drafts(dir / "missing.txt").empty());
  EXPECT_TRUE(ops::load_drafts(dir.path()).empty());  // a directory cannot be read
}

TEST(Drafts, WrittenAtomicallyWithMode0600) {
  TempDir dir;
  auto path = dir / "drafts.txt";
  write(path, "");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(ops::save_drafts(path, {sample("1", 1)}));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
  EXPECT_FALSE(ops::save_drafts(dir / "no" / "such" / "dir.txt", {sample("1", 1)}));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Raw files: each row gives the file text and the ids read back.
TEST(Drafts, LoadTable) {
  const std::string r1 = "draft2 one 1 -\nto1\nsub1\nbody1\n\n";
  const std::string r3 = "draft2 three 3 -\nto3\nsub3\nbody3\nX: 3\n";
  const std::string legacy = "draft old 9 idx\nto\nsub\nbody\n";
  struct Case {
    std::string name, text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one", r1, {"one"}},
      {"second time not a number", r1 + "draft2 two 2x -\na\nb\nc\n\n", {"one"}},
      {"damaged middle record skipped", r1 + "draft2 two 2x -\na\nb\nc\n\n" + r3, {"one", "three"}},
      {"unknown tag in the middle", r1 + "draft3 two 2 -\na\nb\nc\n\n" + r3, {"one", "three"}},
      {"missing time", r1 + "draft2 two\na\nb\nc\n\n" + r3, {"one", "three"}},
      {"time out of range", r1 + "draft2 two 9223372036854775808 -\na\nb\nc\n\n" + r3, {"one", "three"}},
      {"stray line between records", r1 + "garbage\n" + r3, {"one", "three"}},
      {"fifth line missing at the end", r1 + "draft2 two 2 -\na\nb\nc\n", {"one"}},
      {"fewer than four lines left", r1 + "draft2 two 2 -\na\n", {"one"}},
      {"legacy record last", r1 + legacy, {"one", "old"}},
      {"legacy record first", legacy + r1, {"old", "one"}},
      {"windows line ends", "draft2 one 1 -\r\nto1\r\nsub1\r\nbody1\r\n\r\n" + r3, {"one", "three"}},
      {"no final line feed", r1 + r3.substr(0, r3.size() - 1), {"one", "three"}},
      {"runs of blanks, extra tokens", "draft2\t one \u3000 +1  -  extra more\nt\ns\nb\n\n", {"one"}},
      {"not utf-8 in one record", r1 + "draft2 two 2 -\n\xff\xfe\nb\nc\n\n" + r3, {"one", "three"}},
      // A damaged record is passed over whole: its own lines may look like a record start.
      {"record start as the subject of a damaged record",
       r1 + "draft2 two 2x -\nto\ndraft2 fake 5 -\nbody\n\n" + r3, {"one", "three"}},
      {"record starts as every field of a damaged record",
       "draft2 two 2x -\ndraft2 f1 1 -\ndraft f2 2 -\ndraft2 f3 3 -\ndraft f4 4 -\n" + r3, {"three"}},
      {"record start as the body of a damaged legacy record",
       "draft old 9x -\nto\nsub\ndraft2 fake 5 -\n" + r1, {"one"}},
      {"legacy record after a damaged one", r1 + "draft2 two 2x -\na\nb\nc\n\n" + legacy, {"one", "old"}},
      {"legacy record after an unknown line", "garbage\n" + legacy + r3, {"old", "three"}},
      {"legacy record after damaged utf-8", "draft2 two 2 -\n\xff\nb\nc\n\n" + legacy, {"old"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "drafts.txt";
    write(path, c.text);
    std::vector<std::string> ids;
    for (const auto& d : ops::load_drafts(path)) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(Drafts, LoadFields) {
  TempDir dir;
  auto path = dir / "drafts.txt";
  write(path,
        "draft old -7 idx\nto\\nx\nsub\nbody\n"
        "draft2 new +12 - ignored\nt\ns\nb\n\\\x1e\x1f\x1f" "c\n"
        "draft2 min -9223372036854775808 abc\nt\ns\nb\n\n");
  auto d = ops::load_drafts(path);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].at, -7);
  EXPECT_EQ(d[0].in_reply_to, std::optional<std::string>("idx"));
  EXPECT_EQ(d[0].to, "to\nx");
  EXPECT_TRUE(d[0].headers.empty());
  EXPECT_EQ(d[1].at, 12);
  EXPECT_FALSE(d[1].in_reply_to.has_value());
  EXPECT_EQ(d[1].headers, (std::vector<std::string>{"\x1f", "", "c"}));
  EXPECT_EQ(d[2].at, INT64_MIN);
  EXPECT_EQ(d[2].in_reply_to, std::optional<std::string>("abc"));
}

// --- seed file

Key seed_of(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

TEST(SeedFile, SaveAndLoad) {
  TempDir dir;
  auto path = dir / "porvane.key";
  const auto saved = ops::save_key(path, seed_of(7));
  ASSERT_TRUE(saved.ok()) << saved.failure();
  EXPECT_EQ(saved.value(), std::nullopt) << "nothing stood there";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), 32u);
  auto back = ops::load_key(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), seed_of(7));
  EXPECT_EQ(entries(dir.path()), 1u);

  // The same seed again: the file stays as it is, nothing is moved aside.
  ::chmod(path.c_str(), 0400);
  const auto again = ops::save_key(path, seed_of(7));
  ASSERT_TRUE(again.ok()) << again.failure();
  EXPECT_EQ(again.value(), std::nullopt);
  EXPECT_EQ(mode_of(path), 0400u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Whatever stands at the seed path is moved aside to the first free name in the same directory,
// byte for byte, with its mode; a link is moved itself, and what it points to is not touched.
// The new seed gets mode 0600.
TEST(SeedFile, WhatStandsThereIsMovedAsideNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // makes porvane.key and what else is there
    std::string aside;                              // the name it must be moved to
  };
  const std::string seed_text(32, 'S');
  const Case cases[] = {
      {"a seed", [&](const fs::path& d) { write(d / "porvane.key", seed_text); }, "porvane.key.old"},
      {"33 bytes", [](const fs::path& d) { write(d / "porvane.key", std::string(32, 'k') + "\n"); },
       "porvane.key.old"},
      {"empty", [](const fs::path& d) { write(d / "porvane.key", ""); }, "porvane.key.old"},
      {"a link to a seed outside",
       [&](const fs::path& d) {
         write(d / "outside", seed_text);
         fs::create_symlink(d / "outside", d / "porvane.key");
       },
       "porvane.key.old"},
      {"a link to nothing", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "porvane.key"); },
       "porvane.key.old"},
      {"a link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "porvane.key"); },
       "porvane.key.old"},
      {".old taken",
       [](const fs::path& d) {
         write(d / "porvane.key", "x");
         write(d / "porvane.key.old", "first");
       },
       "porvane.key.old.1"},
      {".old and .old.1 taken, .old.1 a link to nothing",
       [](const fs::path& d) {
         write(d / "porvane.key", "x");
         write(d / "porvane.key.old", "first");
         fs::create_symlink(d / "gone", d / "porvane.key.old.1");
       },
       "porvane.key.old.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "porvane.key";
    c.make(dir.path());
    if (!fs::is_symlink(path)) ::chmod(path.c_str(), 0440);
    // Every entry of the directory as it was: name, type, link target or content, mode, inode.
    auto snapshot = [&] {
      std::map<std::string, std::string> all;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " ";
        what += S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(e.path()).string() : slurp(e.path());
        all[e.path().filename().string()] = what;
      }
      return all;
    };
    auto before = snapshot();

    const auto saved = ops::save_key(path, seed_of(9));
    ASSERT_TRUE(saved.ok()) << saved.failure();
    EXPECT_EQ(saved.value(), dir / c.aside);
    auto after = snapshot();
    // The old entry is under its new name, unchanged; every other entry is as it was.
    before[c.aside] = before["porvane.key"];
    before.erase("porvane.key");
    after.erase("porvane.key");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(ops::load_key(path)->get(), seed_of(9));
  }
}

// When nothing can be moved aside, nothing is written, and the failure says why.
TEST(SeedFile, WhatCannotBeMovedAsideIsLeftAndNothingIsWritten) {
  TempDir dir;
  const fs::path path = dir / "porvane.key";
  write(path, "x");
  write(dir / "porvane.key.old", "0");
  for (int n = 1; n < 1000; ++n) write(dir / ("porvane.key.old." + std::to_string(n)), std::to_string(n));
  const auto saved = ops::save_key(path, seed_of(9));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.failure(), "cannot move " + path.string() + " aside: " + path.string() + ".old to " + path.string() +
                                 ".old.999 are all taken; nothing was written");
  EXPECT_EQ(slurp(path), "x");
  EXPECT_EQ(slurp(dir / "porvane.key.old.999"), "999");
  EXPECT_EQ(entries(dir.path()), 1001u) << "no temporary file is left";
}

// A root-owned seed file in a shared directory with the sticky bit: only its owner may rename it.
TEST(SeedFile, ARenameThatIsNotPermittedWritesNothing) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to leave a file that this user cannot rename";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const fs::path path = dir / "porvane.key";
  write(path, std::string(33, 'k'));
  ::chmod(path.c_str(), 0600);
  const testing::OtherUserRun run = testing::as_other_user([&] {
    const auto saved = ops::save_key(path, seed_of(9));
    return saved.ok() ? std::string("saved") : saved.failure();
  });
  if (!run.arranged) GTEST_SKIP() << run.why;
  ASSERT_TRUE(run.finished) << run.why;
  EXPECT_EQ(run.out, "cannot move " + path.string() + " aside: operation not permitted; nothing was written");
  EXPECT_EQ(slurp(path), std::string(33, 'k'));
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file is left";
}

// What load_key says of a seed path that exists but gives no seed.
TEST(SeedFile, AFileThatGivesNoSeedIsNamedWithItsReason) {
  TempDir dir;
  const fs::path path = dir / "porvane.key";
  const std::string holds = path.string() + " cannot be used: it holds ";
  const struct {
    std::string content;
    std::string text;
  } files[] = {
      {"", holds + "0 bytes; a seed file holds exactly 32"},
      {"k", holds + "1 byte; a seed file holds exactly 32"},
      {std::string(31, 'k'), holds + "31 bytes; a seed file holds exactly 32"},
      {std::string(33, 'k'), holds + "33 bytes; a seed file holds exactly 32"},
      {std::string(64, 'k'), holds + "64 bytes; a seed file holds exactly 32"},
      {std::string(4096, 'k'), holds + "4096 bytes; a seed file holds exactly 32"},
      {std::string(32, '\0'), holds + "32 zero bytes, a seed whose keys anyone can derive"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.text);
    write(path, c.content);
    std::string refused;
    EXPECT_FALSE(ops::load_key(path, &refused).has_value());
    EXPECT_EQ(refused, c.text);
    EXPECT_EQ(slurp(path), c.content) << "left as it is";
  }
  // One byte that is not zero makes a seed.
  write(path, std::string(31, '\0') + "\x01");
  EXPECT_TRUE(ops::load_key(path).has_value());

  fs::remove(path);
  fs::create_symlink(dir / "gone", path);
  std::string refused;
  EXPECT_FALSE(ops::load_key(path, &refused).has_value());
  EXPECT_EQ(refused, path.string() + " cannot be used: it is a symbolic link to a file that does not exist");

  // Missing: simply no seed yet.
  refused.clear();
  EXPECT_FALSE(ops::load_key(dir / "missing.key", &refused).has_value());
  EXPECT_EQ(refused, "");
}

// The bytes this process has read so far, by the kernel's count.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A sparse file of 10 GiB: its size is named, and only a seed's length and one byte are read.
TEST(SeedFile, AHugeFileIsNamedWithoutBeingRead) {
  TempDir dir;
  const fs::path path = dir / "porvane.key";
  write(path, "");
  fs::resize_file(path, std::uint64_t{10} << 30);
  std::string refused;
  const std::uint64_t before = bytes_read();
  EXPECT_FALSE(ops::load_key(path, &refused).has_value());
  const std::uint64_t read = bytes_read() - before;
  EXPECT_EQ(refused, path.string() + " cannot be used: it holds 10737418240 bytes; a seed file holds exactly 32");
  // The count also holds the reading of /proc/self/io itself.
  EXPECT_LT(read, 4096u);
}

TEST(SeedFile, AnUnreadableFileIsNamed) {
  TempDir dir;
  ASSERT_TRUE(testing::give_to_other_user(dir.path().string()));
  const fs::path path = dir / "porvane.key";
  write(path, std::string(32, 'k'));
  ::chmod(path.c_str(), 0);
  const testing::OtherUserRun run = testing::as_other_user([&] {
    std::string refused;
    return ops::load_key(path, &refused) ? std::string("loaded") : refused;
  });
  if (!run.arranged) GTEST_SKIP() << run.why;
  ASSERT_TRUE(run.finished) << run.why;
  EXPECT_EQ(run.out, path.string() + " cannot be used: permission denied");
}

TEST(SeedFile, AFailureNamesTheFileAndTheStep) {
  TempDir dir;
  auto path = dir / "no-such-dir" / "porvane.key";
  auto r = ops::save_key(path, seed_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure(), "cannot write " + path.string() + ": no such file or directory");
  EXPECT_EQ(entries(dir.path()), 0u);
}

// The system's rename calls replaced while it lives: a file system that lacks them.
struct FakeRenames {
  ops::RenameCalls kept = ops::rename_calls();
  explicit FakeRenames(ops::RenameCalls calls) { ops::rename_calls() = calls; }
  ~FakeRenames() { ops::rename_calls() = kept; }
};

int no_flag(int, const char*, int, const char*, unsigned) {
  errno = EINVAL;
  return -1;
}
int no_links(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}
// A rename refused once something else took the name meanwhile: the file system then has no flag.
int taken_then_no_flag(int, const char*, int, const char* to, unsigned) {
  write(to, "another's");
  errno = EINVAL;
  return -1;
}

// Every entry of a directory: name, then type and content or link target.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::directory_iterator(dir)) {
    all[e.path().filename().string()] =
        fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string() : slurp(e.path());
  }
  return all;
}

// Without RENAME_NOREPLACE, the seed goes through a second link; without links either, a free path
// gets it by an exclusive create, and what stands at the path stays where it is, named.
TEST(SeedFile, AFileSystemWithoutTheFlagOrLinks) {
  const std::string seed(32, '\x09');
  struct Case {
    const char* name;
    ops::RenameCalls calls;
    std::function<void(const fs::path& dir)> make;
    std::string failure;  // "" when it is saved; "{p}" stands for the path
    std::map<std::string, std::string> after;
  };
  const std::string kept = "cannot move {p} aside: its file system can neither rename without replacing nor link; "
                           "nothing was written";
  const Case cases[] = {
      {"no flag, a free path", {no_flag, ::linkat}, [](const fs::path&) {}, "", {{"porvane.key", seed}}},
      {"no flag, a file there", {no_flag, ::linkat}, [](const fs::path& d) { write(d / "porvane.key", "x"); }, "",
       {{"porvane.key", seed}, {"porvane.key.old", "x"}}},
      {"neither, a free path", {no_flag, no_links}, [](const fs::path&) {}, "", {{"porvane.key", seed}}},
      {"neither, a file there", {no_flag, no_links}, [](const fs::path& d) { write(d / "porvane.key", "x"); }, kept,
       {{"porvane.key", "x"}}},
      {"neither, a link to nothing there", {no_flag, no_links},
       [](const fs::path& d) { fs::create_symlink(d / "gone", d / "porvane.key"); }, kept,
       {{"porvane.key", "-> " + (fs::path("gone")).string()}}},
      {"neither, the same seed there", {no_flag, no_links},
       [&](const fs::path& d) {
         write(d / "porvane.key", seed);
         ::chmod((d / "porvane.key").c_str(), 0600);
       },
       "", {{"porvane.key", seed}}},
      {"neither, a file appears while it is written", {taken_then_no_flag, no_links}, [](const fs::path&) {},
       "cannot write {p}: file exists", {{"porvane.key", "another's"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "porvane.key";
    c.make(dir.path());
    auto after = c.after;
    if (fs::is_symlink(path)) after["porvane.key"] = "-> " + fs::read_symlink(path).string();
    const mode_t mask = ::umask(0277);  // the file is 0600 whatever the umask
    const FakeRenames fake(c.calls);
    const auto saved = ops::save_key(path, seed_of(9));
    ::umask(mask);
    if (c.failure.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.failure();
      EXPECT_EQ(mode_of(path), 0600u);
    } else {
      ASSERT_FALSE(saved.ok());
      std::string failure = c.failure;
      failure.replace(failure.find("{p}"), 3, path.string());
      EXPECT_EQ(saved.failure(), failure);
    }
    EXPECT_EQ(listing(dir.path()), after) << "no temporary file is left";
  }
}

// A rename that fails only for the new seed: what was moved aside is put back.
int fails_for_the_new_seed(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (fs::path(from).filename().string().starts_with(".porvane.key.")) {
    errno = EIO;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
// The same, and the way back fails too.
int fails_for_the_new_seed_and_back(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (fs::path(from).filename().string().ends_with(".old")) {
    errno = EIO;
    return -1;
  }
  return fails_for_the_new_seed(from_dir, from, to_dir, to, flags);
}

TEST(SeedFile, AFailedFinalRenamePutsBackWhatWasMovedAside) {
  struct Case {
    const char* name;
    decltype(&fails_for_the_new_seed) rename;
    std::string failure;  // after "cannot write {p}: input/output error"
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"put back", fails_for_the_new_seed, "", {{"porvane.key", "old"}}},
      {"not put back", fails_for_the_new_seed_and_back, "; what stood at {p} is now {p}.old",
       {{"porvane.key.old", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "porvane.key";
    write(path, "old");
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const FakeRenames fake({c.rename, ::linkat});
    const auto saved = ops::save_key(path, seed_of(9));
    ASSERT_FALSE(saved.ok());
    std::string failure = "cannot write {p}: input/output error" + c.failure;
    for (std::size_t at; (at = failure.find("{p}")) != std::string::npos;) failure.replace(at, 3, path.string());
    EXPECT_EQ(saved.failure(), failure);
    EXPECT_EQ(listing(dir.path()), c.after) << "no temporary file is left";
    struct stat now {};
    ASSERT_EQ(::lstat((dir / c.after.begin()->first).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the same file, moved";
  }
}

// --- temporary files left by a crash

TEST(LocalFiles, StaleTemporariesOfOursAreRemovedAndNothingElse) {
  enum class Kind { File, Link, Directory, Fifo };
  struct Case {
    std::string name;
    Kind kind;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".drafts.txt.~tmp~Ab3dE9", Kind::File, true, true},
      {".porvane.key.~tmp~x1Y2z3", Kind::File, true, true},
      {".porvane.key.~tmp~old123", Kind::File, true, true},
      {".drafts.txt.~tmp~fresh1", Kind::File, false, false},
      {".porvane.key.~tmp~fresh2", Kind::File, false, false},
      {".read.txt.~tmp~Ab3dE9", Kind::File, true, false},
      {".porvane.db.~tmp~Ab3dE9", Kind::File, true, false},
      {".drafts.txt.~tmp~Ab3dE", Kind::File, true, false},
      {".drafts.txt.~tmp~Ab3dE9x", Kind::File, true, false},
      {".drafts.txt.~tmp~Ab-dE9", Kind::File, true, false},
      {".drafts.txt.~tmp~Ab.dE9", Kind::File, true, false},
      {".drafts.txtx~tmp~Ab3dE9", Kind::File, true, false},
      {"drafts.txt.~tmp~Ab3dE9", Kind::File, true, false},
      {"..drafts.txt.~tmp~Ab3dE9", Kind::File, true, false},
      {".drafts.txt", Kind::File, true, false},
      {".hidden", Kind::File, true, false},
      {"drafts.txt", Kind::File, true, false},
      {"porvane.key", Kind::File, true, false},
      {"porvane.key.old", Kind::File, true, false},
      {".drafts.txt.~tmp~Link01", Kind::Link, true, false},
      {".porvane.key.~tmp~Dir001", Kind::Directory, true, false},
      {".porvane.key.~tmp~Fifo01", Kind::Fifo, true, false},
      // A person's copies, and leftovers of builds whose temporaries had no marker.
      {".porvane.key.backup", Kind::File, true, false},
      {".drafts.txt.backup", Kind::File, true, false},
      {".porvane.key.x1Y2z3", Kind::File, true, false},
      {".drafts.txt.~tmp~", Kind::File, true, false},
  };
  TempDir dir;
  write(dir / "outside", "a link's target");
  const std::int64_t now = ::time(nullptr);
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    switch (c.kind) {
      case Kind::File: write(p, c.name); break;
      case Kind::Link: fs::create_symlink(dir / "outside", p); break;
      case Kind::Directory: fs::create_directory(p); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    }
    // An old one was last changed an hour ago; a fresh one a second ago.
    const timespec at{static_cast<time_t>(c.old ? now - 3600 : now - 1), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }
  ops::remove_stale_temporaries(dir.path());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(slurp(dir / "outside"), "a link's target");
}

// --- files of another type or size

// Runs f on another thread; false when it has not returned within 30 seconds (it hangs). The
// thread is left behind then, holding what it shares with the test.
template <class F>
bool returns_soon(F f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done, f] {
    f();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A FIFO, a link to a device and a directory in the place of each file: nothing hangs, nothing
// is read, nothing is written through it, and the reader says why. A seed is written in the
// place of the link only, which is moved aside first.
TEST(LocalFiles, OnlyRegularFilesAreReadOrWritten) {
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    for (const char* name : {"porvane.key", "drafts.txt", "read.txt"}) k.make(dir / name);

    EXPECT_TRUE(returns_soon([p = dir / "porvane.key"] {
      std::string refused;
      EXPECT_FALSE(ops::load_key(p, &refused));
      EXPECT_EQ(refused, "cannot read " + p.string() + ": not a regular file");
    }));
    const auto saved = ops::save_key(dir / "porvane.key", seed_of(3));
    if (k.name == "link to /dev/zero") {
      // A link is moved aside as it is: nothing is opened through it.
      ASSERT_TRUE(saved) << saved.failure();
      EXPECT_EQ(saved.value(), dir / "porvane.key.old");
      EXPECT_EQ(fs::read_symlink(dir / "porvane.key.old"), "/dev/zero");
      EXPECT_EQ(ops::load_key(dir / "porvane.key")->get(), seed_of(3));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.failure(), "cannot write " + (dir / "porvane.key").string() + ": not a regular file");
      EXPECT_FALSE(fs::is_regular_file(dir / "porvane.key"));
      EXPECT_FALSE(fs::exists(dir / "porvane.key.old"));
    }

    std::string refused;
    EXPECT_TRUE(ops::load_drafts(dir / "drafts.txt", &refused).empty());
    EXPECT_EQ(refused, (dir / "drafts.txt").string() + " is not a regular file; it was not read and is left as it is");
    EXPECT_FALSE(ops::save_drafts(dir / "drafts.txt", {sample("1", 1)}));
    EXPECT_FALSE(fs::is_regular_file(dir / "drafts.txt"));

    refused.clear();
    EXPECT_TRUE(ops::load_read_marks(dir / "read.txt", &refused).empty());
    EXPECT_EQ(refused, (dir / "read.txt").string() + " is not a regular file; it was not read and is left as it is");
    EXPECT_TRUE(returns_soon([p = dir / "read.txt"] { EXPECT_FALSE(ops::append_read_mark(p, "aa")); }));
    EXPECT_FALSE(fs::is_regular_file(dir / "read.txt"));
  }
}

// Sparse files: over the limit they are refused and kept, at the limit they are read.
TEST(LocalFiles, FilesOverTheLimitAreRefusedAndLeftAsTheyAre) {
  TempDir dir;
  const auto drafts = dir / "drafts.txt";
  const auto marks = dir / "read.txt";
  const std::string record = "draft2 one 1 -\nt\ns\nb\n\n";
  for (const auto& p : {drafts, marks}) {
    write(p, p == drafts ? record : "aa\n");
    fs::resize_file(p, ops::LOCAL_FILE_LIMIT + 1);
  }
  std::string refused;
  EXPECT_TRUE(ops::load_drafts(drafts, &refused).empty());
  EXPECT_EQ(refused, drafts.string() + " is larger than 64 MiB; it was not read and is left as it is");
  EXPECT_FALSE(ops::save_drafts(drafts, {sample("2", 2)}));
  EXPECT_EQ(fs::file_size(drafts), ops::LOCAL_FILE_LIMIT + 1);

  refused.clear();
  EXPECT_TRUE(ops::load_read_marks(marks, &refused).empty());
  EXPECT_EQ(refused, marks.string() + " is larger than 64 MiB; it was not read and is left as it is");
  EXPECT_FALSE(ops::append_read_mark(marks, "bb"));
  EXPECT_EQ(fs::file_size(marks), ops::LOCAL_FILE_LIMIT + 1);

  fs::resize_file(drafts, ops::LOCAL_FILE_LIMIT);
  refused.clear();
  const auto read = ops::load_drafts(drafts, &refused);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, "one");
  EXPECT_EQ(refused, "");
}

// What start-up tightens: the directory to 0700, our files to 0600; nothing else.
TEST(LocalFiles, TighteningTakesAwayGroupAndOtherAccess) {
  TempDir base;
  const mode_t mask = ::umask(0);
  const auto dir = base / "porvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  const char* ours[] = {"porvane.db", "porvane.db-wal", "porvane.db-shm", "porvane.key", "drafts.txt", "read.txt"};
  for (const char* name : ours) {
    write(dir / name, "x");
    ::chmod((dir / name).c_str(), 0644);
  }
  ::chmod((dir / "read.txt").c_str(), 0666);
  write(dir / "porvane-backup-1.tirra", "x");
  ::chmod((dir / "porvane-backup-1.tirra").c_str(), 0644);
  ASSERT_EQ(::mkfifo((dir / "other").c_str(), 0666), 0);

  EXPECT_EQ(ops::tighten_config(dir), std::vector<std::string>{});
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : ours) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  EXPECT_EQ(mode_of(dir / "porvane-backup-1.tirra"), 0644u);
  EXPECT_EQ(mode_of(dir / "other"), 0666u);

  // A FIFO in the place of the seed file is left alone, and nothing hangs.
  fs::remove(dir / "porvane.key");
  ASSERT_EQ(::mkfifo((dir / "porvane.key").c_str(), 0644), 0);
  EXPECT_TRUE(returns_soon([dir] { EXPECT_EQ(ops::tighten_config(dir), std::vector<std::string>{}); }));
  EXPECT_EQ(mode_of(dir / "porvane.key"), 0644u);
  ::umask(mask);
}

std::string link_text(const fs::path& p) {
  return p.string() + " is a symbolic link; its access was not restricted and it is left as it is";
}

TEST(LocalFiles, AFailureToTightenIsReportedAndTheRestGoesOn) {
  // A directory path that leaves room for "/read.txt" but not for "/porvane.db-wal": opening
  // the latter fails with a name too long.
  TempDir base;
  fs::path dir = base.path();
  constexpr std::size_t length = 4096 - 14;
  while (length - dir.string().size() > 256) dir /= std::string(200, 'd');
  dir /= std::string(length - dir.string().size() - 1, 'e');
  ASSERT_EQ(dir.string().size(), length);
  fs::create_directories(dir);
  write(dir / "read.txt", "aa\n");
  ::chmod((dir / "read.txt").c_str(), 0644);
  const auto failures = ops::tighten_config(dir);
  const std::string too_long = ": " + std::generic_category().message(ENAMETOOLONG);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "cannot restrict access to " + (dir / "porvane.db-wal").string() + too_long,
                          "cannot restrict access to " + (dir / "porvane.db-shm").string() + too_long,
                      }));
  EXPECT_EQ(mode_of(dir / "read.txt"), 0600u);
}

// A link in the place of the directory or of any of our files, pointing outside: what it points
// to keeps its mode, and the text says that the link was left alone.
TEST(LocalFiles, TighteningLeavesSymbolicLinksAlone) {
  const char* names[] = {"", "porvane.db", "porvane.db-wal", "porvane.db-shm", "porvane.key", "drafts.txt", "read.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(*name ? name : "the directory");
    TempDir base;
    const auto outside = base / "outside";
    const auto dir = base / "porvane";
    if (*name) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      write(outside, "x");
    } else {
      ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(outside.c_str(), *name ? 0644 : 0755), 0);
    const auto link = *name ? dir / name : dir;
    fs::create_symlink(outside, link);

    EXPECT_EQ(ops::tighten_config(dir), std::vector<std::string>{link_text(link)});
    EXPECT_EQ(mode_of(outside), *name ? 0644u : 0755u);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // A link to itself, which cannot be opened at all, is left alone the same way; the rest goes on.
  TempDir dir;
  fs::create_symlink("drafts.txt", dir / "drafts.txt");
  write(dir / "read.txt", "aa\n");
  ::chmod((dir / "read.txt").c_str(), 0644);
  EXPECT_EQ(ops::tighten_config(dir.path()), std::vector<std::string>{link_text(dir / "drafts.txt")});
  EXPECT_EQ(mode_of(dir / "read.txt"), 0600u);
}

// --- read marks

TEST(ReadMarks, LoadTable) {
  struct Case {
    std::string name, text;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"lines", "aa\nbb\n", {"aa", "bb"}},
      {"crlf like lf", "aa\r\nbb\r\n", {"aa", "bb"}},
      {"no final lf", "aa\nbb", {"aa", "bb"}},
      {"duplicates and an empty line", "aa\n\naa\n", {"aa", ""}},
      {"not trimmed", " aa \n", {" aa "}},
      {"not utf-8", "aa\n\xc3\x28\n", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / "read.txt", c.text);
    EXPECT_EQ(ops::load_read_marks(dir / "read.txt"), c.ids);
  }
  EXPECT_TRUE(ops::load_read_marks(dir / "missing.txt").empty());
}

TEST(ReadMarks, MarkAppendsOnce) {
  TempDir dir;
  auto path = dir / "read.txt";
  auto marks = ReadMarks::load(path);
  EXPECT_TRUE(marks.ids.empty());
  EXPECT_TRUE(marks.mark("aa"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(marks.mark("aa"));
  EXPECT_TRUE(marks.mark("bb"));
  EXPECT_EQ(slurp(path), "aa\nbb\n");

  auto again = ReadMarks::load(path);
  EXPECT_EQ(again.ids, (std::set<std::string>{"aa", "bb"}));
  EXPECT_FALSE(again.mark("bb"));  // known from an earlier run: nothing appended
  EXPECT_EQ(slurp(path), "aa\nbb\n");

  EXPECT_FALSE(ops::append_read_mark(path, "x\ny"));
  EXPECT_EQ(slurp(path), "aa\nbb\n");
}

// The marks in the order they came, each text kept once: empty and very long ones too, and
// every earlier view stays valid as the log grows.
TEST(ReadMarks, TheLogKeepsEveryMarkInOrder) {
  ReadMarks marks;
  const std::string huge(100'000, 'h');
  std::vector<std::string> added = {"", "aa", huge, "bb"};
  for (int i = 0; i < 5'000; ++i) added.push_back(std::string(64, static_cast<char>('a' + i % 26)) + std::to_string(i));
  for (const std::string& id : added) marks.add(id);
  marks.add("aa");  // repeated: kept once
  const ReadView view = marks.view();
  ASSERT_EQ(view.count, added.size());
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(view[i], added[i]) << i;
  EXPECT_EQ(marks.ids.size(), added.size());
  EXPECT_TRUE(marks.ids.contains(""));
  EXPECT_TRUE(marks.ids.contains(huge));
  EXPECT_FALSE(marks.ids.contains("a"));
  EXPECT_EQ(view, std::set<std::string>(added.begin(), added.end()));
}

TEST(ReadMarks, WriteFailureKeepsTheMark) {
  TempDir dir;
  ReadMarks marks{dir / "missing" / "read.txt", {}};
  EXPECT_TRUE(marks.mark("aa"));
  EXPECT_EQ(marks.ids.count("aa"), 1u);
  EXPECT_FALSE(ops::append_read_mark(dir / "missing" / "read.txt", "aa"));
}

}  // namespace
}  // namespace porvane
