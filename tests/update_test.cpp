/*
 * Tests the Porvane model's two entry points: handle, which takes a user Message, and update_cmd,
 * which applies an OpResult. Each test sets model fields, calls one of them through a FakeEnv with
 * a fixed clock and counted random bytes, then checks the returned PendingOps, the model and the
 * files in a temporary directory. State, capture and diff copy every handled field, so a test can
 * assert exactly which fields changed. settle runs the returned operations through run_task and
 * applies their results until none is left, standing in for the background tasks. Tables cover the
 * busy rule for every message kind, seed files found at start-up and each kind of result.
 */
#include "update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <typeinfo>
#include <sstream>

#include "bytes_support.hpp"
#include "account.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "ops.hpp"
#include "other_user.hpp"
#include "paths.hpp"
#include "raw_db.hpp"
#include "rows_support.hpp"
#include "runtime.hpp"

namespace porvane {
namespace {

using testing::TempDir;
using K = Message::Kind;

// The fixed time that FakeEnv::now returns and the test messages carry, so a draft saved during a
// test has exactly this value as its time.
constexpr std::int64_t kNow = 1'700'000'000;

using porvane::testing::key_of;

// A fixed clock, counting random bytes and a recorded clipboard.
struct FakeEnv : Env {
  // The time now() reports; a test may move it, since nothing here advances it.
  std::int64_t t = kNow;
  // The next byte random() hands out; it is a uint8_t, so after 255 it wraps to 0.
  std::uint8_t next = 1;
  std::vector<std::string> clipboard;
  std::int64_t now() override { return t; }
  // Fills the buffer with consecutive bytes from next. A fresh env therefore gives 01 02 … 20 for
  // a 32-byte seed, and a draft made first gets the id "0102030405060708" from its eight bytes.
  void random(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
  }
  // Each call is appended rather than overwriting, so a test can tell how many copies were made
  // and compare their texts.
  void set_clipboard(const std::string& text) override { clipboard.push_back(text); }
};

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// inserting its unopened buffer copies nothing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view data) {
  // The temporary stream truncates or creates the file and writes the bytes. The result is not
  // checked; tests that depend on the write read it back or assert on what follows.
  std::ofstream(p, std::ios::binary) << data;
}

// Everything of the model that handling can change, comparable as a whole.
#define MODEL_FIELDS(X)                                                                                      \
  X(seed) X(read) X(page) X(folder) X(folders) X(opened) X(contact) X(own_selected) X(compose)               \
  X(compose_opened) X(drafts) X(snapshot) X(pin_offer) X(export_) X(import_body) X(contact_import) X(dialog) \
  X(onboard) X(signup) X(timeout_text) X(timeout) X(status) X(status_error) X(held_failures) X(fetching)   \
  X(stop) X(refreshing) X(refresh_again) X(listing) X(starting) X(start_again) X(start_folders)

// The comparable copy of the model: one member per name in MODEL_FIELDS, with the same spelling,
// because the CMP expansion in diff refers to a.f and b.f by those names. Each member type needs
// operator== for diff to compile.
struct State {
  std::optional<Key> seed;
  ReadSet read;
  Page page;
  Folder folder;
  FolderLists folders;
  std::optional<std::pair<Folder, OpenedMsg>> opened;
  std::optional<std::string> contact;
  bool own_selected;
  std::optional<Compose> compose;
  bool compose_opened;
  std::vector<Draft> drafts;
  std::optional<Snapshot> snapshot;
  std::optional<OpResult::Offer> pin_offer;
  std::optional<std::string> export_;
  std::string import_body, contact_import;
  std::optional<Dialog> dialog;
  Onboard onboard;
  Signup signup;
  std::string timeout_text;
  std::uint64_t timeout;
  std::optional<std::string> status;
  bool status_error;
  std::vector<std::string> held_failures;
  bool fetching;
  bool stop;
  bool refreshing;
  bool refresh_again;
  bool listing;
  bool starting;
  bool start_again;
  FolderMask start_folders;
};

// Copies the model's changeable parts into a State. A secret seed is taken as its key value, the
// stop flag as its current bool and the folders as shown_lists(), so two models compare by content
// and never by pointer.
State capture(const Porvane& m) {
  State s{};
  if (m.seed) s.seed = m.seed->get();
  s.read = m.read.ids;
  // stop is a shared atomic. Its loaded value is stored, so copies made by copy_of, which own
  // separate atomics, still compare equal when their flags agree.
  s.stop = m.stop->load();
  s.refreshing = m.refreshing;
  s.refresh_again = m.refresh_again;
  s.listing = m.listing;
  s.starting = m.starting;
  s.start_again = m.start_again;
  s.start_folders = m.start_folders;
  s.page = m.page;
  s.folder = m.folder;
  // The folders as the window shows them, not the raw FolderLists member. A result that moves rows
  // out of the snapshot into the folders therefore shows here.
  s.folders = m.shown_lists();
  s.opened = m.opened;
  s.contact = m.contact;
  s.own_selected = m.own_selected;
  s.compose = m.compose;
  s.compose_opened = m.compose_opened;
  s.drafts = m.drafts;
  s.snapshot = m.snapshot;
  s.pin_offer = m.pin_offer;
  s.export_ = m.export_;
  s.import_body = m.import_body;
  s.contact_import = m.contact_import;
  s.dialog = m.dialog;
  s.onboard = m.onboard;
  s.signup = m.signup;
  s.timeout_text = m.timeout_text;
  s.timeout = m.timeout;
  s.status = m.status;
  s.status_error = m.status_error;
  s.held_failures = m.held_failures;
  s.fetching = m.fetching;
  return s;
}

// The names of the fields that differ; empty when none does.
std::string diff(const State& a, const State& b) {
  // Builds the names of the differing fields in MODEL_FIELDS order, each followed by one space.
  // For example, a model whose contact and own_selected changed gives "contact own_selected ".
  // Tests compare against such strings, so the field order in the macro matters.
  std::string out;
#define CMP(f) if (!(a.f == b.f)) out += #f " ";
  MODEL_FIELDS(CMP)
#undef CMP
  return out;
}

// A copy of the model with a stop flag of its own.
Porvane copy_of(const Porvane& m) {
  // A plain copy would share m's stop pointer, so setting the flag in the copy would also set it
  // in m. Giving the copy a new atomic with the same value keeps the cases of one table apart.
  Porvane c = m;
  c.stop = std::make_shared<std::atomic<bool>>(m.stop->load());
  return c;
}

// Fixture for most tests. Each test gets a new temporary directory, a new FakeEnv whose bytes
// start again at 1, and a model made by init_model on that directory.
class UpdateTest : public ::testing::Test {
 protected:
  // m is initialised from fresh(), which reads dir. This works only because dir is declared before
  // m, and members are built in declaration order.
  UpdateTest() : m(fresh()) {}

  Porvane fresh() {
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. A failed
    // start-up is recorded and the test goes on.
    auto init = init_model(dir.path());
    EXPECT_TRUE(init.ok());
    return std::move(init).value().model;
  }
  // Sends a message through the fixture's env, so the clipboard and random bytes of all calls in
  // one test share one sequence.
  std::vector<PendingOp> handle(Message msg) { return m.handle(env, std::move(msg)); }
  // Applies a finished operation's result to the model. Whatever operations the result asks for
  // come back for the test to inspect or settle.
  std::vector<PendingOp> apply(OpResult r) { return m.update_cmd(env, std::move(r)); }
  // Runs the operations as their tasks would and applies the results, until none is left.
  void settle(std::vector<PendingOp> ops) {
    // Processes operations first in, first out. Each operation's task input is taken from m at the
    // moment it runs, so it sees what earlier results changed. The loop ends once applying the
    // results asks for nothing more.
    while (!ops.empty()) {
      // Moved out before the front is erased, because erasing would destroy the element a
      // reference would point to.
      const PendingOp op = std::move(ops.front());
      ops.erase(ops.begin());
      for (PendingOp& next : apply(run_task(op, task_input(m)))) ops.push_back(std::move(next));
    }
  }
  // Puts a seed straight into the model, writing no file. The default byte 1 matches the account
  // key that MailboxTest::deliver seals messages to.
  void give_seed(std::uint8_t b = 1) { m.seed = SecretKey(key_of(b)); }
  // A failure is a status text with the error flag set. Tests use this to check both at once.
  void expect_failure(const std::string& text) {
    EXPECT_EQ(m.status, text);
    EXPECT_TRUE(m.status_error);
  }
  // A note is a status text with the error flag clear.
  void expect_note(const std::string& text) {
    EXPECT_EQ(m.status, text);
    EXPECT_FALSE(m.status_error);
  }
  template <class T>
  T only(const std::vector<PendingOp>& ops) {
    EXPECT_EQ(ops.size(), 1u);
    if (ops.size() != 1 || !ops[0].is<T>()) {
      ADD_FAILURE() << "expected one " << typeid(T).name() << (ops.empty() ? "" : ", got " + std::string(name(ops[0])));
      return T{};
    }
    return *ops[0].get_if<T>();
  }

  TempDir dir;
  FakeEnv env;
  Porvane m;
};

// A message opened from a folder, as the reading pane holds it.
OpenedMsg opened_msg(const Identity& sender, std::optional<std::string> reply_to, std::string subject = "hello",
                     HeaderList headers = {}) {
  // The fixed id is 64 'a' characters. The from text mimics the shortened display form: the first
  // 20 characters of the sender's base32 key inside angle brackets, with a marker after them. key
  // holds the full base32 key, and kept marks the message as having a kept copy.
  OpenedMsg o;
  o.id = std::string(64, 'a');
  o.from = "<" + crypto::b32(sender.key()).substr(0, 20) + "\xE2\x80\xA6>";
  o.subject = std::move(subject);
  o.body = "body";
  o.key = crypto::b32(sender.key());
  o.headers = std::move(headers);
  o.reply_to = std::move(reply_to);
  o.at = kNow;
  o.kept = true;
  return o;
}

// The address-and-key form the client uses for reply addresses and contact imports: the scheme,
// the address, a slash, then the base32 key.
std::string uri(const std::string& addr, const Key& key) { return "quop://" + addr + "/" + crypto::b32(key); }

// =============================================================================================
// The busy rule over all 57 messages

struct BusyCase {
  // exempt is what handled_while_busy must report for the message's kind: whether it acts while a
  // fetch runs.
  Message msg;
  bool exempt;
};

class BusyRuleTest : public UpdateTest {
 protected:
  // A model in which every message has something to act on.
  void prepare() {
    // Gives every message something to act on. That includes a seed, an account, an inbox row, an
    // open form, an opened request whose reply address carries its sender's key, a reply dialog,
    // onboarding step 1, a snapshot with one contact, backup text, a pin offer, import texts,
    // sign-up fields and draft "d1". Without this, an idle no-op could hide a message that also
    // does nothing while busy.
    give_seed();
    m.store->set_account(Address::parse("me@example.org"));
    m.page = Page::Mail;
    m.folder = Folder::Inbox;
    // Folder index 0 is the inbox. Elsewhere index 1 is shown as Requests and index 2 holds sent
    // rows.
    testing::set_rows(m, 0, {Row{"stale", "x", "y", 1, true}});
    m.compose = Compose{"bob@example.org", "s", "b", {"X-A: 1"}, std::nullopt};
    // Opened from Requests, because AcceptPressed acts only on a message from that folder.
    m.opened.emplace(Folder::Requests, opened_msg(bob, uri("bob@example.org", bob.key())));
    m.dialog = Dialog(Dialog::Reply{"bob@example.org", "Re: x", std::string(64, 'a'), {"x-a: 1"}});
    m.onboard.step = 1;
    Snapshot snap;
    snap.contacts.push_back(Contact{"carol@example.org", crypto::b32(carol.key()), "fp", false, false});
    m.snapshot = snap;
    m.export_ = "backup text";
    m.pin_offer.emplace(Address::parse("me@example.org"), key_of(9));
    m.import_body = "pasted";
    m.contact_import = uri("dave@example.org", key_of(4));
    m.signup.user = "me";
    m.signup.host = "example.org";
    // The id "d1" is the one MessageSelected(Folder::Drafts, "d1") in the table opens.
    m.drafts.push_back(Draft{"d1", "to", "subj", "body", {}, std::nullopt, kNow});
  }

  Identity bob = Identity::from_seed(key_of(2));
  Identity carol = Identity::from_seed(key_of(3));
};

// One case per message kind, in the order of Message::Kind, since the test below checks each
// kind's value against its row index. The static vector is built on the first call and shared by
// every test that reads it.
const std::vector<BusyCase>& busy_cases() {
  static const std::vector<BusyCase> cases = {
      {Message::OnboardCreate(), false},
      {Message::OnboardRestore(), false},
      {Message::OnboardBack(), false},
      {Message::OnboardSeedChanged("seed"), true},
      {Message::OnboardRestoreFromSeed(), false},
      {Message::OnboardSeedSaved(), false},
      {Message::SignupUserChanged("u"), true},
      {Message::SignupHostChanged("h"), true},
      {Message::SignupInviteChanged("i"), true},
      {Message::SignupKeyChanged("k"), true},
      {Message::SignupBack(), false},
      {Message::SignupLearnKey(), false},
      {Message::SignupRegister(), false},
      {Message::SignupRecall(), false},
      {Message::PinAccept(), false},
      {Message::PinDiscard(), false},
      {Message::GotoMail(Folder::Sent), false},
      {Message::Goto(Page::Settings), false},
      {Message::MessageSelected(Folder::Drafts, "d1"), false},
      {Message::FetchPressed(), false},
      {Message::FetchCancelled(), true},
      {Message::FetchTick(), true},
      {Message::ComposePressed(), false},
      {Message::ComposeToChanged("t"), true},
      {Message::ComposeSubjectChanged("s2"), true},
      {Message::ComposeBodyChanged("b2"), true},
      {Message::ComposeHeaderAdded(), true},
      {Message::ComposeHeaderChanged(0, "X-B: 2"), true},
      {Message::ComposeHeaderRemoved(0), true},
      {Message::ComposeClosed(), false},
      {Message::SendPressed(), false},
      {Message::ReplyPressed(), false},
      {Message::ReplyCancelled(), false},
      {Message::ReplyConfirmed(true), false},
      {Message::DeletePressed(), false},
      {Message::DeleteConfirmed(true), false},
      {Message::DeleteCancelled(), false},
      {Message::AcceptPressed(), false},
      {Message::BlockPressed(), false},
      {Message::ContactSelected("carol@example.org"), true},
      {Message::OwnSelected(), true},
      {Message::ContactImportChanged("c"), true},
      {Message::ContactImportPressed(), false},
      {Message::ContactWrite("carol@example.org"), false},
      {Message::ContactAccept("carol@example.org", std::string(52, 'a')), false},
      {Message::ContactBlock("carol@example.org"), false},
      {Message::ContactUnblock("carol@example.org"), false},
      {Message::CopyExport(), false},
      {Message::SettingsLearnKey(), false},
      {Message::TimeoutChanged("45"), true},
      {Message::RotatePressed(), false},
      {Message::RotateConfirmed(), false},
      {Message::RotateCancelled(), false},
      {Message::UnpinPressed("example.org"), false},
      {Message::ExportPressed(), false},
      {Message::ImportBodyChanged("q"), true},
      {Message::ImportPressed(), false},
  };
  return cases;
}

// Guards the table itself: it must have exactly Message::KINDS rows, row i must hold kind i, each
// exempt flag must agree with handled_while_busy, and the flags must add up to 18.
TEST(MessageKindsTest, TheTableCoversAllFiftySevenInOrderWithEighteenExempt) {
  const auto cases = busy_cases();
  ASSERT_EQ(cases.size(), Message::KINDS);
  std::size_t exempt = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The kind's underlying value must equal its position. A kind added to the enum without a row
    // here fails either the size check or this one.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].msg.kind), i) << name(cases[i].msg.kind);
    EXPECT_EQ(handled_while_busy(cases[i].msg.kind), cases[i].exempt) << name(cases[i].msg.kind);
    exempt += cases[i].exempt;
  }
  EXPECT_EQ(exempt, 18u);
  // name() returns the enumerator's own spelling; both ends of the enum are checked.
  EXPECT_EQ(name(K::OnboardCreate), "OnboardCreate");
  EXPECT_EQ(name(K::ImportPressed), "ImportPressed");
}

