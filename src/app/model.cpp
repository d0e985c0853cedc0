#include "model.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <system_error>

#include "crypto.hpp"
#include "error.hpp"

namespace porvane {
namespace {

constexpr std::array<std::string_view, Message::KINDS> kKindNames = {
    "OnboardCreate", "OnboardRestore", "OnboardBack", "OnboardSeedChanged", "OnboardRestoreFromSeed",
    "OnboardSeedSaved", "SignupUserChanged", "SignupHostChanged", "SignupInviteChanged", "SignupKeyChanged",
    "SignupBack", "SignupLearnKey", "SignupRegister", "SignupRecall", "PinAccept", "PinDiscard", "GotoMail",
    "Goto", "MessageSelected", "FetchPressed", "FetchCancelled", "FetchTick", "ComposePressed",
    "ComposeToChanged", "ComposeSubjectChanged", "ComposeBodyChanged", "ComposeHeaderAdded",
    "ComposeHeaderChanged", "ComposeHeaderRemoved", "ComposeClosed", "SendPressed", "ReplyPressed",
    "ReplyCancelled", "ReplyConfirmed", "DeletePressed", "DeleteConfirmed", "DeleteCancelled", "AcceptPressed",
    "BlockPressed", "ContactSelected", "OwnSelected", "ContactImportChanged", "ContactImportPressed",
    "ContactWrite", "ContactAccept", "ContactBlock", "ContactUnblock", "CopyExport", "SettingsLearnKey",
    "TimeoutChanged", "RotatePressed", "RotateConfirmed", "RotateCancelled", "UnpinPressed", "ExportPressed",
    "ImportBodyChanged", "ImportPressed",
};
static_assert(static_cast<std::size_t>(Message::Kind::ImportPressed) + 1 == Message::KINDS);

constexpr std::array<std::string_view, PendingOp::KINDS> kOpNames = {
    "Refresh", "Register",      "Restore", "LearnKey", "Pin",   "Fetch",  "Send",  "Delete",
    "Accept",  "Block", "ImportContact", "Rotate",  "Unpin",    "Export", "Import", "List",
    "Starts",
};
static_assert(std::variant_size_v<PendingOp::Variant> == PendingOp::KINDS);

}  // namespace

std::string_view name(Message::Kind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

std::string_view name(Page page) {
  constexpr std::array<std::string_view, 4> names = {"Onboard", "Signup", "Mail", "Settings"};
  return names.at(static_cast<std::size_t>(page));
}

std::string_view name(Folder folder) {
  constexpr std::array<std::string_view, 4> names = {"Inbox", "Requests", "Sent", "Drafts"};
  return names.at(static_cast<std::size_t>(folder));
}

std::string_view name(const PendingOp& op) { return kOpNames.at(op.v.index()); }

bool OpResult::ok() const {
  return std::visit([](const auto& r) { return r.outcome.ok(); }, v);
}

const std::string& OpResult::failure() const {
  return std::visit([](const auto& r) -> const std::string& { return r.outcome.failure(); }, v);
}

OpResult failure_for(const PendingOp& op, std::string text) {
  ops::Failure f{std::move(text)};
  return std::visit(
      [&](const auto& o) -> OpResult {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, PendingOp::Refresh>) {
          return OpResult::SnapshotLoaded{std::move(f)};
        } else if constexpr (std::is_same_v<T, PendingOp::LearnKey>) {
          return OpResult::PinOffered{std::move(f)};
        } else if constexpr (std::is_same_v<T, PendingOp::Pin>) {
          return OpResult::Pinned{std::move(f)};
        } else if constexpr (std::is_same_v<T, PendingOp::Export>) {
          return OpResult::Exported{std::move(f)};
        } else if constexpr (std::is_same_v<T, PendingOp::List>) {
          return OpResult::Listed{std::move(f)};
        } else if constexpr (std::is_same_v<T, PendingOp::Starts>) {
          return OpResult::CardLoaded{std::move(f), {}, true};
        } else if constexpr (std::is_same_v<T, PendingOp::Send>) {
          return OpResult::Generic{std::move(f), o.form};
        } else if constexpr (std::is_same_v<T, PendingOp::Fetch>) {
          return OpResult::Generic{std::move(f), std::nullopt, false, true};
        } else {
          return OpResult::Generic{std::move(f), std::nullopt};
        }
      },
      op.v);
}

SecretKey Porvane::seed_or_zeros() const { return seed ? *seed : SecretKey(); }

bool FolderView::unread(std::size_t i) const {
  const Row& r = (*rows)[i];
  return r.unread && !read_since.contains(r.id);
}

std::vector<Row> FolderView::shown() const {
  std::vector<Row> out = rows->copy();
  for (Row& r : out) r.unread = r.unread && !read_since.contains(r.id);
  return out;
}

std::size_t FolderView::unread_count() const {
  const std::size_t marked = read_since.size();
  if (loaded || rows->size() >= total) return rows->unread() - std::min(marked, rows->unread());
  return unread_total - std::min(marked, unread_total);
}

std::vector<Row> Porvane::draft_rows() const {
  std::vector<Row> out;
  out.reserve(drafts.size());
  for (const Draft& d : drafts) out.push_back(Row{d.id, d.to, d.subject, d.at, false});
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  return out;
}

std::vector<Row> Porvane::rows() const {
  if (folder == Folder::Drafts) return draft_rows();
  const auto n = static_cast<std::size_t>(folder);
  return n < folders.size() ? folders[n].shown() : std::vector<Row>{};
}

FolderLists Porvane::shown_lists() const {
  FolderLists out;
  for (std::size_t n = 0; n < 3; ++n) out[n] = RowList(folders[n].shown());
  return out;
}

bool Porvane::take_rows(std::size_t n, FolderUpdate update) {
  FolderView& f = folders[n];
  // Rows of a listing that read the store before the one that gave the rows held are older.
  const std::uint64_t listed = update.stamp();
  if (f.known && listed < f.listed) return false;
  if (update.reading && f.loaded) return false;
  f.listed = listed;
  if (update.rows != f.rows) {
    released.push_back(std::exchange(f.rows, std::move(update.rows)));
    f.base = update.base;
    f.changes = std::move(update.changes);
  }
  // The rows made unread and marked read: those the listing names, and those marked since.
  f.read_since = std::set<std::string>(update.marked.begin(), update.marked.end());
  const ReadView marks = read.view();
  for (std::size_t i = update.read_count; i < marks.count; ++i) {
    const std::size_t at = f.rows->find(marks[i]);
    if (at != FolderRows::npos && (*f.rows)[at].unread) f.read_since.emplace(marks[i]);
  }
  f.known = true;
  f.loaded = !update.reading;
  const FolderUpdate::Reading reading = update.reading.value_or(FolderUpdate::Reading{f.rows->size(), 0, f.rows->size()});
  f.total = std::max(reading.total, f.rows->size());
  f.unread_total = reading.unread;
  f.unknown_at = reading.unknown_at;
  ++f.version;
  return true;
}

bool Porvane::reading() const {
  // A folder left unread by a listing that failed is not being read: the status says why.
  return refreshing && std::any_of(folders.begin(), folders.end(), [](const FolderView& f) { return !f.loaded; });
}

ops::Outcome<Init> init_model(const std::filesystem::path& dir) {
  Porvane m;
  m.dir = dir;
  // Before the store opens: SQLite gives its -wal and -shm files the database's mode.
  std::vector<std::string> problems = ops::tighten_config(dir);
  ops::remove_stale_temporaries(dir);
  // A FIFO or a device in its place would hang the store's first read.
  std::error_code ec;
  if (std::filesystem::exists(m.db_path(), ec) && !std::filesystem::is_regular_file(m.db_path(), ec)) {
    return ops::Failure{"cannot open " + m.db_path().string() + ": not a regular file"};
  }
  try {
    m.store = Store::open(m.db_path());
  } catch (const Error& e) {
    return ops::Failure{"cannot open " + m.db_path().string() + ": " + e.display()};
  } catch (const std::exception& e) {
    return ops::Failure{"cannot open " + m.db_path().string() + ": " + e.what()};
  }

  // A seed file that gives no seed means there is no identity yet, but a path that exists is
  // named with the reason: Create and Restore will move it aside, and the user should know what
  // it was before anything is written there.
  std::string refused;
  m.seed = ops::load_key(m.key_path(), &refused);
  if (!refused.empty()) problems.push_back(std::move(refused));
  if (!m.seed) {
    m.page = Page::Onboard;
  } else {
    std::optional<Address> account;
    try {
      account = m.store->account();
    } catch (const Error&) {
      // An unreadable account never leads to the mail page.
    }
    m.page = account ? Page::Mail : Page::Signup;
  }
  refused.clear();
  m.drafts = ops::load_drafts(m.drafts_path(), &refused);
  // A hand-edited or merged drafts file may hold one id twice: each draft gets an id of its own,
  // so that each row opens its own draft (the file takes the new id when it is next written).
  std::set<std::string> draft_ids;
  for (Draft& d : m.drafts) {
    while (!draft_ids.insert(d.id).second) {
      std::array<std::uint8_t, 8> id{};
      crypto::random_bytes(id.data(), id.size());
      d.id = ops::b32_hex(id);
    }
  }
  if (!refused.empty()) problems.push_back(std::move(refused));
  refused.clear();
  m.read = ReadMarks::load(m.read_path(), &refused);
  if (!refused.empty()) problems.push_back(std::move(refused));
  // Start-up goes on; the status line says what could not be done.
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
    m.status = std::move(text);
    m.status_error = true;
  }

  std::optional<PendingOp> first;
  // The first refresh starts no fetch and leaves the stop flag clear.
  if (m.page == Page::Mail) {
    first = PendingOp(PendingOp::Refresh{m.shared_read(), true});
    m.refreshing = true;
  }
  return Init{std::move(m), std::move(first)};
}

}  // namespace porvane
