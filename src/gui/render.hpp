#pragma once
// The view refresh: makes every widget show the model. It decides nothing about the model and
// changes only the compose form's reload flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "widgets.hpp"

namespace porvane::gui {

void render(Porvane& model, PorvaneWidgets& widgets, const Post& post);

// "verified", "trust on first use", "accepted" or "blocked".
std::string state_text(const Contact& contact);

// One compose header row: an entry with a live check and a remove button.
GtkWidget* compose_header_row(const std::string& line, std::size_t index, const Post& post);

// The confirmation dialog of a question, and the message its answer posts.
AlertSpec dialog_spec(const Dialog& dialog);
Message dialog_answer(const Dialog& dialog, std::string_view response);

}  // namespace porvane::gui