// The busy state is m.fetching. While it holds, non-exempt messages must start nothing and change
// nothing, except those that answer a dialog, which only close it. Exempt messages must still
// change something.
TEST_F(BusyRuleTest, WhileBusyOnlyTheEighteenActAndTheRestChangeNothing) {
  prepare();
  for (const BusyCase& c : busy_cases()) {
    SCOPED_TRACE(std::string(name(c.msg.kind)));
    // Each case works on its own copy of the prepared model, so one message's effect cannot leak
    // into the next case.
    Porvane busy = copy_of(m);
    busy.fetching = true;
    const State before = capture(busy);
    const std::size_t clips = env.clipboard.size();
    const auto ops = busy.handle(env, c.msg);
    const State after = capture(busy);
    // FetchTick is the exception among exempt messages: it asks for a background List of the
    // folders even while busy.
    if (c.msg.kind == K::FetchTick) {
      // The one operation started while busy: the folders listed in the background.
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_TRUE(ops[0].is<PendingOp::List>());
    } else {
      EXPECT_TRUE(ops.empty());
    }
    if (c.exempt) {
      EXPECT_NE(diff(before, after), "") << "an exempt message had no effect";
    } else if (answers_dialog(c.msg.kind)) {
      EXPECT_EQ(diff(before, after), "dialog ");
      EXPECT_FALSE(busy.dialog.has_value());
    } else {
      // Anything else leaves every captured field alone and copies nothing to the clipboard, which
      // covers CopyExport.
      EXPECT_EQ(diff(before, after), "");
      EXPECT_EQ(env.clipboard.size(), clips);
    }

    // Exempt messages were already shown to act; the idle check below is only for the refused
    // ones.
    if (c.exempt) continue;
    // Idle, every other message of the table does something, so the rule above can fail.
    Porvane idle = copy_of(m);
    const State idle_before = capture(idle);
    const std::size_t idle_clips = env.clipboard.size();
    const auto idle_ops = idle.handle(env, c.msg);
    EXPECT_TRUE(!idle_ops.empty() || diff(idle_before, capture(idle)) != "" || env.clipboard.size() != idle_clips);
  }
}

// A refresh's listing (the first one may take seconds) is no busy state: while it runs, every
// message does what it does when nothing runs, except that a refresh it asks for starts once the
// running one is done.
TEST_F(BusyRuleTest, WhileAListingRunsEveryMessageIsTakenAsWhenNothingRuns) {
  // Runs each message twice, once on an idle copy and once on a copy whose listing runs
  // (refreshing), then requires the same model, the same clipboard and the same operations. The
  // only allowed difference is a Refresh: instead of starting, it is deferred by setting
  // refresh_again.
  prepare();
  for (const BusyCase& c : busy_cases()) {
    SCOPED_TRACE(std::string(name(c.msg.kind)));
    // Separate envs, both starting their random bytes at 1, so a draft id or clipboard entry made
    // in one run equals the one made in the other.
    FakeEnv idle_env, reading_env;
    Porvane idle = copy_of(m);
    Porvane reading = copy_of(m);
    reading.refreshing = true;
    const auto idle_ops = idle.handle(idle_env, c.msg);
    const auto reading_ops = reading.handle(reading_env, c.msg);
    State a = capture(idle), b = capture(reading);
    // refreshing differs by construction, and a Refresh asked for idle sets it only there;
    // refresh_again is compared against the asked Refresh below instead.
    a.refreshing = b.refreshing = false;
    a.refresh_again = b.refresh_again = false;  // checked below
    EXPECT_EQ(diff(a, b), "");
    EXPECT_EQ(reading_env.clipboard, idle_env.clipboard);
    std::vector<std::string> asked, started;
    bool refresh_asked = false;
    // Splits the idle run's operations: a Refresh becomes the expectation that the reading copy
    // deferred it, and every other operation must appear in the reading run in the same order.
    for (const PendingOp& op : idle_ops) {
      if (op.is<PendingOp::Refresh>()) {
        refresh_asked = true;
      } else {
        asked.emplace_back(name(op));
      }
    }
    for (const PendingOp& op : reading_ops) started.emplace_back(name(op));
    EXPECT_EQ(started, asked);
    EXPECT_EQ(reading.refresh_again, refresh_asked);
  }
}

// On a fresh model, which is neither fetching nor listing, the messages that act while busy still
// start no operation. They only edit fields.
TEST_F(UpdateTest, ExemptMessagesReturnNoOperationsWhateverTheState) {
  for (const BusyCase& c : busy_cases()) {
    if (!c.exempt) continue;
    EXPECT_TRUE(handle(c.msg).empty()) << name(c.msg.kind);
  }
}

// =============================================================================================
// Onboarding

