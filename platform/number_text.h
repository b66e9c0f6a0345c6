#pragma once

#include <charconv>

namespace velmora {

// `value` with `decimals` digits after the point, as std::to_chars in fixed notation gives it (the
// exact value rounded half to even, "-0.0" for a negative zero, "nan" and "inf" signed), byte for
// byte: the grid's cells and History.csv's columns. A reading's text is built for every point of
// every reply, and to_chars' general path costs several times a short integer's digits.
// decimals is 0 to 6; any thread.
std::to_chars_result fixedText(char* first, char* last, float value, int decimals);

}  // namespace velmora
