// sparkplug_topic.h - Sparkplug B topic names:
//   spBv1.0/GROUP/TYPE/NODE[/DEVICE]   (NBIRTH NDATA NDEATH NCMD, DBIRTH DDATA DDEATH DCMD)
//   spBv1.0/STATE/HOST_ID              (a host application's state)
#pragma once

#include <string>

namespace kxmqtt {

struct SpTopic {
    std::string group;
    std::string type;    // "NBIRTH", ...
    std::string node;
    std::string device;  // "" for node messages
};

// Splits TOPIC; false when it is not a group message topic of Sparkplug B.
bool ParseSparkplugTopic(const std::string& topic, SpTopic* out);

// "spBv1.0/GROUP/TYPE/NODE" (and "/DEVICE" when given).
std::string SparkplugTopic(const std::string& group, const std::string& type,
                           const std::string& node, const std::string& device = "");

std::string SparkplugStateTopic(const std::string& host_id);

// The STATE payload {"online":true|false,"timestamp":MS}.
std::string SparkplugStatePayload(bool online, uint64_t timestamp_ms);

}  // namespace kxmqtt
