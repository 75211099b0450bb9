// ct_dump.h - prints a CT file, either layout, as the TOML chart
// configuration that ctbuild reads (docs/configuration.md).
//
// Tables of the chart server's four types whose lengths fit their records
// are printed field by field, omitting fields at their default (zero, no
// tag); everything else is printed byte for byte as [[table]]. For a file in
// the writer's layout (data blocks in index order right after the index),
// ctbuild of the printed text gives back the file's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "formats/chart_records.h"

namespace ctdump {

// Prints IMAGE into OUT; LABEL names the file in the first comment line.
// GLOBAL: read it as a domain's global table (table 0 the key table).
// Returns an empty string on success, else why the image is not a readable
// CT file (not a CT file, unsupported version, cut short, data past the end).
// RECORDS: where each field of the chart server's records lies.
std::string DumpCtImage(std::span<const uint8_t> image, const std::string& label, bool global,
                        std::string& out,
                        const formats::ChartRecordTable& records = formats::CHART_RECORDS);

}  // namespace ctdump