TEST_F(UpdateTest, CreateWritesANewSeedAndShowsIt) {
  // With a fresh env the new seed is bytes 1 to 32. Its base32 text is 52 characters, since 256
  // bits need 52 five-bit symbols. The file holds the 32 raw bytes, and onboarding moves to step
  // 1, which shows the seed.
  const auto ops = handle(Message::OnboardCreate());
  EXPECT_TRUE(ops.empty());
  ASSERT_TRUE(m.seed);
  Key expected{};
  // The expected key mirrors FakeEnv::random: byte i is i + 1.
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(m.seed->get(), expected);
  EXPECT_EQ(read_file(m.key_path()), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(m.onboard.seed_b32, crypto::b32(expected));
  EXPECT_EQ(m.onboard.seed_b32.size(), 52u);
  EXPECT_EQ(m.onboard.step, 1);
  EXPECT_EQ(m.page, Page::Onboard);
  expect_note("Identity created. Write the seed down; it is the only secret.");
}

// Create refuses to overwrite: a valid seed file stays byte for byte, and no seed is taken.
TEST_F(UpdateTest, CreateNeverReplacesAnExistingSeed) {
  // A seed file that holds a seed.
  const Key old = key_of(7);
  ASSERT_TRUE(ops::save_key(m.key_path(), old));
  handle(Message::OnboardCreate());
  EXPECT_FALSE(m.seed);
  EXPECT_EQ(read_file(m.key_path()), std::string(old.begin(), old.end()));
  EXPECT_TRUE(m.status_error);
  EXPECT_EQ(m.onboard.step, 0);

  // A seed in the model whose file went away.
  std::filesystem::remove(m.key_path());
  give_seed(5);
  m.status.reset();
  handle(Message::OnboardCreate());
  EXPECT_EQ(m.seed->get(), key_of(5));
  EXPECT_FALSE(std::filesystem::exists(m.key_path()));
  EXPECT_TRUE(m.status_error);
}

// A 31-byte file gives no seed, so Create renames it to porvane.key.old and writes the new seed in
// its place. The note names both paths.
TEST_F(UpdateTest, CreateKeepsASeedFileOfTheWrongSizeBesideTheNewSeed) {
  write_file(m.key_path(), std::string(31, 'x'));
  handle(Message::OnboardCreate());
  ASSERT_TRUE(m.seed);
  EXPECT_EQ(read_file(m.key_path()), std::string(m.seed->get().begin(), m.seed->get().end()));
  EXPECT_EQ(read_file(dir / "porvane.key.old"), std::string(31, 'x'));
  EXPECT_EQ(m.onboard.step, 1);
  expect_note("Identity created. Write the seed down; it is the only secret. What was at " + m.key_path().string() +
              " was moved to " + m.key_path().string() + ".old.");
}

// What is at the seed path when it cannot be moved aside stays, and no seed is taken.
TEST_F(UpdateTest, CreateAndRestoreThatCannotMoveTheOldFileAsideWriteNothing) {
  // Occupies the seed path and every name it could be moved to, from .old through .old.999, so
  // there is nowhere to move it. Create, and then Restore with a valid typed seed, must both fail
  // with the same text, keep no seed and leave the file as it was.
  write_file(m.key_path(), "x");
  write_file(dir / "porvane.key.old", "0");
  // 999 numbered files plus the plain .old one exhaust the names the failure text lists.
  for (int n = 1; n < 1000; ++n) write_file(dir / ("porvane.key.old." + std::to_string(n)), std::to_string(n));
  const std::string p = m.key_path().string();
  const std::string text =
      "cannot move " + p + " aside: " + p + ".old to " + p + ".old.999 are all taken; nothing was written";
  handle(Message::OnboardCreate());
  expect_failure(text);
  EXPECT_FALSE(m.seed);
  EXPECT_EQ(m.onboard.step, 0);
  EXPECT_EQ(m.onboard.seed_b32, "");
  // 64 'a' characters are valid hex, so Restore gets past parsing and reaches the step that moves
  // the old file.
  handle(Message::OnboardSeedChanged(std::string(64, 'a')));
  handle(Message::OnboardRestoreFromSeed());
  expect_failure(text);
  EXPECT_FALSE(m.seed);
  EXPECT_EQ(m.page, Page::Onboard);
  EXPECT_EQ(read_file(m.key_path()), "x");
}

// A directory that does not exist makes saving fail. The generated seed is then not kept, and
// onboarding does not move to step 1.
TEST_F(UpdateTest, CreateThatCannotSaveKeepsNoSeed) {
  m.dir = dir / "missing";
  handle(Message::OnboardCreate());
  EXPECT_FALSE(m.seed);
  EXPECT_TRUE(m.status_error);
  EXPECT_FALSE(m.status->empty());
  EXPECT_EQ(m.onboard.step, 0);
  EXPECT_EQ(m.onboard.seed_b32, "");
}

// Something that is not a regular file stands where the seed file belongs: neither creating nor
// restoring puts a seed in its place.
TEST_F(UpdateTest, ASeedPathThatIsNotARegularFileIsNeverReplaced) {
  // A FIFO at the seed path, a file that is not regular, which both Create and Restore must
  // refuse.
  ASSERT_EQ(::mkfifo(m.key_path().c_str(), 0600), 0);
  const std::string text = "cannot write " + m.key_path().string() + ": not a regular file";
  handle(Message::OnboardCreate());
  EXPECT_FALSE(m.seed);
  expect_failure(text);
  EXPECT_EQ(m.onboard.step, 0);
  EXPECT_EQ(m.onboard.seed_b32, "");

  m.status.reset();
  handle(Message::OnboardSeedChanged(std::string(64, 'a')));
  handle(Message::OnboardRestoreFromSeed());
  EXPECT_FALSE(m.seed);
  expect_failure(text);
  EXPECT_EQ(m.page, Page::Onboard);

  struct stat st {};
  // lstat does not follow links, so this checks that the FIFO itself is still at the path.
  ASSERT_EQ(::lstat(m.key_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // rfind(prefix, 0) == 0 is the starts-with test: no temporary file whose name starts with
  // ".porvane.key" may remain in the directory after the refused writes.
  for (const auto& e : std::filesystem::directory_iterator(m.dir)) {
    EXPECT_NE(e.path().filename().string().rfind(".porvane.key", 0), 0u) << "a temporary file is left: " << e.path();
  }
}

// ---- a seed file that gives no seed: named at start-up, and kept by Create and Restore

// What start-up and then Create or Restore show, as the program runs them on `dir`.
struct SeedFlow {
  // Seven texts: status, its kind and the page after start-up, then the same three and the seed in
  // hex after Create or Restore.
  std::string start_status, start_kind, start_page;  // after start-up
  std::string status, kind, page, seed;              // after Create or Restore
};

// The seed typed in the Restore runs, with every byte 0xab.
const Key kRestoredSeed = key_of(0xab);

// Runs start-up and then Create or Restore on dir with its own env. Every observation is returned
// as one string of NUL-terminated fields, so the whole result can come back from a run as another
// user as a single text.
std::string seed_flow_text(const std::filesystem::path& dir, bool restore) {
  FakeEnv env;
  auto init = init_model(dir);
  if (!init.ok()) return "start-up failed: " + init.failure();
  Porvane m = std::move(init).value().model;
  std::string out;
  // A NUL ends each field, so status texts containing spaces, semicolons or colons split back
  // unchanged.
  auto add = [&](std::string_view field) {
    out += field;
    out += '\0';
  };
  auto observe = [&] {
    add(m.status.value_or("(none)"));
    add(m.status_error ? "failure" : "note");
    add(name(m.page));
  };
  observe();
  if (restore) {
    // Typed as hex text, exactly as the user would enter it, before asking for the restore.
    m.handle(env, Message::OnboardSeedChanged(hex(kRestoredSeed)));
    m.handle(env, Message::OnboardRestoreFromSeed());
  } else {
    m.handle(env, Message::OnboardCreate());
  }
  observe();
  add(m.seed ? hex(m.seed->get()) : "(none)");
  return out;
}

// Splits at each NUL. Any field count other than seven, such as a "start-up failed: …" text with
// no NUL, is put whole into start_status, so the mismatch prints in the failure message.
SeedFlow parse_flow(const std::string& text) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (std::size_t nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
    f.push_back(text.substr(at, nul - at));
  }
  if (f.size() != 7) return SeedFlow{text, "", "", "", "", "", ""};
  return SeedFlow{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
}

// What lstat reports for a path, plus what it points to or holds, so an entry moved aside can be
// compared with what stood there before.
struct Entry {
  struct stat st {};
  std::string link;     // the target, for a symbolic link
  std::string content;  // the bytes, for a small regular file
};

// lstat reports the entry itself, so a link is described by its target and not by the file behind
// it. Contents are read only for entries of at most 4096 bytes, which skips the 10 GiB sparse
// file.
Entry entry_of(const std::filesystem::path& p) {
  Entry e;
  EXPECT_EQ(::lstat(p.c_str(), &e.st), 0) << p;
  if (S_ISLNK(e.st.st_mode)) {
    e.link = std::filesystem::read_symlink(p).string();
  } else if (e.st.st_size <= 4096) {
    e.content = read_file(p);
  }
  return e;
}

// The issue's table: each seed file that gives no seed is named at start-up with its reason;
// then Create, or Restore, moves it aside, byte for byte, with its mode, and writes the new
// seed in its place. An unreadable file is arranged for a user other than root.
TEST(SeedFileAtStartUp, AFileThatGivesNoSeedIsNamedAndKeptBesideTheNewSeed) {
  // A row: how to make the seed file, the status start-up must show for its path, and whether the
  // run must be made as another user.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> make;
    std::function<std::string(const std::string& path)> status;
    bool other_user = false;
  };
  // Builds the usual refusal for a file of the wrong size; the argument is the size as the message
  // words it.
  const auto holds = [](std::string what) {
    return [what](const std::string& p) {
      return p + " cannot be used: it holds " + what + "; a seed file holds exactly 32";
    };
  };
  // 32 bytes of 0x5a: a seed of the right size that the rows spoil by adding a byte or by other
  // means.
  const std::string seed_bytes(32, '\x5a');
  const Case cases[] = {
      {"33 bytes: the seed and a line feed",
       [&](const std::filesystem::path& d) { write_file(d / "porvane.key", seed_bytes + "\n"); }, holds("33 bytes")},
      {"64 hex characters",
       [](const std::filesystem::path& d) { write_file(d / "porvane.key", hex(key_of(0x5a))); }, holds("64 bytes")},
      {"empty", [](const std::filesystem::path& d) { write_file(d / "porvane.key", ""); }, holds("0 bytes")},
      {"32 zero bytes", [](const std::filesystem::path& d) { write_file(d / "porvane.key", std::string(32, '\0')); },
       [](const std::string& p) {
         return p + " cannot be used: it holds 32 zero bytes, a seed whose keys anyone can derive";
       }},
      {"a sparse file of 10 GiB, never written",
       [](const std::filesystem::path& d) {
         write_file(d / "porvane.key", "");
         // 10 << 30 = 10737418240 bytes, the size the expected message gives. Resizing without
         // writing leaves the file sparse.
         std::filesystem::resize_file(d / "porvane.key", std::uint64_t{10} << 30);
       },
       holds("10737418240 bytes")},
      {"a link to a regular file of 33 bytes",
       [&](const std::filesystem::path& d) {
         // The link target lies beside the test directory, not in it, so moving the link aside
         // cannot disturb the file it points to.
         write_file(d.parent_path() / (d.filename().string() + "-seed"), seed_bytes + "\n");
         std::filesystem::create_symlink(d.parent_path() / (d.filename().string() + "-seed"), d / "porvane.key");
       },
       [&](const std::string& p) {
         // For a link, start-up reports that it left the link alone instead of tightening access,
         // then reports the size of the file behind it.
         return p + " is a symbolic link; its access was not restricted and it is left as it is; " +
                holds("33 bytes")(p);
       }},
      {"unreadable by the user",
       [&](const std::filesystem::path& d) {
         // A mode of 0 makes the file unreadable. Root ignores permission bits, which is why this
         // row is run as another user.
         write_file(d / "porvane.key", seed_bytes);
         ::chmod((d / "porvane.key").c_str(), 0);
       },
       [](const std::string& p) {
         return "cannot restrict access to " + p + ": Permission denied; " + p + " cannot be used: permission denied";
       },
       true},
  };
  // Every row is run twice, once ending in Create and once in Restore, each in a fresh directory.
  for (const Case& c : cases) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restore ? ", Restore" : ", Create"));
      TempDir base;
      const std::filesystem::path dir = base / "porvane";
      // The program's directory, private to its owner, inside the temporary base.
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      c.make(dir);
      const std::filesystem::path key = dir / "porvane.key";
      // A regular file, or a link's target, is made 0400, so its mode differs from the new seed's
      // 0600 and the later mode comparison shows the moved entry kept its own. The unreadable row
      // keeps mode 0.
      if (std::filesystem::is_regular_file(key) && !c.other_user) ::chmod(key.c_str(), 0400);
      const Entry before = entry_of(key);
      // For a link, the bytes behind it are read now, so the moved link can be shown to still
      // reach the same content.
      const std::string target = S_ISLNK(before.st.st_mode) ? read_file(key) : "";

      std::string text;
      if (c.other_user) {
        // 0711 lets the other user pass through the base directory into dir without listing it.
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);  // the way in
        ASSERT_TRUE(testing::give_to_other_user(dir.string()));
        const testing::OtherUserRun run = testing::as_other_user([&] { return seed_flow_text(dir, restore); });
        // When a run as another user cannot be arranged, the row is printed as skipped and the
        // loop goes on, so the other rows still run.
        if (!run.arranged) {
          std::cout << "[  SKIPPED ROW ] " << c.name << ": " << run.why << "\n";
          continue;
        }
        ASSERT_TRUE(run.finished) << run.why;
        text = run.out;
      } else {
        text = seed_flow_text(dir, restore);
      }
      const SeedFlow flow = parse_flow(text);

      const std::string p = key.string();
      // Start-up names the file and its reason as a failure, and stays on the onboarding page.
      EXPECT_EQ(flow.start_status, c.status(p));
      EXPECT_EQ(flow.start_kind, "failure");
      EXPECT_EQ(flow.start_page, "Onboard");
      // Create and Restore both append this sentence naming where the old entry went.
      const std::string moved = " What was at " + p + " was moved to " + p + ".old.";
      if (restore) {
        EXPECT_EQ(flow.status, "Seed restored. Bind a username or recall an address." + moved);
        EXPECT_EQ(flow.page, "Signup");
      } else {
        EXPECT_EQ(flow.status, "Identity created. Write the seed down; it is the only secret." + moved);
        EXPECT_EQ(flow.page, "Onboard");
      }
      EXPECT_EQ(flow.kind, "note");
      // 64 hex characters are the 32 bytes of the new seed.
      ASSERT_EQ(flow.seed.size(), 64u) << flow.seed;

      // The new seed in its place, private; the old entry beside it, untouched.
      const Entry now = entry_of(key);
      EXPECT_TRUE(S_ISREG(now.st.st_mode));
      EXPECT_EQ(now.st.st_mode & 07777, 0600u);
      EXPECT_EQ(hex(view(now.content)), flow.seed);
      const Entry old = entry_of(dir / "porvane.key.old");
      // Same inode, mode, owner, size and block count: the entry was renamed, not copied. For the
      // sparse file, an equal block count shows nothing was written into it.
      EXPECT_EQ(old.st.st_ino, before.st.st_ino);
      EXPECT_EQ(old.st.st_mode, before.st.st_mode);
      EXPECT_EQ(old.st.st_uid, before.st.st_uid);
      EXPECT_EQ(old.st.st_size, before.st.st_size);
      EXPECT_EQ(old.st.st_blocks, before.st.st_blocks);
      EXPECT_EQ(old.link, before.link);
      EXPECT_EQ(old.content, before.content);
      if (S_ISLNK(before.st.st_mode)) {
        EXPECT_EQ(read_file(dir / "porvane.key.old"), target);
      }
    }
  }
}

// Restore moves to step 2, Back to step 0, and SeedSaved opens sign-up with its Back button. Back
// from sign-up returns to onboarding at the step it was left at.
TEST_F(UpdateTest, OnboardingSteps) {
  handle(Message::OnboardRestore());
  EXPECT_EQ(m.onboard.step, 2);
  handle(Message::OnboardBack());
  EXPECT_EQ(m.onboard.step, 0);
  handle(Message::OnboardSeedSaved());
  EXPECT_EQ(m.page, Page::Signup);
  EXPECT_TRUE(m.signup.back_visible);
  m.onboard.step = 2;
  handle(Message::SignupBack());
  EXPECT_EQ(m.page, Page::Onboard);
  EXPECT_EQ(m.onboard.step, 2);
}

// Text that does not parse as a seed is refused, with nothing written and the page kept.
TEST_F(UpdateTest, RestoreFromSeed) {
  handle(Message::OnboardSeedChanged("not a seed!"));
  handle(Message::OnboardRestoreFromSeed());
  EXPECT_FALSE(m.seed);
  EXPECT_TRUE(m.status_error);
  EXPECT_FALSE(std::filesystem::exists(m.key_path()));
  EXPECT_EQ(m.page, Page::Onboard);

  // The all-zero seed is no identity: refused, and nothing written.
  handle(Message::OnboardSeedChanged(std::string(64, '0')));
  handle(Message::OnboardRestoreFromSeed());
  EXPECT_FALSE(m.seed);
  expect_failure("a seed of 32 zero bytes cannot be used: anyone can derive its keys");
  EXPECT_FALSE(std::filesystem::exists(m.key_path()));
  EXPECT_EQ(m.page, Page::Onboard);

  // Surrounding spaces are trimmed and upper-case hex is accepted: 64 'A' characters give 32 bytes
  // of 0xaa, which is key_of(0xaa). The raw bytes are then written to the seed file.
  const std::string hex = "  " + std::string(64, 'A') + " ";
  handle(Message::OnboardSeedChanged(hex));
  handle(Message::OnboardRestoreFromSeed());
  ASSERT_TRUE(m.seed);
  EXPECT_EQ(m.seed->get(), key_of(0xaa));
  EXPECT_EQ(read_file(m.key_path()), std::string(32, '\xaa'));
  EXPECT_EQ(m.page, Page::Signup);
  EXPECT_TRUE(m.signup.back_visible);
  // The typed text is cleared once the seed is taken.
  EXPECT_EQ(m.onboard.seed_text, "") << "used: zeroed";
  expect_note("Seed restored. Bind a username or recall an address.");
}

