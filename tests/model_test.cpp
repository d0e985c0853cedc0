/*
 * Tests for init_model and for the small helpers of the Porvane model. Each Init test builds a
 * temporary directory with a chosen mix of store, seed file, drafts, read marks, leftover
 * temporaries and odd file kinds. It then calls init_model and checks the model, the optional
 * first refresh, the file modes and the status text. The later tests check the name tables, which
 * folders yield rows, seed_or_zeros, how failure_for maps each operation to a result kind, and how
 * OpResult reports success and failure.
 */
#include "model.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fstream>
#include <functional>
#include <sstream>

#include "bytes_support.hpp"
#include "paths.hpp"
#include "rows_support.hpp"

namespace porvane {
namespace {

using testing::TempDir;

using porvane::testing::key_of;

// Binary mode writes bytes such as "\r\n" and "\xff" exactly as given. The temporary stream is
// flushed and closed at the end of the statement, so the file is complete before the next line
// uses it.
void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the whole file through its buffer so that a later comparison can show, byte for byte, that
// init_model left a file untouched.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------------------------
// Initialisation

TEST(InitTest, AnEmptyDirectoryStartsOnboardingWithTheInitialValues) {
  TempDir dir;
  auto init = init_model(dir.path());
  ASSERT_TRUE(init.ok()) << init.failure();
  const Porvane& m = init.value().model;
  // No seed means the Onboard page, and a first refresh is only produced for the Mail page.
  EXPECT_FALSE(init.value().first_refresh);
  // The database file is created even when the directory starts out empty.
  EXPECT_TRUE(std::filesystem::exists(dir / "porvane.db"));

  EXPECT_EQ(m.dir, dir.path());
  ASSERT_TRUE(m.store);
  EXPECT_FALSE(m.seed);
  EXPECT_EQ(m.read.path, dir / "read.txt");
  EXPECT_TRUE(m.read.ids.empty());
  EXPECT_EQ(m.page, Page::Onboard);
  EXPECT_EQ(m.folder, Folder::Inbox);
  for (const auto& list : m.folders) EXPECT_TRUE(list.empty());
  EXPECT_TRUE(m.drafts.empty());
  // The timeout text and its parsed value start out in step.
  EXPECT_EQ(m.timeout_text, "30");
  EXPECT_EQ(m.timeout, 30u);
  ASSERT_TRUE(m.stop);
  EXPECT_FALSE(m.stop->load());
  EXPECT_EQ(m.onboard, Onboard{});
  EXPECT_EQ(m.signup, Signup{});
  EXPECT_EQ(m.import_body, "");
  EXPECT_EQ(m.contact_import, "");
  // None of the optional or open-state parts of the model are set on a fresh start.
  EXPECT_FALSE(m.status || m.fetching || m.contact || m.compose || m.snapshot || m.pin_offer || m.export_ ||
               m.opened || m.dialog);
  EXPECT_FALSE(m.status_error || m.own_selected || m.compose_opened);
}

TEST(InitTest, TheFirstPageFollowsTheSeedAndTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> key_file;  // content of porvane.key
    bool account;
    bool broken_account;
    Page page;
  };
  // A seed counts only at exactly 32 bytes, so 31 and 33 bytes both fall back to Onboard whatever
  // the account. With a valid seed, a readable account leads to Mail, and a missing or unreadable
  // one leads to Signup.
  const Case cases[] = {
      {"no seed", std::nullopt, true, false, Page::Onboard},
      {"31 bytes", std::string(31, 'x'), true, false, Page::Onboard},
      {"33 bytes", std::string(33, 'x'), true, false, Page::Onboard},
      {"seed, no account", std::string(32, 'x'), false, false, Page::Signup},
      {"seed and account", std::string(32, 'x'), true, false, Page::Mail},
      {"seed, unreadable account", std::string(32, 'x'), true, true, Page::Signup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The enclosing block ends this store's lifetime before init_model opens the same database.
      auto store = Store::open(dir / "porvane.db");
      if (c.account) store->set_account(Address::parse("me@example.org"));
      // Writes a username straight into the state row; the case expects init_model to treat it as
      // no usable account.
      if (c.broken_account) store->one<std::int64_t>("UPDATE state SET username = 'a b@c' WHERE id = 1");
    }
    if (c.key_file) write_file(dir / "porvane.key", *c.key_file);
    auto init = init_model(dir.path());
    ASSERT_TRUE(init.ok());
    const Porvane& m = init.value().model;
    EXPECT_EQ(m.page, c.page);
    // The seed is loaded only when the file holds exactly 32 bytes.
    EXPECT_EQ(m.seed.has_value(), c.key_file && c.key_file->size() == 32);
    // The first refresh starts no fetch and leaves the stop flag clear.
    EXPECT_EQ(init.value().first_refresh.has_value(), c.page == Page::Mail);
    EXPECT_FALSE(m.fetching);
    EXPECT_FALSE(m.stop->load());
    // A seed file of the wrong size is left as it was.
    if (c.key_file) {
      EXPECT_EQ(read_file(dir / "porvane.key"), *c.key_file);
    }
  }
}

TEST(InitTest, DraftsAndReadMarksAreLoadedAndTheFirstRefreshCarriesTheMarks) {
  TempDir dir;
  write_file(dir / "porvane.key", std::string(32, '\1'));
  Store::open(dir / "porvane.db")->set_account(Address::parse("me@example.org"));
  // A body containing a newline and a header entry check that multi-line text survives save_drafts
  // and the load in init_model.
  const std::vector<Draft> drafts = {Draft{"d1", "to", "s", "b\nc", {"X: 1"}, "irt", 5}};
  ops::save_drafts(dir / "drafts.txt", drafts);
  // The expected set below shows how these lines are read: "\r" is dropped, the second "aa"
  // collapses into the first, and the blank line is kept as an empty id.
  write_file(dir / "read.txt", "aa\r\nbb\n\naa\n");

  auto init = init_model(dir.path());
  ASSERT_TRUE(init.ok());
  const Porvane& m = init.value().model;
  EXPECT_EQ(m.seed->get(), key_of(1));
  EXPECT_EQ(m.drafts, drafts);
  EXPECT_EQ(m.read.ids, (ReadSet{"", "aa", "bb"}));
  ASSERT_TRUE(init.value().first_refresh);
  // The Refresh operation carries a copy of the same read set the model holds.
  EXPECT_EQ(init.value().first_refresh->get_if<PendingOp::Refresh>()->read, m.read.ids);
}

TEST(InitTest, DraftsThatShareAnIdEachGetTheirOwn) {
  TempDir dir;
  const std::vector<Draft> drafts = {Draft{"d1", "a", "first", "one", {}, std::nullopt, 5},
                                     Draft{"d2", "b", "other", "two", {}, std::nullopt, 6},
                                     Draft{"d1", "c", "second", "three", {}, std::nullopt, 7}};
  ops::save_drafts(dir / "drafts.txt", drafts);
  auto init = init_model(dir.path());
  ASSERT_TRUE(init.ok());
  const std::vector<Draft>& loaded = init.value().model.drafts;
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], drafts[0]);
  EXPECT_EQ(loaded[1], drafts[1]);
  // Every text is kept; the second record of "d1" has an id of its own.
  Draft second = loaded[2];
  EXPECT_NE(second.id, "d1");
  EXPECT_NE(second.id, "d2");
  second.id = "d1";
  EXPECT_EQ(second, drafts[2]);
}

