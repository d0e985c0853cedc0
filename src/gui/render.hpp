#pragma once
// The view refresh: makes every widget show the model. It decides nothing about the model and
// changes only the compose form's reload flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "widgets.hpp"

namespace porvane::gui {

void render(Porvane& model, PorvaneWidgets& widgets, const Post& post);

// A time in Unix seconds as "YYYY-MM-DD HH:MM" in UTC (days by floor division).
std::string date_text(std::int64_t at);
// "verified", "trust on first use", "accepted" or "blocked".
std::string state_text(const Contact& contact);
// A sender as the message list shows it: at most 24 characters, a longer one cut to 23 and "…".
std::string sender_text(std::string_view from);

// One compose header row: an entry with a live check and a remove button.
GtkWidget* compose_header_row(const std::string& line, std::size_t index, const Post& post);

// The confirmation dialog of a question, and the message its answer posts.
AlertSpec dialog_spec(const Dialog& dialog);
Message dialog_answer(const Dialog& dialog, std::string_view response);

}  // namespace porvane::gui
