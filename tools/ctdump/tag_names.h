// tag_names.h - the names of the platform file's [names] beside the tags of
// ctdump's text: every line holding tag references "TYPE:INDEX" that have
// names gets a comment listing them, so the text still compiles to the same
// bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace ctdump {

// (type, index) -> the tag's names, joined with ", ".
using TagNames = std::map<std::pair<uint16_t, uint16_t>, std::string>;

// TEXT with "  # NAME" after each line that references a named tag.
std::string AnnotateTagNames(const std::string& text, const TagNames& names);

}  // namespace ctdump
