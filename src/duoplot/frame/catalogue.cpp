// catalogue.cpp - catalogue files, their search and the process-wide key tree.
//
// The tree is an unbalanced binary search tree ordered by CompareKeys. Every
// walk is iterative, so a catalogue written in key order (a tree as deep as
// it has entries) cannot exhaust the stack.
#include "frame/catalogue.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/messages.h"
#include "frame/os_layer.h"

namespace duoplot {
namespace {

// Loads message texts from files into one tree per process and answers key lookups from it. A load
// picks a path from the environment's root directories and language, then sends each line through
// reading, parsing and insertion. The tree owns copies of its keys and texts; a lookup hands out a
// pointer into it that lasts until that text is replaced or the tree is cleared. Root and size are
// shared without a lock, so loading must not overlap with lookups from another thread.
struct CatalogueEntry {
    char* key;
    char* text;
    CatalogueEntry* left;
    CatalogueEntry* right;
};

CatalogueEntry* g_root = nullptr;
std::size_t g_size = 0;
// Shown in place of a text that could not be copied. It has static storage, so it needs no
// allocation, and FreeText recognises it by address.
char g_error_text[] = "Error";

char* CopyText(const char* s) {
    const std::size_t n = std::strlen(s);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy != nullptr) std::memcpy(copy, s, n + 1);
    return copy;
}

void FreeText(char* s) {
    if (s != g_error_text) delete[] s;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Bytes compare as unsigned, so those from 0x80 up sort after ASCII. A prefix comes first: for
// "AB" and "abc" the third step compares NUL with 'c' and gives -1. Insertion and lookup must
// share this order, or stored keys would not be found.
int CompareKeys(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const unsigned char ca = static_cast<unsigned char>(LowerAscii(*a));
        const unsigned char cb = static_cast<unsigned char>(LowerAscii(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == '\0') return 0;
    }
}

int CatalogueInsert(const char* key, const char* text) {
    CatalogueEntry** link = &g_root;
    while (*link != nullptr) {
        const int c = CompareKeys(key, (*link)->key);
        if (c == 0) {
            // The copy is made before the old text is freed, so TEXT may be the very text stored
            // in this entry.
            char* copy = CopyText(text);
            FreeText((*link)->text);
            (*link)->text = copy != nullptr ? copy : g_error_text;
            return copy != nullptr ? 0 : -1;
        }
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    CatalogueEntry* entry =
        new (std::nothrow) CatalogueEntry{CopyText(key), CopyText(text), nullptr, nullptr};
    // Any of the three allocations may have failed. The entry is not linked yet, so dropping it
    // leaves the tree unchanged; delete[] accepts the null members.
    if (entry == nullptr || entry->key == nullptr || entry->text == nullptr) {
        if (entry != nullptr) {
            delete[] entry->key;
            delete[] entry->text;
            delete entry;
        }
        return -1;
    }
    *link = entry;
    ++g_size;
    return 1;
}

void CatalogueClear() {
    // Rotate left subtrees away so that each node is freed with no stack.
    CatalogueEntry* node = g_root;
    // Example: root M has left child C, whose right child is F. The rotation puts C on top, with M
    // on its right and F on M's left. C is freed, F is rotated above M, then F and M are freed, so
    // nodes go in key order.
    while (node != nullptr) {
        if (node->left != nullptr) {
            CatalogueEntry* left = node->left;
            node->left = left->right;
            left->right = node;
            node = left;
        } else {
            CatalogueEntry* right = node->right;
            FreeText(node->key);
            FreeText(node->text);
            delete node;
            node = right;
        }
    }
    g_root = nullptr;
    g_size = 0;
}

std::size_t CatalogueSize() {
    return g_size;
}

const char* LookupMessage(const char* key) {
    if (key == nullptr) return "";
    const CatalogueEntry* node = g_root;
    while (node != nullptr) {
        const int c = CompareKeys(key, node->key);
        if (c == 0) return node->text;
        node = c < 0 ? node->left : node->right;
    }
    // The caller gets its own pointer back, so this result lives only as long as the caller's key.
    return key;
}

bool ReadCatalogueLine(std::FILE* file, char* line) {
    std::size_t n = 0;
    int c = EOF;
    bool any = false;
    while (n < CATALOGUE_LINE_MAX && (c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line[n++] = static_cast<char>(c);
    }
    // ANY tells an empty line, which still counts as read, from the end of the file. A last line
    // without a line feed is returned as well.
    if (!any) return false;
    if (n == CATALOGUE_LINE_MAX && line[n - 1] == '\r') {
        // The CR of a CR LF line end as the last character that fits: the
        // line ends here, as it would with a plain LF.
        const int next = std::fgetc(file);
        if (next == '\n' || next == EOF)
            c = '\n';
        else
            std::ungetc(next, file);
    }
    if (n > 0 && line[n - 1] == '\r' && (c == '\n' || c == EOF)) --n;  // CR LF line end
    line[n] = '\0';
    for (std::size_t i = 0; i < n && line[i] != '\0'; ++i)
        if (line[i] == '\t') line[i] = ' ';
    return true;
}

bool ParseCatalogueLine(const char* line, char* key, char* text) {
    // The test comes before blanks are skipped, so an indented '*' or '#' begins a key instead of
    // a comment.
    if (line[0] == '*' || line[0] == '#') return false;
    const char* p = line;
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    std::size_t k = 0;
    while (*p != '\0' && *p != ' ' && *p != '|') key[k++] = *p++;
    key[k] = '\0';
    while (*p == ' ' || *p == '|') ++p;
    if (*p == '\0') return false;  // a key without text

    const char* begin;
    const char* end;
    if (*p == '"') {
        begin = p + 1;
        // The closing quote is searched before escapes are decoded, so a quote after a backslash
        // ends the text too, and that backslash stays.
        end = std::strchr(begin, '"');
        if (end == nullptr) {  // no closing quote: to the line end, trailing blanks dropped
            end = begin + std::strlen(begin);
            while (end > begin && end[-1] == ' ') --end;
        }
    } else {
        begin = p;
        end = begin + std::strlen(begin);
        while (end > begin && end[-1] == ' ') --end;
    }

    // Decoding never lengthens the text, so TEXT needs no more room than LINE. The four characters
    // a\nb become three; in a\qb E stays NUL and the backslash is copied like any other character.
    std::size_t t = 0;
    for (const char* q = begin; q < end; ++q) {
        if (*q == '\\' && q + 1 < end) {
            char e = '\0';
            switch (q[1]) {
                case '\\':
                    e = '\\';
                    break;
                case 'a':
                    e = '\a';
                    break;
                case 'b':
                    e = '\b';
                    break;
                case 't':
                    e = '\t';
                    break;
                case 'n':
                    e = '\n';
                    break;
                case 'r':
                    e = '\r';
                    break;
                default:
                    break;
            }
            if (e != '\0') {
                text[t++] = e;
                ++q;
                continue;
            }
        }
        text[t++] = *q;
    }
    text[t] = '\0';
    return true;
}

int ReadCatalogueFile(std::FILE* file) {
    char line[CATALOGUE_LINE_MAX + 1];
    char key[CATALOGUE_LINE_MAX + 1];
    char text[CATALOGUE_LINE_MAX + 1];
    int added = 0;
    while (ReadCatalogueLine(file, line)) {
        if (!ParseCatalogueLine(line, key, text)) continue;
        const int r = CatalogueInsert(key, text);
        if (r < 0) return -1;
        added += r;
    }
    return added;
}

std::vector<std::string> SplitRootList(const char* list) {
    std::vector<std::string> dirs;
    std::string rest = list != nullptr ? list : "";
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    std::size_t pos = 0;
    for (;;) {
        // The semicolon is tried only when no comma is left: "a,b;c" gives a, b and c, but "a;b,c"
        // gives "a;b" and c. An empty list still gives one empty entry.
        std::size_t end = rest.find(',', pos);
        if (end == std::string::npos) end = rest.find(';', pos);
        if (end == std::string::npos) {
            dirs.push_back(rest.substr(pos));
            break;
        }
        dirs.push_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    return dirs;
}

std::string CatalogueLanguage() {
    const char* root = g_os.get_env("KXPATH");
    if (root == nullptr) root = g_os.get_env("KXROOT");
    if (root == nullptr) return "EN";
    const std::string path = std::string(root) + "/install/kxlang.lst";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "EN";
    char line[CATALOGUE_LINE_MAX + 1];
    std::string code;
    if (ReadCatalogueLine(f, line))
        code.assign(line, std::strlen(line) < 2 ? std::strlen(line) : 2);
    std::fclose(f);
    return code;
}

std::string CatalogueRelativeName(const std::string& language, const char* name) {
    std::string rel = "msg/" + language + "/" + name;
    // A dot anywhere in NAME, even in a directory part, suppresses the extension. Language "EN"
    // and name "master" give "msg/en/master.txt".
    if (std::strchr(name, '.') == nullptr) rel += ".txt";
    if (rel.size() > CATALOGUE_NAME_MAX) rel.resize(CATALOGUE_NAME_MAX);
    for (char& c : rel) c = LowerAscii(c);
    return rel;
}

namespace {

std::string CollapseSlashes(const std::string& path) {
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

}  // namespace

std::string FindCatalogueFile(const char* name) {
    const char* list = g_os.get_env("KXPATH");
    if (list == nullptr) list = g_os.get_env("KXROOT");
    if (list == nullptr) list = "..";
    const std::string rel = CatalogueRelativeName(CatalogueLanguage(), name);
    for (const std::string& dir : SplitRootList(list)) {
        const std::string path = CollapseSlashes(dir.empty() ? rel : dir + "/" + rel);
        if (g_os.file_exists(path.c_str())) return path;
    }
    std::string fallback = name;
    const std::size_t slash = fallback.rfind('/');
    const std::size_t dot = fallback.rfind('.');
    // A dot before the last slash belongs to a directory: "a.b/plot" becomes "a.b/plot.txt", while
    // "plot.cat" becomes "plot.txt". The result is not tested for existence; a missing file shows
    // up when LoadCatalogue opens it.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        fallback.resize(dot);
    fallback += ".txt";
    if (fallback.size() > CATALOGUE_NAME_MAX) fallback.resize(CATALOGUE_NAME_MAX);
    return fallback;
}

int LoadCatalogue(const char* name) {
    if (name == nullptr) return -1;
    const std::string path = FindCatalogueFile(name);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    const int added = ReadCatalogueFile(f);
    std::fclose(f);
    return added;
}

unsigned ConsoleCodePageFor(const char* kxcodepage) {
    if (kxcodepage == nullptr) return 1252;
    const long page = std::strtol(kxcodepage, nullptr, 10);
    return (page == 932 || page == 936 || page == 949 || page == 950) ? 0 : 1252;
}

int LoadMessageCatalogues(const char* task_name) {
    const unsigned page = ConsoleCodePageFor(g_os.get_env("KXCODEPAGE"));
    if (page != 0) g_os.set_console_code_pages(page);
    // The task's file is loaded after master so that its texts win for keys in both. A master that
    // fails counts as 0 entries; when the task's file fails, master's entries stay loaded despite
    // the -1.
    CatalogueClear();
    const int master = LoadCatalogue("master");
    const int own = LoadCatalogue(task_name);
    if (own < 0) return -1;
    return (master < 0 ? 0 : master) + own;
}

}  // namespace duoplot
