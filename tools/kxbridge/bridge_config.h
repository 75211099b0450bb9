// bridge_config.h - the [bridge] section of the platform file.
//
//   [bridge]
//   node = "AREA1"                          this kernel's name in the plant
//   servers = ["nats://127.0.0.1:4222"]     NATS servers, tried in turn
//   export = ["2:0-999", "5:3"]             tags and mailboxes homed here
//   import = [{ node = "AREA2", tags = ["2:1000-1999", "5:7"],
//               link_status_tag = "0:901", tasks = ["GRAPH"] }]
//   link_status_tag = "0:900"               first of one per import entry
//   store_replicas = 1                      replicas of the births' bucket
//   creds = "nats.creds"                    a NATS credentials file, or
//   user = "area1"  password_file = "pw"    a user and a file holding its password
//   tls_ca / tls_cert / tls_key             TLS: the CA to trust, this client's chain and key
//
// File paths are taken from the platform file's folder unless absolute.
// Every file is read at start: a missing or unreadable one is refused, and
// so is a credentials or password file that group or others may read. The
// password lives only in memory (never logged, never in the platform file).
//
// A tag list holds "TYPE:INDEX", "TYPE:FIRST-LAST" or a name of [names].
// Every tag has one home: a tag both exported and imported, or imported
// from two nodes, is refused naming both homes. Unknown keys and bad values
// are refused with "FILE:LINE: what".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "tag_span.h"

namespace kxbridge {

using kxtools::IsTag;
using kxtools::kNoTag;
using kxtools::TagSpan;

struct ImportConfig {
    std::string node;                // the home kernel of these tags
    std::vector<TagSpan> tags;       // its exported tags and mailboxes taken here
    TagRef link_status_tag = kNoTag; // 1 live, 0 stale; kNoTag: none
    std::vector<std::string> tasks;  // its tasks that local tasks address (stand-ins)
    int line = 0;
};

struct BridgeConfig {
    std::string source;                // the platform file
    std::string node;
    std::vector<std::string> servers;  // nats://HOST:PORT
    std::vector<TagSpan> exports;
    std::vector<ImportConfig> imports;
    int store_replicas = 1;
    std::string creds;                 // NATS credentials file ("" none)
    std::string user;                  // with password ("" none)
    std::string password;              // from password_file; never shown
    std::string tls_ca, tls_cert, tls_key;  // "" none
    uint32_t counts[6] = {0, 0, 0, 0, 0, 0};  // the file's tag counts
};

// Reads the [bridge] section of the platform file PATH. false with *error
// "FILE:LINE: what" on any fault, also when the file has no [bridge] section.
bool LoadBridgeConfig(const std::string& path, BridgeConfig* out, std::string* error);

// The same for TEXT; SOURCE names it in messages.
bool ParseBridgeConfig(const std::string& text, const std::string& source, BridgeConfig* out,
                       std::string* error);

// True when the connection to NATS is authenticated (creds or user), and
// when it is encrypted (a tls_* key or a tls:// server).
bool BridgeAuthenticated(const BridgeConfig& c);
bool BridgeEncrypted(const BridgeConfig& c);

}  // namespace kxbridge
