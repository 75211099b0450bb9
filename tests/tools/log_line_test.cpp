// The tools' log-line stamp: ISO 8601 local time with milliseconds and the
// zone's UTC offset, its UTC form with "Z", the line "STAMP PROGRAM: TEXT",
// and the rate limit of lines per kind.
// test-link: kxtools
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include "std_regex.h"  // before any other inclusion of <regex>
#include <string>

#include "held_log.h"
#include "log_line.h"

namespace {

// The date and time of a matched stamp (groups 1 to 6) read as UTC, in
// seconds since the epoch.
std::time_t WallSeconds(const std::smatch& m) {
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return timegm(&t);
}

// Sets TZ for the test and puts the old value back.
class LogStamp : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(LogStamp, TheStampIsLocalTimeWithMillisecondsAndTheOffset) {
    const struct {
        const char* tz;
        const char* offset;
        long seconds_east;
    } cases[] = {{"UTC0", "+0000", 0}, {"<+0530>-5:30", "+0530", 19800}, {"<-03>3", "-0300", -10800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        Zone(c.tz);
        const std::time_t before = std::time(nullptr);
        const std::string stamp = kxtools::IsoTimestamp();
        const std::time_t after = std::time(nullptr);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(stamp, m,
                                     std::regex("(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{3}([+-]\\d{4})")))
            << stamp;
        EXPECT_EQ(m[7].str(), c.offset);
        // The wall clock of the zone: back to UTC by the offset, it is now.
        const std::time_t utc = WallSeconds(m) - c.seconds_east;
        EXPECT_GE(utc, before);
        EXPECT_LE(utc, after);
    }
}

TEST_F(LogStamp, TheUtcStampIsUtcWhateverTheZone) {
    Zone("<+0530>-5:30");
    const std::time_t before = std::time(nullptr);
    const std::string stamp = kxtools::IsoTimestampUtc();
    const std::time_t after = std::time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stamp, m,
                                 std::regex("(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{3}Z")))
        << stamp;
    EXPECT_GE(WallSeconds(m), before);
    EXPECT_LE(WallSeconds(m), after);
}

TEST(HeldLog, AKindPassesOncePerPauseAndTheNextLineCountsWhatWasHeld) {
    kxtools::HeldLog log(1000);
    EXPECT_EQ(log.Pass("refused", "a", 0).value_or("-"), "a");
    EXPECT_FALSE(log.Pass("refused", "b", 500).has_value());
    EXPECT_FALSE(log.Pass("refused", "c", 999).has_value());
    EXPECT_EQ(log.Pass("other", "d", 999).value_or("-"), "d");  // kinds apart
    EXPECT_EQ(log.Pass("refused", "e", 1000).value_or("-"), "e (2 more like this held back)");
    EXPECT_EQ(log.Pass("refused", "f", 2000).value_or("-"), "f");  // the count starts afresh
}

TEST(LogLine, IsStampProgramAndText) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    kxtools::LogLine(out, "demofeeder", "registered as FEEDER");
    std::rewind(out);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    EXPECT_TRUE(std::regex_match(std::string(line),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4} "
                                            "demofeeder: registered as FEEDER\n")))
        << line;
}

}  // namespace
