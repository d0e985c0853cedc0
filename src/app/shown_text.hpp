#pragma once
// A letter's texts as the window shows them. A stranger chooses their lengths, and the toolkit's
// cost of laying out a paragraph grows faster than the paragraph: a label that wraps is measured
// again for each width, and a run of characters with no place to break is shaped again for each
// line it wraps into. So labels show a bounded cut, and a body gets line breaks of the window's
// own in long paragraphs. What the user copies or replies to is always the letter's own text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "message.hpp"

namespace porvane::shown {

// The most characters a title or header value shows, its ellipsis included.
constexpr std::size_t kLabelChars = 200;
// A body paragraph gets a break of the window's own after this many characters with no place to
// break between them, or once it is this long, at its last place to break.
constexpr std::size_t kRunChars = 250;
constexpr std::size_t kParagraphChars = 2000;

// The text when it has at most `max` characters; otherwise its first max - 1 and "…".
std::string cut(std::string_view text, std::size_t max = kLabelChars);


// A shown text whose cuts stand for longer parts of a full text.
struct Shown {
  std::string text;  // what the label shows (NUL shown as U+FFFD)
  std::string full;  // the whole text, exactly
  // An ellipsis of the shown text and the part of the full text that it cut.
  struct Cut {
    std::size_t shown_at = 0;   // character offset of the ellipsis in `text`
    std::size_t full_from = 0;  // the characters of `full` it stands for
    std::size_t full_to = 0;
  };
  std::vector<Cut> cuts;  // in order
};

// Header lines as the reading pane shows them: "key: value" joined by line feeds, each value cut.
Shown header_lines(const HeaderList& headers, std::size_t max_value = kLabelChars);

// The part of the full text that characters [from, to) of the shown text stand for: a selection
// that takes in an ellipsis takes in all that it cut.
std::string full_of(const Shown& shown, std::size_t from, std::size_t to);

// Byte offsets in a body, ascending, where the window shows a line break of its own. Each falls
// between two characters of one line: after kRunChars characters without a place to break
// (white space, or a character of the scripts that break between any two), or, in a paragraph
// that grew to kParagraphChars since its last break, after its last place to break.
std::vector<std::size_t> body_breaks(std::string_view body);

// The same by parts, for a body shown a part at a time: the breaks from `from` (0, or the end
// of the part before) on, in a part that ends at the first line start or break at least `bytes`
// past `from` (a break there is the part's last), or at the body's end.
struct BodyPart {
  std::vector<std::size_t> breaks;
  std::size_t end = 0;
};
BodyPart body_breaks(std::string_view body, std::size_t from, std::size_t bytes);

}  // namespace porvane::shown