// The typed seed and the new seed's text stay in the model only while their step is shown.
TEST_F(UpdateTest, SeedTextsAreZeroedOnceUsedOrTheirPageIsLeft) {
  // b32_kept is whether the generated seed's text survives, which matters only at step 1.
  // text_kept is whether the typed restore text survives.
  struct Case {
    std::string name;
    int step;
    Message msg;
    bool b32_kept, text_kept;
  };
  const Case cases[] = {
      {"seed shown, saved", 1, Message::OnboardSeedSaved(), false, false},
      {"seed shown, back", 1, Message::OnboardBack(), false, false},
      {"seed shown, to restore", 1, Message::OnboardRestore(), false, true},
      {"seed shown, settings", 1, Message::Goto(Page::Settings), false, false},
      {"seed shown, mail", 1, Message::GotoMail(Folder::Inbox), false, false},
      {"seed shown, stays", 1, Message::SignupUserChanged("x"), true, true},
      {"restore form, back", 2, Message::OnboardBack(), false, false},
      {"restore form, sign-up", 2, Message::Goto(Page::Signup), false, false},
      {"restore form, mail", 2, Message::GotoMail(Folder::Sent), false, false},
      {"restore form, a seed that does not parse", 2, Message::OnboardRestoreFromSeed(), false, true},
      {"restore form, stays", 2, Message::TimeoutChanged("5"), false, true},
      {"restore form, page shown again", 2, Message::Goto(Page::Onboard), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.fetching = false;
    m.page = Page::Onboard;
    m.onboard.step = c.step;
    // Both texts are filled each time. At step 2 no seed was generated, so its text is cleared
    // before the message.
    m.onboard.seed_b32 = std::string(52, 'b');
    m.onboard.seed_text = std::string(80, 't');
    // The buffer address and capacity are kept, to check that a cleared text was overwritten in
    // that same buffer and not merely emptied.
    const char* buffer = m.onboard.seed_text.data();
    const std::size_t capacity = m.onboard.seed_text.capacity();
    if (c.step == 2) m.onboard.seed_b32.clear();
    handle(c.msg);
    // The generated text must be empty unless the row keeps it and the step is 1.
    EXPECT_EQ(m.onboard.seed_b32.empty(), !c.b32_kept || c.step != 1);
    EXPECT_EQ(m.onboard.seed_text, c.text_kept ? std::string(80, 't') : "");
    if (!c.text_kept) {
      // The string keeps its buffer, zeroed to its end.
      ASSERT_EQ(m.onboard.seed_text.data(), buffer);
      EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0'));
    }
  }

  m.page = Page::Onboard;
  m.onboard.step = 2;
  // A successful restore uses the typed seed, and a new identity's text goes with its step.
  handle(Message::OnboardSeedChanged(std::string(64, 'c')));
  handle(Message::OnboardRestoreFromSeed());
  EXPECT_EQ(m.page, Page::Signup);
  EXPECT_EQ(m.onboard.seed_text, "");
}

// As with Create, a seed that cannot be saved is not kept, and the page stays on onboarding.
TEST_F(UpdateTest, RestoreThatCannotSaveChangesNoSeed) {
  m.dir = dir / "missing";
  handle(Message::OnboardSeedChanged(std::string(64, 'b')));
  handle(Message::OnboardRestoreFromSeed());
  EXPECT_FALSE(m.seed);
  EXPECT_TRUE(m.status_error);
  EXPECT_EQ(m.page, Page::Onboard);
}

// =============================================================================================
// Sign-up

TEST_F(UpdateTest, SignupEdits) {
  // Edits are stored exactly as typed, spaces included; trimming happens only when the address is
  // built.
  handle(Message::SignupUserChanged(" al "));
  handle(Message::SignupHostChanged("h:1"));
  handle(Message::SignupInviteChanged("inv"));
  handle(Message::SignupKeyChanged("key"));
  EXPECT_EQ(m.signup, (Signup{" al ", "h:1", "inv", "key", false}));
}

// signup_address trims user and host, joins them with '@' and parses the result. A blank part, a
// space inside the user or a port above 65535 (as with 99999) gives no address.
TEST_F(UpdateTest, SignupAddressTrimsJoinsAndParses) {
  struct Case {
    std::string user, host;
    std::optional<std::string> address;  // short form
  };
  const Case cases[] = {
      {" alice ", " example.org ", "alice@example.org"},
      {"alice", "example.org:8080", "alice@example.org:8080"},
      {"\t", "example.org", std::nullopt},
      {"alice", "  ", std::nullopt},
      {"al ice", "example.org", std::nullopt},
      {"alice", "example.org:99999", std::nullopt},
  };
  for (const Case& c : cases) {
    m.signup.user = c.user;
    m.signup.host = c.host;
    const auto a = m.signup_address();
    EXPECT_EQ(a ? std::optional(a->short_()) : std::nullopt, c.address) << c.user << "@" << c.host;
  }
}

// Each sign-up operation first needs a user and a host; without them it reports one of the listed
// failures and starts nothing.
TEST_F(UpdateTest, SignupOperationsNeedUserAndHost) {
  const std::pair<Message, std::string> cases[] = {
      {Message::SignupLearnKey(), "enter user and host first"},
      {Message::SignupRegister(), "enter user and host"},
      {Message::SignupRecall(), "enter user and host"},
  };
  for (const auto& [msg, text] : cases) {
    m.status.reset();
    EXPECT_TRUE(handle(msg).empty());
    expect_failure(text);
  }

  m.signup.user = "alice";
  // The host is trimmed before parsing, so the port 7 is kept.
  m.signup.host = " example.org:7 ";
  const Address expected = Address::parse("alice@example.org:7");
  EXPECT_EQ(only<PendingOp::LearnKey>(handle(Message::SignupLearnKey())).address, expected);
  EXPECT_EQ(only<PendingOp::Restore>(handle(Message::SignupRecall())).address, expected);
  // With no typed server key, the recall carries an empty key text.
  EXPECT_EQ(only<PendingOp::Restore>(handle(Message::SignupRecall())).key_text, "");

  // A typed server key goes with the recall, trimmed, as with Register.
  m.signup.key = "  KEY  ";
  EXPECT_EQ(only<PendingOp::Restore>(handle(Message::SignupRecall())).key_text, "KEY");
}

// Register trims the key but passes the invite unchanged: an empty invite becomes nullopt, while "
// " is sent as two spaces.
TEST_F(UpdateTest, RegisterTrimsTheKeyAndKeepsTheInviteAsTyped) {
  m.signup.user = "alice";
  m.signup.host = "example.org";
  m.signup.key = "  KEY  ";
  {
    const auto r = only<PendingOp::Register>(handle(Message::SignupRegister()));
    EXPECT_EQ(r.address, Address::parse("alice@example.org"));
    EXPECT_EQ(r.key_text, "KEY");
    EXPECT_EQ(r.invite, std::nullopt);
  }
  m.signup.invite = "  ";
  m.signup.key = "";
  {
    const auto r = only<PendingOp::Register>(handle(Message::SignupRegister()));
    EXPECT_EQ(r.key_text, "");
    EXPECT_EQ(r.invite, std::optional<std::string>("  "));
  }
}

// =============================================================================================
// Server key offers

TEST_F(UpdateTest, PinAcceptTakesTheOfferOnce) {
  // Without an offer, PinAccept does nothing. With one, it returns a Pin for that address and key
  // and clears the offer, so a second press does nothing. PinDiscard clears the offer without an
  // operation.
  EXPECT_TRUE(handle(Message::PinAccept()).empty());
  const Address a = Address::parse("me@example.org:9");
  m.pin_offer.emplace(a, key_of(3));
  const auto pin = only<PendingOp::Pin>(handle(Message::PinAccept()));
  EXPECT_EQ(pin.address, a);
  EXPECT_EQ(pin.key, key_of(3));
  EXPECT_FALSE(m.pin_offer);
  EXPECT_TRUE(handle(Message::PinAccept()).empty());

  m.pin_offer.emplace(a, key_of(3));
  EXPECT_TRUE(handle(Message::PinDiscard()).empty());
  EXPECT_FALSE(m.pin_offer);
}

// =============================================================================================
// Navigation

TEST_F(UpdateTest, GotoMailShowsTheFolderAndRefreshes) {
  // Leaving Settings for a folder puts the open form into drafts, clears the selection and the
  // opened message, and starts a Refresh that carries the current read marks.
  m.page = Page::Settings;
  m.contact = "x";
  m.own_selected = true;
  m.opened.emplace(Folder::Inbox, OpenedMsg{});
  m.compose = Compose{"bob", "", "", {}, std::nullopt};
  const auto r = only<PendingOp::Refresh>(handle(Message::GotoMail(Folder::Sent)));
  EXPECT_EQ(r.read, m.read.ids);
  EXPECT_EQ(m.page, Page::Mail);
  EXPECT_EQ(m.folder, Folder::Sent);
  EXPECT_FALSE(m.opened);
  EXPECT_FALSE(m.contact);
  EXPECT_FALSE(m.own_selected);
  // The listing runs in the background: nothing is held up while it does.
  EXPECT_FALSE(m.fetching);
  EXPECT_TRUE(m.refreshing);
  EXPECT_FALSE(m.compose);
  ASSERT_EQ(m.drafts.size(), 1u);
  EXPECT_EQ(m.drafts[0].to, "bob");
}

// Choosing the folder already shown only puts the form aside: no refresh starts and the contact
// selection stays.
TEST_F(UpdateTest, GotoMailOnTheFolderShownStashesAndStartsNothing) {
  m.page = Page::Mail;
  m.folder = Folder::Requests;
  m.contact = "x";
  m.compose = Compose{"", "subject", "", {}, std::nullopt};
  EXPECT_TRUE(handle(Message::GotoMail(Folder::Requests)).empty());
  EXPECT_FALSE(m.compose);
  EXPECT_EQ(m.drafts.size(), 1u);
  expect_note("draft saved");
  EXPECT_EQ(m.contact, std::optional<std::string>("x"));
  EXPECT_FALSE(m.fetching);
}

// Goto always clears the opened message and the selection, and never changes the folder. Only Mail
// and Settings start a refresh.
TEST_F(UpdateTest, GotoRefreshesOnlyMailAndSettings) {
  const std::pair<Page, bool> cases[] = {
      {Page::Onboard, false}, {Page::Signup, false}, {Page::Mail, true}, {Page::Settings, true}};
  for (const auto& [page, refreshes] : cases) {
    m.fetching = false;
    // A running refresh would make the next one wait instead of starting, so each case starts with
    // none.
    m.refreshing = false;  // the result of the last one came
    m.folder = Folder::Sent;
    m.opened.emplace(Folder::Inbox, OpenedMsg{});
    m.contact = "c";
    m.own_selected = true;
    const auto ops = handle(Message::Goto(page));
    EXPECT_EQ(ops.size(), refreshes ? 1u : 0u) << name(page);
    EXPECT_EQ(m.refreshing, refreshes);
    EXPECT_FALSE(m.fetching);
    EXPECT_EQ(m.page, page);
    EXPECT_EQ(m.folder, Folder::Sent);
    EXPECT_FALSE(m.opened);
    EXPECT_FALSE(m.contact);
    EXPECT_FALSE(m.own_selected);
  }
}

// =============================================================================================
// Settings

TEST_F(UpdateTest, CopyExportNeedsABackupText) {
  // CopyExport copies nothing until there is backup text, and copying sets no status.
  handle(Message::CopyExport());
  EXPECT_TRUE(env.clipboard.empty());
  m.export_ = "the backup";
  handle(Message::CopyExport());
  EXPECT_EQ(env.clipboard, std::vector<std::string>{"the backup"});
  EXPECT_FALSE(m.status);
}

// With no account set, nothing starts and no status shows. With one, the key is learned from the
// account's own address, including its port.
TEST_F(UpdateTest, SettingsLearnKeyAsksTheAccountsServer) {
  EXPECT_TRUE(handle(Message::SettingsLearnKey()).empty());
  EXPECT_FALSE(m.status);
  m.store->set_account(Address::parse("me@example.org:8000"));
  EXPECT_EQ(only<PendingOp::LearnKey>(handle(Message::SettingsLearnKey())).address,
            Address::parse("me@example.org:8000"));
}

// The text is trimmed and may have a leading '+'; otherwise it must be all digits. Parsed values
// are clamped to 1–600. Unparsable text, or a value beyond 64 bits, keeps the previous timeout (30
// here): 18446744073709551615 still parses and clamps to 600, while one more does not parse. The
// typed text is kept as is.
TEST_F(UpdateTest, TimeoutIsParsedAndClamped) {
  struct Case {
    std::string text;
    std::uint64_t timeout;  // from 30
  };
  const Case cases[] = {
      {" 45 ", 45}, {"45a", 30}, {"-1", 30}, {"", 30}, {"+7", 7}, {"0", 1}, {"600", 600}, {"601", 600},
      {"18446744073709551615", 600}, {"18446744073709551616", 30}, {"+", 30}, {"4 5", 30},
  };
  for (const Case& c : cases) {
    m.timeout = 30;
    EXPECT_TRUE(handle(Message::TimeoutChanged(c.text)).empty());
    EXPECT_EQ(m.timeout, c.timeout) << '"' << c.text << '"';
    EXPECT_EQ(m.timeout_text, c.text);
    EXPECT_FALSE(m.status);
  }
}

// RotatePressed opens the dialog and RotateCancelled closes it. RotateConfirmed starts a Rotate
// whether or not the dialog is open, and closes it.
TEST_F(UpdateTest, RotateDialog) {
  handle(Message::RotatePressed());
  EXPECT_EQ(m.dialog, Dialog(Dialog::Rotate{}));
  handle(Message::RotateCancelled());
  EXPECT_FALSE(m.dialog);
  // Confirming works without a dialog too.
  only<PendingOp::Rotate>(handle(Message::RotateConfirmed()));
  m.dialog = Dialog(Dialog::Rotate{});
  only<PendingOp::Rotate>(handle(Message::RotateConfirmed()));
  EXPECT_FALSE(m.dialog);
}

// Unpin passes the host key text through. Export writes to the model's directory. Import starts
// only for non-blank text, which it passes untrimmed.
TEST_F(UpdateTest, UnpinExportAndImport) {
  EXPECT_EQ(only<PendingOp::Unpin>(handle(Message::UnpinPressed("h:8080"))).host_key, "h:8080");
  EXPECT_EQ(only<PendingOp::Export>(handle(Message::ExportPressed())).dir, dir.path());

  handle(Message::ImportBodyChanged(" \n "));
  EXPECT_TRUE(handle(Message::ImportPressed()).empty());
  handle(Message::ImportBodyChanged(" {x} \n"));
  EXPECT_EQ(only<PendingOp::Import>(handle(Message::ImportPressed())).text, " {x} \n");
  EXPECT_EQ(m.import_body, " {x} \n");
}

// =============================================================================================
// Selecting messages

class MailboxTest : public UpdateTest {
 protected:
  // Every mailbox test has a seed (byte 1) and starts with the ops open cache cleared.
  MailboxTest() {
    give_seed();
    ops::clear_open_cache();
  }
  // Stores a message sealed by the test sender to the account derived from key_of(1), with the
  // given subject and body "hi". tier picks the folder: 0 lists in the inbox, 1 in Requests, as
  // the request below shows.
  Key deliver(std::string_view subject, std::uint8_t tier = 0) {
    const Account me = Account::new_(key_of(1), 0);
    const std::string text = message::build_frontmatter({{"Subject", std::string(subject)}}, "hi");
    const Bytes env = message::seal(bob, me.me().key(), view(text), kNow, true);
    const Key id = message::message_id(env);
    m.store->store_inbox(id, env, kNow, tier, false);
    return id;
  }
  Identity bob = Identity::from_seed(key_of(2));
};

TEST_F(MailboxTest, SelectingOpensMarksReadOnceAndRelists) {
  // The store's id as the hex text that messages and the read file use.
  const std::string id = ops::b32_hex(deliver("first"));
  m.status = "old";
  m.status_error = true;
  m.contact = "c";
  m.own_selected = true;
  // The row is not listed yet, so selection returns a List. Settling it lists the folders, opens
  // the message, marks it read, clears status and selection, and shows the row as read.
  const auto ops = handle(Message::MessageSelected(Folder::Inbox, id));
  // The row is not listed yet: the folders are listed, away from the window.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].is<PendingOp::List>());
  EXPECT_TRUE(m.folders[0].empty());
  settle(ops);
  ASSERT_TRUE(m.opened);
  EXPECT_EQ(m.opened->first, Folder::Inbox);
  EXPECT_EQ(m.opened->second.subject, "first");
  EXPECT_FALSE(m.status);
  EXPECT_FALSE(m.contact);
  EXPECT_FALSE(m.own_selected);
  ASSERT_EQ(m.folders[0].size(), 1u);
  EXPECT_FALSE(m.folders[0].unread(0));
  EXPECT_TRUE(m.read.ids.count(id));

  // Selecting the same message again does not append its id a second time: the read file holds one
  // line.
  handle(Message::MessageSelected(Folder::Inbox, id));
  EXPECT_EQ(read_file(m.read_path()), id + "\n");
}

// A mailbox of an earlier build, without the index of the places: its first rows are shown
// before the index is built, and the first refresh builds it before the mailbox is read whole.
TEST_F(MailboxTest, AMailboxOfAnEarlierBuildGetsItsPlacesIndexedAfterItsFirstRows) {
  deliver("one");
  deliver("two");
  // Dropping both place indexes makes the database look like one made before they existed.
  testing::Raw(dir.path() / "porvane.db").exec("DROP INDEX inbox_places; DROP INDEX sent_places;");
  ASSERT_FALSE(m.store->places_indexed());
  std::optional<bool> indexed_at_card;
  TaskInput in = task_input(m);
  // early receives the first result, the card with each folder's first rows, while the refresh is
  // still running; at that point the index must not be built yet.
  in.early = [&](OpResult r) {
    indexed_at_card = m.store->places_indexed();
    const auto* card = r.get_if<OpResult::CardLoaded>();
    ASSERT_TRUE(card && card->starts[0]);
    EXPECT_EQ(card->starts[0]->rows->size(), 2u);
  };
  m.refreshing = true;
  // The first refresh, as start-up runs it; the second field set marks it as the first.
  const OpResult listed = run_task(PendingOp::Refresh{m.shared_read(), true}, in);
  EXPECT_EQ(indexed_at_card, std::optional<bool>(false));
  EXPECT_TRUE(m.store->places_indexed());
  ASSERT_TRUE(listed.ok());
}

// What a user does as the first rows show, while the first refresh still lists the mailbox:
// a switch to Requests, a message opened there, a reply, a delete and Write are all taken at once;
// the listing's result then lands without undoing any of them, and the refresh the switch asked
// for starts after it.
TEST_F(MailboxTest, WhatIsDoneWhileTheMailboxIsReadStaysWhenTheListingLands) {
  // A request: a tier-1 message whose Reply-To carries its sender's key, so Reply and Delete have
  // an address and a kept copy to act on.
  const std::string request = [&] {
    const std::string text = message::build_frontmatter(
        {{"Subject", "a request"}, {"Reply-To", uri("bob@example.org", bob.key())}}, "hi");
    const Bytes env = message::seal(bob, Account::new_(key_of(1), 0).me().key(), view(text), kNow, true);
    m.store->store_inbox(message::message_id(env), env, kNow, 1, false);
    return ops::b32_hex(message::message_id(env));
  }();
  deliver("mail");
  m.page = Page::Mail;
  // Run as start-up runs it. The card is applied first, while the full listing's result is held
  // back until the user's actions are done.
  const PendingOp first = PendingOp::Refresh{m.shared_read(), true};  // as start-up starts it
  m.refreshing = true;
  std::optional<OpResult> card;
  TaskInput in = task_input(m);
  in.early = [&](OpResult r) { card = std::move(r); };
  OpResult listed = run_task(first, in);
  ASSERT_TRUE(card);
  // Applying the card starts nothing and leaves the listing marked as running.
  EXPECT_TRUE(apply(std::move(*card)).empty());
  ASSERT_TRUE(m.refreshing);

  EXPECT_TRUE(handle(Message::GotoMail(Folder::Requests)).empty());
  EXPECT_EQ(m.folder, Folder::Requests);
  EXPECT_TRUE(handle(Message::MessageSelected(Folder::Requests, request)).empty());
  ASSERT_TRUE(m.opened);
  EXPECT_EQ(m.opened->second.subject, "a request");
  EXPECT_TRUE(handle(Message::ReplyPressed()).empty());
  ASSERT_TRUE(m.compose);
  EXPECT_TRUE(handle(Message::DeletePressed()).empty());
  // Only the local copy is deleted; the Delete operation is returned at once, even while the
  // listing runs.
  const auto del = only<PendingOp::Delete>(handle(Message::DeleteConfirmed(false)));
  EXPECT_EQ(del.id, request);
  // Write puts the reply form into drafts and opens an empty form.
  EXPECT_TRUE(handle(Message::ComposePressed()).empty());
  EXPECT_EQ(m.compose, Compose{});
  EXPECT_EQ(m.drafts.size(), 1u);  // the reply, put aside by Write
  EXPECT_FALSE(m.fetching);

  // The listing's result keeps the page, folder, opened message and form. Its only operation is
  // the Refresh that the folder switch asked for and that waited behind it.
  const auto after = apply(std::move(listed));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].is<PendingOp::Refresh>());
  EXPECT_EQ(m.page, Page::Mail);
  EXPECT_EQ(m.folder, Folder::Requests);
  ASSERT_TRUE(m.opened);
  EXPECT_EQ(m.opened->second.id, request);
  EXPECT_EQ(m.compose, Compose{});
  ASSERT_EQ(m.folders[1].size(), 1u);
  EXPECT_FALSE(m.folders[1].unread(0));
  EXPECT_TRUE(m.folders[1].loaded);

  // The delete and the refresh after the switch: the request is gone.
  settle({PendingOp(del), after[0]});
  EXPECT_TRUE(m.folders[1].empty());
  EXPECT_EQ(m.folders[0].size(), 1u);
  EXPECT_FALSE(m.refreshing);
}