TEST(InitTest, AReadMarksFileThatIsNotUtf8CountsAsEmpty) {
  TempDir dir;
  // One invalid UTF-8 line discards the whole file, so even the valid "aa" is not kept.
  write_file(dir / "read.txt", "aa\n\xff\xfe\n");
  auto init = init_model(dir.path());
  ASSERT_TRUE(init.ok());
  EXPECT_TRUE(init.value().model.read.ids.empty());
}

// A drafts file's temporary copy left by a crash an hour ago goes; one written a moment ago may
// belong to a running instance and stays. Copies of the seed and the drafts that a person put
// aside under hidden names stay however old. (Which names count: LocalFiles in files_test.)
TEST(InitTest, StartUpRemovesStaleTemporariesOfOurs) {
  TempDir dir;
  // Ages are measured back from this moment, so the hour-old copy is stale and the one-second-old
  // copy is fresh.
  const std::int64_t now = ::time(nullptr);
  const struct {
    const char* name;
    std::int64_t age;
    bool removed;
  } files[] = {
      {".drafts.txt.~tmp~Crash1", 3600, true},
      {".drafts.txt.~tmp~Fresh1", 1, false},
      {".porvane.key.backup", 3600, false},
      {".drafts.txt.backup", 3600, false},
  };
  for (const auto& f : files) {
    write_file(dir / f.name, f.name);
    // Sets both access and modification times to the chosen age.
    const timespec at{static_cast<time_t>(now - f.age), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f.name).c_str(), times, 0), 0);
  }
  auto init = init_model(dir.path());
  ASSERT_TRUE(init.ok()) << init.failure();
  for (const auto& f : files) {
    if (f.removed) {
      EXPECT_FALSE(std::filesystem::exists(dir / f.name)) << f.name;
    } else {
      // Content equal to the file's own name shows that the kept file was not rewritten.
      EXPECT_EQ(read_file(dir / f.name), f.name);
    }
  }
}

