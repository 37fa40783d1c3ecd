// A key's hex fingerprint drawn as a 17 × 9 picture (the drunken-bishop
// walk), so two people can compare keys by eye. Pure; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tosk_view::randomart {

inline constexpr int width = 17;
inline constexpr int height = 9;

// Nine rows of 17 characters, top row first, no frame. Characters that are
// not ASCII hex digits are ignored; an odd last digit is a byte of its own.
// "S" marks the start (and any cell visited 15 times), "E" the end.
std::array<std::string, height> randomart(std::string_view hex);

}  // namespace tosk_view::randomart