TEST_F(MailboxTest, SelectingAListedRowMarksItReadInPlace) {
  const std::string id = ops::b32_hex(deliver("first"));
  settle(handle(Message::MessageSelected(Folder::Inbox, id)));
  ASSERT_EQ(m.folders[0].size(), 1u);
  Row unread = m.folders[0][0];
  unread.unread = true;
  testing::set_rows(m, 0, {unread});
  // RowsRef is kept to show the selection reuses the listed rows and does not list again.
  const RowsRef listed = m.folders[0].rows;
  deliver("second");
  EXPECT_TRUE(handle(Message::MessageSelected(Folder::Inbox, id)).empty());
  ASSERT_TRUE(m.opened);
  // Only the mark of the listed row changes; the new message waits for the next listing.
  EXPECT_EQ(m.folders[0].rows, listed);
  EXPECT_FALSE(m.folders[0].unread(0));
  EXPECT_EQ(m.folders[0].unread_count(), 0u);
}

TEST_F(MailboxTest, AnIdMarkedInAnEarlierRunIsNotAppendedAgain) {
  const std::string id = ops::b32_hex(deliver("x"));
  write_file(m.read_path(), id + "\n");
  // A new model loads the read file written by an earlier run, so the id counts as marked and is
  // not written again.
  m = fresh();
  give_seed();
  handle(Message::MessageSelected(Folder::Inbox, id));
  EXPECT_TRUE(m.opened);
  EXPECT_EQ(read_file(m.read_path()), id + "\n");
}

TEST_F(MailboxTest, AMessageThatDoesNotOpenShowsWhyAndKeepsTheMark) {
  const std::string id = ops::b32_hex(deliver("x"));
  m.opened.emplace(Folder::Inbox, OpenedMsg{});
  // The id exists only in the inbox, so opening it from Requests fails. The folder still switches,
  // and the read mark is kept.
  handle(Message::MessageSelected(Folder::Requests, id));
  EXPECT_FALSE(m.opened);
  expect_failure("message not found");
  EXPECT_EQ(m.folder, Folder::Requests);
  EXPECT_TRUE(m.read.ids.count(id));

  // "zz" is not 64 hex characters, so it is refused before any lookup.
  handle(Message::MessageSelected(Folder::Inbox, "zz"));
  expect_failure("message ids are 64 hex characters");
}

// Opening a message neither closes nor stashes a form being written.
TEST_F(MailboxTest, SelectingKeepsAnOpenComposeForm) {
  const std::string id = ops::b32_hex(deliver("x"));
  m.compose = Compose{"to", "", "", {}, std::nullopt};
  handle(Message::MessageSelected(Folder::Inbox, id));
  EXPECT_TRUE(m.compose);
  EXPECT_TRUE(m.drafts.empty());
}

// A tick does nothing while a listing runs, and lists nothing while no fetch runs. Only while
// fetching does it list again, showing the new message as unread.
TEST_F(MailboxTest, FetchTickRelistsOnlyWhileFetching) {
  deliver("one");
  m.refreshing = true;  // a refresh's listing runs
  EXPECT_TRUE(handle(Message::FetchTick()).empty());
  m.refreshing = false;
  settle(handle(Message::FetchTick()));
  EXPECT_TRUE(m.folders[0].empty());
  m.fetching = true;
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 1u);
  EXPECT_TRUE(m.folders[0].unread(0));
}

TEST_F(MailboxTest, FetchTickRelistsOnlyWhenTheStoreOrTheReadMarksChanged) {
  m.fetching = true;
  const std::string first = ops::b32_hex(deliver("one"));
  // The listed row for an id with its current unread mark, or nullopt when the id is not listed.
  auto row = [&](const std::string& id) -> std::optional<Row> {
    const std::size_t at = m.folders[0].rows->find(id);
    if (at == FolderRows::npos) return std::nullopt;
    Row r = m.folders[0][at];
    r.unread = m.folders[0].unread(at);
    return r;
  };
  // A stand-in subject shows whether the folders were listed again.
  auto stand_in = [&] {
    std::vector<Row> rows = m.folders[0].rows->copy();
    for (Row& r : rows) {
      if (r.id == first) r.subject = "kept";
    }
    testing::set_rows(m, 0, rows);
  };
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 1u);
  // Nothing stored since: the tick keeps the folders as they are.
  stand_in();
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 1u);
  EXPECT_EQ(row(first)->subject, "kept");
  // A stored message is listed at the next tick.
  deliver("two");
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 2u);
  EXPECT_EQ(row(first)->subject, "one");
  // So is a new read mark, without any store change.
  stand_in();
  // A read mark alone, with no store change, also makes the next tick list again. The listing
  // reports the marked id in read_since.
  m.read.mark(first);
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 2u);
  EXPECT_EQ(row(first)->subject, "one");
  EXPECT_FALSE(row(first)->unread);
  EXPECT_EQ(m.folders[0].read_since, std::set<std::string>{first}) << "the listing gave it read";
}

TEST_F(MailboxTest, FetchTickRelistsAfterTheFoldersCameFromASnapshot) {
  m.fetching = true;
  deliver("one");
  settle(handle(Message::FetchTick()));
  ASSERT_EQ(m.folders[0].size(), 1u);
  // A snapshot that does not know the message arrives (its rows made after the ones shown):
  // the next tick lists again.
  Snapshot without;
  // The snapshot's inbox is empty, so applying it hides the row. The following tick must not treat
  // the folders as current and lists again.
  without.lists[0] = std::vector<Row>{};
  apply(OpResult::SnapshotLoaded{without});
  ASSERT_TRUE(m.folders[0].empty());
  m.fetching = true;
  settle(handle(Message::FetchTick()));
  EXPECT_EQ(m.folders[0].size(), 1u);
}

// =============================================================================================
// Drafts

TEST_F(UpdateTest, OpeningADraftMovesItIntoTheForm) {
  // Opening a draft replaces the form without stashing it, removes that draft from the list and
  // the drafts file, and clears the contact selection.
  m.drafts = {Draft{"a", "to-a", "s-a", "b-a", {"X: 1"}, "irt", 10}, Draft{"b", "to-b", "", "", {}, std::nullopt, 11}};
  m.contact = "c";
  m.compose = Compose{"dropped", "", "", {}, std::nullopt};
  handle(Message::MessageSelected(Folder::Drafts, "a"));
  EXPECT_EQ(m.compose, (Compose{"to-a", "s-a", "b-a", {"X: 1"}, "irt"}));
  EXPECT_TRUE(m.compose_opened);
  ASSERT_EQ(m.drafts.size(), 1u);
  EXPECT_EQ(m.drafts[0].id, "b");
  EXPECT_EQ(ops::load_drafts(m.drafts_path()), m.drafts);
  EXPECT_FALSE(m.contact);
}

TEST_F(UpdateTest, ANulInAFormOrAReplyShowsAsAReplacementCharacter) {
  using namespace std::string_literals;
  // The replacement character that stands in for a NUL byte in form fields and reply texts.
  const std::string r = "\xEF\xBF\xBD";
  m.drafts = {Draft{"a", "to\0"s, "s\0"s, "b\0ody"s, {"X: 1\0"s}, std::nullopt, 10}};
  handle(Message::MessageSelected(Folder::Drafts, "a"));
  EXPECT_EQ(m.compose, (Compose{"to" + r, "s" + r, "b" + r + "ody", {"X: 1" + r}, std::nullopt}));

  const Identity bob = Identity::from_seed(key_of(2));
  // NULs in the reply address, the subject and a header value all carry through to the dialog and
  // the form as replacement characters.
  m.opened.emplace(Folder::Inbox, opened_msg(bob, "bob@h\0"s, "s\0"s, {{"x-ticket", "4\0" "2"s}}));
  handle(Message::ReplyPressed());
  const auto* d = m.dialog ? m.dialog->get_if<Dialog::Reply>() : nullptr;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rows, std::vector<std::string>{"x-ticket: 4" + r + "2"});
  handle(Message::ReplyConfirmed(true));
  ASSERT_TRUE(m.compose);
  EXPECT_EQ(m.compose->to, "bob@h" + r);
  EXPECT_EQ(m.compose->subject, "Re: s" + r);
  EXPECT_EQ(m.compose->headers, std::vector<std::string>{"x-ticket: 4" + r + "2"});
}

TEST_F(UpdateTest, AnUnknownDraftChangesNothingButTheContactSelection) {
  m.drafts = {Draft{"a", "to", "", "", {}, std::nullopt, 10}};
  m.contact = "c";
  m.own_selected = true;
  const State before = capture(m);
  // "A" matches no draft id ("a" differs in case), so nothing but the contact selection changes.
  handle(Message::MessageSelected(Folder::Drafts, "A"));
  EXPECT_EQ(diff(before, capture(m)), "contact own_selected ");
}

TEST_F(UpdateTest, StashDraftSavesAnyTextAndDropsBlankForms) {
  // A form holding only whitespace is dropped without a draft or status, and Write still opens an
  // empty form.
  m.compose = Compose{" ", "\t", "\n", {"  ", ""}, std::nullopt};
  handle(Message::ComposePressed());
  EXPECT_TRUE(m.drafts.empty());
  EXPECT_FALSE(m.status);
  EXPECT_EQ(m.compose, Compose{});
  EXPECT_TRUE(m.compose_opened);

  // A single non-blank header is enough to keep the form. Its rows are saved as they are, blank
  // row included.
  m.compose = Compose{"", "", "", {"", "X-Only: 1"}, "irt"};
  m.compose_opened = false;
  handle(Message::ComposePressed());
  ASSERT_EQ(m.drafts.size(), 1u);
  const Draft& d = m.drafts[0];
  // The id is the hex of the first eight random bytes of a fresh env.
  EXPECT_EQ(d.id, "0102030405060708");
  EXPECT_EQ(d.at, kNow);
  EXPECT_EQ(d.headers, (std::vector<std::string>{"", "X-Only: 1"}));
  EXPECT_EQ(d.in_reply_to, std::optional<std::string>("irt"));
  expect_note("draft saved");
  EXPECT_EQ(ops::load_drafts(m.drafts_path()), m.drafts);

  // Each stash makes a new id.
  m.compose = Compose{"x", "", "", {}, std::nullopt};
  // Selecting the own identity also puts the form aside; its draft takes the next eight random
  // bytes, so the id differs.
  handle(Message::OwnSelected());
  ASSERT_EQ(m.drafts.size(), 2u);
  EXPECT_NE(m.drafts[1].id, m.drafts[0].id);
}

