#pragma once
// The application component's data: the model `Porvane`, its pages, forms and dialogs, and the
// three kinds of value that connect it to the rest of the program: `Message` (one user-interface
// event), `PendingOp` (one background operation to start) and `OpResult` (what one operation
// sends back). Nothing here knows about widgets or threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "address.hpp"
#include "bytes.hpp"
#include "files.hpp"
#include "headers.hpp"
#include "message.hpp"
#include "rows.hpp"
#include "store.hpp"
#include "view_data.hpp"

namespace porvane {

class Env;

// The window's pages.
enum class Page : std::uint8_t { Onboard = 0, Signup = 1, Mail = 2, Settings = 3 };

// The onboarding form. Step 0: choose create or restore; 1: a new seed is shown; 2: restore form.
struct Onboard {
  std::string seed_text;
  std::string seed_b32;
  std::uint8_t step = 0;
  bool operator==(const Onboard&) const = default;
};

// The sign-up form, as typed.
struct Signup {
  std::string user;
  std::string host;  // may carry ":port"
  std::string invite;
  std::string key;   // the server's key in base32
  bool back_visible = false;
  bool operator==(const Signup&) const = default;
};

// The compose form, as typed.
struct Compose {
  std::string to;
  std::string subject;
  std::string body;
  std::vector<std::string> headers;  // extra lines, each meant as "Key: value"
  std::optional<std::string> in_reply_to;
  bool operator==(const Compose&) const = default;
};

// The confirmation dialog on screen.
struct Dialog {
  struct Delete {
    std::string id;
    bool kept = false;  // a server copy still exists
    Folder folder = Folder::Inbox;
    bool operator==(const Delete&) const = default;
  };
  struct Rotate {
    bool operator==(const Rotate&) const = default;
  };
  struct Reply {
    std::string to;
    std::string subject;
    std::string in_reply_to;
    std::vector<std::string> rows;  // header lines that may be carried into the reply
    bool operator==(const Reply&) const = default;
  };
  std::variant<Delete, Rotate, Reply> v;

  template <class T>
    requires std::is_constructible_v<decltype(v), T>
  Dialog(T d) : v(std::move(d)) {}
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Dialog&) const = default;
};

// One user-interface event. The payload fields that a kind does not use stay at their defaults.
struct Message {
  enum class Kind : std::uint8_t {
    OnboardCreate, OnboardRestore, OnboardBack, OnboardSeedChanged, OnboardRestoreFromSeed,
    OnboardSeedSaved, SignupUserChanged, SignupHostChanged, SignupInviteChanged, SignupKeyChanged,
    SignupBack, SignupLearnKey, SignupRegister, SignupRecall, PinAccept, PinDiscard, GotoMail, Goto,
    MessageSelected, FetchPressed, FetchCancelled, FetchTick, ComposePressed, ComposeToChanged,
    ComposeSubjectChanged, ComposeBodyChanged, ComposeHeaderAdded, ComposeHeaderChanged,
    ComposeHeaderRemoved, ComposeClosed, SendPressed, ReplyPressed, ReplyCancelled, ReplyConfirmed,
    DeletePressed, DeleteConfirmed, DeleteCancelled, AcceptPressed, BlockPressed, ContactSelected,
    OwnSelected, ContactImportChanged, ContactImportPressed, ContactWrite, ContactAccept,
    ContactBlock, ContactUnblock, CopyExport, SettingsLearnKey, TimeoutChanged, RotatePressed,
    RotateConfirmed, RotateCancelled, UnpinPressed, ExportPressed, ImportBodyChanged, ImportPressed,
  };
  static constexpr std::size_t KINDS = 57;

  Kind kind;
  std::string text;   // the edited text, a message or draft id, an address, a host key
  std::string text2;  // ContactAccept: the base32 key
  Folder folder = Folder::Inbox;
  Page page = Page::Onboard;
  std::size_t index = 0;  // compose header line
  bool flag = false;      // ReplyConfirmed: carry the lines; DeleteConfirmed: everywhere

  explicit Message(Kind k) : kind(k) {}
  Message(Kind k, std::string t) : kind(k), text(std::move(t)) {}

