// access.h - who may watch the viewer and who may operate the charts.
//
// Watching (the page, the chart list, the status, opening a display and
// following it) needs nothing on a loopback bind; on any other bind the
// chart list, the status and opening a display need the operator token.
// Operating (live/held, X pan, X zoom) needs a display opened with the
// operator token, and is refused on a read-only viewer. The token is 128
// bits from the system's random source, new at every start, kept in a file
// only kxgraph's user can read (0600, in a 0700 folder) and removed at the
// stop; kxgraph prints the file's path, never the token. The display's
// secret (displays.h) then carries the right to operate that display, so
// the token is shown once, at the opening, and the page's later requests
// carry the secret only.
#pragma once

#include <string>

namespace kxgraph {

struct Access {
    bool loopback = true;    // the viewer listens on a loopback address only
    bool read_only = false;  // no display may operate
    std::string token;       // 32 hex digits
    std::string token_file;  // where it is kept; empty before CreateTokenFile
};

// The file for PORT's token: $XDG_RUNTIME_DIR/kxgraph, else
// $XDG_STATE_HOME/kxgraph, else ~/.local/state/kxgraph, else /tmp/kxgraph-UID.
std::string DefaultTokenFile(int port);
// Makes a new token and writes it to PATH (created afresh, 0600; its folder
// made 0700 when missing). false with ERROR naming the file and the cause.
bool CreateTokenFile(Access& access, const std::string& path, std::string& error);
// Removes the token file (at the stop).
void RemoveTokenFile(const Access& access);
// True when TEXT is the token (compared in constant time).
bool TokenMatches(const Access& access, const std::string& text);

bool IsLoopbackName(const std::string& host);

// 128 bits from the system's random source, as 32 hex digits: display
// secrets and operator tokens.
std::string NewSecret();

}  // namespace kxgraph
