// Data file save and restore: exact bytes, restore rules, failures that lose nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/chart_model.h"
#include "datafile_fixture.h"
#include "datafiles/data_file_ops.h"
#include "datafiles/plot_file.h"
#include "frame/result_codes.h"

namespace duoplot::testing {
namespace {

// Builds a plot in memory, saves or restores it, and compares file bytes, result codes and points
// with values worked out by hand. The files hold a 4-byte little-endian data length followed by
// X/Y pairs whose element size depends on the file type. MakePlot resets the shared plot, Sample
// marks points, and ExpectPoints checks the outcome, so a test calls them in that order around the
// save or restore. The failure tests replace the file operations with ones that fail on request,
// or limit the file size in a child process, and check that the previous file survives.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) AppendBytes(out, p);
    return out;
}

// Values go out in list order, so a pair is written as X, Y: Doubles({115, 1}) is one pair of 16
// bytes.
Bytes Doubles(std::initializer_list<double> values) {
    Bytes out;
    for (double v : values) AppendDouble(out, v);
    return out;
}

using Points = std::vector<std::pair<uint32_t, double>>;

class PlotFileTest : public DataFileFixture {
protected:
    void SetUp() override {
        DataFileFixture::SetUp();
        SetPlatform(dir.c_str(), "LINE1", "D2", "op");
        // Set before MakePlot, which copies the path into the plot's file_template.
        path = dir + "/plot.dat";
        // The default plot has points 10 apart on X from 0 to 100, 16-bit elements and set-only
        // off, so point i lies at X = 10 * i.
        MakePlot(10, 0.0, 100.0, 0.0, 1, 0);
    }
    void TearDown() override {
        // Without this, a later test could still run on the failing operations installed by
        // FailedSaveLeavesThePreviousFileIntact.
        SetDataFileOps(nullptr);
        DataFileFixture::TearDown();
    }

    // Starts the plot afresh, including the file name, so samples or a special template must be
    // set after the call. Calling it between a save and a restore makes sure that what is found
    // afterwards came from the file.
    void MakePlot(uint16_t divisions, double x_min, double x_max, double y_min, uint16_t file_type,
                  uint16_t set_only) {
        // The fill is the value of an empty point, one below y_min: -1 for y_min 0, -11 for y_min
        // -10. The expected bytes of empty points rest on it.
        values.assign(divisions + 3u, y_min - 1.0);
        curve.assign(divisions + 3u, y_min - 1.0);
        states.assign(divisions + 3u, POINT_EMPTY);
        std::memset(&plot, 0, sizeof plot);
        plot.x_min = x_min;
        plot.x_max = x_max;
        plot.y_min = y_min;
        plot.y_max = y_min + 100.0;
        plot.divisions = divisions;
        plot.file_type = file_type;
        plot.file_set_only = set_only;
        plot.file_tag = {0xFFFF, 0xFFFF};
        // Taken after the assign calls, which may move the vectors' storage.
        plot.values = values.data();
        plot.curve = curve.data();
        plot.point_state = states.data();
        std::snprintf(plot.file_template, sizeof plot.file_template, "%s", path.c_str());
    }
    void Sample(uint32_t i, double v) {
        values[i] = v;
        states[i] = POINT_SAMPLED;
    }
    // Every point of the plot is as POINTS says (sampled) or empty.
    void ExpectPoints(const Points& points) {
        // Maps each point to its entry in the list, with -1 for a point that must be empty. The
        // spare elements behind the last point are not checked.
        std::vector<int> want(plot.divisions + 1u, -1);
        for (size_t j = 0; j < points.size(); ++j) want[points[j].first] = static_cast<int>(j);
        for (uint32_t i = 0; i <= plot.divisions; ++i) {
            SCOPED_TRACE("point " + std::to_string(i));
            if (want[i] < 0) {
                EXPECT_EQ(states[i], POINT_EMPTY);
                EXPECT_EQ(values[i], EmptyValue(plot));
                continue;
            }
            EXPECT_EQ(states[i], POINT_SAMPLED);
            const double v = points[static_cast<size_t>(want[i])].second;
            // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
            if (std::isnan(v)) {
                EXPECT_TRUE(std::isnan(values[i]));
            } else {
                EXPECT_EQ(values[i], v);
            }
        }
    }
    bool Exists(const std::string& p) { return std::filesystem::exists(p); }
    // Only the data file itself may be in the directory (no new file left behind).
    void ExpectNoTemporary() {
        // An empty directory passes as well, so the tests check the data file itself separately.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(entry.path().string(), path) << "left behind";
    }