TEST_F(UpdateTest, DraftRowsAreNewestFirstWithTiesInSaveOrder) {
  m.folder = Folder::Drafts;
  // Rows are ordered newest first, and equal times keep the save order: b (9), then a and c (both
  // 5).
  m.drafts = {Draft{"a", "ta", "sa", "", {}, std::nullopt, 5}, Draft{"b", "tb", "sb", "", {}, std::nullopt, 9},
              Draft{"c", "tc", "sc", "", {}, std::nullopt, 5}};
  // A draft row shows its recipient and subject and is never unread.
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Row{"b", "tb", "sb", 9, false}));
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[2].id, "c");

  testing::set_rows(m, 1, {Row{"r", "f", "s", 1, true}});
  m.folder = Folder::Requests;
  // In any other folder, rows() is what the folder shows.
  EXPECT_EQ(m.rows(), m.folders[1].shown());
}

// =============================================================================================
// Fetching

TEST_F(UpdateTest, FetchPressedStartsAFetchWithTheSharedFlag) {
  m.stop->store(true);
  m.compose = Compose{"x", "", "", {}, std::nullopt};
  // The Fetch shares the model's stop flag and clears it, the model becomes busy, and the open
  // form goes to drafts.
  const auto f = only<PendingOp::Fetch>(handle(Message::FetchPressed()));
  EXPECT_EQ(f.stop, m.stop);
  EXPECT_FALSE(m.stop->load());
  EXPECT_TRUE(m.fetching);
  EXPECT_EQ(m.drafts.size(), 1u);
}

// Cancel sets the flag only while a fetch runs; a listing alone does not count.
TEST_F(UpdateTest, CancelSetsTheFlagOnlyWhileBusy) {
  handle(Message::FetchCancelled());
  EXPECT_FALSE(m.stop->load());
  m.refreshing = true;  // a listing is no busy state
  handle(Message::FetchCancelled());
  EXPECT_FALSE(m.stop->load());
  m.fetching = true;
  handle(Message::FetchCancelled());
  EXPECT_TRUE(m.stop->load());
  EXPECT_TRUE(m.fetching);
}

TEST_F(UpdateTest, AFetchStartsOnlyFromIdleAndARefreshWaitsOnlyForAnotherRefresh) {
  // start() succeeds only from idle, so a second call while the first fetch runs fails.
  EXPECT_TRUE(m.start());
  EXPECT_FALSE(m.start());
  // While fetching, a refresh (the one asked for before the fetch) still lists, and leaves the
  // fetch's flag and label alone.
  m.stop->store(true);
  m.read.mark("x");
  // A refresh may start during a fetch, carrying the read marks, and leaves the fetch's flag and
  // busy state alone.
  const auto during = m.refresh();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->get_if<PendingOp::Refresh>()->read, ReadSet{"x"});
  EXPECT_TRUE(m.stop->load());
  EXPECT_TRUE(m.fetching);
  // A second one waits for the one that runs.
  EXPECT_FALSE(m.refresh());
  EXPECT_TRUE(m.refresh_again);

  // With no fetch running, a refresh leaves the flag set, for a ticker left from a fetch that
  // ended; the next fetch's start clears it.
  m = fresh();
  m.stop->store(true);
  ASSERT_TRUE(m.refresh());
  EXPECT_TRUE(m.stop->load());
  EXPECT_FALSE(m.fetching);
  EXPECT_TRUE(m.refreshing);
  EXPECT_TRUE(m.start());
  EXPECT_FALSE(m.stop->load());
}

// =============================================================================================
// Compose

TEST_F(UpdateTest, FormEditsNeedAnOpenForm) {
  const State before = capture(m);
  // With no form open, none of the form edits change anything.
  for (const Message& msg : {Message::ComposeToChanged("t"), Message::ComposeSubjectChanged("s"),
                             Message::ComposeBodyChanged("b"), Message::ComposeHeaderAdded(),
                             Message::ComposeHeaderChanged(0, "x"), Message::ComposeHeaderRemoved(0)}) {
    handle(msg);
  }
  EXPECT_EQ(diff(before, capture(m)), "");

  handle(Message::ComposePressed());
  handle(Message::ComposeToChanged("t"));
  handle(Message::ComposeSubjectChanged("s"));
  handle(Message::ComposeBodyChanged("b"));
  handle(Message::ComposeHeaderAdded());
  // Three blank header rows. Changing 0 and 2 gives "A: 1", "", "C: 3"; index 3 is out of range
  // and ignored; removing 1 leaves "A: 1", "C: 3"; removing 2 is then out of range and ignored.
  handle(Message::ComposeHeaderAdded());
  handle(Message::ComposeHeaderAdded());
  handle(Message::ComposeHeaderChanged(0, "A: 1"));
  handle(Message::ComposeHeaderChanged(2, "C: 3"));
  handle(Message::ComposeHeaderChanged(3, "ignored"));
  handle(Message::ComposeHeaderRemoved(1));
  handle(Message::ComposeHeaderRemoved(2));
  EXPECT_EQ(m.compose, (Compose{"t", "s", "b", {"A: 1", "C: 3"}, std::nullopt}));

  // Closing drops the form without saving a draft.
  handle(Message::ComposeClosed());
  EXPECT_FALSE(m.compose);
  EXPECT_TRUE(m.drafts.empty());
}

TEST_F(UpdateTest, SendChecksTheFormAndKeepsItOnFailure) {
  // Send with no form does nothing.
  EXPECT_TRUE(handle(Message::SendPressed()).empty());
  EXPECT_FALSE(m.status);

  struct Case {
    Compose form;
    std::string failure;
  };
  // The dash that joins the two parts of the header failure text.
  const std::string em = "\xE2\x80\x94";
  // Header numbers count every row, blanks included, so "no colon" is header 3. Subject may not be
  // set as a header. Names repeated in another case are reported in lower case. A subject must not
  // hold a line break.
  const Case cases[] = {
      {Compose{" \t", "s", "b", {}, std::nullopt}, "enter a recipient"},
      {Compose{"bob", "", "", {"", "X-A: 1", "no colon"}, std::nullopt},
       "header 3: a header is `Key: value` " + em + " the colon is missing"},
      {Compose{"bob", "", "", {"Subject: x"}, std::nullopt}, "header 1: Subject is attached by the client and cannot be set"},
      {Compose{"bob", "", "", {"X-A: 1", "x-a: 2"}, std::nullopt}, "x-a is set twice"},
      {Compose{"bob", "one\ntwo", "", {}, std::nullopt}, "a subject must stay on one line"},
  };
  for (const Case& c : cases) {
    m.compose = c.form;
    EXPECT_TRUE(handle(Message::SendPressed()).empty());
    expect_failure(c.failure);
    EXPECT_EQ(m.compose, c.form);
  }
}

TEST_F(UpdateTest, SendReturnsTheCheckedFormAndClosesIt) {
  // The recipient and subject are trimmed, a trailing line break included; the body goes
  // unchanged. Blank header rows are skipped, and each name and value is trimmed; "X-B:" gives an
  // empty value. The untouched form goes with the Send, so a failure can bring it back.
  const Compose form{"  bob@example.org ", "  Hi there \n", " body \n", {"", " X-A :  v ", "X-B:"}, "irt"};
  m.compose = form;
  const auto s = only<PendingOp::Send>(handle(Message::SendPressed()));
  EXPECT_EQ(s.to, "bob@example.org");
  EXPECT_EQ(s.subject, "Hi there");
  EXPECT_EQ(s.body, " body \n");
  EXPECT_EQ(s.headers, (HeaderList{{"X-A", "v"}, {"X-B", ""}}));
  EXPECT_EQ(s.in_reply_to, std::optional<std::string>("irt"));
  EXPECT_EQ(s.form, form);
  EXPECT_FALSE(m.compose);
  EXPECT_TRUE(m.drafts.empty());
}

// =============================================================================================
// Reply

TEST_F(UpdateTest, ReplyAddressAndSubject) {
  const Identity bob = Identity::from_seed(key_of(2));
  struct Case {
    Folder folder;
    std::optional<std::string> reply_to;
    std::string from;
    std::string subject;
    std::optional<std::string> to;  // nothing: the failure
    std::string reply_subject;
  };
  // A sender shown only in the shortened key form, with no address to reply to.
  const std::string shortened = "<ABCDEFGHIJKLMNOPQRST\xE2\x80\xA6>";
  // Reply-To wins over the sender; without it the shown sender is used, and a request showing only
  // the shortened key cannot be answered. "Re: " is added unless the subject already starts with
  // exactly "Re: " ("RE:" gets it too), and an empty subject stays empty. For a sent copy the
  // reply goes to its recipient, falling back to Reply-To when that is empty.
  const Case cases[] = {
      {Folder::Inbox, "quop://bob@h/KEY", "bob@h", "hello", "quop://bob@h/KEY", "Re: hello"},
      {Folder::Inbox, std::nullopt, "bob@h", "Re: hello", "bob@h", "Re: hello"},
      {Folder::Inbox, std::nullopt, "bob@h", "RE: hello", "bob@h", "Re: RE: hello"},
      {Folder::Inbox, std::nullopt, "bob@h", "", "bob@h", ""},
      {Folder::Inbox, std::nullopt, "", "x", "", "Re: x"},
      {Folder::Requests, std::nullopt, shortened, "x", std::nullopt, ""},
      {Folder::Requests, "odd text", shortened, "x", "odd text", "Re: x"},
      // A sent copy carries our own Reply-To: the reply goes to its recipient.
      {Folder::Sent, "quop://me@h/MINE", "bob@h", "x", "bob@h", "Re: x"},
      {Folder::Sent, "quop://me@h/MINE", "", "x", "quop://me@h/MINE", "Re: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " / " + c.subject);
    OpenedMsg o = opened_msg(bob, c.reply_to, c.subject);
    o.from = c.from;
    m.opened.emplace(c.folder, o);
    m.compose.reset();
    m.status.reset();
    EXPECT_TRUE(handle(Message::ReplyPressed()).empty());
    if (!c.to) {
      expect_failure("this sender left no address to reply to");
      EXPECT_FALSE(m.compose);
      continue;
    }
    // The form opens directly, with no dialog, when the message has no header lines to offer, and
    // its in-reply-to is the opened message's id.
    EXPECT_EQ(m.compose, (Compose{*c.to, c.reply_subject, "", {}, o.id}));
    EXPECT_TRUE(m.compose_opened);
    EXPECT_FALSE(m.dialog);
  }
}

TEST_F(UpdateTest, ReplyWithHeaderLinesAsks) {
  EXPECT_TRUE(handle(Message::ReplyPressed()).empty());
  EXPECT_FALSE(m.compose);

  const Identity bob = Identity::from_seed(key_of(2));
  // in-reply-to is not offered; the other header is offered with its value trimmed.
  const OpenedMsg o = opened_msg(bob, "bob@h", "s", {{"in-reply-to", "x"}, {"x-ticket", " 42 "}});
  m.opened.emplace(Folder::Inbox, o);
  // Another open dialog is replaced by the reply dialog.
  m.dialog = Dialog(Dialog::Rotate{});
  handle(Message::ReplyPressed());
  const Dialog expected(Dialog::Reply{"bob@h", "Re: s", o.id, {"x-ticket: 42"}});
  EXPECT_EQ(m.dialog, expected);
  EXPECT_FALSE(m.compose);

  // Confirming with true copies the offered header lines into the form; false opens the same form
  // without them.
  handle(Message::ReplyConfirmed(true));
  EXPECT_FALSE(m.dialog);
  EXPECT_EQ(m.compose, (Compose{"bob@h", "Re: s", "", {"x-ticket: 42"}, o.id}));

  m.compose.reset();
  m.dialog = expected;
  handle(Message::ReplyConfirmed(false));
  EXPECT_EQ(m.compose, (Compose{"bob@h", "Re: s", "", {}, o.id}));

  m.compose.reset();
  m.dialog = expected;
  handle(Message::ReplyCancelled());
  EXPECT_FALSE(m.dialog);
  EXPECT_FALSE(m.compose);

  // Another dialog is dropped and nothing opens.
  m.dialog = Dialog(Dialog::Rotate{});
  handle(Message::ReplyConfirmed(true));
  EXPECT_FALSE(m.dialog);
  EXPECT_FALSE(m.compose);
}

// =============================================================================================
// Delete

TEST_F(UpdateTest, DeleteAsksThenDeletesWhereACopyExists) {
  EXPECT_TRUE(handle(Message::DeletePressed()).empty());
  EXPECT_FALSE(m.dialog);

  const Identity bob = Identity::from_seed(key_of(2));
  struct Case {
    bool kept, everywhere, remote;
  };
  // Each case pairs kept and everywhere, and expects remote only when both are set.
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                       Case{false, false, false}}) {
    OpenedMsg o = opened_msg(bob, std::nullopt);
    o.kept = c.kept;
    m.opened.emplace(Folder::Requests, o);
    handle(Message::DeletePressed());
    // The delete dialog records the message id, whether a copy is kept and the folder it came
    // from.
    EXPECT_EQ(m.dialog, Dialog(Dialog::Delete{o.id, c.kept, Folder::Requests}));
    const auto d = only<PendingOp::Delete>(handle(Message::DeleteConfirmed(c.everywhere)));
    EXPECT_EQ(d.id, o.id);
    EXPECT_EQ(d.folder, Folder::Requests);
    EXPECT_EQ(d.remote, c.remote);
    EXPECT_FALSE(m.dialog);
    // Deleting leaves the message open; only the dialog closes.
    EXPECT_TRUE(m.opened);
  }

  handle(Message::DeletePressed());
  handle(Message::DeleteCancelled());
  EXPECT_FALSE(m.dialog);
  m.dialog = Dialog(Dialog::Rotate{});
  // Without a delete dialog, confirming closes the dialog that is open and starts nothing.
  EXPECT_TRUE(handle(Message::DeleteConfirmed(true)).empty());
  EXPECT_FALSE(m.dialog);
  EXPECT_TRUE(handle(Message::DeleteConfirmed(true)).empty());
}

// =============================================================================================
// Accept and block from the open message

