// Text for the terminal: whether it takes UTF-8 and cursor movements, and
// lines fitted to its width without losing what matters (a code stays, the
// rest is shortened or wrapped).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivcli {

// True when the locale's character set is UTF-8, after the rule of the C
// library: LC_ALL, else LC_CTYPE, else LANG; unset or "C"/"POSIX" is ASCII.
// Each argument may be null.
bool LocaleIsUtf8(const char* lcAll, const char* lcCtype, const char* lang);
// The same for this process's environment.
bool OutputIsUtf8();

// True when TERM says the terminal cannot move the cursor (unset, empty,
// "dumb").
bool TerminalIsDumb(const char* term);

// "…" for UTF-8, else "...".
const char* Ellipsis(bool utf8);

// `text` within `width` columns (ASCII text: one byte a column; 0 no limit):
// as it is when it fits; else cut at the end with "...". A text that names a
// code ("0x0A", "(282, 0x011A)") keeps everything up to the code's end
// when that fits.
std::string FitText(const std::string& text, size_t width);

// `text` in lines of at most `width` columns, broken at spaces where it can;
// lines after the first start with `indent` spaces.
std::vector<std::string> WrapText(const std::string& text, size_t width, size_t indent);

}  // namespace kivcli
