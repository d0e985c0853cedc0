#include "update.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "crypto.hpp"
#include "error.hpp"
#include "ops.hpp"
#include "text.hpp"

namespace porvane {
namespace {

using K = Message::Kind;

constexpr std::string_view kCreated = "Identity created. Write the seed down; it is the only secret.";
constexpr std::string_view kRestored = "Seed restored. Bind a username or recall an address.";
constexpr std::string_view kSeedKept =
    "an identity already exists; its seed is kept (restore it, or move porvane.key away first)";
constexpr std::string_view kAlreadyPinned = "This server's key is already pinned.";
constexpr std::string_view kOffered =
    "The server presented this key. Pin it only if the fingerprint matches what the operator published.";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// What the status line adds when a new seed took the place of a file or link, which was kept.
std::string moved_aside(const std::filesystem::path& path, const std::optional<std::filesystem::path>& aside) {
  if (!aside) return {};
  return " What was at " + path.string() + " was moved to " + aside->string() + ".";
}

// The base32 key of the snapshot's first contact with exactly this address, or empty text.
std::string contact_key(const Porvane& m, std::string_view address) {
  if (!m.snapshot) return {};
  for (const Contact& c : m.snapshot->contacts) {
    if (c.address == address) return c.key;
  }
  return {};
}

std::vector<PendingOp> maybe(std::optional<PendingOp> op) {
  std::vector<PendingOp> out;
  if (op) out.push_back(std::move(*op));
  return out;
}

std::vector<PendingOp> one(PendingOp op) {
  std::vector<PendingOp> out;
  out.push_back(std::move(op));
  return out;
}

// Every text of the form goes into an entry or a text buffer: a NUL in it shows as U+FFFD.
void open_form(Porvane& m, Compose form) {
  form.to = displayable(form.to);
  form.subject = displayable(form.subject);
  form.body = displayable(form.body);
  for (std::string& h : form.headers) h = displayable(h);
  m.compose = std::move(form);
  m.compose_opened = true;
}

// Zeroes a text's whole buffer, its spare capacity included (it may hold an earlier, longer
// value), and empties it.
void wipe(std::string& s) {
  s.resize(s.capacity());
  secure_zero(s.data(), s.size());
  s.clear();
}

// The typed seed lives only on the restore step and the new seed's text only on the step that
// shows it: once either is left, whichever way, the text is zeroed.
void forget_seed_texts_left(Porvane& m) {
  if (m.page != Page::Onboard || m.onboard.step != 1) wipe(m.onboard.seed_b32);
  if (m.page != Page::Onboard || m.onboard.step != 2) wipe(m.onboard.seed_text);
}

// Saves a form as a new draft and rewrites the drafts file (a failed write is not shown).
void save_as_draft(Porvane& m, Env& env, const Compose& form) {
  std::array<std::uint8_t, 8> id{};
  env.random(id);
  m.drafts.push_back(Draft{ops::b32_hex(id), form.to, form.subject, form.body, form.headers, form.in_reply_to,
                           env.now()});
  ops::save_drafts(m.drafts_path(), m.drafts);
}

}  // namespace

// ---- environment -----------------------------------------------------------------------------

std::int64_t SystemEnv::now() { return store::now(); }

void SystemEnv::random(std::span<std::uint8_t> out) { crypto::random_bytes(out.data(), out.size()); }

void SystemEnv::set_clipboard(const std::string& text) {
  if (clipboard_) clipboard_(text);
}

// ---- rules -----------------------------------------------------------------------------------

bool handled_while_busy(Message::Kind kind) {
  switch (kind) {
    case K::OnboardSeedChanged:
    case K::SignupUserChanged:
    case K::SignupHostChanged:
    case K::SignupInviteChanged:
    case K::SignupKeyChanged:
    case K::FetchCancelled:
    case K::FetchTick:
    case K::ComposeToChanged:
    case K::ComposeSubjectChanged:
    case K::ComposeBodyChanged:
    case K::ComposeHeaderAdded:
    case K::ComposeHeaderChanged:
    case K::ComposeHeaderRemoved:
    case K::ContactSelected:
    case K::OwnSelected:
    case K::ContactImportChanged:
    case K::TimeoutChanged:
    case K::ImportBodyChanged:
      return true;
    default:
      return false;
  }
}

bool answers_dialog(Message::Kind kind) {
  switch (kind) {
    case K::ReplyCancelled:
    case K::ReplyConfirmed:
    case K::DeleteConfirmed:
    case K::DeleteCancelled:
    case K::RotateConfirmed:
    case K::RotateCancelled:
      return true;
    default:
      return false;
  }
}

StatusLine status_line(const Porvane& m) {
  StatusLine s;
  s.reading = (m.page == Page::Mail || m.page == Page::Settings) && m.reading();
  if (m.fetching) {
    s.spinning = true;
    s.text = "fetching\u2026 " + std::to_string(m.folders[0].length()) + " in inbox";
    s.cancel_visible = true;
    return s;
  }
  s.text = m.status.value_or("");
  s.error = m.status_error;
  return s;
}

std::optional<std::uint64_t> parse_timeout(std::string_view input) {
  std::string_view t = text::trim(input);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- helpers of the component ----------------------------------------------------------------

bool Porvane::start() {
  if (fetching) return false;
  fetching = true;
  stop->store(false, std::memory_order_relaxed);
  return true;
}

// A refresh only reads: it runs behind whatever the user does next, so it holds nothing back.
// It leaves the stop flag alone: only a fetch's start clears it, and a ticker whose fetch has
// ended must see it set.
std::optional<PendingOp> Porvane::refresh() {
  // Two listings at once would each open what the other opens: this one starts after.
  if (refreshing) {
    refresh_again = true;
    return std::nullopt;
  }
  refreshing = true;
  return PendingOp(PendingOp::Refresh{shared_read(), false, tick_listed});
}

void Porvane::fail(std::string text) {
  status = std::move(text);
  status_error = true;
}

// The failures that came while the fetch ran, for its own result's line to follow: each on a
// line of its own, in the order they came.
std::string Porvane::take_held() {
  std::string text;
  for (const std::string& h : held_failures) text += h + "\n";
  held_failures.clear();
  return text;
}

void Porvane::note(std::string text) {
  status = std::move(text);
  status_error = false;
}

std::optional<Address> Porvane::signup_address() const {
  const std::string_view user = text::trim(signup.user);
  const std::string_view host = text::trim(signup.host);
  if (user.empty() || host.empty()) return std::nullopt;
  try {
    return Address::parse(std::string(user) + "@" + std::string(host));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<Address> Porvane::account_address() const {
  try {
    return store->account();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<PendingOp> Porvane::select_message(Folder f, const std::string& id) {
  folder = f;
  opened.reset();
  read.mark(id);
  const SecretKey s = seed_or_zeros();
  auto msg = ops::open(*store, s.get(), id, f);
  if (!msg) {
    fail(msg.failure());
    return std::nullopt;
  }
  opened.emplace(f, std::move(msg).value());
  status.reset();
  // The opened row now shows as read: where it is listed already only its mark changes (listing
  // every folder again would cost what the mailbox holds); otherwise the folders are listed, in
  // the background.
  bool listed = false;
  for (FolderView& f : folders) {
    const std::size_t at = f.rows->find(id);
    if (at == FolderRows::npos) continue;
    listed = true;
    if ((*f.rows)[at].unread && f.read_since.insert(id).second) ++f.version;
  }
  if (listed) {
    // Marked where it is listed, the folders are what a listing with this mark gives: while
    // the store stays the same, they need not be listed again for it.
    if (tick_listed) tick_listed->second = read.ids.size();
    return std::nullopt;
  }
  tick_listed.reset();
  return relist();
}

// While the folders are read whole, a refresh waits behind the listing: the starts of the
// folders are made again beside it, so that what an operation changed shows at once. One at a
// time; one asked for meanwhile runs after it.
std::optional<PendingOp> Porvane::starts(FolderMask folders) {
  if (!reading()) return std::nullopt;
  if (starting) {
    start_again = true;
    for (std::size_t n = 0; n < 3; ++n) start_folders[n] = start_folders[n] || folders[n];
    return std::nullopt;
  }
  starting = true;
  return PendingOp(PendingOp::Starts{shared_read(), folders});
}

// An operation changed the store: the folders are listed again, and while they are still read
// whole the starts of those it changed (and the card, with the contacts) show the change
// meanwhile.
std::vector<PendingOp> Porvane::show_store_changes(FolderMask folders) {
  std::vector<PendingOp> out = maybe(refresh());
  if (refresh_again) {
    if (auto s = starts(folders)) out.push_back(std::move(*s));
  }
  return out;
}

// A fetch tick comes every 250 ms and a listing costs what the mailbox holds, so the folders are
// listed again only when the store has changed, or a message was marked read, since the tick
// that listed them; the listing task looks, away from the window. One listing runs at a time.
std::optional<PendingOp> Porvane::relist() {
  if (listing) {
    list_again = true;
    return std::nullopt;
  }
  listing = true;
  return PendingOp(PendingOp::List{shared_read(), tick_listed});
}

void Porvane::open_draft(const std::string& id) {
  const auto it = std::find_if(drafts.begin(), drafts.end(), [&](const Draft& d) { return d.id == id; });
  if (it == drafts.end()) return;
  Draft d = std::move(*it);
  drafts.erase(it);
  ops::save_drafts(drafts_path(), drafts);
  open_form(*this, Compose{std::move(d.to), std::move(d.subject), std::move(d.body), std::move(d.headers),
                           std::move(d.in_reply_to)});
}

void Porvane::stash_draft(Env& env) {
  if (!compose) return;
  const Compose form = std::move(*compose);
  compose.reset();
  const bool empty = blank(form.to) && blank(form.subject) && blank(form.body) &&
                     std::all_of(form.headers.begin(), form.headers.end(), [](const std::string& h) { return blank(h); });
  if (empty) return;
  save_as_draft(*this, env, form);
  note("draft saved");
}

// ---- handling a message ----------------------------------------------------------------------

std::vector<PendingOp> Porvane::handle(Env& env, Message msg) {
  struct SeedTextsGuard {
    Porvane& m;
    Page page;
    std::uint8_t step;
    ~SeedTextsGuard() {
      if (m.page != page || m.onboard.step != step) forget_seed_texts_left(m);
    }
  } seed_texts{*this, page, onboard.step};

  if (fetching && !handled_while_busy(msg.kind)) {
    // The dialog is already off the screen; keeping it in the model would stop every later one.
    if (answers_dialog(msg.kind)) dialog.reset();
    return {};
  }

  switch (msg.kind) {
    // ---- onboarding
    case K::OnboardCreate: {
      // A seed that exists is the only key to its address: never replace it with a new one.
      if (seed || ops::load_key(key_path())) {
        fail(std::string(kSeedKept));
        return {};
      }
      SecretKey fresh;
      env.random(fresh.get());
      auto saved = ops::save_key(key_path(), fresh.get());
      if (!saved) {
        fail(saved.failure());
        return {};
      }
      seed = fresh;
      wipe(onboard.seed_b32);
      onboard.seed_b32 = crypto::b32(fresh);
      onboard.step = 1;
      note(std::string(kCreated) + moved_aside(key_path(), saved.value()));
      return {};
    }
    case K::OnboardRestore:
      onboard.step = 2;
      return {};
    case K::OnboardBack:
      onboard.step = 0;
      return {};
    case K::OnboardSeedChanged:
      wipe(onboard.seed_text);  // the buffer given up by the assignment would keep the old text
      onboard.seed_text = std::move(msg.text);
      return {};
    case K::OnboardRestoreFromSeed: {
      auto parsed = ops::parse_seed(onboard.seed_text);
      if (!parsed) {
        fail(parsed.failure());
        return {};
      }
      auto saved = ops::save_key(key_path(), parsed.value().get());
      if (!saved) {
        fail(saved.failure());
        return {};
      }
      seed = parsed.value();
      wipe(onboard.seed_text);  // used: only the seed file holds it now
      signup.back_visible = true;
      page = Page::Signup;
      note(std::string(kRestored) + moved_aside(key_path(), saved.value()));
      return {};
    }
    case K::OnboardSeedSaved:
      signup.back_visible = true;
      page = Page::Signup;
      return {};

    // ---- sign-up
    case K::SignupUserChanged:
      signup.user = std::move(msg.text);
      return {};
    case K::SignupHostChanged:
      signup.host = std::move(msg.text);
      return {};
    case K::SignupInviteChanged:
      signup.invite = std::move(msg.text);
      return {};
    case K::SignupKeyChanged:
      signup.key = std::move(msg.text);
      return {};
    case K::SignupBack:
      page = Page::Onboard;
      return {};
    case K::SignupLearnKey: {
      auto address = signup_address();
      if (!address) {
        fail("enter user and host first");
        return {};
      }
      return one(PendingOp::LearnKey{std::move(*address)});
    }
    case K::SignupRegister: {
      auto address = signup_address();
      if (!address) {
        fail("enter user and host");
        return {};
      }
      std::optional<std::string> invite;
      if (!signup.invite.empty()) invite = signup.invite;
      return one(PendingOp::Register{std::move(*address), std::string(text::trim(signup.key)), std::move(invite)});
    }
    case K::SignupRecall: {
      auto address = signup_address();
      if (!address) {
        fail("enter user and host");
        return {};
      }
      return one(PendingOp::Restore{std::move(*address), std::string(text::trim(signup.key))});
    }

    // ---- server key offers
    case K::PinAccept: {
      if (!pin_offer) return {};
      auto offer = std::move(*pin_offer);
      pin_offer.reset();
      return one(PendingOp::Pin{std::move(offer.first), offer.second});
    }
    case K::PinDiscard:
      pin_offer.reset();
      return {};

    // ---- navigation
    case K::GotoMail:
      stash_draft(env);
      if (page == Page::Mail && folder == msg.folder) return {};
      page = Page::Mail;
      folder = msg.folder;
      opened.reset();
      contact.reset();
      own_selected = false;
      return maybe(refresh());
    case K::Goto:
      stash_draft(env);
      page = msg.page;
      opened.reset();
      contact.reset();
      own_selected = false;
      if (page == Page::Mail || page == Page::Settings) return maybe(refresh());
      return {};

    // ---- mail
    case K::MessageSelected:
      own_selected = false;
      contact.reset();
      if (msg.folder == Folder::Drafts) {
        open_draft(msg.text);
        return {};
      }
      return maybe(select_message(msg.folder, msg.text));
    case K::FetchPressed:
      stash_draft(env);
      if (!start()) return {};
      return one(PendingOp::Fetch{stop});
    case K::FetchCancelled:
      if (fetching) stop->store(true, std::memory_order_relaxed);
      return {};
    case K::FetchTick:
      if (fetching) return maybe(relist());
      return {};

    // ---- compose form
    case K::ComposePressed:
      stash_draft(env);
      open_form(*this, Compose{});
      return {};
    case K::ComposeToChanged:
      if (compose) compose->to = std::move(msg.text);
      return {};
    case K::ComposeSubjectChanged:
      if (compose) compose->subject = std::move(msg.text);
      return {};
    case K::ComposeBodyChanged:
      if (compose) compose->body = std::move(msg.text);
      return {};
    case K::ComposeHeaderAdded:
      if (compose) compose->headers.emplace_back();
      return {};
    case K::ComposeHeaderChanged:
      if (compose && msg.index < compose->headers.size()) compose->headers[msg.index] = std::move(msg.text);
      return {};
    case K::ComposeHeaderRemoved:
      if (compose && msg.index < compose->headers.size()) {
        compose->headers.erase(compose->headers.begin() + static_cast<std::ptrdiff_t>(msg.index));
      }
      return {};
    case K::ComposeClosed:
      compose.reset();
      return {};
    case K::SendPressed: {
      if (!compose) return {};
      const std::string to(text::trim(compose->to));
      if (to.empty()) {
        fail("enter a recipient");
        return {};
      }
      HeaderList kept;
      for (std::size_t i = 0; i < compose->headers.size(); ++i) {
        auto row = ops::header_row(compose->headers[i]);
        if (!row) {
          fail("header " + std::to_string(i + 1) + ": " + row.failure());
          return {};
        }
        if (row.value()) kept.push_back(std::move(*row.value()));
      }
      if (auto valid = ops::validate_headers(kept); !valid) {
        fail(valid.failure());
        return {};
      }
      const std::string subject(text::trim(compose->subject));
      if (auto checked = ops::check_subject(subject); !checked) {
        fail(checked.failure());
        return {};
      }
      PendingOp::Send send{to, subject, compose->body, std::move(kept), compose->in_reply_to, std::move(*compose)};
      compose.reset();
      return one(std::move(send));
    }

    // ---- reply
    case K::ReplyPressed: {
      if (!opened) return {};
      const auto& [f, m] = *opened;
      std::string address;
      if (f == Folder::Sent && !m.from.empty()) {
        // A sent copy's Reply-To is our own address: a reply goes to the recipient instead.
        address = m.from;
      } else if (m.reply_to) {
        address = *m.reply_to;
      } else if (!m.from.empty() && m.from.front() == '<') {
        fail("this sender left no address to reply to");
        return {};
      } else {
        address = m.from;
      }
      std::string subject;
      if (!m.subject.empty()) subject = m.subject.starts_with("Re:") ? m.subject : "Re: " + m.subject;
      std::vector<std::string> rows = ops::reply_rows(m.headers);
      for (std::string& row : rows) row = displayable(row);  // the dialog shows them
      if (!rows.empty()) {
        dialog = Dialog(Dialog::Reply{std::move(address), std::move(subject), m.id, std::move(rows)});
      } else {
        open_form(*this, Compose{std::move(address), std::move(subject), "", {}, m.id});
      }
      return {};
    }
    case K::ReplyCancelled:
      dialog.reset();
      return {};
    case K::ReplyConfirmed: {
      std::optional<Dialog> d = std::move(dialog);
      dialog.reset();
      if (!d) return {};
      if (const auto* r = d->get_if<Dialog::Reply>()) {
        open_form(*this, Compose{r->to, r->subject, "", msg.flag ? r->rows : std::vector<std::string>{},
                                 r->in_reply_to});
      }
      return {};
    }

    // ---- delete
    case K::DeletePressed:
      if (opened) dialog = Dialog(Dialog::Delete{opened->second.id, opened->second.kept, opened->first});
      return {};
    case K::DeleteConfirmed: {
      std::optional<Dialog> d = std::move(dialog);
      dialog.reset();
      if (!d) return {};
      if (const auto* del = d->get_if<Dialog::Delete>()) {
        return one(PendingOp::Delete{del->id, msg.flag && del->kept, del->folder});
      }
      return {};
    }
    case K::DeleteCancelled:
      dialog.reset();
      return {};

    // ---- accept and block from the open message
    case K::AcceptPressed: {
      if (!opened || opened->first != Folder::Requests) return {};
      auto who = ops::reply_sender(opened->second, "accept");
      if (!who) {
        fail(who.failure());
        return {};
      }
      return one(PendingOp::Accept{std::move(who.value().first), who.value().second});
    }
    case K::BlockPressed: {
      if (!opened) return {};
      auto who = ops::reply_sender(opened->second, "block");
      if (!who) {
        fail(who.failure());
        return {};
      }
      return one(PendingOp::Block{std::move(who.value().first)});
    }

    // ---- contacts
    case K::ContactSelected:
      stash_draft(env);
      own_selected = false;
      contact = std::move(msg.text);
      page = Page::Mail;
      return {};
    case K::OwnSelected:
      stash_draft(env);
      own_selected = true;
      contact.reset();
      page = Page::Mail;
      return {};
    case K::ContactImportChanged:
      contact_import = std::move(msg.text);
      return {};
    case K::ContactImportPressed: {
      const std::string_view t = text::trim(contact_import);
      if (t.empty()) return {};
      return one(PendingOp::ImportContact{std::string(t)});
    }
    case K::ContactWrite: {
      Compose form;
      form.to = "quop://" + msg.text + "/" + contact_key(*this, msg.text);
      open_form(*this, std::move(form));
      return {};
    }
    case K::ContactAccept: {
      const auto key = crypto::unb32_key(msg.text2);
      if (!key) return {};
      return one(PendingOp::Accept{std::move(msg.text), *key});
    }
    case K::ContactBlock:
      return one(PendingOp::Block{std::move(msg.text)});
    case K::ContactUnblock: {
      const auto key = crypto::unb32_key(contact_key(*this, msg.text));
      if (!key) return {};
      return one(PendingOp::Accept{std::move(msg.text), *key});
    }

    // ---- settings
    case K::CopyExport:
      if (export_) env.set_clipboard(*export_);
      return {};
    case K::SettingsLearnKey: {
      auto address = account_address();
      if (!address) return {};
      return one(PendingOp::LearnKey{std::move(*address)});
    }
    case K::TimeoutChanged:
      // Zero would mean no time-out at all on the socket, and a huge value overflows below it.
      if (auto value = parse_timeout(msg.text)) timeout = ops::clamp_timeout(*value);
      timeout_text = std::move(msg.text);
      return {};
    case K::RotatePressed:
      dialog = Dialog(Dialog::Rotate{});
      return {};
    case K::RotateConfirmed:
      dialog.reset();
      return one(PendingOp::Rotate{});
    case K::RotateCancelled:
      dialog.reset();
      return {};
    case K::UnpinPressed:
      return one(PendingOp::Unpin{std::move(msg.text)});
    case K::ExportPressed:
      return one(PendingOp::Export{dir});
    case K::ImportBodyChanged:
      import_body = std::move(msg.text);
      return {};
    case K::ImportPressed:
      if (blank(import_body)) return {};
      return one(PendingOp::Import{import_body});
  }
  return {};
}

// ---- applying a result -----------------------------------------------------------------------

std::vector<PendingOp> Porvane::update_cmd(Env& env, OpResult result) {
  // A tick's listing and the card sent ahead of a refresh belong to work that still runs: they
  // neither end a fetch nor touch the status line.
  if (auto* l = std::get_if<OpResult::Listed>(&result.v)) {
    listing = false;
    if (l->outcome) {
      // Rows made before the ones shown (a refresh's, say) are older than them and stay out.
      bool older = false;
      if (auto& updates = l->outcome.value()) {
        for (std::size_t n = 0; n < 3; ++n) older = !take_rows(n, std::move((*updates)[n])) || older;
      }
      if (!older) tick_listed = l->stamp;
    }
    if (std::exchange(list_again, false) && fetching) return maybe(relist());
    return {};
  }
  if (auto* c = std::get_if<OpResult::CardLoaded>(&result.v)) {
    if (c->outcome) {
      Snapshot card = std::move(c->outcome).value();
      if (!snapshot) snapshot.emplace();
      snapshot->contacts = std::move(card.contacts);
      snapshot->pins = std::move(card.pins);
      snapshot->who = std::move(card.who);
    }
    // Each folder's start, while it is read whole: its size, unread count and rows at their
    // places (a start older than what the folder shows, or one after the whole listing, stays
    // out).
    for (std::size_t n = 0; n < 3; ++n) {
      if (c->starts[n]) take_rows(n, std::move(*c->starts[n]));
    }
    if (c->ends_starts) {
      starting = false;
      if (std::exchange(start_again, false)) return maybe(starts(std::exchange(start_folders, FolderMask{})));
    }
    return {};
  }
  const bool refreshed = result.is<OpResult::SnapshotLoaded>();
  if (refreshed) refreshing = false;
  std::vector<PendingOp> out = apply_result(env, std::move(result));
  if (refreshed && std::exchange(refresh_again, false)) {
    // The refresh asked for while this one ran.
    if (auto again = refresh()) out.push_back(std::move(*again));
  }
  return out;
}

std::vector<PendingOp> Porvane::apply_result(Env& env, OpResult result) {
  // Only the fetch's own result ends the fetching state. Another operation's result, one started
  // before the fetch say, neither ends it nor stops it: the stop flag is the fetch's cancel flag
  // and its ticker's, and with the state ended a second fetch could start beside the first.
  const auto* plain = result.get_if<OpResult::Generic>();
  const bool own = plain && plain->fetch;
  if (own) {
    if (fetching) fetch_ended = true;
    fetching = false;
  }
  // With no fetch running, any result stops a ticker left from one that ended.
  if (!fetching) stop->store(true, std::memory_order_relaxed);

  if (!result.ok()) {
    std::string text = result.failure();
    // A folder that could not be read is not shown as still being read: the status line says why.
    if (result.is<OpResult::SnapshotLoaded>()) {
      for (FolderView& f : folders) {
        if (!f.known) {
          f.known = true;
          ++f.version;
        }
      }
    }
    if (plain && plain->unsent) {
      // A failed send keeps what was typed: the form comes back, or goes into Drafts when
      // another form is open by now.
      if (!compose) {
        open_form(*this, *plain->unsent);
      } else {
        save_as_draft(*this, env, *plain->unsent);
        text += " (the message was kept in Drafts)";
      }
    }
    // While a fetch runs the status line shows it: the failure is held for its result (which
    // is the only result that finds any held).
    if (fetching) {
      held_failures.push_back(std::move(text));
    } else {
      fail(take_held() + text);
    }
    // A plain operation may have written part of its work before it failed (a delete that
    // removed the local copy and then found the server unreachable, a fetch that stored some
    // batches): the window shows the store as it is, as after a success.
    if (plain) return show_store_changes(plain->touched);
    return {};
  }

  if (auto* r = std::get_if<OpResult::SnapshotLoaded>(&result.v)) {
    Snapshot snap = std::move(r->outcome).value();
    // The rows are kept once, in the folders.
    bool older = false;
    if (r->folders) {
      for (std::size_t n = 0; n < 3; ++n) older = !take_rows(n, std::move((*r->folders)[n])) || older;
    } else if (!r->lists_kept) {
      // Lists given without their listing's time are taken as the newest.
      const std::uint64_t now = next_stamp();
      for (std::size_t n = 0; n < 3; ++n) {
        FolderUpdate u;
        u.rows = snap.lists[n].ref();
        u.read_count = read.view().count;
        u.listed = now;
        older = !take_rows(n, std::move(u)) || older;
      }
    }
    snap.lists = FolderLists{};
    if (!older) tick_listed = r->stamp;
    snapshot = std::move(snap);
    if (!released.empty() || std::exchange(fetch_ended, false)) trim_after_release = true;
  } else if (auto* g = std::get_if<OpResult::Generic>(&result.v)) {
    std::string line = std::move(g->outcome).value();
    if (own && !held_failures.empty()) {
      fail(take_held() + line);
    } else {
      note(std::move(line));
    }
    if (g->account_set) {
      // The account exists now: the mailbox opens on the Inbox, as a start with a stored account does.
      page = Page::Mail;
      folder = Folder::Inbox;
      opened.reset();
      contact.reset();
      own_selected = false;
    }
    return show_store_changes(g->touched);
  } else if (auto* p = std::get_if<OpResult::PinOffered>(&result.v)) {
    auto& offer = p->outcome.value();
    if (!offer) {
      note(std::string(kAlreadyPinned));
    } else {
      pin_offer = std::move(*offer);
      note(std::string(kOffered));
    }
  } else if (result.is<OpResult::Pinned>()) {
    note("server key pinned");
  } else if (auto* e = std::get_if<OpResult::Exported>(&result.v)) {
    auto& [line, text] = e->outcome.value();
    export_ = std::move(text);
    note(std::move(line));
  }
  return {};
}

}  // namespace porvane