TEST_F(UpdateTest, AcceptAndBlockTheSenderOfTheOpenMessage) {
  const Identity bob = Identity::from_seed(key_of(2));
  const Identity eve = Identity::from_seed(key_of(3));
  struct Case {
    std::optional<std::string> reply_to;
    std::string key;  // sender key text
    std::string accept_failure, block_failure;  // empty: the operation starts
  };
  const std::string own = uri("bob@example.org", bob.key());
  // Accept and Block need a Reply-To that parses as an address with a key, a sender key that
  // parses (50 characters are too few), and the address's key equal to the key that signed the
  // message. A plain address carries no key and fails that last check.
  const Case cases[] = {
      {own, crypto::b32(bob.key()), "", ""},
      {std::nullopt, crypto::b32(bob.key()), "this sender left no address to accept",
       "this sender left no address to block"},
      {"not an address", crypto::b32(bob.key()), "the sender's reply address does not parse",
       "the sender's reply address does not parse"},
      {own, "!!", "the sender's key does not parse", "the sender's key does not parse"},
      {own, crypto::b32(bob.key()).substr(0, 50), "the sender's key does not parse", "the sender's key does not parse"},
      // The address must carry the key that signed the message.
      {uri("bob@example.org", eve.key()), crypto::b32(bob.key()),
       "the sender's reply address does not carry the key that signed the message",
       "the sender's reply address does not carry the key that signed the message"},
      {"bob@example.org", crypto::b32(bob.key()),
       "the sender's reply address does not carry the key that signed the message",
       "the sender's reply address does not carry the key that signed the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply_to.value_or("(none)") + " " + c.key);
    OpenedMsg o = opened_msg(bob, c.reply_to);
    o.key = c.key;
    m.opened.emplace(Folder::Requests, o);

    m.status.reset();
    auto ops = handle(Message::AcceptPressed());
    if (c.accept_failure.empty()) {
      const auto a = only<PendingOp::Accept>(ops);
      // The operation gets the bare address, without scheme or key.
      EXPECT_EQ(a.address, "bob@example.org");
      EXPECT_EQ(a.key, bob.key());
      EXPECT_FALSE(m.status);
    } else {
      EXPECT_TRUE(ops.empty());
      expect_failure(c.accept_failure);
    }

    m.status.reset();
    ops = handle(Message::BlockPressed());
    if (c.block_failure.empty()) {
      EXPECT_EQ(only<PendingOp::Block>(ops).address, "bob@example.org");
    } else {
      EXPECT_TRUE(ops.empty());
      expect_failure(c.block_failure);
    }
  }
}

// Accept acts only on a message from Requests, silently elsewhere; Block acts from any folder.
TEST_F(UpdateTest, AcceptOnlyFromRequestsBlockFromAnyFolder) {
  const Identity bob = Identity::from_seed(key_of(2));
  EXPECT_TRUE(handle(Message::AcceptPressed()).empty());
  EXPECT_TRUE(handle(Message::BlockPressed()).empty());
  m.opened.emplace(Folder::Inbox, opened_msg(bob, uri("bob@example.org", bob.key())));
  EXPECT_TRUE(handle(Message::AcceptPressed()).empty());
  EXPECT_FALSE(m.status);
  only<PendingOp::Block>(handle(Message::BlockPressed()));
}

// =============================================================================================
// Contacts

class ContactsTest : public UpdateTest {
 protected:
  // Two entries share the address carol@h, with keys 3 and 4, so first-match lookups can be told
  // apart; odd@h has a key that does not parse.
  ContactsTest() {
    Snapshot snap;
    snap.contacts = {Contact{"carol@h", crypto::b32(key_of(3)), "fp", true, false},
                     Contact{"carol@h", crypto::b32(key_of(4)), "fp", true, false},
                     Contact{"odd@h", "notbase32!", "fp", false, std::nullopt}};
    m.snapshot = snap;
  }
};

TEST_F(ContactsTest, SelectingAContactOrTheOwnIdentity) {
  m.page = Page::Settings;
  m.opened.emplace(Folder::Sent, OpenedMsg{});
  m.folder = Folder::Sent;
  m.own_selected = true;
  m.compose = Compose{"x", "", "", {}, std::nullopt};
  // Choosing a contact shows the mail page but keeps the folder and opened message. It puts the
  // form into drafts and clears the own-identity selection; OwnSelected does the opposite.
  handle(Message::ContactSelected("carol@h"));
  EXPECT_EQ(m.contact, std::optional<std::string>("carol@h"));
  EXPECT_FALSE(m.own_selected);
  EXPECT_EQ(m.page, Page::Mail);
  EXPECT_TRUE(m.opened);
  EXPECT_EQ(m.folder, Folder::Sent);
  EXPECT_EQ(m.drafts.size(), 1u);

  m.page = Page::Settings;
  handle(Message::OwnSelected());
  EXPECT_TRUE(m.own_selected);
  EXPECT_FALSE(m.contact);
  EXPECT_EQ(m.page, Page::Mail);
}

// Blank text starts nothing; other text is trimmed in the operation but kept as typed in the
// model.
TEST_F(ContactsTest, ImportTrimsAndNeedsText) {
  handle(Message::ContactImportChanged("   "));
  EXPECT_TRUE(handle(Message::ContactImportPressed()).empty());
  handle(Message::ContactImportChanged(" quop://x@h/k \n"));
  EXPECT_EQ(only<PendingOp::ImportContact>(handle(Message::ContactImportPressed())).text, "quop://x@h/k");
  EXPECT_EQ(m.contact_import, " quop://x@h/k \n");
}

// Write addresses the first contact with that address (key 3, not 4). An unknown address, or no
// snapshot, leaves the key part empty.
TEST_F(ContactsTest, WriteUsesTheFirstContactsKey) {
  handle(Message::ContactWrite("carol@h"));
  EXPECT_EQ(m.compose, (Compose{"quop://carol@h/" + crypto::b32(key_of(3)), "", "", {}, std::nullopt}));
  EXPECT_TRUE(m.compose_opened);
  handle(Message::ContactWrite("nobody@h"));
  EXPECT_EQ(m.compose->to, "quop://nobody@h/");
  m.snapshot.reset();
  handle(Message::ContactWrite("carol@h"));
  EXPECT_EQ(m.compose->to, "quop://carol@h/");
}

TEST_F(ContactsTest, AcceptBlockAndUnblock) {
  // ContactAccept decodes the key. A 31-byte key or text that does not parse starts nothing and
  // sets no status.
  const auto a = only<PendingOp::Accept>(handle(Message::ContactAccept("x@h", crypto::b32(key_of(7)))));
  EXPECT_EQ(a.address, "x@h");
  EXPECT_EQ(a.key, key_of(7));
  const Bytes short_key(31, 7);
  EXPECT_TRUE(handle(Message::ContactAccept("x@h", crypto::b32(short_key))).empty());
  EXPECT_TRUE(handle(Message::ContactAccept("x@h", "!!")).empty());
  EXPECT_FALSE(m.status);

  EXPECT_EQ(only<PendingOp::Block>(handle(Message::ContactBlock("x@h"))).address, "x@h");

  // Unblock accepts again with the first matching contact's key. A key that does not parse, or an
  // unknown address, starts nothing.
  const auto u = only<PendingOp::Accept>(handle(Message::ContactUnblock("carol@h")));
  EXPECT_EQ(u.address, "carol@h");
  EXPECT_EQ(u.key, key_of(3));
  EXPECT_TRUE(handle(Message::ContactUnblock("odd@h")).empty());
  EXPECT_TRUE(handle(Message::ContactUnblock("nobody@h")).empty());
  EXPECT_FALSE(m.status);
}

// =============================================================================================
// Applying results

struct ResultCase {
  std::string name;
  OpResult result;
};

// One result of each kind, success and failure. For Generic, setting the third field marks a
// result that set the account, and setting the fourth marks the fetch's own result.
std::vector<ResultCase> every_result() {
  using ops::Failure;
  Snapshot snap;
  snap.lists[2] = {Row{"id", "to", "s", 1, true}};
  snap.who.address = "me@h";
  std::vector<ResultCase> out;
  out.push_back({"snapshot", OpResult::SnapshotLoaded{snap}});
  out.push_back({"snapshot failure", OpResult::SnapshotLoaded{Failure{"no snapshot"}}});
  out.push_back({"generic", OpResult::Generic{std::string("done"), std::nullopt}});
  out.push_back({"generic failure", OpResult::Generic{Failure{"broke"}, std::nullopt}});
  out.push_back({"fetched", OpResult::Generic{std::string("1 fetched, 1 stored"), std::nullopt, false, true}});
  out.push_back({"fetch failure", OpResult::Generic{Failure{"unreachable"}, std::nullopt, false, true}});
  out.push_back({"no offer", OpResult::PinOffered{std::optional<OpResult::Offer>{}}});
  out.push_back({"offer", OpResult::PinOffered{std::optional<OpResult::Offer>{
                              OpResult::Offer{Address::parse("me@h:5"), key_of(8)}}}});
  out.push_back({"offer failure", OpResult::PinOffered{Failure{"unreachable"}}});
  out.push_back({"pinned", OpResult::Pinned{ops::Outcome<>{}}});
  out.push_back({"pinned failure", OpResult::Pinned{Failure{"locked"}}});
  out.push_back({"exported", OpResult::Exported{std::pair<std::string, std::string>{"backup written to /x", "TEXT"}}});
  out.push_back({"exported failure", OpResult::Exported{Failure{"/x: denied"}}});
  return out;
}

// Each result is applied both while a fetch runs and while idle. Only the fetch's own results end
// the fetch. The stop flag ends set whenever no fetch still runs, and every Generic result,
// failures included, asks for one Refresh.
TEST_F(UpdateTest, OnlyTheFetchsOwnResultEndsItAndSetsItsStopFlag) {
  for (const ResultCase& c : every_result()) {
    for (const bool fetching : {true, false}) {
      SCOPED_TRACE(c.name + (fetching ? " while fetching" : " while idle"));
      m = fresh();
      m.fetching = fetching;
      m.stop->store(false);
      const auto ops = apply(c.result);
      // Every plain result, a failure too, shows the store as it is.
      const bool refreshes = c.result.is<OpResult::Generic>();
      EXPECT_EQ(ops.size(), refreshes ? 1u : 0u);
      // A refresh's listing, or another operation, ran beside the fetch, which goes on.
      const bool own = c.name == "fetched" || c.name == "fetch failure";
      const bool still = fetching && !own;
      EXPECT_EQ(m.fetching, still);
      // The flag is the running fetch's: no other result sets it. With none running, any result
      // sets it, and the refresh it starts leaves it set: only a fetch's start clears it.
      EXPECT_EQ(m.stop->load(), !still);
    }
  }
}

// A delete asked for before the fetch finishes while the fetch runs: its text is kept for later,
// yet the fetch goes on with its flag and its ticks, a second Fetch starts nothing, and the status
// strip still says fetching. Only the fetch's own result ends it.
TEST_F(UpdateTest, AnotherOperationsResultLeavesTheFetchRunning) {
  // One inbox row, so the fetching line reads "1 in inbox".
  testing::set_rows(m, 0, {Row{"a", "f", "s", 1, true}});
  only<PendingOp::Fetch>(handle(Message::FetchPressed()));
  ASSERT_TRUE(m.fetching);
  // The line shown while fetching; it must stay the same through the other result below.
  const StatusLine fetching_line{"fetching\u2026 1 in inbox", false, true, true};
  ASSERT_EQ(status_line(m), fetching_line);

  // A delete's result shows its status and asks for a refresh, yet the fetch goes on, with its
  // flag clear, and a second Fetch starts nothing.
  only<PendingOp::Refresh>(apply(OpResult::Generic{std::string("deleted"), std::nullopt}));
  EXPECT_TRUE(m.fetching);
  EXPECT_FALSE(m.stop->load());
  EXPECT_TRUE(handle(Message::FetchPressed()).empty());
  EXPECT_TRUE(m.fetching);
  EXPECT_FALSE(m.stop->load());
  EXPECT_EQ(status_line(m), fetching_line);
  EXPECT_EQ(m.status, std::optional<std::string>("deleted"));

  // Only the fetch's own result ends it, after which a new Fetch starts again.
  apply(OpResult::Generic{std::string("1 fetched, 1 stored"), std::nullopt, false, true});
  EXPECT_FALSE(m.fetching);
  EXPECT_EQ(status_line(m), (StatusLine{"1 fetched, 1 stored", false, false, false}));
  only<PendingOp::Fetch>(handle(Message::FetchPressed()));
}

// A send that fails while a fetch runs: its form comes back at once, and its failure, which the
// fetching line would cover, is shown with the fetch's own result, whatever that is. Once shown,
// it is not shown again.
TEST_F(UpdateTest, AFailureDuringAFetchIsShownWithTheFetchsResult) {
  // The send's failure, and the fetch's own failure text for the first case.
  const std::string refused = "bob.example:7463: no answer within 30 s";
  const std::string own = "127.0.0.1:7463: no answer within 30 s";
  const Compose form{"bob@bob.example", "s", "typed body", {}, std::nullopt};
  struct Case {
    OpResult fetched;
    std::string shown;
  };
  // The held failure is shown first, then a line break, then the fetch's result. The line is
  // marked as an error even when the fetch succeeded.
  const Case cases[] = {
      {OpResult::Generic{ops::Failure{own}, std::nullopt, false, true}, refused + "\n" + own},
      {OpResult::Generic{std::string("2 fetched, 2 stored"), std::nullopt, false, true},
       refused + "\n2 fetched, 2 stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    m = fresh();
    only<PendingOp::Fetch>(handle(Message::FetchPressed()));
    // The failed send's form returns at once, while its failure waits behind the fetching line.
    apply(OpResult::Generic{ops::Failure{refused}, form});
    EXPECT_EQ(m.compose, form);
    EXPECT_TRUE(m.fetching);
    EXPECT_EQ(status_line(m), (StatusLine{"fetching\u2026 0 in inbox", false, true, true}));
    EXPECT_TRUE(handle(Message::FetchPressed()).empty());

    apply(c.fetched);
    EXPECT_FALSE(m.fetching);
    EXPECT_EQ(status_line(m), (StatusLine{c.shown, true, false, false})) << status_line(m).text;
    // The next result replaces the combined text, so the held failure is not shown twice.
    apply(OpResult::Generic{std::string("deleted"), std::nullopt});
    EXPECT_EQ(status_line(m), (StatusLine{"deleted", false, false, false}));
  }
}

TEST_F(UpdateTest, WhatEachResultShowsAndKeeps) {
  // The snapshot from the first case, used to check where its rows end up.
  const Snapshot snap = every_result()[0].result.get_if<OpResult::SnapshotLoaded>()->outcome.value();
  struct Expect {
    std::optional<std::string> status;
    bool error;
  };
  // A snapshot keeps the earlier status. Every other result sets its own text, with the error flag
  // following whether it failed.
  const std::map<std::string, Expect> expected = {
      {"snapshot", {"before", true}},
      {"snapshot failure", {"no snapshot", true}},
      {"generic", {"done", false}},
      {"generic failure", {"broke", true}},
      {"fetched", {"1 fetched, 1 stored", false}},
      {"fetch failure", {"unreachable", true}},
      {"no offer", {"This server's key is already pinned.", false}},
      {"offer",
       {"The server presented this key. Pin it only if the fingerprint matches what the operator published.", false}},
      {"offer failure", {"unreachable", true}},
      {"pinned", {"server key pinned", false}},
      {"pinned failure", {"locked", true}},
      {"exported", {"backup written to /x", false}},
      {"exported failure", {"/x: denied", true}},
  };
  for (const ResultCase& c : every_result()) {
    SCOPED_TRACE(c.name);
    m = fresh();
    m.status = "before";
    m.status_error = true;
    m.opened.emplace(Folder::Inbox, OpenedMsg{});
    m.contact = "c";
    // The state before includes a status, an opened message and a contact, so a result that
    // cleared any of them would show in the diff.
    const State before = capture(m);
    apply(c.result);
    const State after = capture(m);
    EXPECT_EQ(m.status, expected.at(c.name).status);
    EXPECT_EQ(m.status_error, expected.at(c.name).error);

    std::string changed = diff(before, after);
    if (c.name == "snapshot") {
      // Besides folders and snapshot, stop differs because no fetch was running, and any result
      // then sets the flag.
      EXPECT_EQ(changed, "folders snapshot stop ");
      // The rows are kept once: in the folders, not in the snapshot.
      Snapshot kept = snap;
      kept.lists = FolderLists{};
      EXPECT_EQ(m.snapshot, kept);
      EXPECT_EQ(m.shown_lists(), snap.lists);
    } else if (c.name == "offer") {
      EXPECT_EQ(changed, "pin_offer status status_error stop ");
      EXPECT_EQ(m.pin_offer, (OpResult::Offer{Address::parse("me@h:5"), key_of(8)}));
    } else if (c.name == "exported") {
      EXPECT_EQ(changed, "export_ status status_error stop ");
      EXPECT_EQ(m.export_, std::optional<std::string>("TEXT"));
    } else if (c.name == "generic" || c.name == "fetched") {
      // A plain success changes the status and its flag and starts a refresh, so refreshing also
      // differs.
      EXPECT_EQ(changed, "status status_error stop refreshing ");
    } else if (c.name == "generic failure" || c.name == "fetch failure") {
      EXPECT_EQ(changed, "status stop refreshing ");
    } else if (expected.at(c.name).error) {
      // Other failures keep the error flag set, so only the status text and the stop flag differ,
      // and the status differs only when its text changed.
      EXPECT_EQ(changed, std::string(expected.at(c.name).status == "before" ? "" : "status ") + "stop ");
    } else {
      EXPECT_EQ(changed, "status status_error stop ");
    }
  }
}

// The refresh after a success carries every current read mark.
TEST_F(UpdateTest, GenericSuccessRefreshesWithTheReadMarks) {
  m.read.mark("a");
  m.read.mark("b");
  const auto ops = apply(OpResult::Generic{std::string("sent"), std::nullopt});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].get_if<PendingOp::Refresh>()->read, (ReadSet{"a", "b"}));

  // A second result finds no fetch running and sets the flag again.
  apply(OpResult::Pinned{ops::Outcome<>{}});
  EXPECT_FALSE(m.fetching);
  EXPECT_TRUE(m.stop->load());
}