    PlotDef plot;
    std::vector<double> values, curve;
    std::vector<uint16_t> states;
    std::string path;
};

struct SaveCase {
    const char* what;
    uint16_t divisions;
    double x_min, x_max, y_min;
    uint16_t file_type, set_only;
    Points sampled;
    std::vector<std::pair<uint32_t, double>> filled;  // computed points: saved unless set-only
    // Written out by hand, length included, so that an error in the writer cannot hide in the
    // expectation.
    Bytes expected;
};

TEST_F(PlotFileTest, SavedFilesHoldTheirExactBytes) {
    // Elements keep the low bits of the integer part: 70000.7 becomes 70000, and 70000 - 65536 =
    // 4464 in 16 bits; 5e9 - 4294967296 = 705032704 in 32 bits. Saturation happens in an integer
    // wider than 32 bits, which is why 1e300 ends as -1 and -1e300 as 0 in both sizes. NaN gives
    // 0. In the case with 4 divisions over 0 to 10, point 1 lies at 2.5 and is stored as X 2.
    const SaveCase cases[] = {
        {"all eleven empty points, 16-bit", 10, 0, 100, 0, 1, 0, {}, {},
         Concat({LittleEndian({44}, 4),
                 LittleEndian({0, -1, 10, -1, 20, -1, 30, -1, 40, -1, 50, -1, 60, -1, 70, -1, 80, -1,
                               90, -1, 100, -1}, 2)})},
        {"set only: points 0 and 10, the last point included", 10, 0, 100, 0, 1, 1,
         {{0, 5}, {10, 7}}, {{4, 3}},
         Concat({LittleEndian({8}, 4), LittleEndian({0, 5, 100, 7}, 2)})},
        {"file type 0 is 16-bit too; X is truncated", 4, 0, 10, 0, 0, 1, {{1, 9.75}}, {},
         Concat({LittleEndian({4}, 4), LittleEndian({2, 9}, 2)})},
        {"computed points are saved without set-only", 2, 0, 2, 0, 1, 0, {{0, 4}}, {{1, 5.5}},
         Concat({LittleEndian({12}, 4), LittleEndian({0, 4, 1, 5, 2, -1}, 2)})},
        {"32-bit elements", 2, -70000, 70000, -5, 4, 0, {{0, 70000.9}, {1, -1.5}, {2, 123}}, {},
         Concat({LittleEndian({24}, 4), LittleEndian({-70000, 70000, 0, -1, 70000, 123}, 4)})},
        {"16-bit keeps the low bits of the saturated integer part", 5, 0, 5, 0, 1, 0,
         {{0, 1e300}, {1, -1e300}, {2, kNaN}, {3, kInf}, {4, 70000.7}, {5, -3.9}}, {},
         Concat({LittleEndian({24}, 4), LittleEndian({0, -1, 1, 0, 2, 0, 3, -1, 4, 4464, 5, -3}, 2)})},
        {"32-bit keeps the low bits of the saturated integer part", 5, 0, 5, 0, 4, 0,
         {{0, 1e300}, {1, -1e300}, {2, kNaN}, {3, -kInf}, {4, 5e9}, {5, -3.9}}, {},
         Concat({LittleEndian({48}, 4),
                 LittleEndian({0, -1, 1, 0, 2, 0, 3, 0, 4, 705032704, 5, -3}, 4)})},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakePlot(c.divisions, c.x_min, c.x_max, c.y_min, c.file_type, c.set_only);
        for (auto [i, v] : c.sampled) Sample(i, v);
        for (auto [i, v] : c.filled) {
            values[i] = v;
            states[i] = POINT_FILLED;
        }
        // The cases share one path, so most saves replace a file of another length. The second
        // case writes 12 bytes over 48, and a tail left from the old file would show.
        ASSERT_EQ(WritePlotFile(ctx, plot), 0);
        EXPECT_EQ(ReadFileBytes(path), c.expected);
        ExpectNoTemporary();
    }
}

TEST_F(PlotFileTest, DoubleFilesCarryTheGridXAsComputed) {
    MakePlot(3, 0.1, 0.7, 0.0, 2, 0);
    Sample(0, 1.25);
    Sample(1, kNaN);
    Sample(3, 1e300);
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    // Computed with the same steps as the expected X values, x_min + i * step. The comparison is
    // bit for bit, so a formula that rounds differently could fail in the last digit.
    const double step = (0.7 - 0.1) / 3;
    // Four pairs of two 8-byte doubles, 64 bytes. Point 2 was not sampled and goes out as -1.
    Bytes expected = LittleEndian({4 * 16}, 4);
    AppendBytes(expected, Doubles({0.1 + 0 * step, 1.25, 0.1 + 1 * step, kNaN, 0.1 + 2 * step, -1.0,
                                   0.1 + 3 * step, 1e300}));
    EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST_F(PlotFileTest, NothingToSaveTouchesNoFile) {
    MakePlot(10, 0, 100, 0, 1, 1);  // set-only without a sampled point
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    // With no pair to write, not even a file holding a zero length is created.
    EXPECT_FALSE(Exists(path));
    const Bytes before = {1, 2, 3};
    WriteFileBytes(path, before);
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    EXPECT_EQ(ReadFileBytes(path), before);
    // Set-only is off here, so the missing divisions alone must stop the save, and point 0 is not
    // written either.
    MakePlot(0, 0, 100, 0, 1, 0);  // no divisions
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(PlotFileTest, FileTypeWithoutElementIsRefusedAndTouchesNothing) {
    // A valid 16-bit file with one pair, X 10 and Y 3. If an unknown type were read as 16-bit,
    // point 1 would turn to 3.
    const Bytes before = Concat({LittleEndian({4}, 4), LittleEndian({10, 3}, 2)});
    // Types 0 and 1 mean 16-bit, 2 double and 4 32-bit elements. These values lie between and
    // beyond them.
    for (uint16_t type : {3, 5, 8, 0xFFFF}) {
        SCOPED_TRACE(type);
        MakePlot(10, 0, 100, 0, type, 0);
        Sample(4, 2);
        EXPECT_EQ(WritePlotFile(ctx, plot), RC_FILE_LENGTH);
        EXPECT_FALSE(Exists(path));
        WriteFileBytes(path, before);
        EXPECT_EQ(ReadPlotFile(ctx, plot), RC_FILE_LENGTH);
        // The sample is still there, so the type is refused before the restore empties the plot.
        ExpectPoints({{4, 2}});
        EXPECT_EQ(ReadFileBytes(path), before);
        // The next type must again start without a file, or its check that the save created none
        // would fail.
        std::filesystem::remove(path);
    }
}

TEST_F(PlotFileTest, RestoreOfAFullSaveSetsEveryPoint) {
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);  // eleven empty points, value -1
    MakePlot(10, 0, 100, 0, 1, 0);
    Sample(3, 42);
    ASSERT_EQ(ReadPlotFile(ctx, plot), 0);
    Points all;
    // The file stores no point states, so points that were empty when saved come back as sampled
    // with the value -1.
    for (uint32_t i = 0; i <= 10; ++i) all.push_back({i, -1.0});
    ExpectPoints(all);
}

TEST_F(PlotFileTest, SaveAndRestoreRoundTrip) {
    struct Case {
        uint16_t file_type;
        Points sampled;
        Points restored;
    };
    // Points lie 10 apart from X -50. The 16-bit file drops the fraction, so -7.9 returns as -7,
    // while doubles return unchanged.
    const Case cases[] = {
        {1, {{0, 12}, {5, -7.9}, {10, 30000}}, {{0, 12}, {5, -7}, {10, 30000}}},
        {4, {{1, 100000}, {9, -2}}, {{1, 100000}, {9, -2}}},
        {2, {{2, 0.125}, {7, -1e-3}}, {{2, 0.125}, {7, -1e-3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_type);
        MakePlot(10, -50, 50, -10, c.file_type, 1);
        for (auto [i, v] : c.sampled) Sample(i, v);
        ASSERT_EQ(WritePlotFile(ctx, plot), 0);
        MakePlot(10, -50, 50, -10, c.file_type, 1);
        Sample(4, 1);  // replaced by the restore
        ASSERT_EQ(ReadPlotFile(ctx, plot), 0);
        ExpectPoints(c.restored);
    }
    // A grid spacing of 2.5 in a 16-bit file: point 1 goes out as X 2 and comes back to point 1.
    MakePlot(4, 0, 10, 0, 1, 1);
    Sample(1, 6);
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    EXPECT_EQ(ReadFileBytes(path), Concat({LittleEndian({4}, 4), LittleEndian({2, 6}, 2)}));
    MakePlot(4, 0, 10, 0, 1, 1);
    // X 2 divided by the spacing of 2.5 is 0.8, which rounds to point 1. Truncating here as well
    // would land on point 0.
    ASSERT_EQ(ReadPlotFile(ctx, plot), 0);
    ExpectPoints({{1, 6}});
}

struct RestoreCase {
    const char* what;
    uint16_t file_type;
    Bytes file;
    int rc;
    Points after;  // the plot afterwards; the plot starts with point 3 sampled at 42
};

TEST_F(PlotFileTest, RestoreResults) {
    // Expected where the restore fails before it empties the plot: an unfit length, or a file too
    // short to hold the length.
    const Points untouched = {{3, 42}};
    auto pair16 = [](int x, int y) { return LittleEndian({x, y}, 2); };
    // The point is X / 10 rounded, with halves going up: 104 gives 10, 105 gives 11 and is above
    // the range, -5 gives 0, -6 gives -1 and is below it. Once the length is accepted the plot is
    // emptied, so point 3 is lost even if the first pair is bad. Pairs read before an error stay.
    // A length of 16 with 9 bytes behind it yields two pairs and then RC_FILE_READ. The huge
    // length is a whole number of pairs and passes the length check, so the failure comes from
    // reading.
    const RestoreCase cases[] = {
        {"two pairs", 1, Concat({LittleEndian({8}, 4), pair16(0, 3), pair16(10, 4)}), 0, {{0, 3}, {1, 4}}},
        {"three elements", 1, Concat({LittleEndian({6}, 4), LittleEndian({0, 3, 10}, 2)}),
         RC_FILE_LENGTH, untouched},
        {"length not a whole number of elements", 1, Concat({LittleEndian({3}, 4), Bytes(3, 0)}),
         RC_FILE_LENGTH, untouched},
        {"length not a whole number of doubles", 2, Concat({LittleEndian({4}, 4), Bytes(4, 0)}),
         RC_FILE_LENGTH, untouched},
        {"empty file", 1, {}, RC_FILE_READ, untouched},
        {"short length", 1, Bytes{8, 0}, RC_FILE_READ, untouched},
        {"length beyond the file keeps the pairs read", 1,
         Concat({LittleEndian({16}, 4), pair16(20, 5), pair16(30, 6), Bytes{1}}), RC_FILE_READ,
         {{2, 5}, {3, 6}}},
        {"huge length", 4, Concat({LittleEndian({0xFFFFFFF8}, 4), LittleEndian({50, 1}, 4)}),
         RC_FILE_READ, {{5, 1}}},
        {"no pairs empties the plot", 1, LittleEndian({0}, 4), 0, {}},
        {"a later pair overwrites", 1, Concat({LittleEndian({8}, 4), pair16(10, 1), pair16(10, 2)}), 0,
         {{1, 2}}},
        {"the empty value is restored as sampled", 1, Concat({LittleEndian({4}, 4), pair16(60, -1)}), 0,
         {{6, -1}}},
        {"32-bit", 4, Concat({LittleEndian({8}, 4), LittleEndian({100, -100000}, 4)}), 0,
         {{10, -100000}}},
        {"16-bit X is signed", 1, Concat({LittleEndian({4}, 4), pair16(-20, 1)}), RC_X_BELOW_RANGE, {}},
        {"beyond the last point by 1.5 divisions", 2, Concat({LittleEndian({16}, 4), Doubles({115, 1})}),
         RC_X_ABOVE_RANGE, {}},
        {"0.4 divisions beyond the last point", 2, Concat({LittleEndian({16}, 4), Doubles({104, 1})}), 0,
         {{10, 1}}},
        {"half a division beyond the last point", 2, Concat({LittleEndian({16}, 4), Doubles({105, 1})}),
         RC_X_ABOVE_RANGE, {}},
        {"0.6 divisions below the first point", 2, Concat({LittleEndian({16}, 4), Doubles({-6, 1})}),
         RC_X_BELOW_RANGE, {}},
        {"0.4 divisions below lands on point 0", 2, Concat({LittleEndian({16}, 4), Doubles({-4, 1})}), 0,
         {{0, 1}}},
        {"half a division below lands on point 0", 2, Concat({LittleEndian({16}, 4), Doubles({-5, 1})}), 0,
         {{0, 1}}},
        {"halves go upward", 2, Concat({LittleEndian({32}, 4), Doubles({15, 1, 24.999, 2})}), 0,
         {{2, 2}}},
        {"pairs behind a bad one are not read", 2,
         Concat({LittleEndian({48}, 4), Doubles({20, 1, 1e300, 2, 30, 3})}), RC_X_ABOVE_RANGE, {{2, 1}}},
        {"NaN X", 2, Concat({LittleEndian({16}, 4), Doubles({kNaN, 1})}), RC_X_ABOVE_RANGE, {}},
        {"infinite X", 2, Concat({LittleEndian({16}, 4), Doubles({-kInf, 1})}), RC_X_BELOW_RANGE, {}},
        {"NaN Y", 2, Concat({LittleEndian({16}, 4), Doubles({70, kNaN})}), 0, {{7, kNaN}}},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        MakePlot(10, 0, 100, 0, c.file_type, 0);
        // Shows whether the restore emptied the plot: point 3 survives just in the cases that
        // expect it untouched.
        Sample(3, 42);
        WriteFileBytes(path, c.file);
        EXPECT_EQ(ReadPlotFile(ctx, plot), c.rc);
        ExpectPoints(c.after);
        EXPECT_EQ(ReadFileBytes(path), c.file);
    }
}

TEST_F(PlotFileTest, RestoreWithoutXRangeChangesNothing) {
    WriteFileBytes(path, Concat({LittleEndian({4}, 4), LittleEndian({5, 1}, 2)}));
    // x_min equals x_max, so the points have no spacing and no X can be turned into a point, not
    // even 5 itself.
    MakePlot(10, 5, 5, 0, 1, 0);
    Sample(3, 42);
    EXPECT_EQ(ReadPlotFile(ctx, plot), RC_X_ABOVE_RANGE);
    // Unlike an X outside a real range, this failure comes before the plot is emptied.
    ExpectPoints({{3, 42}});
    // With no pairs there is no X to place, so the restore succeeds and empties the plot.
    WriteFileBytes(path, LittleEndian({0}, 4));
    EXPECT_EQ(ReadPlotFile(ctx, plot), 0);
    ExpectPoints({});
}

TEST_F(PlotFileTest, OpenFailures) {
    EXPECT_EQ(ReadPlotFile(ctx, plot), RC_FILE_OPEN);  // no file yet
    // The folder is missing, and a save does not create it.
    std::snprintf(plot.file_template, sizeof plot.file_template, "%s/missing/plot.dat", dir.c_str());
    // A marker: the failed restores further down must leave point 1 as it is.
    Sample(1, 1);
    EXPECT_EQ(WritePlotFile(ctx, plot), RC_FILE_OPEN);
    // Name errors come through unchanged, and no file is touched.
    std::snprintf(plot.file_template, sizeof plot.file_template, "%s/a%%%%b", dir.c_str());
    // snprintf turns "%%%%" into two percent signs in the template, more than a name may have.
    EXPECT_EQ(WritePlotFile(ctx, plot), RC_NAME_MANY_PERCENT);
    EXPECT_EQ(ReadPlotFile(ctx, plot), RC_NAME_MANY_PERCENT);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // A directory in the file's place is no data file: neither opens.
    std::filesystem::create_directory(dir + "/adir");
    std::snprintf(plot.file_template, sizeof plot.file_template, "%s/adir", dir.c_str());
    EXPECT_EQ(ReadPlotFile(ctx, plot), RC_FILE_OPEN);
    ExpectPoints({{1, 1}});
    EXPECT_EQ(WritePlotFile(ctx, plot), RC_FILE_OPEN);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/adir"));
    std::filesystem::remove(dir + "/adir");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(PlotFileTest, RelativeNamesLandInTheDataDirectoryAndFollowTheFileTag) {
    // A relative name is placed below this path, made from the values given to SetPlatform in
    // SetUp.
    const std::string data_dir = dir + "/LINE1/D2/op/DUOPLOT";
    std::filesystem::create_directories(data_dir);
    // snprintf leaves "set%d/p.dat" in the template. The %d is filled from the file tag at each
    // save or restore, so one plot can use several files.
    std::snprintf(plot.file_template, sizeof plot.file_template, "set%%d/p.dat");
    plot.file_tag = kAnalog;
    std::filesystem::create_directories(data_dir + "/set1");
    std::filesystem::create_directories(data_dir + "/set2");
    Sample(0, 1);
    WriteInt16(kAnalog, 1);
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    Sample(0, 2);
    WriteInt16(kAnalog, 2);
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    // Byte 6 is the low byte of the first Y: 4 bytes of length and 2 bytes of X come before it.
    EXPECT_EQ(ReadFileBytes(data_dir + "/set1/p.dat").at(6), 1);
    EXPECT_EQ(ReadFileBytes(data_dir + "/set2/p.dat").at(6), 2);
    // Memory still holds 2 from the second save, so reading 1 afterwards shows that the name
    // followed the tag back to set1.
    WriteInt16(kAnalog, 1);
    ASSERT_EQ(ReadPlotFile(ctx, plot), 0);
    EXPECT_EQ(values[0], 1);
}

// File operations that fail on request, counting what they were asked.
struct Injection {
    // The default of -1 never equals the call counter, which starts at 0, so no write fails.
    int fail_write = -1;  // the write call (0 = the data length) that comes short
    bool fail_flush = false;
    bool fail_sync = false;
    bool fail_close = false;
    bool fail_rename = false;
    int writes = 0;
    int flushes = 0;
};
// Global because the replaced operations receive only the usual file arguments and have no other
// way to learn what should fail.
Injection g_injection;

std::size_t InjectedWrite(const void* data, std::size_t size, std::FILE* file) {
    // The counter advances on each call, so exactly one write of a save comes short. Call 0 is the
    // length, and calls 1 to 11 are the pairs.
    if (g_injection.writes++ == g_injection.fail_write) {
        // Half of the data really goes out, so the file being written ends in a torn record, as on
        // a disk that fills up.
        HostDataFileOps().write(data, size / 2, file);
        return size / 2;
    }
    return HostDataFileOps().write(data, size, file);
}
int InjectedFlush(std::FILE* file) {
    // Counted before the failure check, so a failed flush is included in the total.
    ++g_injection.flushes;
    if (g_injection.fail_flush) return EOF;
    return HostDataFileOps().flush(file);
}
int InjectedSync(std::FILE* file) {
    return g_injection.fail_sync ? -1 : HostDataFileOps().sync(file);
}
int InjectedClose(std::FILE* file) {
    // The stream is closed for real even when failure is reported. Otherwise the handle would
    // leak.
    const int rc = HostDataFileOps().close(file);
    return g_injection.fail_close ? EOF : rc;
}
int InjectedRename(const char* from, const char* to) {
    return g_injection.fail_rename ? -1 : HostDataFileOps().rename(from, to);
}

TEST_F(PlotFileTest, FailedSaveLeavesThePreviousFileIntact) {
    // Starts from the host's table, so operations that are not replaced keep working.
    DataFileOps ops = HostDataFileOps();
    ops.write = InjectedWrite;
    ops.flush = InjectedFlush;
    ops.sync = InjectedSync;
    ops.close = InjectedClose;
    ops.rename = InjectedRename;
    struct Case {
        const char* what;
        Injection injection;
        int rc;
    };
    // A close failure outranks an earlier write failure: with both, the result is RC_FILE_CLOSE. A
    // failed rename is reported as RC_FILE_OPEN.
    const Case cases[] = {
        {"data length write", {.fail_write = 0}, RC_FILE_WRITE},
        {"third pair write", {.fail_write = 3}, RC_FILE_WRITE},
        {"flush", {.fail_flush = true}, RC_FILE_WRITE},
        {"sync", {.fail_sync = true}, RC_FILE_WRITE},
        {"close", {.fail_close = true}, RC_FILE_CLOSE},
        {"close after a failed write", {.fail_write = 2, .fail_close = true}, RC_FILE_CLOSE},
        {"rename", {.fail_rename = true}, RC_FILE_OPEN},
    };
    // Written before SetDataFileOps, so this save runs on the normal operations.
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);  // the previous file: 48 bytes
    const Bytes before = ReadFileBytes(path);
    ASSERT_EQ(before.size(), 48u);
    // Doubles make the new content differ in length and bytes from the 16-bit file, so even a
    // partial overwrite would show: 4 + 11 * 16 = 180 against 48.
    MakePlot(10, 0, 100, 0, 2, 0);  // the new save would be 180 bytes of doubles
    SetDataFileOps(&ops);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy also sets the counters back to 0, without which fail_write would count on from
        // the previous case.
        g_injection = c.injection;
        EXPECT_EQ(WritePlotFile(ctx, plot), c.rc);
        EXPECT_EQ(ReadFileBytes(path), before);
        ExpectNoTemporary();
    }
    // Without failures: every pair is flushed on its own, and the file is replaced.
    g_injection = {};
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    // One flush for each of the 11 pairs. The length gets none of its own.
    EXPECT_EQ(g_injection.flushes, 11);
    EXPECT_EQ(ReadFileBytes(path).size(), 180u);
}

TEST_F(PlotFileTest, FullDiskLeavesThePreviousFileIntact) {
    ASSERT_EQ(WritePlotFile(ctx, plot), 0);
    const Bytes before = ReadFileBytes(path);
    MakePlot(10, 0, 100, 0, 2, 0);
    // A file-size limit in a child process: writes beyond 60 bytes fail as on a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which by default kills the process. When it is
        // ignored, the write fails with an error that the save can report.
        signal(SIGXFSZ, SIG_IGN);
        // The length and three pairs take 4 + 3 * 16 = 52 bytes. The fourth pair would end at 68,
        // so the save breaks off in the middle of the data.
        struct rlimit limit = {60, 60};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(WritePlotFile(ctx, plot));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a returned result code from a child killed by a signal, for which WEXITSTATUS has no
    // meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), RC_FILE_WRITE);
    EXPECT_EQ(ReadFileBytes(path), before);
    ExpectNoTemporary();
}

}  // namespace
}  // namespace duoplot::testing
