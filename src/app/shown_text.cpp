#include "shown_text.hpp"

#include <utility>

#include "text.hpp"
#include "view_data.hpp"

namespace porvane::shown {
namespace {

const char* const kEllipsis = "\u2026";

// The byte offset of character n of s (its size when s is shorter).
std::size_t byte_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < n && i < s.size(); ++c) text::next_char(s, i);
  return i;
}

// Where the toolkit may break a line after this character: white space, and the characters of
// the scripts written without spaces, which break between any two.
bool breaks_after(char32_t c) {
  if (text::is_white_space(c) || c == '-') return true;
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

std::string cut(std::string_view text, std::size_t max) {
  if (max == 0) return {};
  const std::string_view head = text::first_chars(text, max);
  if (head.size() == text.size()) return std::string(text);
  return std::string(text::first_chars(text, max - 1)) + kEllipsis;
}

namespace {

}  // namespace

Shown header_lines(const HeaderList& headers, std::size_t max_value) {
  Shown s;
  std::string shown;
  std::size_t shown_chars = 0, full_chars = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [key, value] = headers[i];
    if (i > 0) {
      s.full += '\n';
      shown += '\n';
      ++shown_chars;
      ++full_chars;
    }
    const std::string line_head = key + ": ";
    const std::size_t head_chars = text::char_count(line_head);
    s.full += line_head;
    s.full += value;
    shown += line_head;
    shown_chars += head_chars;
    full_chars += head_chars;
    const std::size_t value_chars = text::char_count(value);
    if (max_value == 0 || value_chars <= max_value) {
      shown += value;
      shown_chars += value_chars;
      full_chars += value_chars;
      continue;
    }
    shown += text::first_chars(value, max_value - 1);
    shown_chars += max_value - 1;
    full_chars += max_value - 1;
    const std::size_t rest = value_chars - (max_value - 1);
    s.cuts.push_back({shown_chars, full_chars, full_chars + rest});
    shown += kEllipsis;
    ++shown_chars;
    full_chars += rest;
  }
  s.text = displayable(shown);
  return s;
}

std::string full_of(const Shown& shown, std::size_t from, std::size_t to) {
  if (to < from) std::swap(from, to);
  // A shown offset past an ellipsis is past all that it cut.
  auto full_offset = [&](std::size_t at) {
    std::ptrdiff_t extra = 0;
    for (const Shown::Cut& c : shown.cuts) {
      if (c.shown_at >= at) break;
      extra += static_cast<std::ptrdiff_t>(c.full_to - c.full_from) - 1;  // the ellipsis is one
    }
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + extra);
  };
  const std::size_t begin = byte_of_char(shown.full, full_offset(from));
  const std::size_t end = byte_of_char(shown.full, full_offset(to));
  return shown.full.substr(begin, end - begin);
}

BodyPart body_breaks(std::string_view body, std::size_t from, std::size_t bytes) {
  BodyPart part;
  const std::size_t enough = from + bytes;
  std::size_t since_break = 0;  // characters since the line's start or the last break
  std::size_t run = 0;          // characters since the last place to break
  std::size_t last_place = from;  // byte offset after the last place to break since the last break
  std::size_t last_break = from;  // byte offset of the line's start or the last break
  // A break starts the next part once this one is long enough: scanning on from there finds the
  // same breaks as scanning on from here.
  auto add = [&](std::size_t b) {
    part.breaks.push_back(b);
    return b >= enough;
  };
  for (std::size_t i = from; i < body.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_char(body, i);
    if (c == '\n') {
      since_break = run = 0;
      last_place = last_break = i;
      if (i >= enough) {
        part.end = i;
        return part;
      }
      continue;
    }
    if (run >= kRunChars) {
      if (add(at)) {
        part.end = at;
        return part;
      }
      since_break = run = 0;
      last_place = last_break = at;
    } else if (since_break >= kParagraphChars && last_place > last_break) {
      // Break after the last place, so the paragraph's last line ends at a word.
      if (add(last_place)) {
        part.end = last_place;
        return part;
      }
      since_break = run;
      last_break = last_place;
    }
    ++since_break;
    if (breaks_after(c)) {
      run = 0;
      last_place = i;
    } else {
      ++run;
    }
  }
  part.end = body.size();
  return part;
}

std::vector<std::size_t> body_breaks(std::string_view body) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < body.size();) {
    BodyPart part = body_breaks(body, at, 64 * 1024);
    out.insert(out.end(), part.breaks.begin(), part.breaks.end());
    at = part.end;
  }
  return out;
}

}  // namespace porvane::shown