  static Message OnboardCreate() { return Message(Kind::OnboardCreate); }
  static Message OnboardRestore() { return Message(Kind::OnboardRestore); }
  static Message OnboardBack() { return Message(Kind::OnboardBack); }
  static Message OnboardSeedChanged(std::string t) { return {Kind::OnboardSeedChanged, std::move(t)}; }
  static Message OnboardRestoreFromSeed() { return Message(Kind::OnboardRestoreFromSeed); }
  static Message OnboardSeedSaved() { return Message(Kind::OnboardSeedSaved); }
  static Message SignupUserChanged(std::string t) { return {Kind::SignupUserChanged, std::move(t)}; }
  static Message SignupHostChanged(std::string t) { return {Kind::SignupHostChanged, std::move(t)}; }
  static Message SignupInviteChanged(std::string t) { return {Kind::SignupInviteChanged, std::move(t)}; }
  static Message SignupKeyChanged(std::string t) { return {Kind::SignupKeyChanged, std::move(t)}; }
  static Message SignupBack() { return Message(Kind::SignupBack); }
  static Message SignupLearnKey() { return Message(Kind::SignupLearnKey); }
  static Message SignupRegister() { return Message(Kind::SignupRegister); }
  static Message SignupRecall() { return Message(Kind::SignupRecall); }
  static Message PinAccept() { return Message(Kind::PinAccept); }
  static Message PinDiscard() { return Message(Kind::PinDiscard); }
  static Message GotoMail(Folder f) { Message m(Kind::GotoMail); m.folder = f; return m; }
  static Message Goto(Page p) { Message m(Kind::Goto); m.page = p; return m; }
  static Message MessageSelected(Folder f, std::string id) {
    Message m(Kind::MessageSelected, std::move(id));
    m.folder = f;
    return m;
  }
  static Message FetchPressed() { return Message(Kind::FetchPressed); }
  static Message FetchCancelled() { return Message(Kind::FetchCancelled); }
  static Message FetchTick() { return Message(Kind::FetchTick); }
  static Message ComposePressed() { return Message(Kind::ComposePressed); }
  static Message ComposeToChanged(std::string t) { return {Kind::ComposeToChanged, std::move(t)}; }
  static Message ComposeSubjectChanged(std::string t) { return {Kind::ComposeSubjectChanged, std::move(t)}; }
  static Message ComposeBodyChanged(std::string t) { return {Kind::ComposeBodyChanged, std::move(t)}; }
  static Message ComposeHeaderAdded() { return Message(Kind::ComposeHeaderAdded); }
  static Message ComposeHeaderChanged(std::size_t i, std::string t) {
    Message m(Kind::ComposeHeaderChanged, std::move(t));
    m.index = i;
    return m;
  }
  static Message ComposeHeaderRemoved(std::size_t i) { Message m(Kind::ComposeHeaderRemoved); m.index = i; return m; }
  static Message ComposeClosed() { return Message(Kind::ComposeClosed); }
  static Message SendPressed() { return Message(Kind::SendPressed); }
  static Message ReplyPressed() { return Message(Kind::ReplyPressed); }
  static Message ReplyCancelled() { return Message(Kind::ReplyCancelled); }
  static Message ReplyConfirmed(bool carry) { Message m(Kind::ReplyConfirmed); m.flag = carry; return m; }
  static Message DeletePressed() { return Message(Kind::DeletePressed); }
  static Message DeleteConfirmed(bool everywhere) { Message m(Kind::DeleteConfirmed); m.flag = everywhere; return m; }
  static Message DeleteCancelled() { return Message(Kind::DeleteCancelled); }
  static Message AcceptPressed() { return Message(Kind::AcceptPressed); }
  static Message BlockPressed() { return Message(Kind::BlockPressed); }
  static Message ContactSelected(std::string a) { return {Kind::ContactSelected, std::move(a)}; }
  static Message OwnSelected() { return Message(Kind::OwnSelected); }
  static Message ContactImportChanged(std::string t) { return {Kind::ContactImportChanged, std::move(t)}; }
  static Message ContactImportPressed() { return Message(Kind::ContactImportPressed); }
  static Message ContactWrite(std::string a) { return {Kind::ContactWrite, std::move(a)}; }
  static Message ContactAccept(std::string a, std::string key) {
    Message m(Kind::ContactAccept, std::move(a));
    m.text2 = std::move(key);
    return m;
  }
  static Message ContactBlock(std::string a) { return {Kind::ContactBlock, std::move(a)}; }
  static Message ContactUnblock(std::string a) { return {Kind::ContactUnblock, std::move(a)}; }
  static Message CopyExport() { return Message(Kind::CopyExport); }
  static Message SettingsLearnKey() { return Message(Kind::SettingsLearnKey); }
  static Message TimeoutChanged(std::string t) { return {Kind::TimeoutChanged, std::move(t)}; }
  static Message RotatePressed() { return Message(Kind::RotatePressed); }
  static Message RotateConfirmed() { return Message(Kind::RotateConfirmed); }
  static Message RotateCancelled() { return Message(Kind::RotateCancelled); }
  static Message UnpinPressed(std::string host_key) { return {Kind::UnpinPressed, std::move(host_key)}; }
  static Message ExportPressed() { return Message(Kind::ExportPressed); }
  static Message ImportBodyChanged(std::string t) { return {Kind::ImportBodyChanged, std::move(t)}; }
  static Message ImportPressed() { return Message(Kind::ImportPressed); }

