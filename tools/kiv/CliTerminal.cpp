/*
 * Decides from environment values what a terminal can show, and shortens or breaks lines to its
 * width. Widths are counted in bytes, which fits ASCII text. FitText uses EndOfCode to keep a hex
 * code when something has to go, while WrapText breaks at spaces and falls back on FitText when
 * the width is too small for an indented block.
 */
#include "CliTerminal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kivcli {

namespace {

bool Set(const char* value) {
  return value != nullptr && *value != '\0';
}

// The end of the last hex code ("0x" and digits) in `text`, or 0.
size_t EndOfCode(const std::string& text) {
  size_t end = 0;
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    size_t i = at + 2;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    // A bare "0x" is no code. A closing parenthesis belongs to it, so for "(282, 0x011A): bad" the
    // end lies after the ")".
    if (i > at + 2) end = i < text.size() && text[i] == ')' ? i + 1 : i;
  }
  return end;
}

}  // namespace

bool LocaleIsUtf8(const char* lcAll, const char* lcCtype, const char* lang) {
  // The first variable that is set decides alone: LC_ALL "C" hides a LANG of "en_US.UTF-8".
  const char* locale = Set(lcAll) ? lcAll : Set(lcCtype) ? lcCtype : Set(lang) ? lang : nullptr;
  if (locale == nullptr) return false;
  std::string text(locale);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
}

bool OutputIsUtf8() {
  return LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

bool TerminalIsDumb(const char* term) {
  return !Set(term) || std::strcmp(term, "dumb") == 0;
}

const char* Ellipsis(bool utf8) {
  return utf8 ? "\u2026" : "...";
}

std::string FitText(const std::string& text, size_t width) {
  if (width == 0 || text.size() <= width) return text;
  if (width <= 3) return text.substr(0, width);
  // The code matters most: first the words after it go, then a leading
  // "result class N (NAME): ", then everything but the code itself.
  std::string rest = text;
  // If the first pass removes the prefix, the second tries the shorter text before giving up all
  // but the code.
  for (int step = 0; step < 3; ++step) {
    const size_t code = EndOfCode(rest);
    if (code == 0) break;
    const std::string head = rest.substr(0, code);
    if (head.size() + (code < rest.size() ? 3 : 0) <= width) {
      return code < rest.size() ? head + "..." : head;
    }
    if (step == 0 && rest.compare(0, 13, "result class ") == 0) {
      const size_t colon = rest.find("): ");
      if (colon != std::string::npos) rest = rest.substr(colon + 3);
    } else {
      // From the last code's own start: "0x011A" of "NAME (282, 0x011A)".
      size_t from = head.rfind("0x");
      // Going back to the space keeps an opening parenthesis: "failed (0x0A)" in 12 columns
      // becomes "...(0x0A)".
      if (from + 3 < width) {
        const size_t word = head.rfind(' ', from);
        from = word != std::string::npos && head.size() - word - 1 + 3 <= width ? word + 1 : from;
      }
      return "..." + head.substr(from).substr(0, width - 3);
    }
  }
  std::string cut = text.substr(0, width - 3);
  // Separators before the dots go: "one, two three" in 8 columns is cut to "one, " and ends as
  // "one...".
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ':')) {
    cut.pop_back();
  }
  return cut + "...";
}

std::vector<std::string> WrapText(const std::string& text, size_t width, size_t indent) {
  std::vector<std::string> lines;
  if (width == 0 || text.size() <= width || width <= indent + 10) {
    lines.push_back(width == 0 ? text : FitText(text, width));
    return lines;
  }
  std::string rest = text;
  // Bounded: every pass takes at least one character off `rest`.
  while (!rest.empty()) {
    const std::string lead(lines.empty() ? 0 : indent, ' ');
    const size_t room = width - lead.size();
    if (rest.size() <= room) {
      lines.push_back(lead + rest);
      break;
    }
    // The search includes index room itself, so a word that fills the line exactly is kept whole:
    // with room 5, "alpha beta" breaks after "alpha".
    size_t cut = rest.rfind(' ', room);
    if (cut == std::string::npos || cut == 0) cut = room;
    lines.push_back(lead + rest.substr(0, cut));
    rest.erase(0, cut);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  }
  return lines;
}

}  // namespace kivcli
