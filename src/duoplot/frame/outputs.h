// outputs.h - the pieces of the debug outputs, for the frame and its tests.
//
// PrintMessage, DebugPrint and OpenTaskLog (messages.h) are built from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace duoplot {

constexpr std::size_t MESSAGE_TEXT_SIZE = 2048;  // keyed message texts: up to 2047 characters
constexpr std::size_t DEBUG_TEXT_SIZE = 800;     // debug texts: up to 799 characters
constexpr uint16_t MESSAGE_TAG_SIZE = 160;       // size field of the message tag's value record
constexpr std::size_t LOG_PATH_SIZE = 128;       // log path, terminator included

// The option text of a TaskInfo: within its 128 bytes, up to the first NUL.
std::string_view OptionText(const char (&options)[128]);

// The level of an output option (-d, -l, -v) in OPTIONS: 0 without the
// option, the digit behind its first occurrence when that is 1..9, else 1.
uint8_t OutputOptionLevel(std::string_view options, std::string_view option);

// Whether an output set to OUTPUT_LEVEL (0 = off) takes a message of LEVEL:
// equal levels with EXACT, else LEVEL at most OUTPUT_LEVEL.
bool OutputTakes(uint8_t output_level, uint8_t exact, int level);

// "MM/DD/YY" and "HH:MM:SS" of TM into DATE and TIME (9 bytes each).
void FormatDateTime(const std::tm& tm, char* date, char* time);

}  // namespace duoplot
