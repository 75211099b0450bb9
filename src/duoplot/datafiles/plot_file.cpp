// plot_file.cpp - data file save and restore of a plot's points.
#include "datafiles/plot_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "commands/setters.h"
#include "datafiles/data_file_name.h"
#include "datafiles/data_file_ops.h"
#include "frame/result_codes.h"

namespace duoplot {

namespace {

// Converts a plot's grid points to stored X/Y pairs and back. Both entry points first get the
// element size and the path, then take one file operation table and use it from open to close.
// Saving counts the pairs ahead of writing, because the length stands at the front, and puts the
// new file in place only after a clean close. Restoring checks the length, empties the plot and
// maps each stored X to its nearest grid point.
constexpr std::size_t PATH_ROOM = 128;
// Bytes of the widest element; the pair buffers hold two of these, so a new wider type must raise
// it.
constexpr std::size_t MAX_ELEMENT = 8;

// The N low bytes of V, least significant first. N is fixed at each call,
// so every store has a bound the compiler sees.
template <uint32_t N>
void PutLittleEndian(uint8_t* out, uint64_t v) {
    static_assert(N <= sizeof v);
    // Shifting the value instead of copying its memory gives the same file on a host of either
    // byte order.
    for (uint32_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <uint32_t N>
uint64_t GetLittleEndian(const uint8_t* in) {
    static_assert(N <= sizeof(uint64_t));
    uint64_t v = 0;
    // Each byte is widened before the shift, since a shift of up to 56 bits would not fit an int.
    for (uint32_t i = 0; i < N; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

// One value in the element type of SIZE bytes (2, 4 or 8).
void EncodeElement(uint8_t* out, double v, uint32_t size) {
    if (size == 8) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        PutLittleEndian<8>(out, bits);
        return;
    }
    // The unsigned form keeps the two's complement bits, so dropping high bytes wraps: 70000 in
    // two bytes is stored as 4464.
    const auto whole = static_cast<uint64_t>(SaturatedIntegerPart(v));
    if (size == 4) PutLittleEndian<4>(out, whole);
    else PutLittleEndian<2>(out, whole);
}

double DecodeElement(const uint8_t* in, uint32_t size) {
    // The step through int16_t restores the sign: bytes FF FF read as 65535 and become -1.
    if (size == 2) return static_cast<int16_t>(static_cast<uint16_t>(GetLittleEndian<2>(in)));
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(GetLittleEndian<4>(in)));
    const uint64_t raw = GetLittleEndian<8>(in);
    double v;
    std::memcpy(&v, &raw, sizeof v);
    return v;
}

// The grid point of position P: nearest integer, halves upward (away from
// zero). 0 and *point set; 104 beyond point n (or no number); 103 below -0.5.
int PointOfPosition(double p, uint32_t n, uint32_t* point) {
    if (std::isnan(p)) return RC_X_ABOVE_RANGE;
    // This also keeps huge and infinite positions away from the integer cast below.
    if (p >= static_cast<double>(n) + 1.0) return RC_X_ABOVE_RANGE;
    if (p < -0.5) return RC_X_BELOW_RANGE;
    const double whole = std::trunc(p);  // in [-0, n + 1): exact as an integer
    const double fraction = p - whole;   // exact
    auto k = static_cast<int64_t>(whole);
    // With n = 10, 10.4 gives point 10, while 10.5 rounds to 11 and is refused below. A position
    // of exactly -0.5 still gives point 0.
    if (fraction >= 0.5) ++k;
    else if (fraction <= -0.5 && k != 0) --k;
    if (k > static_cast<int64_t>(n)) return RC_X_ABOVE_RANGE;
    if (k < 0) return RC_X_BELOW_RANGE;
    *point = static_cast<uint32_t>(k);
    return RC_OK;
}

// Writes the data length and the pairs into FILE.
int WritePairs(const DataFileOps& ops, std::FILE* file, const PlotDef& plot, uint32_t pairs,
               uint32_t size) {
    const uint32_t n = plot.divisions;
    uint8_t head[4];
    // The length counts data bytes without these four: 101 pairs of doubles give 101 * 2 * 8 =
    // 1616.
    PutLittleEndian<4>(head, static_cast<uint64_t>(pairs) * 2 * size);
    if (ops.write(head, sizeof head, file) != sizeof head) return RC_FILE_WRITE;
    const double step = (plot.x_max - plot.x_min) / n;
    for (uint32_t i = 0; i <= n; ++i) {
        // Must stay the same test as the count in WritePlotFile, or the length written above would
        // not match the pairs.
        if (plot.file_set_only != 0 && plot.point_state[i] != POINT_SAMPLED) continue;
        uint8_t pair[2 * MAX_ELEMENT];
        // X is computed from the index, not by repeated adding, so rounding errors do not build up
        // along the grid.
        EncodeElement(pair, plot.x_min + i * step, size);
        EncodeElement(pair + size, plot.values[i], size);
        if (ops.write(pair, 2 * size, file) != 2 * size) return RC_FILE_WRITE;
        if (ops.flush(file) != 0) return RC_FILE_WRITE;
    }
    if (ops.sync(file) != 0) return RC_FILE_WRITE;
    return RC_OK;
}

// Reads the data length and the pairs of FILE into the plot.
int ReadPairs(const DataFileOps& ops, std::FILE* file, PlotDef& plot, uint32_t size) {
    uint8_t head[4];
    if (ops.read(head, sizeof head, file) != sizeof head) return RC_FILE_READ;
    const auto length = static_cast<uint32_t>(GetLittleEndian<4>(head));
    const uint32_t elements = length / size;
    // With 4-byte elements, 10 bytes fail as no whole number of elements, and 12 bytes fail as
    // three elements, an X without its Y.
    if (elements * size != length || elements % 2 != 0) return RC_FILE_LENGTH;
    const uint32_t pairs = elements / 2;
    const uint32_t n = plot.divisions;
    // Grid steps per X unit: a range 0 to 50 with 100 divisions gives 2, so X = 12.3 lies at 24.6
    // and lands on point 25.
    const double scale = n / (plot.x_max - plot.x_min);
    // Without a usable X range no position can be computed: refused before
    // anything of the plot changes.
    if (pairs > 0 && !std::isfinite(scale)) return RC_X_ABOVE_RANGE;

    // Comes after the length and range checks, so a file refused by them leaves the plot as it
    // was. A length of 0 passes and leaves the plot empty.
    EmptyPlotValues(plot);
    for (uint32_t j = 0; j < pairs; ++j) {
        uint8_t pair[2 * MAX_ELEMENT];
        if (ops.read(pair, 2 * size, file) != 2 * size) return RC_FILE_READ;
        const double x = DecodeElement(pair, size);
        const double y = DecodeElement(pair + size, size);
        uint32_t k = 0;
        const int rc = PointOfPosition((x - plot.x_min) * scale, n, &k);
        if (rc != RC_OK) return rc;
        // When several pairs round to the same point, the last one read stays.
        plot.values[k] = y;
        plot.point_state[k] = POINT_SAMPLED;
    }
    return RC_OK;
}

}  // namespace

// Callers must test for 0 before going on, as ReadPairs divides by this size.
uint32_t DataElementSize(uint16_t file_type) {
    switch (file_type) {
        case 0: case 1: return 2;
        case 2: return 8;
        case 4: return 4;
        default: return 0;
    }
}

int64_t SaturatedIntegerPart(double v) {
    if (std::isnan(v)) return 0;
    // The bounds are 2^63 and -2^63, tested first because casting a double outside the int64_t
    // range is undefined. A value saturated here has all low bits set, so a 16 or 32-bit element
    // reads back as -1.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);  // truncation toward zero
}

int WritePlotFile(TaskContext& ctx, PlotDef& plot) {
    const uint32_t n = plot.divisions;
    if (n == 0) return RC_OK;
    const uint32_t size = DataElementSize(plot.file_type);
    if (size == 0) return RC_FILE_LENGTH;
    char path[PATH_ROOM];
    int rc = BuildDataFileName(ctx, path, plot.file_template, plot.file_tag);
    if (rc != RC_OK) return rc;

    uint32_t pairs = n + 1;
    if (plot.file_set_only != 0) {
        pairs = 0;
        for (uint32_t i = 0; i <= n; ++i)
            if (plot.point_state[i] == POINT_SAMPLED) ++pairs;
    }
    // With no sampled point to save, this returns success before any open, so an existing file
    // keeps its old content.
    if (pairs == 0) return RC_OK;

    const DataFileOps& ops = CurrentDataFileOps();
    SaveTarget target;
    std::FILE* file = nullptr;
    const SaveWay way = ops.open_replacement(path, &target, &file);
    if (way == SAVE_REFUSED) return RC_FILE_OPEN;
    if (way == SAVE_NO_SPACE) return RC_FILE_WRITE;
    if (way == SAVE_IN_PLACE) {
        file = ops.open(path, "wb");
        if (!file) return RC_FILE_OPEN;
    }
    rc = WritePairs(ops, file, plot, pairs, size);
    // Closing comes before the rename, because buffered data can still fail to reach the file
    // here.
    if (ops.close(file) != 0) rc = RC_FILE_CLOSE;
    // A file written in place has no temporary to rename or remove; after a failure it keeps
    // whatever was written.
    if (way != SAVE_REPLACE) return rc;
    if (rc == RC_OK && ops.rename(target.temp, target.file) != 0) rc = RC_FILE_OPEN;
    // Also covers a failed rename, so the temporary does not stay behind.
    if (rc != RC_OK) ops.remove(target.temp);
    return rc;
}

int ReadPlotFile(TaskContext& ctx, PlotDef& plot) {
    const uint32_t size = DataElementSize(plot.file_type);
    if (size == 0) return RC_FILE_LENGTH;
    char path[PATH_ROOM];
    int rc = BuildDataFileName(ctx, path, plot.file_template, plot.file_tag);
    if (rc != RC_OK) return rc;
    const DataFileOps& ops = CurrentDataFileOps();
    std::FILE* file = ops.open(path, "rb");
    if (!file) return RC_FILE_OPEN;
    rc = ReadPairs(ops, file, plot, size);
    // Runs after a failed read too, so the stream is released on every path once it is open.
    if (ops.close(file) != 0) rc = RC_FILE_CLOSE;
    return rc;
}

}  // namespace duoplot
