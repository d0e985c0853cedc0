#pragma once
// Handling messages and results: the busy rule, the status line, and the environment through
// which the update logic reaches the clock, the random source and the clipboard. The handlers
// themselves are members of `Porvane` (model.hpp): handle, update_cmd, start, refresh, fail,
// note, signup_address, account_address, select_message, open_draft, stash_draft.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "model.hpp"

namespace porvane {

// What the update logic needs from outside the model.
class Env {
 public:
  virtual ~Env() = default;
  // Unix seconds (draft times).
  virtual std::int64_t now() = 0;
  // Secure random bytes (new seeds, draft ids).
  virtual void random(std::span<std::uint8_t> out) = 0;
  // Puts a text on the display's clipboard; nothing when there is none.
  virtual void set_clipboard(const std::string& text) = 0;
};

// The real clock and random source; the clipboard is whatever the window installs.
class SystemEnv : public Env {
 public:
  explicit SystemEnv(std::function<void(const std::string&)> clipboard = {}) : clipboard_(std::move(clipboard)) {}
  std::int64_t now() override;
  void random(std::span<std::uint8_t> out) override;
  void set_clipboard(const std::string& text) override;
  void set_clipboard_sink(std::function<void(const std::string&)> sink) { clipboard_ = std::move(sink); }

 private:
  std::function<void(const std::string&)> clipboard_;
};

// The busy rule holds while a fetch runs (Porvane::fetching). A refresh only reads, in the
// background, and holds nothing back.

// The 18 messages handled while a fetch runs: plain edits, choosing a contact or the own
// identity, the fetch ticker and cancelling. Every other message (a second fetch and whatever
// writes among them) is ignored while a fetch runs.
bool handled_while_busy(Message::Kind kind);
// The six answers of a confirmation dialog. While fetching they are otherwise ignored, but they still
// clear the dialog from the model: it has already gone from the screen.
bool answers_dialog(Message::Kind kind);

// The status strip as the view shows it.
struct StatusLine {
  std::string text;     // "fetching… {n} in inbox", or the status line
  bool error = false;   // a failure is shown (never while fetching)
  bool spinning = false;
  bool cancel_visible = false;  // only while fetching
  bool operator==(const StatusLine&) const = default;
};
StatusLine status_line(const Porvane& model);

// The time-out text as typed: an optional '+' and decimal digits fitting 64 bits, after trimming.
std::optional<std::uint64_t> parse_timeout(std::string_view text);

}  // namespace porvane