TEST_F(UpdateTest, ARegistrationOrRecallOpensTheInbox) {
  // Only a result that set the account leaves the sign-up page, and it always lands on the Inbox.
  const std::pair<OpResult, bool> cases[] = {
      {OpResult::Generic{std::string("registered"), std::nullopt, true}, true},
      {OpResult::Generic{std::string("restored at rotation 2"), std::nullopt, true}, true},
      {OpResult::Generic{std::string("imported x"), std::nullopt}, false},
      {OpResult::Generic{ops::Failure{"refused"}, std::nullopt}, false},
  };
  // A result that set the account leaves sign-up for the inbox and clears the opened message and
  // the own-identity selection. Anything else leaves the page, the folder and the selection as
  // they were.
  for (const auto& [result, opens] : cases) {
    SCOPED_TRACE(result.ok() ? result.get_if<OpResult::Generic>()->outcome.value() : result.failure());
    m = fresh();
    m.page = Page::Signup;
    m.folder = Folder::Sent;
    m.opened.emplace(Folder::Sent, OpenedMsg{});
    m.own_selected = true;
    const auto ops = apply(result);
    EXPECT_EQ(m.page, opens ? Page::Mail : Page::Signup);
    EXPECT_EQ(m.folder, opens ? Folder::Inbox : Folder::Sent);
    EXPECT_EQ(m.opened.has_value(), !opens);
    EXPECT_EQ(m.own_selected, !opens);
    // Every plain result starts a refresh: after a success it loads the new mailbox.
    EXPECT_EQ(ops.size(), 1u);
  }
}

TEST_F(UpdateTest, AFailedSendBringsTheFormBack) {
  const Compose form{"bob", "s", "typed body", {"X: 1"}, std::nullopt};
  // With no form open, the failed send's form comes back, opened. No draft is made, and a refresh
  // still starts.
  only<PendingOp::Refresh>(apply(OpResult::Generic{ops::Failure{"unreachable"}, form}));
  EXPECT_EQ(m.compose, form);
  EXPECT_TRUE(m.compose_opened);
  expect_failure("unreachable");
  EXPECT_TRUE(m.drafts.empty());
}

TEST_F(UpdateTest, AFailedSendGoesToDraftsWhenAnotherFormIsOpen) {
  const Compose other{"carol", "", "new", {}, std::nullopt};
  m.compose = other;
  m.compose_opened = false;
  const Compose form{"bob", "s", "typed body", {"X: 1"}, "irt"};
  // With another form open, that form stays, and the failed one becomes a draft with a new id and
  // the current time; the failure says so.
  apply(OpResult::Generic{ops::Failure{"unreachable"}, form});
  EXPECT_EQ(m.compose, other);
  EXPECT_FALSE(m.compose_opened);
  ASSERT_EQ(m.drafts.size(), 1u);
  EXPECT_EQ(m.drafts[0], (Draft{"0102030405060708", "bob", "s", "typed body", {"X: 1"}, "irt", kNow}));
  EXPECT_EQ(ops::load_drafts(m.drafts_path()), m.drafts);
  expect_failure("unreachable (the message was kept in Drafts)");
}

// =============================================================================================
// Status line

TEST_F(UpdateTest, StatusLine) {
  // With no status the line is empty. fail and note set the text and its error flag, and a running
  // listing alone does not make the line busy.
  EXPECT_EQ(status_line(m), (StatusLine{"", false, false, false}));
  m.fail("bad");
  EXPECT_EQ(status_line(m), (StatusLine{"bad", true, false, false}));
  m.note("good");
  EXPECT_EQ(status_line(m), (StatusLine{"good", false, false, false}));
  m.fail("bad");
  m.refreshing = true;  // a listing shows no busy state
  EXPECT_EQ(status_line(m), (StatusLine{"bad", true, false, false}));
  m.fetching = true;
  testing::set_rows(m, 0, {Row{}, Row{}});
  // While fetching, the line shows the inbox's row count in place of the status.
  EXPECT_EQ(status_line(m), (StatusLine{"fetching\xE2\x80\xA6 2 in inbox", false, true, true}));
  // While the mailbox is read whole, a note says so (on the pages of the mailbox only).
  m.fetching = false;
  EXPECT_FALSE(status_line(m).reading) << "no mailbox on the onboarding page";
  m.page = Page::Mail;
  EXPECT_TRUE(status_line(m).reading);
  EXPECT_EQ(status_line(m).text, "bad");
  m.page = Page::Settings;
  EXPECT_TRUE(status_line(m).reading);
  // A listing that failed reads nothing more: its error shows without the note.
  (void)m.update_cmd(env, OpResult::SnapshotLoaded{ops::Failure{"no snapshot"}});
  EXPECT_FALSE(status_line(m).reading);
  m.refreshing = true;  // the next listing
  EXPECT_TRUE(status_line(m).reading);
  // With every folder read whole (the inbox had its rows set above), nothing is left to read.
  testing::set_rows(m, 1, {});
  testing::set_rows(m, 2, {});
  EXPECT_FALSE(status_line(m).reading);
}

// A start of a folder (one that is still read whole) shows its size, unread count and the place
// of its rows not known yet; a newer start takes its place, an older one does not, and none
// takes the place of the folder read whole.
TEST_F(UpdateTest, AStartShowsItsFolderUntilTheFolderIsReadWhole) {
  // A folder's start: two known rows, a listing stamp and a count of total and unread rows.
  auto start = [](std::uint64_t stamp, std::size_t total, std::size_t unread) {
    FolderUpdate u;
    u.rows = make_rows({Row{std::string(64, 'a'), "bob", "hi", 1, true}, Row{std::string(64, 'b'), "bob", "ho", 2, true}});
    u.listed = stamp;
    u.reading = FolderUpdate::Reading{total, unread, 1};
    return u;
  };
  OpResult::CardLoaded card{Snapshot{}, {}, false};
  // 20000 rows in all, of which the first two are known, so 19998 are unknown; the unread count
  // comes from the start and not from the rows shown.
  card.starts[0] = start(10, 20'000, 7);
  card.starts[2] = start(10, 2, 2);
  apply(card);
  EXPECT_TRUE(m.folders[0].known);
  EXPECT_FALSE(m.folders[0].loaded);
  EXPECT_EQ(m.folders[0].length(), 20'000u);
  EXPECT_EQ(m.folders[0].unknown_from(), 1u);
  EXPECT_EQ(m.folders[0].unknown(), 19'998u);
  EXPECT_EQ(m.folders[0].unread_count(), 7u);
  EXPECT_FALSE(m.folders[1].known) << "nothing came for it";
  EXPECT_EQ(m.folders[2].length(), 2u);

  // A start with an older stamp (9 against 10) is ignored; a newer one (11) replaces it.
  OpResult::CardLoaded older{Snapshot{}, {}, false};
  older.starts[0] = start(9, 5, 5);
  apply(older);
  EXPECT_EQ(m.folders[0].length(), 20'000u);
  OpResult::CardLoaded newer{Snapshot{}, {}, false};
  newer.starts[0] = start(11, 19'999, 6);
  apply(newer);
  EXPECT_EQ(m.folders[0].length(), 19'999u);
  EXPECT_EQ(m.folders[0].unread_count(), 6u);

  FolderUpdate whole;
  whole.rows = make_rows({Row{std::string(64, 'a'), "bob", "hi", 1, true}});
  whole.listed = 12;
  // Rows read whole replace the start and mark the folder loaded.
  ASSERT_TRUE(m.take_rows(0, whole));
  EXPECT_TRUE(m.folders[0].loaded);
  // A start with a later stamp (13) still does not replace a folder read whole.
  OpResult::CardLoaded late{Snapshot{}, {}, false};
  late.starts[0] = start(13, 5, 5);
  apply(late);
  EXPECT_TRUE(m.folders[0].loaded) << "a start never takes the place of the folder read whole";
  EXPECT_EQ(m.folders[0].length(), 1u);
}

// While the folders are read whole, what an operation changed shows at once: beside the refresh
// that waits behind the listing, the starts of the folders it changed are made again, one Starts
// task at a time (those asked for meanwhile together after it); none once every folder is read
// whole.
TEST_F(UpdateTest, AnOperationWhileTheFoldersAreReadMakesTheirStartsAgain) {
  m.page = Page::Mail;
  // A refresh is left running, so later refreshes have to wait.
  ASSERT_TRUE(m.refresh());  // the first refresh, still running
  const auto done = [](FolderMask touched) {
    OpResult::Generic g{std::string("deleted"), std::nullopt};
    g.touched = touched;
    return g;
  };
  // The first result touching Requests asks for a Starts of that folder, while its refresh waits
  // behind the listing.
  EXPECT_EQ(only<PendingOp::Starts>(apply(done({false, true, false}))).folders, (FolderMask{false, true, false}));
  EXPECT_TRUE(m.refresh_again);
  // While a Starts runs, further touched folders are gathered and no second one starts.
  EXPECT_TRUE(apply(done({true, false, false})).empty()) << "one Starts task at a time";
  EXPECT_TRUE(apply(done({false, false, true})).empty());
  // The Starts result (its third field set) starts one Starts for the folders gathered meanwhile,
  // inbox and sent; the next result finds none gathered.
  EXPECT_EQ(only<PendingOp::Starts>(apply(OpResult::CardLoaded{Snapshot{}, {}, true})).folders,
            (FolderMask{true, false, true}));
  EXPECT_TRUE(apply(OpResult::CardLoaded{Snapshot{}, {}, true}).empty());
  // Once every folder is read whole, no Starts is asked for, and the waiting refresh covers the
  // change.
  for (std::size_t n = 0; n < 3; ++n) testing::set_rows(m, n, {});
  EXPECT_TRUE(apply(done(kAllFolders)).empty()) << "every folder is read whole: the refresh after the listing does";
}

// An operation that failed may have changed the store first (a delete that removed the local
// copy, then found the server unreachable): the window shows the store as it is, as after a
// success, and the status line keeps the failure.
TEST_F(UpdateTest, AFailedOperationShowsTheStoreAsASuccessDoes) {
  // The touched mask names only the inbox.
  const FolderMask inbox{true, false, false};
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "success" : "failure");
    OpResult::Generic g = ok ? OpResult::Generic{std::string("deleted"), std::nullopt}
                             : OpResult::Generic{ops::Failure{"127.0.0.1:7463: no answer within 30 s"}, std::nullopt};
    g.touched = inbox;
    m = fresh();
    m.page = Page::Mail;
    // With no listing running, success and failure alike return a Refresh.
    only<PendingOp::Refresh>(apply(g));
    // While the folders are read whole, the refresh waits behind the listing and the inbox's
    // start shows the change meanwhile.
    m = fresh();
    m.page = Page::Mail;
    ASSERT_TRUE(m.refresh());
    // While a listing runs, both return a Starts for the inbox and defer the refresh. The status
    // shows the outcome, with the error flag set only on failure.
    EXPECT_EQ(only<PendingOp::Starts>(apply(g)).folders, inbox);
    EXPECT_TRUE(m.refresh_again);
    EXPECT_EQ(m.status, ok ? "deleted" : "127.0.0.1:7463: no answer within 30 s");
    EXPECT_EQ(m.status_error, !ok);
  }
}

}  // namespace
}  // namespace porvane
