// The output block sizes the program chooses from: the largest of 3968,
// 3840, ... 896 paragraphs of 16 bytes that memory allows. A block is
// written out when the write position reaches its threshold.
#pragma once

#include <cstdint>

#include "output/output.h"

using quillex::LARGEST_THRESHOLD;                              // 63488 bytes
inline constexpr std::uint32_t SMALLEST_THRESHOLD = 896 * 16;  // 14336 bytes
