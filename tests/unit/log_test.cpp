/*
 * Checks the logger at two levels. The LogFormat tests call the formatting and time conversion
 * functions directly with hand-made values, so they need no installed logger. The FileLoggerTest
 * tests install the process-wide logger on a temporary folder, write records through the macros,
 * then read the log text and the folder's file names back. Time moves only when a test assigns the
 * fixture's clock value, which is how a change of date is brought about. Because the logger is
 * shared by the process, it is uninstalled before and after each of these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"
#include "log_platform.h"
#include "services.h"
#include "test_env.h"

namespace fs = std::filesystem;
namespace lflog = lumenfeed::log;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// The newline that ends a record does not produce an extra empty line, so for single-line messages
// the number of lines equals the number of records: "a\nb\n" gives two lines, and an empty file
// gives none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Returns names without their folder, as a set, because directory order is unspecified. Comparing
// the whole set also catches a file that should not be there. The iterator throws if the folder
// does not exist.
std::set<std::string> file_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// 12:00 UTC on a day: the same local date in any zone within 12 hours of UTC.
system_clock::time_point noon_utc(int y, unsigned m, unsigned d) {
    return std::chrono::sys_days(std::chrono::year(y) / m / d) + 12h;
}

// The infix a rotation at tp gets, from the same local-time conversion the
// logger uses.
std::string rotation_infix(system_clock::time_point tp) {
    // In a zone at UTC, noon plus five seconds on 2 May 2024 gives r2024-05-02_12-00-05. Fractions
    // of a second are dropped, so two rotations within one second ask for the same name.
    lflog::LocalTime t = lflog::to_local_time(tp);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "r%04d-%02d-%02d_%02d-%02d-%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buffer;
}

// The pattern takes in the blank after the stamp, so what remains starts at the level. A line
// whose stamp has another shape is left unchanged by without_time, and the comparison that follows
// then fails.
const std::regex kLinePrefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] )");

// The line without its time stamp.
std::string without_time(const std::string& line) { return std::regex_replace(line, kLinePrefix, ""); }

}  // namespace

// ---- line format ----

TEST(LogFormat, StartupLineWithPathAndVersion) {
    // The path holds single backslashes. Quoting doubles them in the log line, and the C++ literal
    // below doubles them again, which is why four stand there.
    lflog::Field fields[] = {{"ds_path", fs::path("C:\\x\\lumenfeed.dll")}, {"ver", "0.1.7"}};
    lflog::Record record{lflog::Level::Info, lflog::kTargetDataSource, "src/data_source.cpp", 42, fields,
                       "TWAIN Data Source initializing"};
    // The last two values are microseconds and the offset from UTC in minutes, so 60 prints as
    // +01:00.
    lflog::LocalTime time{2024, 3, 9, 14, 5, 7, 123456, 60};
    EXPECT_EQ(lflog::format_line(record, time),
              "[2024-03-09 14:05:07.123456 +01:00] INFO [lumenfeed::data_source] src/data_source.cpp:42: "
              "{ds_path=\"C:\\\\x\\\\lumenfeed.dll\", ver=\"0.1.7\"} TWAIN Data Source initializing\n");
}

// An offset is split into hours and minutes after its sign is taken off: -330 is 5 * 60 + 30 below
// UTC and prints as -05:30. Microseconds are padded to six digits, so 6 becomes 000006. A record
// without fields has no braces at all, and an empty target or file prints as <unnamed>.
TEST(LogFormat, LevelsOffsetsAndUnnamedParts) {
    struct Case {
        lflog::Level level;
        std::string_view target, file;
        unsigned line;
        lflog::LocalTime time;
        std::string expected;
    } cases[] = {
        {lflog::Level::Error, "lumenfeed", "src/a.cpp", 7, {2023, 12, 31, 23, 59, 59, 999999, 0},
         "[2023-12-31 23:59:59.999999 +00:00] ERROR [lumenfeed] src/a.cpp:7: m\n"},
        {lflog::Level::Warn, "lumenfeed::config", "src/b.cpp", 1, {2024, 1, 2, 3, 4, 5, 6, -330},
         "[2024-01-02 03:04:05.000006 -05:30] WARN [lumenfeed::config] src/b.cpp:1: m\n"},
        {lflog::Level::Debug, "", "", 0, {2024, 7, 1, 0, 0, 0, 0, 345},
         "[2024-07-01 00:00:00.000000 +05:45] DEBUG [<unnamed>] <unnamed>:0: m\n"},
    };
    for (const auto& c : cases) {
        lflog::Record record{c.level, c.target, c.file, c.line, {}, "m"};
        EXPECT_EQ(lflog::format_line(record, c.time), c.expected);
    }
}

// Only text is quoted and escaped; numbers, booleans and raw values go in as they are. 4000000000
// does not fit a signed 32-bit integer, so it would come out wrong if unsigned values were
// narrowed to one. An optional text shows whether it was present, so a missing value and the text
// "None" stay distinct.
TEST(LogFormat, FieldValuesInTheirDebugForm) {
    lflog::Field fields[] = {
        {"n", -12},
        {"u", 4000000000u},
        {"b", true},
        {"f", false},
        {"e", lflog::Value::raw("SendError(..)")},
        {"none", lflog::optional_text(std::nullopt)},
        {"some", lflog::optional_text(std::string("a\"b"))},
        {"s", std::string("x")},
    };
    lflog::Record record{lflog::Level::Info, "lumenfeed", "f.cpp", 3, fields, "msg"};
    // The stamp's value plays no part here; it only needs the usual shape so that without_time can
    // strip it.
    EXPECT_EQ(without_time(lflog::format_line(record, {})),
              "INFO [lumenfeed] f.cpp:3: {n=-12, u=4000000000, b=true, f=false, e=SendError(..), none=None, "
              "some=Some(\"a\\\"b\"), s=\"x\"} msg\n");
}

TEST(LogFormat, DebugQuoteEscapes) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\", R"("C:\\dir\\")"},
        {"it's", R"("it's")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"next\xc2\x85line", R"("next\u{85}line")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const auto& c : cases) EXPECT_EQ(lflog::debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(LogFormat, LocalTimeAgreesWithUtcThroughItsOffset) {
    using namespace std::chrono;
    // Winter and summer dates, so a zone with daylight saving shows both offsets.
    const system_clock::time_point points[] = {
        sys_days(year(2024) / 1 / 15) + 3h + 4min + 5s + 678901us,
        sys_days(year(2024) / 7 / 15) + 23h + 59min + 59s + 999999us,
        sys_days(year(2021) / 3 / 1) + 0h + 30min,
    };
    for (auto tp : points) {
        lflog::LocalTime t = lflog::to_local_time(tp);
        // The local fields are put together as if they were UTC. Taking the offset away must then
        // give back the original moment, which holds in any zone, so the test needs no knowledge
        // of where it runs.
        auto local = sys_days(year(t.year) / t.month / t.day) + hours(t.hour) + minutes(t.minute) +
                     seconds(t.second) + microseconds(t.microsecond);
        // The clock may tick finer than a microsecond, so the original is cast to the precision
        // LocalTime keeps. The points above have no finer part, so nothing is lost.
        EXPECT_EQ(local - minutes(t.utc_offset_minutes), time_point_cast<microseconds>(tp))
            << t.year << "-" << t.month << "-" << t.day << " offset " << t.utc_offset_minutes;
    }
}

// The build runs this test binary a second time in that zone (half-hour
// offsets below UTC, with daylight saving).
TEST(LogFormat, LocalTimeFollowsTheZoneOfTheRun) {
    const char* tz = std::getenv("TZ");
    // The null check comes first because a string_view must not be built from a null pointer. In
    // other zones the test is reported as skipped, since its fixed hours would not hold there.
    if (!tz || std::string_view(tz) != "America/St_Johns") GTEST_SKIP() << "only in the America/St_Johns run";
    using namespace std::chrono;
    lflog::LocalTime winter = lflog::to_local_time(sys_days(year(2024) / 1 / 15) + 12h);
    lflog::LocalTime summer = lflog::to_local_time(sys_days(year(2024) / 7 / 15) + 12h);
    // 12:00 UTC less 210 minutes is 08:30 in winter; less 150 minutes it is 09:30 in summer.
    EXPECT_EQ(winter.utc_offset_minutes, -210);
    EXPECT_EQ(winter.hour, 8);
    EXPECT_EQ(winter.minute, 30);
    EXPECT_EQ(summer.utc_offset_minutes, -150);
    EXPECT_EQ(summer.hour, 9);
    lflog::Record record{lflog::Level::Info, "lumenfeed", "f.cpp", 1, {}, "m"};
    EXPECT_EQ(lflog::format_line(record, winter), "[2024-01-15 08:30:00.000000 -03:30] INFO [lumenfeed] f.cpp:1: m\n");
}

// The seconds passed in are already local: 0 gives midnight on 1 January 1970 although the offset
// is -150. Offset and microseconds are only carried through. The value -1 needs division that
// rounds down, or the day before 1970 comes out wrong. 2000 has a 29 February and 2100 has none,
// so both century rules of the calendar are covered.
TEST(LogFormat, LocalSecondsBrokenDownIntoCalendarFields) {
    struct Case {
        long long seconds;
        std::string expected;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1969-12-31 23:59:59"},
        {951782400, "2000-02-29 00:00:00"},
        {1709251199, "2024-02-29 23:59:59"},
        {1735689599, "2024-12-31 23:59:59"},
        {4107542400, "2100-03-01 00:00:00"},
    };
    for (const auto& c : cases) {
        lflog::LocalTime t = lflog::platform::break_down(c.seconds, 42, -150);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        EXPECT_EQ(text, c.expected) << c.seconds;
        EXPECT_EQ(t.microsecond, 42);
        EXPECT_EQ(t.utc_offset_minutes, -150);
    }
}

// The offset is looked up once per minute of UTC; records on both sides of a
// daylight-saving change, in any order, still get the offset of their own
// moment.
TEST(LogFormat, LocalTimeAcrossDaylightSavingChangesInAnyOrder) {
    const char* tz = std::getenv("TZ");
    if (!tz || std::string_view(tz) != "America/St_Johns") GTEST_SKIP() << "only in the America/St_Johns run";
    using namespace std::chrono;
    const auto spring = sys_days(year(2024) / 3 / 10) + 5h + 30min;  // 02:00 -03:30 becomes 03:00 -02:30
    const auto autumn = sys_days(year(2024) / 11 / 3) + 4h + 30min;  // 02:00 -02:30 becomes 01:00 -03:30
    // The order of the cases matters, because an offset remembered from one conversion could leak
    // into the next. After spring + 59s the list steps back to spring - 30s, and after autumn + 1s
    // back to autumn - 2s, so a remembered offset must not be reused for an earlier minute. In
    // autumn the hour from 01:00 to 02:00 occurs twice, and only the offset tells the two apart.
    struct Case {
        system_clock::time_point tp;
        const char* expected;
    } cases[] = {
        {spring - 1min, "2024-03-10 01:59:00.000000 -03:30"},
        {spring - 1us, "2024-03-10 01:59:59.999999 -03:30"},
        {spring, "2024-03-10 03:00:00.000000 -02:30"},
        {spring + 59s, "2024-03-10 03:00:59.000000 -02:30"},
        {spring - 30s, "2024-03-10 01:59:30.000000 -03:30"},
        {spring + 1min, "2024-03-10 03:01:00.000000 -02:30"},
        {autumn - 1s, "2024-11-03 01:59:59.000000 -02:30"},
        {autumn, "2024-11-03 01:00:00.000000 -03:30"},
        {autumn + 1s, "2024-11-03 01:00:01.000000 -03:30"},
        {autumn - 2s, "2024-11-03 01:59:58.000000 -02:30"},
    };
    for (const auto& c : cases) {
        lflog::Record record{lflog::Level::Info, "lumenfeed", "f.cpp", 1, {}, "m"};
        EXPECT_EQ(lflog::format_line(record, lflog::to_local_time(c.tp)),
                  std::string("[") + c.expected + "] INFO [lumenfeed] f.cpp:1: m\n");
    }
}

// ---- the installed file logger ----

class FileLoggerTest : public ::testing::Test {
protected:
    // A logger left by another test would make the first enabled() checks wrong.
    void SetUp() override { lflog::uninstall_logger_for_tests(); }
    // The installed logger's clock points into this fixture, so the logger has to go before the
    // fixture is destroyed.
    void TearDown() override { lflog::uninstall_logger_for_tests(); }

    lflog::LoggerSettings settings() {
        lflog::LoggerSettings s;
        s.folder = folder;
        s.basename = base;
        // Captures the fixture and not the value, so assigning now in a test changes the time the
        // running logger sees.
        s.clock = [this] { return now; };
        return s;
    }

    lflog::LoggerHandle start() {
        auto handle = lflog::setup_logger(settings());
        // A fatal assertion cannot be used in a function that returns a value. On failure the test
        // is marked as failed with the error's report, and the caller gets an empty handle.
        EXPECT_TRUE(handle) << (handle ? "" : handle.error().report());
        return handle ? std::move(handle.value()) : lflog::LoggerHandle();
    }

    void touch(const std::string& name, const std::string& content = "old\n") {
        testenv::write_file(folder / name, content);
    }

    // Tests call this while the logger is still running and without a flush, so they also rely on
    // a record being readable in the file as soon as the logging call returns.
    std::string current() { return testenv::read_file(folder / (base + "_rCURRENT.log")); }

    testenv::TempDir temp{"lflog"};
    // Built from temp, so it must be declared after it. This is only a path: tests that place
    // files beforehand create the folder themselves, the others leave that to setup_logger.
    fs::path folder = temp.path() / "Quorlane" / "LUMENFEED";
    std::string base = "1a2b3";
    system_clock::time_point now = noon_utc(2024, 5, 1);
};

TEST_F(FileLoggerTest, CreatesFolderAndWritesLinesToCurrentFile) {
    auto handle = start();
    LF_INFO(lflog::kTargetDataSource, "Package internal version", {"ver", "0.1.7"});
    LF_WARN(lflog::kTargetConfig, "second");
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[0], kLinePrefix)) << lines[0];
    // The check stops at the colon before the line number, so edits that move the logging call do
    // not break it.
    EXPECT_TRUE(without_time(lines[0]).starts_with("INFO [lumenfeed::data_source] tests/unit/log_test.cpp:")) << lines[0];
    EXPECT_NE(lines[0].find(": {ver=\"0.1.7\"} Package internal version"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] WARN [lumenfeed::config] "), std::string::npos) << lines[1];
    EXPECT_EQ(file_names(folder), (std::set<std::string>{"1a2b3_rCURRENT.log"}));
}

TEST_F(FileLoggerTest, LevelThresholdIsDebugAndTraceIsNotEvenFormatted) {
    EXPECT_FALSE(lflog::enabled(lflog::Level::Error)) << "no logger installed yet";
    auto handle = start();
    for (auto level : {lflog::Level::Error, lflog::Level::Warn, lflog::Level::Info, lflog::Level::Debug})
        EXPECT_TRUE(lflog::enabled(level));
    EXPECT_FALSE(lflog::enabled(lflog::Level::Trace));

    // Counts how often a field value is computed. The macro has to test the level before it
    // evaluates its arguments: the trace call leaves the count at 0 and the debug call makes it 1.
    int evaluated = 0;
    auto value = [&] {
        ++evaluated;
        return 1;
    };
    LF_LOG(lflog::Level::Trace, lflog::kTargetLib, "trace", {"v", value()});
    LF_DEBUG(lflog::kTargetLib, "debug", {"v", value()});
    EXPECT_EQ(evaluated, 1);
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] DEBUG [lumenfeed] "), std::string::npos) << lines[0];
}

TEST_F(FileLoggerTest, CurrentFileFromAnEarlierDayContinuesUntilTheDateChanges) {
    fs::create_directories(folder);
    touch(base + "_rCURRENT.log", "from yesterday\n");
    now = noon_utc(2024, 5, 2);
    auto handle = start();
    LF_INFO(lflog::kTargetLib, "today");
    now += 30min;  // still the same local date
    LF_INFO(lflog::kTargetLib, "later today");
    EXPECT_EQ(file_names(folder), (std::set<std::string>{"1a2b3_rCURRENT.log"})) << "nothing moved aside at start";

    // The extra 1234567 microseconds are one second and a fraction. The rotated name keeps the
    // second and drops the fraction.
    now = noon_utc(2024, 5, 3) + 1234567us;
    LF_INFO(lflog::kTargetLib, "tomorrow");
    // The name carries the moment of the rotation, not the day the lines were written: the lines
    // of 2 May end up in a file named for 3 May. The rotation comes before the record that caused
    // it is written, so "tomorrow" opens the new file.
    std::string rotated = base + "_" + rotation_infix(now) + ".log";
    EXPECT_EQ(file_names(folder), (std::set<std::string>{"1a2b3_rCURRENT.log", rotated}));

    auto old_lines = split_lines(testenv::read_file(folder / rotated));
    ASSERT_EQ(old_lines.size(), 3u);
    EXPECT_EQ(old_lines[0], "from yesterday");
    EXPECT_TRUE(old_lines[1].ends_with(": today"));
    EXPECT_TRUE(old_lines[2].ends_with(": later today"));
    auto new_lines = split_lines(current());
    ASSERT_EQ(new_lines.size(), 1u);
    EXPECT_TRUE(new_lines[0].ends_with(": tomorrow"));

    // The next rotation compares with the date of this one.
    now += 30min;
    LF_INFO(lflog::kTargetLib, "same day as the rotation");
    EXPECT_EQ(file_names(folder).size(), 2u);
}

// When the plain name is taken, the new counter is one above the highest present and does not fill
// gaps: with 0000 and 0007 there, the next is 0008, not 0001. In the last case substr(6) cuts off
// the five characters of the base name and the underscore, leaving the same infix for a foreign
// base name.
TEST_F(FileLoggerTest, TakenRotationNameGetsRestartCounter) {
    const system_clock::time_point rotation_time = noon_utc(2024, 5, 2) + 5s;
    const std::string plain = base + "_" + rotation_infix(rotation_time);
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    } cases[] = {
        {{}, plain + ".log"},
        {{plain + ".log"}, plain + ".restart-0000.log"},
        {{plain + ".log", plain + ".restart-0000.log", plain + ".restart-0007.log"}, plain + ".restart-0008.log"},
        // Counters of another second, or of another base name, do not count.
        {{plain + ".log", base + "_r2020-01-01_00-00-00.restart-0003.log", "ffff1_" + plain.substr(6) +
                                                                                 ".restart-0005.log"},
         plain + ".restart-0000.log"},
    };
    for (const auto& c : cases) {
        // The logger of the previous round is still installed and working in this folder, so it is
        // removed before the folder is deleted.
        lflog::uninstall_logger_for_tests();
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : c.existing) touch(name);
        now = noon_utc(2024, 5, 1);
        auto handle = start();
        LF_INFO(lflog::kTargetLib, "day one");
        now = rotation_time;
        LF_INFO(lflog::kTargetLib, "day two");
        ASSERT_TRUE(fs::exists(folder / c.expected)) << c.expected;
        EXPECT_TRUE(testenv::read_file(folder / c.expected).ends_with(": day one\n")) << c.expected;
        // Besides the prepared files there must be exactly two more, the rotated one and the new
        // current one. This shows that no existing file was overwritten.
        EXPECT_EQ(file_names(folder).size(), c.existing.size() + 2) << c.expected;
    }
}

TEST_F(FileLoggerTest, KeepsOnlyTheFourteenNewestRotatedFilesOfItsBaseName) {
    fs::create_directories(folder);
    // Oldest first. Restarts within one second sort after the plain name and
    // by the counter's value, also past four digits.
    std::vector<std::string> rotated;
    auto day_name = [&](int day) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_r2024-04-%02d_09-00-00", base.c_str(), day);
        return std::string(name);
    };
    for (int day = 1; day <= 5; ++day) rotated.push_back(day_name(day) + ".log");
    // There are 5 + 3 + 13 = 21 rotated files, so the oldest 7 have to go: the five plain names
    // and counters 0000 and 9999. The limit falls right between 9999 and 10000. Sorting the
    // counters as text would put 10000 before 9999 and keep the wrong file.
    for (const char* counter : {"0000", "9999", "10000"})
        rotated.push_back(day_name(5) + ".restart-" + counter + ".log");
    for (int day = 6; day <= 18; ++day) rotated.push_back(day_name(day) + ".log");
    // Each of these misses the pattern in one respect: the current file, another base name, a
    // longer base name, another extension, no time, or a counter that is not a number. They must
    // neither be deleted nor use up one of the 14 places.
    const std::vector<std::string> untouched = {
        base + "_rCURRENT.log",
        "ffff1_r2024-01-01_00-00-00.log",
        base + "x_r2024-01-01_00-00-00.log",
        base + "_r2024-01-01_00-00-00.txt",
        base + "_notes.log",
        base + "_r2024-01-01_00-00-00.restart-xx.log",
    };
    for (const auto& name : rotated) touch(name);
    for (const auto& name : untouched) touch(name);

    now = noon_utc(2024, 5, 1);
    auto handle = start();
    std::set<std::string> expected(untouched.begin(), untouched.end());
    expected.insert(rotated.end() - 14, rotated.end());
    // The surplus is already removed by setup, before any record is written.
    EXPECT_EQ(file_names(folder), expected) << "at start";

    LF_INFO(lflog::kTargetLib, "day one");
    now = noon_utc(2024, 5, 2);
    LF_INFO(lflog::kTargetLib, "day two");
    // The rotation adds a file, so the oldest of the 14 has to make room. That is index 21 - 14 =
    // 7, the restart file with counter 10000.
    expected.erase(rotated[rotated.size() - 14]);
    expected.insert(base + "_" + rotation_infix(now) + ".log");
    EXPECT_EQ(file_names(folder), expected) << "after a rotation";
}

TEST_F(FileLoggerTest, RecordsFromManyThreadsAreWholeLines) {
    auto handle = start();
    constexpr int kThreads = 8, kRecords = 200;
    // Long lines make it more likely that writes from two threads would mix visibly if a record
    // were not written as a whole.
    const std::string padding(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                LF_INFO(lflog::kTargetLib, "record", {"t", t}, {"i", i}, {"pad", padding});
        });
    // The threads use locals of this test by reference and may still be writing, so they are
    // joined before the file is read.
    for (auto& thread : threads) thread.join();

    const std::regex whole(R"(INFO \[lumenfeed\] tests/unit/log_test\.cpp:\d+: \{t=(\d+), i=(\d+), pad="p{300}"\} record)");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : split_lines(current())) {
        ASSERT_TRUE(std::regex_search(line, kLinePrefix)) << line;
        std::smatch m;
        // The match results hold iterators into this string, so it needs a name and must outlive
        // their use.
        std::string rest = without_time(line);
        ASSERT_TRUE(std::regex_match(rest, m, whole)) << line;
        // Inserting a pair twice yields false, which catches a repeated record. Together with the
        // final count of 8 * 200 = 1600, this shows that each record arrived exactly once.
        EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kRecords));
}

TEST_F(FileLoggerTest, ReleaseFlushesAndTheLogGoesOn) {
    auto handle = start();
    LF_INFO(lflog::kTargetLib, "before release");
    // Moving hands over the duty to release, and the source tests as false afterwards. Releasing
    // empties the handle but leaves the logger installed, so later records still reach the same
    // file.
    lflog::LoggerHandle moved = std::move(handle);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(moved);
    moved.release();
    EXPECT_FALSE(moved);
    EXPECT_TRUE(lflog::enabled(lflog::Level::Info));
    LF_INFO(lflog::kTargetLib, "after release");
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(": after release"));
}

TEST_F(FileLoggerTest, RecordsAfterTheUnloadCloseAreDroppedAndNothingReopensTheFile) {
    auto handle = start();
    LF_INFO(lflog::kTargetLib, "last record of the load");
    lflog::close_for_unload();
    EXPECT_FALSE(lflog::enabled(lflog::Level::Error));
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(": last record of the load"));

    // With the file gone, any later call that opened it again would create it anew and show up in
    // the folder listing.
    fs::remove(folder / (base + "_rCURRENT.log"));
    LF_ERROR(lflog::kTargetLib, "after the close");
    // Calls the function behind the macros, since the macro already stops at its level check once
    // the logger is closed. The drop must therefore also happen inside write. Flush and release
    // have to cope with the closed logger too.
    lflog::write(lflog::Level::Error, lflog::kTargetLib, __FILE__, __LINE__, "written directly");
    lflog::flush();
    handle.release();
    EXPECT_EQ(file_names(folder), std::set<std::string>{});
}

TEST_F(FileLoggerTest, ContinuesTheCurrentFileOfAnEarlierStart) {
    {
        auto handle = start();
        LF_INFO(lflog::kTargetLib, "first load");
    }
    lflog::uninstall_logger_for_tests();
    // The clock has not moved between the two starts, so no rotation is due. The second start has
    // to append, since truncating the file would lose the first line.
    auto handle = start();
    LF_INFO(lflog::kTargetLib, "second load");
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(": first load"));
    EXPECT_TRUE(lines[1].ends_with(": second load"));
}

TEST_F(FileLoggerTest, FailuresCarryTheSystemTextAsCause) {
    // A file where a folder of the path should be, and a folder where the
    // log file should be.
    fs::create_directories(temp.path());
    testenv::write_file(temp.path() / "blocker", "x");
    // Creates a directory under the very name of the log file. Creating the log folder then
    // succeeds and only opening the file fails, which separates the second case from the first.
    fs::create_directories(folder / (base + "_rCURRENT.log"));
    struct Case {
        fs::path folder;
        std::string message_start;
    } cases[] = {
        {temp.path() / "blocker" / "LUMENFEED", "Failed to create log folder \""},
        {folder, "Failed to open log file \""},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.folder = c.folder;
        auto result = lflog::setup_logger(s);
        ASSERT_FALSE(result) << c.message_start;
        EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
        ASSERT_EQ(result.error().causes.size(), 1u) << c.message_start;
        EXPECT_NE(result.error().causes[0].find(" (os error "), std::string::npos) << result.error().causes[0];
        // A failed setup must leave no logger behind. The next round also depends on this, as
        // nothing is uninstalled between the cases.
        EXPECT_FALSE(lflog::enabled(lflog::Level::Error));
    }
}

// ---- rs_host_log ----

TEST_F(FileLoggerTest, HostLogWritesInfoRecordsVerbatim) {
    rs_host_log("before the logger");  // no logger: nothing happens
    auto handle = start();
    rs_host_log("");
    rs_host_log("SimpleDs::imageInfoGet");
    // The message is written as it stands, unlike field values, which are escaped. Its line break
    // therefore splits the record, so three records make four lines in the file.
    rs_host_log("first line\nsecond \"line\"");
    auto lines = split_lines(current());
    ASSERT_EQ(lines.size(), 4u);
    const std::regex record(R"(INFO \[lumenfeed\] src/host_log\.cpp:\d+: (.*))");
    const std::string messages[] = {"host: ", "host: SimpleDs::imageInfoGet", "host: first line"};
    // Only the first three lines start a record. The fourth is the rest of the last message and
    // has no stamp or level, so it is compared separately below.
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        std::string rest = without_time(lines[i]);
        ASSERT_TRUE(std::regex_match(rest, m, record)) << lines[i];
        EXPECT_EQ(m[1], messages[i]);
    }
    EXPECT_EQ(lines[3], "second \"line\"");
}