// Masking with 07777 drops the file-type bits and leaves the permission, setuid, setgid and sticky
// bits. EXPECT rather than ASSERT lets the test go on; a failed stat returns 0 from the zeroed
// struct.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(InitTest, StartUpTightensWhatWeOwnAndGoesOnAfterAFailure) {
  TempDir base;
  // A zero umask makes mkdir and any files created during start-up get exactly the requested
  // modes, so only init_model's tightening can bring them to 0700 and 0600.
  const mode_t mask = ::umask(0);
  const auto dir = base / "porvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Store::open(dir / "porvane.db")->set_account(Address::parse("me@example.org"));
  ::chmod((dir / "porvane.db").c_str(), 0644);
  write_file(dir / "porvane.key", std::string(32, '\1'));
  ::chmod((dir / "porvane.key").c_str(), 0644);
  // drafts.txt points at a device, and read.txt points at itself. Both are links that must not be
  // chmodded through, and neither yields data.
  std::filesystem::create_symlink("/dev/zero", dir / "drafts.txt");
  std::filesystem::create_symlink("read.txt", dir / "read.txt");  // a loop

  auto init = init_model(dir);
  ::umask(mask);
  ASSERT_TRUE(init.ok()) << init.failure();
  Porvane& m = init.value().model;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "porvane.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "porvane.key"), 0600u);
  // The store's own files follow the database's mode.
  m.store->set_cursor(1, Key{});
  for (const char* name : {"porvane.db-wal", "porvane.db-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  // These failures do not stop start-up: the valid seed and account still lead to Mail, and the
  // problems are only reported.
  EXPECT_EQ(m.page, Page::Mail);
  EXPECT_TRUE(m.drafts.empty());
  EXPECT_TRUE(m.status_error);
  const std::string link = " is a symbolic link; its access was not restricted and it is left as it is";
  // The messages are joined with "; ": first both link notices, then the refusal to read
  // drafts.txt. read.txt adds no further message beyond its link notice.
  EXPECT_EQ(m.status, (dir / "drafts.txt").string() + link + "; " + (dir / "read.txt").string() + link + "; " +
                          (dir / "drafts.txt").string() +
                          " is not a regular file; it was not read and is left as it is");
}

// Our seed file as a link to a file outside the directory: the file keeps its mode, and the
// status line says that the link was left alone.
TEST(InitTest, StartUpLeavesALinkToAFileOutsideAlone) {
  TempDir base;
  const auto dir = base / "porvane";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto outside = base / "seed";
  write_file(outside, std::string(32, '\1'));
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  std::filesystem::create_symlink(outside, dir / "porvane.key");

  auto init = init_model(dir);
  ASSERT_TRUE(init.ok()) << init.failure();
  const Porvane& m = init.value().model;
  // The target keeping 0644 shows that the chmod was not followed through the link.
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "porvane.key"));
  EXPECT_TRUE(m.status_error);
  EXPECT_EQ(m.status, (dir / "porvane.key").string() +
                          " is a symbolic link; its access was not restricted and it is left as it is");
}

