#pragma once
// Which characters the quoted form of the log writes unchanged.

namespace orlim {

// True for letters, marks, numbers, punctuation and symbols of every script,
// and the ASCII blank; false for controls, format characters, other spaces,
// line and paragraph separators, surrogates, private use and unassigned code points.
bool isPrintable(char32_t cp);

}  // namespace orlim