  bool operator==(const Message&) const = default;
};

// The member name of a message kind, a page and a folder (for test output and debugging; no
// payload is printed, since payloads may hold a seed).
std::string_view name(Message::Kind kind);
std::string_view name(Page page);
std::string_view name(Folder folder);

// The shared stop flag: cancels a fetch and ends the fetch ticker.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What folders were listed from: the store's changes (its own and other connections' commits)
// and the number of read marks.
using ListStamp = std::pair<std::int64_t, std::size_t>;

// A folder as the window holds it: the rows a listing made (all of them, or the first ones
// while the folder is still read), the read marks added since they were made, and how the rows
// came to be, for the list view.
struct FolderView {
  RowsRef rows = no_rows();
  bool known = false;   // its rows or its size are known; until then it is being read
  bool loaded = false;  // the rows are the whole listing
  std::size_t total = 0;         // until loaded: the envelopes stored in it
  std::size_t unread_total = 0;  // until loaded: those not yet read
  std::size_t unknown_at = SIZE_MAX;  // until loaded: the rows not known yet stand after this many rows
  // Ids that the rows show unread and that were marked read after the rows were made. A row
  // marked read stays read whatever listing comes in after it.
  std::set<std::string> read_since;
  // The changes that lead to the rows from the rows of generation `base` (0: unknown).
  std::uint64_t base = 0;
  RowChanges changes;
  std::uint64_t version = 0;  // grows with anything the list shows
  std::uint64_t listed = 0;   // when the listing that made the rows read the store

  std::size_t size() const { return rows->size(); }
  bool empty() const { return rows->empty(); }
  const Row& operator[](std::size_t i) const { return (*rows)[i]; }
  FolderRows::const_iterator begin() const { return rows->begin(); }
  FolderRows::const_iterator end() const { return rows->end(); }
  // The row at i is shown unread.
  bool unread(std::size_t i) const;
  // The rows as shown, with their read state.
  std::vector<Row> shown() const;
  // How many rows the list has: every row once loaded, else as many as the folder holds.
  std::size_t length() const { return loaded ? rows->size() : std::max(total, rows->size()); }
  // Where the rows not known yet stand, and how many there are.
  std::size_t unknown_from() const { return std::min(unknown_at, rows->size()); }
  std::size_t unknown() const { return length() - rows->size(); }
  // How many of them are unread.
  std::size_t unread_count() const;
};

// One background operation to start.
struct PendingOp {
  struct Refresh {
    ReadView read;
    // The own card, the contacts and the first rows of each folder go back first, before the
    // whole folders.
    bool card_first = false;
    // What the folders shown were listed from: when the store and the marks are still so, the
    // lists are not made again.
    std::optional<ListStamp> since;

