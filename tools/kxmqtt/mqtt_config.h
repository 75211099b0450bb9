// mqtt_config.h - the [mqtt] section of the platform file.
//
//   [mqtt]                 broker, client_id, host_id, link_status_tag,
//                          counters_tag, keepalive, username(_env),
//                          password_file / password_env, ca, cert, key
//   [[mqtt.sparkplug]]     group, node,
//                          metrics = { "NAME" = "TAG" | { tag, length, count, trigger } }
//   [[mqtt.json]]          topic, value (JSON pointer), tag
//   [[mqtt.window]]        x, y, x_array, y_array, count, length, trigger, every
//   [[mqtt.publish]]       group, node, tags = { "NAME" = "TAG" }, writable, batch
//
// Every key is checked against the file's tag counts and names; an unknown
// key or a bad value is refused with "FILE:LINE: what". A password is never
// written in the file: it comes from a file or from the environment, and no
// message ever shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kxkernel.h"
#include "tag_span.h"

namespace kxmqtt {

using kxtools::IsTag;
using kxtools::kNoTag;
using kxtools::TagSpan;

struct SparkplugMetricMap {
    std::string name;  // metric name; "DEVICE/metric" for a device's metric
    TagSpan tags;  // the tags from first on that the mapping may fill
    TagRef count = kNoTag;    // receives the number of values written (analog)
    TagRef trigger = kNoTag;  // forced to 1 after the values (a chart's set trigger)
    int line = 0;
};

struct SparkplugNodeConfig {
    std::string group;
    std::string node;
    std::vector<SparkplugMetricMap> metrics;
    int line = 0;
};

struct JsonMapConfig {
    std::string topic;          // MQTT topic filter, + and # allowed
    std::string pointer;        // JSON pointer into the payload ("" = whole document)
    TagRef tag = kNoTag;
    int line = 0;
};

struct WindowConfig {
    TagRef x = kNoTag, y = kNoTag;              // scalar inputs
    TagRef x_array = kNoTag, y_array = kNoTag;  // first tags of the arrays
    TagRef count = kNoTag;                      // receives the number of pairs
    TagRef trigger = kNoTag;                    // forced to 1 after the arrays
    uint32_t length = 0;                        // pairs kept
    uint32_t every_ms = 0;                      // at most one update per this time, or
    uint32_t every_pairs = 0;                   // one update per this many new pairs
    int line = 0;
};

struct PublishMetricConfig {
    std::string name;
    TagRef tag = kNoTag;
    bool writable = false;
};

struct PublishConfig {
    std::string group;
    std::string node;
    std::vector<PublishMetricConfig> metrics;
    uint32_t batch_ms = 100;  // changes are collected this long into one NDATA
    int line = 0;
};

struct MqttConfig {
    std::string source;  // the platform file
    std::string broker;  // as written
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string client_id = "kxmqtt";
    std::string host_id;  // Sparkplug host application id; "" = no STATE
    TagRef link_status_tag = kNoTag;
    TagRef counters_tag = kNoTag;  // first of four long tags, see MqttCounters
    int keepalive = 10;            // seconds
    std::string username;
    std::string password;          // from password_file or password_env; never shown
    bool has_password = false;
    std::string ca, cert, key;     // TLS files (paths resolved against the file's folder)
    std::vector<SparkplugNodeConfig> sparkplug;
    std::vector<JsonMapConfig> json;
    std::vector<WindowConfig> windows;
    std::vector<PublishConfig> publish;
};

// Reads the [mqtt] section of the platform file PATH. false with *error
// "FILE:LINE: what" on any fault, also when the file has no [mqtt] section.
bool LoadMqttConfig(const std::string& path, MqttConfig* out, std::string* error);

// The same for TEXT; SOURCE names it in messages and its folder anchors
// relative paths.
bool ParseMqttConfig(const std::string& text, const std::string& source, MqttConfig* out,
                     std::string* error);

// "250ms", "2s", "1.5s" as milliseconds; false when TEXT is none of these.
bool ParseDuration(const std::string& text, uint32_t* ms);

}  // namespace kxmqtt
