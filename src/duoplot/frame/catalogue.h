// catalogue.h - the message catalogue: its files, their search, the key tree.
//
// The public operations (LoadMessageCatalogues, LoadCatalogue, LookupMessage)
// are declared in messages.h; this header adds the steps they are built from,
// for the frame itself and for tests.
//
// Catalogue file, line by line: at most CATALOGUE_LINE_MAX characters a line
// (the rest of a longer line counts as the next line); tabs become blanks; a
// '*' or '#' in the first column starts a comment; the key runs from the
// first non-blank to the next blank or '|'; blanks and '|' separate it from
// the text; a text starting with '"' ends at the next '"' (the rest of the
// line is ignored), otherwise it runs to the line end and loses its trailing
// blanks; escapes \\ \a \b \t \n \r, any other backslash stays as it is. A key
// without text is skipped. Keys compare without regard to ASCII case; a later
// text replaces an earlier one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace duoplot {

constexpr std::size_t CATALOGUE_LINE_MAX = 511;
constexpr std::size_t CATALOGUE_NAME_MAX = 128;  // relative catalogue names are cut here

// Reads one line of at most CATALOGUE_LINE_MAX characters into LINE (room
// CATALOGUE_LINE_MAX + 1), without its line end, tabs turned into blanks and
// cut at a NUL byte. false at the end of the file.
bool ReadCatalogueLine(std::FILE* file, char* line);

// Parses one line (as ReadCatalogueLine gives it). true with KEY and TEXT
// (each room CATALOGUE_LINE_MAX + 1) when the line holds an entry.
bool ParseCatalogueLine(const char* line, char* key, char* text);

// Case-insensitive ASCII comparison used by the tree.
int CompareKeys(const char* a, const char* b);

// Inserts or replaces an entry: 1 when the key is new, 0 when its text was
// replaced, -1 when memory ran out (a replaced text then reads "Error").
int CatalogueInsert(const char* key, const char* text);

// Frees every entry; LookupMessage then answers every key with itself.
void CatalogueClear();
std::size_t CatalogueSize();

// Adds every entry of an open catalogue file: number of new keys, or -1.
int ReadCatalogueFile(std::FILE* file);

// The directories of a root list such as KXPATH: entries end at the next
// comma, or at the next semicolon where no comma follows; trailing blanks of
// the whole list are dropped; an empty entry is the current directory.
std::vector<std::string> SplitRootList(const char* list);

// The language code from "<KXPATH or KXROOT>/install/kxlang.lst": the first
// two characters of its first line; "EN" when neither variable is set or the
// file cannot be opened; "" when the file has no first line.
std::string CatalogueLanguage();

// "msg/<language>/<name>[.txt]" in lower case, cut to CATALOGUE_NAME_MAX.
std::string CatalogueRelativeName(const std::string& language, const char* name);

// The file that LoadCatalogue opens for NAME: the relative name under the
// first root directory that holds it, else NAME with ".txt" as extension in
// the current directory.
std::string FindCatalogueFile(const char* name);

// The console code page to set for a KXCODEPAGE value (null when unset): 0
// to leave the console alone (932, 936, 949, 950), else 1252.
unsigned ConsoleCodePageFor(const char* kxcodepage);

}  // namespace duoplot
