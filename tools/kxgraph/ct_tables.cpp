// ct_tables.cpp - bounds-checked reading of configuration-table files (see ct_tables.h).
#include "ct_tables.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/chart_model.h"

namespace kxgraph {

namespace {

constexpr uint16_t CT_MAGIC = 0x5443;
constexpr uint64_t MAX_CT_FILE = 64u << 20;

template <typename T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TagRef LoadTag(const uint8_t* p) { return TagRef{Load<uint16_t>(p), Load<uint16_t>(p + 2)}; }

Name16 LoadName(const uint8_t* p) {
    Name16 n;
    std::memcpy(n.data(), p, 16);
    return n;
}

std::string Where(const std::string& path, size_t table) {
    return path + ": table " + std::to_string(table) + ": ";
}

}  // namespace

bool ReadCtFile(const std::string& path, CtContents& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || uint64_t(size) > MAX_CT_FILE) {
        error = path + ": cannot read (or larger than 64 MiB)";
        return false;
    }
    in.seekg(0);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    if (!image.empty() && !in.read(reinterpret_cast<char*>(image.data()), size)) {
        error = path + ": read failed";
        return false;
    }
    return ParseCtImage(image, path, out, error);
}

bool ParseCtImage(const std::vector<uint8_t>& image, const std::string& path, CtContents& out,
                  std::string& error) {
    out = CtContents{};
    const uint64_t size = image.size();
    const uint8_t* base = image.data();
    if (size < 4) {
        error = path + ": too short for a configuration-table header";
        return false;
    }
    if (Load<uint16_t>(base) != CT_MAGIC) {
        error = path + ": not a configuration-table file (no \"CT\" magic)";
        return false;
    }
    uint16_t version = Load<uint16_t>(base + 2);
    if (version < 0x0200 || version > 0x0300) {
        char text[64];
        std::snprintf(text, sizeof text, ": unsupported version 0x%04X", version);
        error = path + text;
        return false;
    }
    const bool narrow = version == 0x0200;
    const uint64_t header_size = narrow ? 6 : 8;
    const uint64_t entry_size = narrow ? 22 : 28;
    if (size < header_size) {
        error = path + ": file header cut short";
        return false;
    }
    uint64_t count = narrow ? Load<uint16_t>(base + 4) : Load<uint32_t>(base + 4);
    if (header_size + count * entry_size > size) {
        error = path + ": index of " + std::to_string(count) + " tables runs past the end of the file";
        return false;
    }
    out.version = version;
    out.tables.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = base + header_size + i * entry_size;
        CtTable t;
        t.type = Load<uint16_t>(e);
        size_t n = 0;
        while (n < 10 && e[2 + n] != 0) ++n;
        t.name.assign(reinterpret_cast<const char*>(e + 2), n);
        uint64_t offset = Load<uint32_t>(e + 12);
        if (narrow) {
            t.header_length = Load<uint16_t>(e + 16);
            t.record_length = Load<uint16_t>(e + 18);
            t.record_count = Load<uint16_t>(e + 20);
        } else {
            t.header_length = Load<uint32_t>(e + 16);
            t.record_length = Load<uint32_t>(e + 20);
            t.record_count = Load<uint32_t>(e + 24);
        }
        if (offset != 0) {
            uint64_t data = uint64_t(t.record_length) * t.record_count;
            if (offset > size || t.header_length > size - offset ||
                data > size - offset - t.header_length) {
                error = Where(path, i) + "data runs past the end of the file";
                return false;
            }
            t.header.assign(base + offset, base + offset + t.header_length);
            const uint8_t* r = base + offset + t.header_length;
            t.records.assign(r, r + data);
        } else {
            t.header_length = 0;
            t.record_count = 0;
        }
        out.tables.push_back(std::move(t));
    }
    return true;
}

bool FindGlobalTag(const CtContents& global, uint32_t key, TagRef& tag, std::string& error) {
    if (global.tables.empty()) {
        error = "the global table has no table 0";
        return false;
    }
    const CtTable& t = global.tables[0];
    if (t.record_length != 8) {
        error = "table 0 of the global table has records of " + std::to_string(t.record_length) +
                " bytes, not 8";
        return false;
    }
    for (uint32_t k = 0; k < t.record_count; ++k) {
        if (Load<uint32_t>(t.record(k)) == key) {
            tag = LoadTag(t.record(k) + 4);
            return true;
        }
    }
    error = "the global table has no key " + std::to_string(key);
    return false;
}

