// chart_tags.cpp - set-plot's tags from the chart configuration: the plot
// named by chart and plot name, compiled as ctbuild compiles it.
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "ct_config.h"
#include "ct_schema.h"

namespace kxctl {

namespace {

// The name ends at the first NUL or after 16 bytes, so a name that fills the whole field without a
// terminator is read correctly. The caller must make sure that OFFSET lies inside BYTES with the
// field behind it.
std::string Name16(const std::vector<uint8_t>& bytes, std::size_t offset) {
    const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(p, strnlen(p, 16));
}

// "TYPE:INDEX" of the tag field NAME of RECORD, "" when it holds no tag.
std::string TagField(const ctconfig::RecordSpec& spec, const std::vector<uint8_t>& record,
                     const char* name) {
    const ctconfig::FieldSpec* field = ctconfig::FindField(spec, name);
    // Type and index take two bytes each, so the record must reach four bytes past the field's
    // offset before anything is copied out.
    if (field == nullptr || record.size() < field->offset + 4u) return "";
    uint16_t type = 0, index = 0;
    std::memcpy(&type, record.data() + field->offset, 2);
    std::memcpy(&index, record.data() + field->offset + 2, 2);
    // A type above 5 means the field names no tag. Type 2 with index 15 gives "2:15".
    if (type > 5) return "";
    return std::to_string(type) + ":" + std::to_string(index);
}

}  // namespace

bool PlotTagsFromCharts(const std::string& charts, const std::string& platform,
                        const std::string& chart, const std::string& plot, SetPlotRequest& request,
                        std::string& why) {
    if (chart.empty() || plot.empty()) {
        why = "--chart and --plot go together";
        return false;
    }
    if (charts.empty()) {
        why = "no chart configuration (fix: give --charts FILE, or --platform DIR with its "
              "charts.toml)";
        return false;
    }
    ctconfig::PlatformTags tags;
    if (!platform.empty() && !ctconfig::LoadPlatformTags(platform, tags, why)) return false;
    std::ifstream in(charts, std::ios::binary);
    if (!in) {
        why = charts + ": cannot read the chart configuration (fix: give it with --charts)";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    ctconfig::CompiledConfig config;
    if (!ctconfig::CompileConfig(text.str(), charts, platform.empty() ? nullptr : &tags, config,
                                 why))
        return false;
    // Collects the chart names passed on the way, so that the message after a fruitless search can
    // list all of them.
    std::string known;
    for (const ctconfig::ChartSite& c : config.model.charts) {
        const std::string name = Name16(c.header.bytes, 56);
        known += (known.empty() ? "" : ", ") + name;
        if (name != chart) continue;
        std::string plots;
        for (const ctconfig::RecordSite& p : c.plots) {
            const std::string plot_name = Name16(p.bytes, 268);
            plots += (plots.empty() ? "" : ", ") + plot_name;
            if (plot_name != plot) continue;
            // Fills only what is still empty, so a tag given on the command line wins over the one
            // in the chart configuration.
            auto fill = [&](std::string& target, const char* field) {
                if (target.empty()) target = TagField(ctconfig::PLOT_RECORD, p.bytes, field);
            };
            fill(request.x_tag, "set_x_tag");
            fill(request.y_tag, "set_y_tag");
            fill(request.count_tag, "set_count_tag");
            fill(request.trigger, "set_trigger_tag");
            fill(request.done, "set_done_tag");
            if (request.status.empty())
                request.status = TagField(ctconfig::CHART_HEADER, c.header.bytes, "status_tag");
            // Checked after filling, because the tag may come from either source. The Y and done
            // tags are the two a set cannot do without.
            if (request.y_tag.empty()) {
                why = charts + ": plot " + plot + " of chart " + chart + " has no set_y_tag";
                return false;
            }
            if (request.done.empty()) {
                why = charts + ": plot " + plot + " of chart " + chart +
                      " has no set_done_tag to wait for";
                return false;
            }
            return true;
        }
        // The first chart of the wanted name settles the search: when it lacks the plot, later
        // charts are not looked at. PLOTS is complete here because the inner loop ran to its end.
        why = charts + ": chart " + chart + " has no plot " + plot + " (its plots: " + plots + ")";
        return false;
    }
    why = charts + ": no chart " + chart + " (the charts: " + known + ")";
    return false;
}

}  // namespace kxctl