    Refresh(ReadView r = {}, bool card = false, std::optional<ListStamp> s = std::nullopt)
        : read(std::move(r)), card_first(card), since(s) {}
  };
  struct Register {
    Address address;
    std::string key_text;  // trimmed; empty: pin nothing
    std::optional<std::string> invite;
  };
  struct Restore {
    Address address;
    std::string key_text;  // trimmed; empty: pin nothing
  };
  struct LearnKey {
    Address address;
  };
  struct Pin {
    Address address;
    Key key{};
  };
  struct Fetch {
    StopFlag stop;
  };
  struct Send {
    std::string to;
    std::string subject;
    std::string body;
    HeaderList headers;
    std::optional<std::string> in_reply_to;
    Compose form;  // as typed: it comes back when the send fails
  };
  struct Delete {
    std::string id;
    bool remote = false;
    Folder folder = Folder::Inbox;
  };
  struct Accept {
    std::string address;
    Key key{};
  };
  struct Block {
    std::string address;
  };
  struct ImportContact {
    std::string text;
  };
  struct Rotate {};
  struct Unpin {
    std::string host_key;
  };
  struct Export {
    std::filesystem::path dir;
  };
  struct Import {
    std::string text;
  };
  // The folders listed again while mail arrives; nothing when the store's change count and the
  // number of read marks are still `since`.
  struct List {
    ReadView read;
    std::optional<ListStamp> since;
  };
  // While the folders are read whole: the own card, the contacts and each folder's start made
  // again, beside the listing, so that what an operation changed shows at once.
  struct Starts {
    ReadView read;
    FolderMask folders = kAllFolders;  // the folders whose starts are made again
  };
  using Variant = std::variant<Refresh, Register, Restore, LearnKey, Pin, Fetch, Send, Delete, Accept, Block,
                               ImportContact, Rotate, Unpin, Export, Import, List, Starts>;
  static constexpr std::size_t KINDS = 17;

  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  PendingOp(T op) : v(std::move(op)) {}
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
};

// The member name of an operation's kind.
std::string_view name(const PendingOp& op);

// The outcome of one background operation: a success value or a failure text.
struct OpResult {
  using Offer = std::pair<Address, Key>;

  struct SnapshotLoaded {
    ops::Outcome<Snapshot> outcome;
    std::optional<ListStamp> stamp;  // what its lists were made from
    bool lists_kept = false;         // the folders shown are still the lists: they came empty
    // The folders as the listing gives them; when absent (and not kept), the snapshot's lists.
    std::optional<std::array<FolderUpdate, 3>> folders;

    SnapshotLoaded(ops::Outcome<Snapshot> o, std::optional<ListStamp> s = std::nullopt, bool kept = false,
                   std::optional<std::array<FolderUpdate, 3>> f = std::nullopt)
        : outcome(std::move(o)), stamp(s), lists_kept(kept), folders(std::move(f)) {}
  };
  struct Generic {
    ops::Outcome<std::string> outcome;
    std::optional<Compose> unsent;  // the form of a send that failed
    bool account_set = false;       // a registration or recall succeeded: the mailbox can be shown
    bool fetch = false;             // a fetch's own result: only it ends the fetching state
    FolderMask touched = kAllFolders;  // the folders the operation may have changed, also when it failed
  };
  struct PinOffered {
    ops::Outcome<std::optional<Offer>> outcome;  // nothing: a pin is already stored
  };
  struct Pinned {
    ops::Outcome<> outcome;
  };
  struct Exported {
    ops::Outcome<std::pair<std::string, std::string>> outcome;  // (status line, backup text)
  };
  // The folders of a listing for a fetch tick; nothing when they had not changed.
  struct Listed {
    ops::Outcome<std::optional<std::array<FolderUpdate, 3>>> outcome;
    ListStamp stamp{};
  };
  // The own identity, contacts and pins, sent ahead of a refresh's mail (its lists are empty),
  // with the start of each folder (none: nothing for that folder); or the result of a Starts task.
  struct CardLoaded {
    ops::Outcome<Snapshot> outcome;
    std::array<std::optional<FolderUpdate>, 3> starts;
    bool ends_starts = false;  // the result of a Starts task
  };
  using Variant = std::variant<SnapshotLoaded, Generic, PinOffered, Pinned, Exported, Listed, CardLoaded>;

  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  OpResult(T r) : v(std::move(r)) {}
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }

  bool ok() const;
  // Only meaningful when !ok().
  const std::string& failure() const;
};

// The failure result that the task of this operation posts: the same variant it posts on
// success, carrying the text (and for a send, the form as typed).
OpResult failure_for(const PendingOp& op, std::string text);