// Something other than a regular file where the seed file belongs: onboarding, and the status
// line says why there is no identity.
TEST(InitTest, ASeedPathThatIsNotARegularFileIsNamed) {
  // make creates the odd entry at the given path. An ASSERT inside it returns only from the
  // lambda, so a failed setup is recorded and the loop goes on.
  struct Kind {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/null", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); }},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    k.make(dir / "porvane.key");
    auto init = init_model(dir.path());
    ASSERT_TRUE(init.ok()) << init.failure();
    const Porvane& m = init.value().model;
    EXPECT_FALSE(m.seed);
    EXPECT_EQ(m.page, Page::Onboard);
    EXPECT_TRUE(m.status_error);
    const std::string text = "cannot read " + (dir / "porvane.key").string() + ": not a regular file";
    // Only the symlink kind adds the link notice ahead of the read failure, joined with "; ".
    if (std::filesystem::is_symlink(dir / "porvane.key")) {
      EXPECT_EQ(m.status, (dir / "porvane.key").string() +
                              " is a symbolic link; its access was not restricted and it is left as it is; " + text);
    } else {
      EXPECT_EQ(m.status, text);
    }
  }
}

TEST(InitTest, AStoreThatCannotBeOpenedIsReportedWithItsPath) {
  TempDir dir;
  // A directory where the database file should be.
  std::filesystem::create_directory(dir / "porvane.db");
  auto init = init_model(dir.path());
  ASSERT_FALSE(init.ok());
  const std::string prefix = "cannot open " + (dir / "porvane.db").string() + ": ";
  // Only the prefix is compared because the system's error text after it can vary; the next check
  // makes sure some reason follows.
  EXPECT_EQ(init.failure().substr(0, prefix.size()), prefix);
  EXPECT_GT(init.failure().size(), prefix.size());

  // A FIFO would hang the store's first read.
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "porvane.db").c_str(), 0600), 0);
  auto hung = init_model(fifo.path());
  ASSERT_FALSE(hung.ok());
  // A FIFO is rejected by its file kind, with a fixed message, before the store would read from
  // it.
  EXPECT_EQ(hung.failure(), "cannot open " + (fifo / "porvane.db").string() + ": not a regular file");

  auto missing = init_model(dir / "no" / "such");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 checks that the message starts with this text.
  EXPECT_EQ(missing.failure().rfind("cannot open " + (dir / "no" / "such" / "porvane.db").string() + ": ", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Names, rows, results

TEST(NamesTest, PagesFoldersAndOperations) {
  const std::pair<Page, const char*> pages[] = {
      {Page::Onboard, "Onboard"}, {Page::Signup, "Signup"}, {Page::Mail, "Mail"}, {Page::Settings, "Settings"}};
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    EXPECT_EQ(name(pages[i].first), pages[i].second);
    // The enum values run from 0 to 3 in the order listed.
    EXPECT_EQ(static_cast<std::size_t>(pages[i].first), i);
  }
  EXPECT_EQ(name(Folder::Requests), "Requests");
  EXPECT_EQ(name(Folder::Drafts), "Drafts");
  EXPECT_EQ(name(PendingOp(PendingOp::Refresh{})), "Refresh");
  EXPECT_EQ(name(PendingOp(PendingOp::Send{})), "Send");
  EXPECT_EQ(name(PendingOp(PendingOp::Import{})), "Import");
}

TEST(RowsTest, FoldersOutsideTheListsAreEmpty) {
  Porvane m;
  // List 2 is the one the Sent folder shows, as the next comparison confirms.
  testing::set_rows(m, 2, {Row{"x", "to", "s", 1, true}});
  m.folder = Folder::Sent;
  EXPECT_EQ(m.rows(), m.folders[2].shown());
  // A value outside the enum and the Drafts folder, which has no row list, both give an empty
  // view.
  m.folder = static_cast<Folder>(7);
  EXPECT_TRUE(m.rows().empty());
  m.folder = Folder::Drafts;
  EXPECT_TRUE(m.rows().empty());
}

TEST(SeedTest, ZerosWhileThereIsNone) {
  Porvane m;
  EXPECT_EQ(m.seed_or_zeros().get(), Key{});
  m.seed = SecretKey(key_of(4));
  EXPECT_EQ(m.seed_or_zeros().get(), key_of(4));
}

// Every operation's failure is the variant its task posts on success.
TEST(FailureForTest, EachOperationFailsInItsOwnKind) {
  // The form has a header so that the Send failure can be checked for carrying it back whole.
  const Compose form{"bob", "s", "b", {"X: 1"}, std::nullopt};
  PendingOp::Send send;
  send.form = form;
  // Each number is the index of the OpResult alternative that the operation's failure is expected
  // to use.
  const std::pair<PendingOp, std::size_t> cases[] = {
      {PendingOp::Refresh{}, 0},       {PendingOp::Register{}, 1}, {PendingOp::Restore{}, 1},
      {PendingOp::LearnKey{}, 2},      {PendingOp::Pin{}, 3},      {PendingOp::Fetch{}, 1},
      {send, 1},                       {PendingOp::Delete{}, 1},   {PendingOp::Accept{}, 1},
      {PendingOp::Block{}, 1},         {PendingOp::ImportContact{}, 1}, {PendingOp::Rotate{}, 1},
      {PendingOp::Unpin{}, 1},         {PendingOp::Export{}, 4},   {PendingOp::Import{}, 1},
      {PendingOp::List{}, 5},
  };
  // The table must hold one row for each operation kind, so adding a kind without a row fails
  // here.
  ASSERT_EQ(std::size(cases), PendingOp::KINDS);
  for (const auto& [op, kind] : cases) {
    SCOPED_TRACE(std::string(name(op)));
    const OpResult r = failure_for(op, "it broke");
    EXPECT_EQ(r.v.index(), kind);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), "it broke");
    if (const auto* g = r.get_if<OpResult::Generic>()) {
      // Only a failed Send hands its form back as unsent, and only a failed Fetch sets the fetch
      // flag.
      EXPECT_EQ(g->unsent, op.is<PendingOp::Send>() ? std::optional(form) : std::nullopt);
      EXPECT_EQ(g->fetch, op.is<PendingOp::Fetch>());
    }
  }
}

TEST(OpResultTest, SuccessAndFailure) {
  EXPECT_TRUE(OpResult(OpResult::Generic{std::string("fine"), std::nullopt}).ok());
  // A default Outcome counts as success.
  EXPECT_TRUE(OpResult(OpResult::Pinned{ops::Outcome<>{}}).ok());
  // A Failure inside Exported makes the result not ok, yet it keeps the Exported alternative.
  const OpResult bad = OpResult::Exported{ops::Failure{"no"}};
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure(), "no");
  EXPECT_TRUE(bad.is<OpResult::Exported>());
}

}  // namespace
}  // namespace porvane