bool ExtractChartServerConfig(const CtContents& ct, const std::string& path,
                              ChartServerConfig& out, std::string& error) {
    using namespace duoplot;
    out = ChartServerConfig{};
    struct Limits {
        Name16 plot;
        std::vector<ColorBand> bands;
    };
    std::vector<Limits> limits;
    struct Chart {
        Name16 view, object;
        ChartInfo info;
        std::vector<Name16> plot_names;
    };
    std::vector<Chart> charts;
    for (size_t i = 0; i < ct.tables.size(); ++i) {
        const CtTable& t = ct.tables[i];
        switch (t.type) {
            case TABLE_MAILBOX:
                if (t.record_count < 1 || t.record_length < 4) {
                    error = Where(path, i) + "mailbox table without a 4-byte record";
                    return false;
                }
                out.command_mailbox = LoadTag(t.record(0));
                break;
            case TABLE_GRAPHS:
                if (t.record_count > 0 && t.record_length < GRAPH_DEF_FILE_SIZE) {
                    error = Where(path, i) + "graph records of " + std::to_string(t.record_length) +
                            " bytes, need 84";
                    return false;
                }
                for (uint32_t k = 0; k < t.record_count; ++k) {
                    const uint8_t* r = t.record(k);
                    GraphObject g;
                    g.division_value = Load<double>(r);
                    g.mailbox = LoadTag(r + 8);
                    g.xwin_max = LoadTag(r + 20);
                    g.xwin_min = LoadTag(r + 24);
                    if (IsNoTag(g.xwin_max) && IsNoTag(g.xwin_min)) {
                        g.xwin_max = LoadTag(r + 12);
                        g.xwin_min = LoadTag(r + 16);
                    }
                    g.graph_kind = Load<uint16_t>(r + 32);
                    g.mode_tag = LoadTag(r + 36);
                    g.view = LoadName(r + 52);
                    g.object = LoadName(r + 68);
                    out.graphs.push_back(g);
                }
                break;
            case TABLE_CHART: {
                if (t.header_length < CHART_PART_SIZE) {
                    error = Where(path, i) + "chart header of " + std::to_string(t.header_length) +
                            " bytes, need 104";
                    return false;
                }
                if (t.record_count > 0 && t.record_length < PLOT_PART_SIZE) {
                    error = Where(path, i) + "plot records of " + std::to_string(t.record_length) +
                            " bytes, need 284";
                    return false;
                }
                Chart c;
                const uint8_t* h = t.header.data();
                c.info.name = NameText(LoadName(h + 56));
                c.info.draw_once = Load<uint16_t>(h + 8);
                c.info.xaxis_min = Load<double>(h + 32);
                c.info.xaxis_max = Load<double>(h + 40);
                c.view = LoadName(h + 72);
                c.object = LoadName(h + 88);
                for (uint32_t k = 0; k < t.record_count; ++k) {
                    const uint8_t* r = t.record(k);
                    PlotInfo p;
                    p.x_min = Load<double>(r);
                    p.x_max = Load<double>(r + 8);
                    p.y_min = Load<double>(r + 16);
                    p.y_max = Load<double>(r + 24);
                    p.pen = Load<uint16_t>(r + 40);
                    p.marker = Load<uint16_t>(r + 42);
                    p.intpol = Load<uint16_t>(r + 52);
                    Name16 name = LoadName(r + 268);
                    p.name = NameText(name);
                    c.plot_names.push_back(name);
                    c.info.plots.push_back(std::move(p));
                }
                charts.push_back(std::move(c));
                break;
            }
            case TABLE_LIMITS: {
                if (t.header_length < 16) {
                    error = Where(path, i) + "colour-limit table without a 16-byte plot name";
                    return false;
                }
                if (t.record_count > 0 && t.record_length < COLOR_LIMIT_FILE_SIZE) {
                    error = Where(path, i) + "colour-limit records of " +
                            std::to_string(t.record_length) + " bytes, need 26";
                    return false;
                }
                Limits l;
                l.plot = LoadName(t.header.data());
                for (uint32_t k = 0; k < t.record_count; ++k) {
                    const uint8_t* r = t.record(k);
                    ColorBand b;
                    b.limit_tag = LoadTag(r + 8);
                    b.color_tag = LoadTag(r + 12);
                    b.limit = Load<double>(r + 16);
                    b.color = Load<uint16_t>(r + 24);
                    l.bands.push_back(b);
                }
                limits.push_back(std::move(l));
                break;
            }
            default:
                break;
        }
    }
    for (Chart& c : charts) {
        for (size_t p = 0; p < c.info.plots.size(); ++p) {
            for (const Limits& l : limits) {
                if (l.plot == c.plot_names[p]) c.info.plots[p].bands = l.bands;
            }
        }
    }
    for (GraphObject& g : out.graphs) {
        for (Chart& c : charts) {
            if (c.view == g.view && c.object == g.object) {
                g.has_chart = true;
                g.chart = c.info;
                break;
            }
        }
    }
    return true;
}

}  // namespace kxgraph