// The component's model. Changed only on the GUI thread; the store and the stop flag are shared
// with background tasks.
struct Porvane {
  std::filesystem::path dir;
  std::shared_ptr<Store> store;
  std::optional<SecretKey> seed;
  ReadMarks read;
  Page page = Page::Onboard;
  Folder folder = Folder::Inbox;
  std::array<FolderView, 3> folders;
  // What `folders` was listed from at the last fetch tick that listed them: the store's change
  // count and the number of read marks. Cleared when the folders come from elsewhere.
  std::optional<ListStamp> tick_listed;
  // Listings in the background, one of each kind at a time: one asked for while another runs
  // is started once that one's result is in.
  bool refreshing = false;     // a refresh runs
  bool refresh_again = false;  // and another was asked for meanwhile
  bool listing = false;        // a listing for a fetch tick runs
  bool starting = false;       // a Starts task runs
  bool start_again = false;    // and another was asked for meanwhile,
  FolderMask start_folders{};  // for these folders
  bool list_again = false;     // and another tick came meanwhile
  // Lists of rows the window has let go of, for a worker to free: freeing a large folder's rows
  // is work that grows with the folder.
  std::vector<std::shared_ptr<const void>> released;
  // After them, what the allocator keeps free goes back to the system: a refresh that replaced
  // folders, or the one that ends a fetch, has freed a listing's worth of memory.
  bool trim_after_release = false;
  bool fetch_ended = false;  // a fetch's result came: the refresh after it trims
  std::optional<std::pair<Folder, OpenedMsg>> opened;
  std::optional<std::string> contact;
  bool own_selected = false;
  std::optional<Compose> compose;
  bool compose_opened = false;  // the next view refresh copies the form into the widgets once
  std::vector<Draft> drafts;    // in the order they were saved
  std::optional<Snapshot> snapshot;
  std::optional<OpResult::Offer> pin_offer;
  std::optional<std::string> export_;  // the last backup text written
  std::string import_body;
  std::string contact_import;
  std::optional<Dialog> dialog;
  Onboard onboard;
  Signup signup;
  std::string timeout_text = "30";
  std::uint64_t timeout = 30;
  std::optional<std::string> status;
  bool status_error = false;
  // Failures that came while a fetch ran, which the status line does not show meanwhile: they
  // are shown with the fetch's own result.
  std::vector<std::string> held_failures;
  // A fetch runs: from Porvane::start to the fetch's own result. Meanwhile the busy rule holds
  // and the stop flag is that fetch's.
  bool fetching = false;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);

  // Files in the configuration directory.
  std::filesystem::path key_path() const { return dir / "porvane.key"; }
  std::filesystem::path drafts_path() const { return dir / "drafts.txt"; }
  std::filesystem::path read_path() const { return dir / "read.txt"; }
  std::filesystem::path db_path() const { return dir / "porvane.db"; }

  // The seed a task or a store read works with: 32 zero bytes while there is none.
  SecretKey seed_or_zeros() const;
  // The read marks for a task: the marks so far, never copied.
  ReadView shared_read() const { return read.view(); }

  // The rows of the current folder as shown; for Drafts the drafts, newest first.
  std::vector<Row> rows() const;
  // The drafts as rows, newest first.
  std::vector<Row> draft_rows() const;
  // The three folders as shown, with their read state (tests).
  FolderLists shown_lists() const;
  // Takes a folder's rows from a listing, unless the folder holds rows made later; returns
  // whether it took them. A start (an update while the folder is read) never takes the place of
  // the folder read whole.
  bool take_rows(std::size_t folder, FolderUpdate update);
  // Whether a listing runs that reads a folder whole.
  bool reading() const;

  // ---- update (update.cpp)
  // Handles one message: edits the model and returns the operations to start.
  std::vector<PendingOp> handle(Env& env, Message msg);
  // The model part of applying a result: returns the refresh to start after a plain success.
  std::vector<PendingOp> update_cmd(Env& env, OpResult result);

  bool start();
  std::optional<PendingOp> refresh();
  void fail(std::string text);
  void note(std::string text);
  std::string take_held();
  std::optional<Address> signup_address() const;
  std::optional<Address> account_address() const;
  std::optional<PendingOp> select_message(Folder f, const std::string& id);
  std::optional<PendingOp> relist();
  std::optional<PendingOp> starts(FolderMask folders);
  std::vector<PendingOp> show_store_changes(FolderMask folders);
  std::vector<PendingOp> apply_result(Env& env, OpResult result);
  void open_draft(const std::string& id);
  void stash_draft(Env& env);
};

// What component initialisation gives: the model and, on the mail page, the first refresh (which
// runs in the background, no fetch).
struct Init {
  Porvane model;
  std::optional<PendingOp> first_refresh;
};

// The non-widget part of start-up: tightens the modes of the directory and our files in it,
// opens the store (failure: "cannot open {}: {}"), reads the seed, chooses the first page and
// loads the drafts and the read marks. What could not be tightened or read is said in the
// status line; start-up goes on.
ops::Outcome<Init> init_model(const std::filesystem::path& dir);

}  // namespace porvane
