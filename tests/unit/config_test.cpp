/*
 * Tests how the data source's config.toml is parsed, turned into a complete configuration and
 * logged. The parser tests pass TOML text straight to parse_twain_file_config and compare values
 * or the exact error report, including its line and column. The load_config tests mostly use the
 * ConfigFolders fixture, which puts the library folder and replaced known folders inside one temp
 * folder; ConfigLog adds a file logger on top. Many tests are tables of cases run in a loop, with
 * the case's text or name attached to the checks so that a failure shows which one broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "sys.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace lumenfeed;
using namespace lumenfeed::config;

namespace {

std::string u8(const fs::path& p) { return sys::path_utf8(p); }

// The parser's report: first line, last line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
// Without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string last_line(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// A library folder and fake known folders, all inside one temp folder, so
// that load_config writes nowhere else.
class ConfigFolders : public ::testing::Test {
protected:
    // The lookup captures the fixture and reads the fail flags on each call, so a test can set
    // them at any point after SetUp.
    void SetUp() override {
        fs::create_directories(lib());
        set_known_folder_lookup_for_tests([this](sys::KnownFolder which) -> std::optional<fs::path> {
            if (which == sys::KnownFolder::LocalAppData) {
                if (fail_local) return std::nullopt;
                return root_ / "local";
            }
            if (fail_shared) return std::nullopt;
            return root_ / "shared";
        });
    }
    // The lookup is global and holds a pointer to this fixture, so it must be withdrawn before the
    // fixture is destroyed.
    void TearDown() override { set_known_folder_lookup_for_tests(nullptr); }

    fs::path lib() const { return root_ / "lib"; }
    // No trailing backslash here; a transfer path made of the bare placeholder gets one, so those
    // tests append it.
    std::string user_data() const { return u8(root_ / "local") + "\\Quorlane\\QRLN Orvik TWAIN"; }
    std::string shared_data() const { return u8(root_ / "shared") + "\\Quorlane\\QRLN Orvik TWAIN"; }

    // Overwrites the config.toml of an earlier call, which lets a test load many texts in a loop.
    Expected<TwainConfig> load(const std::string& toml) {
        testenv::write_file(lib() / "config.toml", toml);
        return load_config(lib());
    }
    // A TOML literal string (no escapes) of a path.
    static std::string lit(const fs::path& p) { return "'" + u8(p) + "'"; }

    testenv::TempDir root_{"lfcfg"};
    bool fail_local = false;
    bool fail_shared = false;
};

// The transfer folder is left out because its default depends on the known folders in use; callers
// check it themselves.
void expect_defaults_except_transfer(const TwainConfig& c) {
    EXPECT_EQ(c.manufacturer, "Quorlane");
    EXPECT_EQ(c.product_family, "QRLN TWAIN Data Source");
    EXPECT_EQ(c.product_name, "QRLN Orvik TWAIN");
    EXPECT_EQ(c.major_ver, 1u);
    EXPECT_EQ(c.minor_ver, 0u);
    EXPECT_EQ(c.ds_ready_semaphore_name, "lumenfeed_ready_sem");
    EXPECT_EQ(c.file_ready_semaphore_name, "twain_file_ready_sem");
    EXPECT_EQ(c.stop_semaphore_name, "twain_stop_sem");
    EXPECT_FALSE(c.external_provider_exe_path.has_value());
    EXPECT_TRUE(c.empty_transfer_folder_on_start);
    EXPECT_TRUE(c.show_sdk_window);
}

}  // namespace

// ---------------------------------------------------------------------------
// parse_twain_file_config

TEST(ParseTwainFileConfig, ReadsEveryKnownKeyInEveryStringForm) {
    auto parsed = parse_twain_file_config(
        "identity = \"whatever\"\n"
        "major_ver = 4294967295\n"
        "minor_ver = 0\n"
        "file_transfer_path = 'C:\\T\\in'\n"
        "ds_ready_semaphore_name = \"\"\"ready\"\"\"\n"
        "file_ready_semaphore_name = '''\nfile'''\n"
        "stop_semaphore_name = \"st\\u00f6p\"\n"
        "external_provider_exe_path = \"%DSFolder%\\\\p.exe\"\n"
        "empty_transfer_folder_on_start = false\n"
        "show_sdk_window = true\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    const TwainFileConfig& f = *parsed;
    // The fields are optionals, and an empty optional never equals a value, so these checks also
    // prove that each key was found.
    EXPECT_EQ(f.identity, "whatever");
    EXPECT_EQ(f.major_ver, 4294967295u);
    EXPECT_EQ(f.minor_ver, 0u);  // an explicit 0 is a value, not an absent key
    EXPECT_EQ(f.file_transfer_path, "C:\\T\\in");
    EXPECT_EQ(f.ds_ready_semaphore_name, "ready");
    EXPECT_EQ(f.file_ready_semaphore_name, "file");  // first line break trimmed
    EXPECT_EQ(f.stop_semaphore_name, "st\xC3\xB6p");
    EXPECT_EQ(f.external_provider_exe_path, "%DSFolder%\\p.exe");
    EXPECT_EQ(f.empty_transfer_folder_on_start, false);
    EXPECT_EQ(f.show_sdk_window, true);
}

TEST(ParseTwainFileConfig, SeesOnlyKnownKeysOfTheTopLevel) {
    // Each text that uses a known name puts it where it must not count: in other letter case,
    // inside a table or array, behind a dotted prefix, or with a space inside the quotes. Most
    // values there have the wrong type, so a parser that did take the key would fail outright.
    const char* docs[] = {
        "",
        "# only a comment\n\n   # another\n",
        "Major_Ver = 5\nMAJOR_VER = 'x'\n",
        "other = [1, 'two', {major_ver = 'x'}]\nt = {major_ver = 'x'}\nwhen = 1979-05-27T07:32:00Z\n",
        "[t]\nmajor_ver = 'x'\n",
        "[[list]]\nmajor_ver = 'x'\n[[list]]\nshow_sdk_window = 3\n",
        "x.major_ver = 'x'\n",
        "\"major_ver \" = 'x'\n",
    };
    for (const char* doc : docs) {
        auto parsed = parse_twain_file_config(doc);
        ASSERT_TRUE(parsed) << doc << "\n" << parsed.error().message;
        EXPECT_FALSE(parsed->major_ver.has_value()) << doc;
        EXPECT_FALSE(parsed->show_sdk_window.has_value()) << doc;
    }
}

// The range is that of 32 bits, so 70000, too large for 16 bits, passes. Hexadecimal, a plus sign
// and a quoted key are other spellings of the same thing.
TEST(ParseTwainFileConfig, AcceptsVersionsAcrossTheU32Range) {
    struct Case {
        const char* doc;
        std::uint32_t value;
    } cases[] = {
        {"major_ver = 0", 0}, {"major_ver = 70000", 70000}, {"major_ver = 4294967295", 4294967295u},
        {"major_ver = 0x10", 16}, {"major_ver = +7", 7}, {"'major_ver' = 3", 3},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_TRUE(parsed) << c.doc << "\n" << parsed.error().message;
        EXPECT_EQ(parsed->major_ver, c.value) << c.doc;
    }
}

TEST(ParseTwainFileConfig, SkipsAByteOrderMark) {
    auto parsed = parse_twain_file_config("\xEF\xBB\xBFmajor_ver = 3\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->major_ver, 3u);

    // Columns of the first line do not count the mark.
    auto failed = parse_twain_file_config("\xEF\xBB\xBFmajor_ver = 'x'\n");
    ASSERT_FALSE(failed);
    // "major_ver = " takes 12 columns, so the value starts at 13, just as it would without the
    // mark.
    EXPECT_EQ(first_line(failed.error().message), "TOML parse error at line 1, column 13");
}

// A value of the wrong kind is an "invalid type", while an integer outside 0 to 4294967295 is an
// "invalid value". The position is that of the value, not of the key: "show_sdk_window = " is 18
// characters long, hence column 19.
TEST(ParseTwainFileConfig, ReportsWrongKindsAndRangesAtTheValue) {
    struct Case {
        const char* doc;
        const char* where;
        // The value is repeated in a normalised form: strings in double quotes with backslashes
        // doubled, 1e3 as 1000.0.
        const char* problem;
    } cases[] = {
        {"show_sdk_window = \"yes\"", "line 1, column 19", "invalid type: string \"yes\", expected a boolean"},
        {"show_sdk_window = 1", "line 1, column 19", "invalid type: integer `1`, expected a boolean"},
        {"empty_transfer_folder_on_start = 'C:\\x'", "line 1, column 34",
         "invalid type: string \"C:\\\\x\", expected a boolean"},
        {"file_transfer_path = 5", "line 1, column 22", "invalid type: integer `5`, expected a string"},
        {"# x\nidentity = 5", "line 2, column 12", "invalid type: integer `5`, expected a string"},
        {"ds_ready_semaphore_name = false", "line 1, column 27", "invalid type: boolean `false`, expected a string"},
        {"stop_semaphore_name = [1,\n 2]", "line 1, column 23", "invalid type: array, expected a string"},
        {"external_provider_exe_path = {a = 1}", "line 1, column 30", "invalid type: table, expected a string"},
        {"major_ver = 1.5", "line 1, column 13", "invalid type: floating point `1.5`, expected u32"},
        {"major_ver = 1e3", "line 1, column 13", "invalid type: floating point `1000.0`, expected u32"},
        {"major_ver = \"1\"", "line 1, column 13", "invalid type: string \"1\", expected u32"},
        {"minor_ver = true", "line 1, column 13", "invalid type: boolean `true`, expected u32"},
        {"minor_ver = 1979-05-27", "line 1, column 13", "invalid type: date `1979-05-27`, expected u32"},
        {"major_ver = -1", "line 1, column 13", "invalid value: integer `-1`, expected u32"},
        {"minor_ver = 4294967296", "line 1, column 13", "invalid value: integer `4294967296`, expected u32"},
        // The first faulty key in the file is reported, not the first by name.
        {"show_sdk_window = 1\nmajor_ver = 'x'", "line 1, column 19", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        const std::string& text = parsed.error().message;
        EXPECT_EQ(first_line(text), std::string("TOML parse error at ") + c.where) << c.doc;
        EXPECT_EQ(last_line(text), c.problem) << c.doc;
        EXPECT_TRUE(parsed.error().causes.empty());
    }
}

// The position is that of the repetition, not of the first use. A key also counts as used when a
// dotted key or a table header made it, as with a.b followed by a. In the second case the repeated
// key has a wrong type as well, and the duplicate is what gets reported.
TEST(ParseTwainFileConfig, ReportsDuplicateRootKeys) {
    struct Case {
        const char* doc;
        const char* where;
        const char* key;
    } cases[] = {
        {"major_ver = 1\nmajor_ver = 2", "line 2, column 1", "major_ver"},
        {"major_ver = 1\n\"major_ver\" = 'x'", "line 2, column 1", "major_ver"},
        {"a = 1\n\n   a = [1]", "line 3, column 4", "a"},
        {"a.b = 1\na = 2", "line 2, column 1", "a"},
        {"k = 1\n[t]\nx = 1\n[k]", "line 4, column 1", "k"},
        {"[t]\n[t]", "line 2, column 1", "t"},
        {"x = 1\ny = [\n  1,\n]\nx = 2", "line 5, column 1", "x"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        const std::string& text = parsed.error().message;
        EXPECT_EQ(first_line(text), std::string("TOML parse error at ") + c.where) << c.doc;
        EXPECT_EQ(last_line(text), std::string("duplicate key `") + c.key + "` in document root") << c.doc;
    }
}

// The special "in document root" wording belongs to the top level alone. Repeats inside a header's
// table, an inline table or an array element must fail too, but with the parser's ordinary
// message.
TEST(ParseTwainFileConfig, RepeatsOutsideTheRootAreSyntaxErrors) {
    const char* docs[] = {
        "[t]\nmajor_ver = 1\nmajor_ver = 2",
        "major_ver = 1\n[t]\nmajor_ver = 2\nmajor_ver = 3",
        "t = {k = 1, k = 2}",
        "l = [\n{k = 1, k = 2}]",
    };
    for (const char* doc : docs) {
        auto parsed = parse_twain_file_config(doc);
        ASSERT_FALSE(parsed) << doc;
        const std::string& text = parsed.error().message;
        // rfind with start position 0 can match only at the beginning, which makes it a test for a
        // prefix.
        EXPECT_EQ(text.rfind("TOML parse error at line ", 0), 0u) << text;
        EXPECT_EQ(text.find("in document root"), std::string::npos) << text;
    }
}

// Stray characters where toml++ tests for white space, and a "}" in place of
// an array element, once led it into undefined behaviour.
TEST(ParseTwainFileConfig, ReportsStrayCharactersAsSyntaxErrors) {
    struct Case {
        const char* doc;
        // Columns count characters: "major_ver = 1" has 13, so the two-byte letter right after it
        // is at column 14, and at 15 with a space between.
        const char* where;
    } cases[] = {
        {"\xC3\xA9 = 1", "line 1, column 1"},
        {"major_ver = 1\xC3\xA9", "line 1, column 14"},
        {"major_ver = 1 \xD0\x96", "line 1, column 15"},
        {"a = [1, \xC3\xA9]", "line 1, column 9"},
        {"a = [1,\n}]", "line 2, column 1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        EXPECT_EQ(first_line(parsed.error().message), std::string("TOML parse error at ") + c.where)
            << parsed.error().message;
    }
}

// Compares whole reports, so spacing, gutter and marker length all matter. A wrong value is
// underlined in full, five carets for "yes" with its quotes; a syntax error gets a single caret at
// the character where parsing stopped.
TEST(ParseTwainFileConfig, LaysOutTheOffendingLineWithAMarker) {
    struct Case {
        std::string doc;
        std::string report;
    } cases[] = {
        // The marker spans the value.
        {"show_sdk_window = \"yes\"\n",
         "TOML parse error at line 1, column 19\n"
         "  |\n"
         "1 | show_sdk_window = \"yes\"\n"
         "  |                   ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean"},
        // Duplicates mark the repeated key; tabs are kept so the marker lines up.
        {"major_ver = 1\n\t\"major_ver\" = 2\n",
         "TOML parse error at line 2, column 2\n"
         "  |\n"
         "2 | \t\"major_ver\" = 2\n"
         "  | \t^^^^^^^^^^^\n"
         "duplicate key `major_ver` in document root"},
        // Syntax errors carry the parser's own words; CR LF endings are not shown.
        {"a = 1\r\nb = \r\n",
         "TOML parse error at line 2, column 5\n"
         "  |\n"
         "2 | b = \n"
         "  |     ^\n"
         "Error while parsing key-value pair: expected value, saw '\\r'"},
        // Columns count characters, not bytes; the gutter grows with the number.
        {std::string(9, '\n') + "\"\xC3\xA9\" = \"\xC3\xA9\" x",
         "TOML parse error at line 10, column 11\n"
         "   |\n"
         "10 | \"\xC3\xA9\" = \"\xC3\xA9\" x\n"
         "   |           ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        EXPECT_EQ(parsed.error().message, c.report);
    }
}

namespace {

// Puts the separator between the parts and not after the last: repeat("k", 3, ".") gives "k.k.k",
// a dotted key of three parts.
std::string repeat(const std::string& part, std::size_t n, const std::string& separator) {
    std::string out;
    out.reserve(n * (part.size() + separator.size()));
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += separator;
        out += part;
    }
    return out;
}

// The last line of the report when the limit is passed; 128 levels are still accepted, as
// CountsOnlyTheTreeItself shows.
const char* const kTooDeep = "nested too deeply: more than 128 levels of tables, arrays and dotted keys";

}  // namespace

// A deep tree overflows the host's stack in the parser's recursive passes
// over it; such a file is refused before it is parsed. The levels of headers,
// dotted keys, inline tables and arrays add up.
TEST(ParseTwainFileConfig, RefusesTreesNestedTooDeeply) {
    // Builds 200 inline tables, one inside the other, each reached through a 500-part key, and
    // closes them all again. The text is valid TOML, so depth is the sole reason to refuse it.
    std::string inline_keys = "a = ";
    for (int i = 0; i < 200; ++i) inline_keys += "{" + repeat("k", 500, ".") + " = ";
    inline_keys += "1" + std::string(200, '}') + "\n";
    // The expected positions fix how levels are counted. Each part of a dotted key is one level,
    // and an array or inline table shares the level of the key that holds it. Tables inside an
    // array and arrays inside an array go one deeper. Each part of a header takes two levels, so
    // the 65th part is the one refused.
    struct Case {
        std::string name;
        std::string doc;
        // The position is that of the first piece on level 129. In "x.x.x" part n sits at column
        // 2n - 1, so the 129th is at 257. In "a = [[[" bracket n sits at column 4 + n, so the
        // 129th is at 133. In the '#' case the string's array is level 1, so the 128th inner
        // bracket, at column 10 + 128 = 138, is refused.
        std::string where;
    } cases[] = {
        {"100,000-part dotted key", repeat("x", 100000, ".") + " = 1\n", "line 1, column 257"},
        {"100,000-part table header", "# deep\n[" + repeat("a", 100000, ".") + "]\n", "line 2, column 130"},
        {"100,000-part array-of-tables header", "[[" + repeat("a", 100000, ".") + "]]\n", "line 1, column 131"},
        {"200 inline tables holding 500-part keys", inline_keys, "line 1, column 260"},
        {"200 nested arrays", "a = " + std::string(200, '[') + std::string(200, ']'), "line 1, column 133"},
        {"129-part dotted key", repeat("x", 129, ".") + " = 1", "line 1, column 257"},
        {"129 nested arrays", "a = " + std::string(129, '[') + std::string(129, ']'), "line 1, column 133"},
        {"levels add up", "[t.u]\nv.w = [{x.y = [[{z = {" + repeat("q", 117, ".") + " = 1}}]]}]\n", "line 2, column 255"},
        {"keys of inline tables in arrays", "a = [1, {" + repeat("k", 130, " . ") + " = 1}]", "line 1, column 514"},
        // Strings end where TOML ends them: what follows is counted.
        {"after an escaped backslash", "s = \"\\\\\"\n" + repeat("x", 200, ".") + " = 1", "line 2, column 257"},
        {"after a multi-line string's extra quotes", "s = \"\"\"a\"\"\"\"\"\n" + repeat("x", 200, ".") + " = 1",
         "line 2, column 257"},
        {"after a multi-line literal", "s = '''a\n#'''''\n" + repeat("x", 200, ".") + " = 1", "line 3, column 257"},
        {"after a '#' in a string", "s = ['#', " + std::string(200, '[') + std::string(201, ']'), "line 1, column 138"},
        // A file that is wrong further on is still refused first.
        {"deep, then broken", repeat("x", 200, ".") + " = \n", "line 1, column 257"},
    };
    // The texts can be 200,000 characters long, so failures are labelled with the case's name. The
    // size check makes sure the report does not echo such a line in full.
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed) << c.name;
        const std::string& text = parsed.error().message;
        EXPECT_EQ(first_line(text), "TOML parse error at " + c.where) << c.name;
        EXPECT_EQ(last_line(text), kTooDeep) << c.name;
        EXPECT_LT(text.size(), 1000u) << c.name;
    }
}

// Brackets, braces and dots in strings, quoted keys and comments build no
// tree; shallow files of any size are read.
TEST(ParseTwainFileConfig, CountsOnlyTheTreeItself) {
    // The filler is made of dots, brackets and braces alone apart from the x's: counted as
    // structure, its thousands of openings would pass the limit at once.
    const std::string many = repeat("x", 5000, ".[{");
    // Puts the filler in a comment, in every string form, in a quoted key and in a comment inside
    // an array. Escaped quotes stand near the ends of strings, so a scan that stops a string too
    // early would count what follows. The last two entries use exactly 128 key parts and 128
    // arrays, the deepest that is allowed.
    const std::string doc = "# " + many + "\n" +
                            "identity = \"" + many + "\\\"\"\n" +
                            "file_transfer_path = '" + many + "'\n" +
                            "ds_ready_semaphore_name = \"\"\"\n" + many + "\n\\\"\"\"\n" + many + "\"\"\"\n" +
                            "stop_semaphore_name = '''" + many + "\n'''\n" +
                            "\"" + repeat("k", 1000, ".") + "\" = 1\n" +
                            "a = [ # " + many + "\n  1, [2], { b = 'c' },\n]\n" +
                            repeat("x", 128, ".") + " = 1\n" +
                            "y = " + std::string(128, '[') + std::string(128, ']') + "\n";
    auto parsed = parse_twain_file_config(doc);
    ASSERT_TRUE(parsed) << parsed.error().message.substr(0, 500);
    EXPECT_EQ(parsed->identity, many + "\"");
    EXPECT_EQ(parsed->file_transfer_path, many);
    // The line break after the opening quotes is dropped. An escaped quote followed by two plain
    // ones gives three quotes in the value without ending the string.
    EXPECT_EQ(parsed->ds_ready_semaphore_name, many + "\n\"\"\"\n" + many);
    EXPECT_EQ(parsed->stop_semaphore_name, many + "\n");

    // About 3 MB of tables, keys and a long flat array.
    std::string big;
    // Breadth is not depth: each of the 20,000 tables goes only a few levels down, so their number
    // must not add up.
    for (int i = 0; i < 20000; ++i) {
        big += "[table" + std::to_string(i) + "]\n";
        big += "key.sub = \"" + std::string(100, 'v') + "\"\n";
    }
    big += "[flat]\nlist = [" + repeat("12345", 100000, ", ") + "]\n";
    // major_ver has to come first; after a table header it would belong to that table and not be
    // read.
    auto shallow = parse_twain_file_config("major_ver = 7\n" + big);
    ASSERT_TRUE(shallow) << shallow.error().message.substr(0, 500);
    EXPECT_EQ(shallow->major_ver, 7u);
}

// The report echoes a window of a long line around the fault, with the
// marker still under it, and cuts a long value it names.
TEST(ParseTwainFileConfig, CutsLongOffendingLines) {
    // Far longer than the report's window, so both ways of cutting are used: at the left when the
    // fault is near the end of the line, at the right when it is near the start.
    const std::string x200k(200000, 'x');
    struct Case {
        std::string doc;
        // In the first report 40 characters before the fault are kept: 38 x's, the quote and the
        // space. With the three dots that puts the caret after 43 spaces. In the second the line
        // is cut after 120 characters, 19 up to the quote and 101 x's, and the marker covers the
        // 102 that belong to the value. The message itself names just the first 100 characters of
        // the value.
        std::string report;
    } cases[] = {
        {"identity = \"" + x200k + "\" junk",
         "TOML parse error at line 1, column 200015\n"
         "  |\n"
         "1 | ..." + std::string(38, 'x') + "\" junk\n"
         "  | " + std::string(43, ' ') + "^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw 'j'"},
        {"show_sdk_window = \"" + x200k + "\"",
         "TOML parse error at line 1, column 19\n"
         "  |\n"
         "1 | show_sdk_window = \"" + std::string(101, 'x') + "...\n"
         "  |                   " + std::string(102, '^') + "\n"
         "invalid type: string \"" + std::string(100, 'x') + "\"..., expected a boolean"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_twain_file_config(c.doc);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.report);
    }
}

// ---------------------------------------------------------------------------
// expand_placeholder

TEST(ExpandPlaceholder, JoinsWithWindowsRules) {
    // Has no trailing backslash, so the cases show when the join adds one.
    const std::string f = "C:\\Users\\me\\AppData\\Local\\Quorlane\\QRLN Orvik TWAIN";
    // Backslashes right after the placeholder are dropped, and the rest is joined to the folder by
    // path rules. A rest with a drive replaces the folder; one starting with a slash keeps only
    // the folder's drive or share, so "/scans" on C: becomes "C:/scans". A bare "C:" takes no
    // separator and gives the drive-relative "C:in". Parts such as ".." are kept as written.
    struct Case {
        const char* text;
        const char* placeholder;
        std::string folder;
        std::optional<std::string> result;
    } cases[] = {
        {"%UserData%", "%UserData%", f, f + "\\"},
        {"%UserData%\\scans", "%UserData%", f, f + "\\scans"},
        {"%UserData%\\\\\\scans", "%UserData%", f, f + "\\scans"},
        {"%UserData%scans", "%UserData%", f, f + "\\scans"},
        {"%UserData%/scans", "%UserData%", f, "C:/scans"},
        {"%UserData%\\/scans", "%UserData%", f, "C:/scans"},
        {"%UserData%D:\\Scans", "%UserData%", f, "D:\\Scans"},
        {"%UserData%\\D:\\Scans", "%UserData%", f, "D:\\Scans"},
        {"%UserData%\\D:", "%UserData%", f, "D:"},
        {"%UserData%\\a/b\\..\\c", "%UserData%", f, f + "\\a/b\\..\\c"},
        {"%DSFolder%\\..\\in", "%DSFolder%", "C:\\lib", "C:\\lib\\..\\in"},
        {"%DSFolder%\\in", "%DSFolder%", "C:\\", "C:\\in"},
        {"%DSFolder%", "%DSFolder%", "C:\\lib\\", "C:\\lib\\"},
        {"%DSFolder%\\in", "%DSFolder%", "C:", "C:in"},
        {"%DSFolder%/x", "%DSFolder%", "\\\\server\\share\\lib", "\\\\server\\share/x"},
        {"%DSFolder%\\\xC3\xA9", "%DSFolder%", "C:\\\xC3\x9C", "C:\\\xC3\x9C\\\xC3\xA9"},
        // Only a byte-exact placeholder at the very start counts.
        {"%userdata%\\scans", "%UserData%", f, std::nullopt},
        {"%TEMP%\\scans", "%UserData%", f, std::nullopt},
        {"D:\\Scans", "%UserData%", f, std::nullopt},
        {"x%UserData%", "%UserData%", f, std::nullopt},
        {"%UserData", "%UserData%", f, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = expand_placeholder(c.text, c.placeholder, sys::utf8_path(c.folder));
        // An empty result means that the text does not start with the placeholder; it is not an
        // error. The ASSERT also guards the dereference of c.result below.
        ASSERT_EQ(result.has_value(), c.result.has_value()) << c.text << " on " << c.folder;
        if (result) {
            EXPECT_EQ(u8(*result), *c.result) << c.text << " on " << c.folder;
        }
    }
}

// ---------------------------------------------------------------------------
// resolve_app_data_folder, sanitize_folder_name

TEST(SanitizeFolderName, KeepsPlainCharactersAndNumbersTheRest) {
    // A character outside the plain set becomes its decimal code point between commas, so "/"
    // turns into ",47,". It goes by whole code points, not bytes or UTF-16 units: the four-byte
    // emoji gives the single number 128512. A dot is replaced only at the start, which is why ".."
    // becomes ",46,." and "v1.2" stays.
    struct Case {
        const char* name;
        const char* result;
    } cases[] = {
        {"QRLN Orvik TWAIN", "QRLN Orvik TWAIN"},
        {"a-b_c 09", "a-b_c 09"},
        {"Caf\xC3\xA9", "Caf,233,"},
        {".hidden", ",46,hidden"},
        {"..", ",46,."},
        {"v1.2", "v1.2"},
        {"a/b\\c:d*", "a,47,b,92,c,58,d,42,"},
        {"\xF0\x9F\x98\x80", ",128512,"},
        {"tab\there", "tab,9,here"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_folder_name(c.name), c.result) << c.name;
}

// The author's folder comes before the application's, although the arguments are passed the other
// way round. Both names go through the folder-name rules above, as the second call shows.
TEST_F(ConfigFolders, ResolvesKnownFolderThenAuthorThenApp) {
    auto local = resolve_app_data_folder(AppDataKind::Local, "QRLN Orvik TWAIN", "Quorlane");
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(u8(*local), user_data());

    auto shared = resolve_app_data_folder(AppDataKind::Shared, ".app", "Caf\xC3\xA9");
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(u8(*shared), u8(root_.path() / "shared") + "\\Caf,233,\\,46,app");
    EXPECT_FALSE(fs::exists(*shared));  // nothing is created here
}

TEST_F(ConfigFolders, ResolveFailsForEmptyNamesAndMissingFolders) {
    auto no_app = resolve_app_data_folder(AppDataKind::Local, "", "Quorlane");
    ASSERT_FALSE(no_app);
    EXPECT_EQ(no_app.error().message, "Invalid app name or author");
    auto no_author = resolve_app_data_folder(AppDataKind::Local, "app", "");
    ASSERT_FALSE(no_author);
    EXPECT_EQ(no_author.error().message, "Invalid app name or author");

    // The two kinds fail independently: with the shared folder gone, the local one must still
    // resolve.
    fail_shared = true;
    auto shared = resolve_app_data_folder(AppDataKind::Shared, "app", "author");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message, "App data directories not supported");
    EXPECT_TRUE(resolve_app_data_folder(AppDataKind::Local, "app", "author"));
}

// Runs without the fixture, so the lookup goes to the system itself. This checks that the shared
// kind really means ProgramData, which the replaced lookup could not show.
TEST(ResolveAppDataFolder, UsesTheSystemKnownFolders) {
    auto base = sys::known_folder(sys::KnownFolder::ProgramData);
    ASSERT_TRUE(base);
    auto shared = resolve_app_data_folder(AppDataKind::Shared, "QRLN Orvik TWAIN", "Quorlane");
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(u8(*shared), u8(*base) + "\\Quorlane\\QRLN Orvik TWAIN");
}

// ---------------------------------------------------------------------------
// load_config

// The real LocalAppData (of the throw-away test prefix) serves here.
TEST(LoadConfig, WithoutAFileTakesEveryDefault) {
    testenv::TempDir lib("lfcfg");
    auto local = sys::known_folder(sys::KnownFolder::LocalAppData);
    ASSERT_TRUE(local);

    auto config = load_config(lib.path());
    ASSERT_TRUE(config) << config.error().message;
    expect_defaults_except_transfer(*config);
    // With no file the transfer folder is the user data folder with a trailing backslash, the same
    // text that a bare %UserData% gives.
    EXPECT_EQ(u8(config->file_transfer_path), u8(*local) + "\\Quorlane\\QRLN Orvik TWAIN\\");
    // Loading does more than compute the path: the folder exists afterwards.
    EXPECT_TRUE(fs::is_directory(config->file_transfer_path));
}

// A file that is not valid UTF-8 is handled like one that cannot be opened: loading succeeds with
// defaults and returns no parse error.
TEST_F(ConfigFolders, UnreadableFilesFallBackToDefaults) {
    struct Case {
        const char* what;
        // The UTF-16 texts contain zero bytes, so they are built with an explicit length: 2 bytes
        // of mark and 13 characters of 2 bytes make 28. Every text says major_ver = 7, so one that
        // was read after all would show 7 and not the default 1. In the last two the faulty bytes
        // sit in a comment, and still the whole file is passed over.
        std::string bytes;
    } cases[] = {
        {"UTF-16 LE with mark", std::string("\xFF\xFEm\0a\0j\0o\0r\0_\0v\0e\0r\0 \0=\0 \0\x37\0", 28)},
        {"UTF-16 BE with mark", std::string("\xFE\xFF\0m\0a\0j\0o\0r\0_\0v\0e\0r\0 \0=\0 \0\x37", 28)},
        {"Latin-1", "identity = 'Caf\xE9'\nmajor_ver = 7\n"},
        {"overlong", "major_ver = 7 # \xC0\xAF\n"},
        {"surrogate", "major_ver = 7 # \xED\xA0\x80\n"},
    };
    for (const auto& c : cases) {
        auto config = load(c.bytes);
        ASSERT_TRUE(config) << c.what << ": " << config.error().message;
        expect_defaults_except_transfer(*config);
        EXPECT_EQ(u8(config->file_transfer_path), user_data() + "\\") << c.what;
    }

    // A folder in the file's place cannot be read either.
    testenv::TempDir other("lfcfg");
    fs::create_directories(other.path() / "config.toml");
    auto config = load_config(other.path());
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->major_ver, 1u);
}

TEST_F(ConfigFolders, EmptyOrForeignFilesGiveDefaults) {
    // The last text has only keys that must not count, apart from identity. That one is a known
    // key, yet it must leave the manufacturer and product names as they are.
    for (const char* doc : {"", "# just a note\n", "Major_Ver = 9\nidentity = 'mine'\n[table]\nmajor_ver = 9\n"}) {
        auto config = load(doc);
        ASSERT_TRUE(config) << doc << config.error().message;
        expect_defaults_except_transfer(*config);
    }
}

TEST_F(ConfigFolders, TakesTheFileValues) {
    // Neither T nor in exists yet, so loading has to create both levels.
    fs::path transfer = root_.path() / "T" / "in";
    // Explicit values that look like "nothing", the 0 and the empty string, must be kept and not
    // replaced by defaults. The single-quoted strings are TOML literals, so the backslash in
    // 'Global\fr' is a plain character and not an escape.
    auto config = load("major_ver = 0\nminor_ver = 70000\n"
                       "file_transfer_path = " + lit(transfer) + "\n"
                       "ds_ready_semaphore_name = ''\n"
                       "file_ready_semaphore_name = 'Global\\fr'\n"
                       "stop_semaphore_name = 'st op'\n"
                       "external_provider_exe_path = 'C:\\nowhere\\p.exe'\n"
                       "empty_transfer_folder_on_start = false\n"
                       "show_sdk_window = false\n");
    ASSERT_TRUE(config) << config.error().message;
    const TwainConfig& c = *config;
    EXPECT_EQ(c.manufacturer, "Quorlane");
    EXPECT_EQ(c.major_ver, 0u);
    EXPECT_EQ(c.minor_ver, 70000u);
    EXPECT_EQ(u8(c.file_transfer_path), u8(transfer));
    EXPECT_TRUE(fs::is_directory(transfer));
    EXPECT_EQ(c.ds_ready_semaphore_name, "");
    EXPECT_EQ(c.file_ready_semaphore_name, "Global\\fr");
    EXPECT_EQ(c.stop_semaphore_name, "st op");
    ASSERT_TRUE(c.external_provider_exe_path);
    EXPECT_EQ(u8(*c.external_provider_exe_path), "C:\\nowhere\\p.exe");  // need not exist
    EXPECT_FALSE(c.empty_transfer_folder_on_start);
    EXPECT_FALSE(c.show_sdk_window);
}

TEST_F(ConfigFolders, ReturnsTheParserReportUnchanged) {
    const std::string doc = "major_ver = 1\nmajor_ver = 2\n";
    auto config = load(doc);
    ASSERT_FALSE(config);
    // Compares with a direct call of the parser, so load_config must add no prefix of its own and
    // no causes.
    EXPECT_EQ(config.error().message, parse_twain_file_config(doc).error().message);
    EXPECT_TRUE(config.error().causes.empty());
    EXPECT_EQ(last_line(config.error().message), "duplicate key `major_ver` in document root");

    // The same file name is used again, this time with a byte order mark, which the path through
    // the file must accept as the parser does.
    auto bom = load("\xEF\xBB\xBFmajor_ver = 5\n");
    ASSERT_TRUE(bom) << bom.error().message;
    EXPECT_EQ(bom->major_ver, 5u);
}

TEST_F(ConfigFolders, ExpandsTransferPlaceholdersAndCreatesTheFolder) {
    struct Case {
        // The last text has a placeholder in the middle of an absolute path. It must not be
        // expanded, so a folder literally named %UserData% is created.
        std::string text;
        std::string result;
    } cases[] = {
        {"%UserData%", user_data() + "\\"},
        {"%UserData%\\\\scans", user_data() + "\\scans"},
        {"%SharedData%\\scans", shared_data() + "\\scans"},
        {"%DSFolder%\\..\\in", u8(lib()) + "\\..\\in"},
        {"%DSFolder%", u8(lib()) + "\\"},
        {u8(root_.path() / "abs" / "%UserData%"), u8(root_.path() / "abs" / "%UserData%")},
    };
    for (const auto& c : cases) {
        auto config = load("file_transfer_path = '" + c.text + "'\n");
        ASSERT_TRUE(config) << c.text << ": " << config.error().message;
        EXPECT_EQ(u8(config->file_transfer_path), c.result) << c.text;
        EXPECT_TRUE(fs::is_directory(config->file_transfer_path)) << c.text;
    }
#ifdef _WIN32
    EXPECT_TRUE(fs::is_directory(root_.path() / "in"));  // the ".." was followed
#endif
}

// Placeholders are matched by exact letter case, and environment variables such as %TEMP% are not
// expanded. Both texts stay as written and so name folders below the current one.
TEST_F(ConfigFolders, OtherTextsAreRelativeToTheCurrentFolder) {
    testenv::TempDir cwd("lfcwd");
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it must be set back at the end, also
    // when a check fails. That is why the loop uses EXPECT: an ASSERT would return before the last
    // statement and leave later tests in a folder about to be removed.
    fs::current_path(cwd.path());
    for (const char* text : {"%userdata%\\scans", "%TEMP%\\x"}) {
        auto config = load(std::string("file_transfer_path = '") + text + "'\n");
        EXPECT_TRUE(config) << text;
        if (config) {
            EXPECT_EQ(u8(config->file_transfer_path), text);
        }
        EXPECT_TRUE(fs::is_directory(cwd.path() / sys::utf8_path(text))) << text;
    }
    fs::current_path(before);
}

// A regular file already stands at the transfer path, so no folder can be made there. This is an
// error for the caller, unlike a config file that cannot be read, which only leads to defaults.
TEST_F(ConfigFolders, FailsWhenTheTransferFolderCannotBeMade) {
    fs::path file = root_.path() / "taken";
    testenv::write_file(file, "x");
    auto config = load("file_transfer_path = " + lit(file) + "\n");
    ASSERT_FALSE(config);
#ifdef _WIN32
    EXPECT_EQ(config.error().message, "Failed to create file transfer path: " + sys::os_error_text(183));
#else
    // The native stand-in's wording depends on the C library.
    EXPECT_EQ(config.error().message.rfind("Failed to create file transfer path: ", 0), 0u);
    EXPECT_NE(config.error().message.find(" (os error "), std::string::npos);
#endif
    EXPECT_TRUE(config.error().causes.empty());
}

TEST_F(ConfigFolders, FailsWhenAnyKnownFolderIsMissingWhateverTheText) {
    // The transfer path is absolute and needs no known folder, yet loading must fail in both
    // rounds: the two folders are looked up whatever the text says. Each round removes just one of
    // them, so neither lookup can be skipped unnoticed.
    for (bool local : {true, false}) {
        fail_local = local;
        fail_shared = !local;
        auto config = load("file_transfer_path = 'D:\\Scans'\n");
        ASSERT_FALSE(config) << local;
        EXPECT_EQ(config.error().message, "App data directories not supported");
    }
}

// %UserData% and %SharedData% work in the transfer path but are left as plain text here. The files
// named do not exist, and loading succeeds all the same.
TEST_F(ConfigFolders, ExpandsOnlyDsFolderInTheProviderPath) {
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {"%DSFolder%\\provider.exe", u8(lib()) + "\\provider.exe"},
        {"%UserData%\\provider.exe", "%UserData%\\provider.exe"},
        {"%SharedData%\\provider.exe", "%SharedData%\\provider.exe"},
        {"provider.exe", "provider.exe"},
    };
    for (const auto& c : cases) {
        auto config = load("external_provider_exe_path = '" + c.text + "'\n");
        ASSERT_TRUE(config) << c.text << ": " << config.error().message;
        ASSERT_TRUE(config->external_provider_exe_path) << c.text;
        EXPECT_EQ(u8(*config->external_provider_exe_path), c.result);
    }
}

// ---------------------------------------------------------------------------
// format_twain_config and the log records

TEST(FormatTwainConfig, PrintsAllFieldsOnOneLine) {
    TwainConfig c;
    c.file_transfer_path = sys::utf8_path("C:\\T\\in");
    // Strings and paths are quoted with backslashes doubled, and an optional prints as None or
    // Some("..."). The whole text is compared because it fixes the order of the fields, too.
    EXPECT_EQ(format_twain_config(c),
              "TwainConfig { manufacturer: \"Quorlane\", product_family: \"QRLN TWAIN Data Source\", "
              "product_name: \"QRLN Orvik TWAIN\", major_ver: 1, minor_ver: 0, "
              "file_transfer_path: \"C:\\\\T\\\\in\", ds_ready_semaphore_name: \"lumenfeed_ready_sem\", "
              "file_ready_semaphore_name: \"twain_file_ready_sem\", stop_semaphore_name: \"twain_stop_sem\", "
              "external_provider_exe_path: None, empty_transfer_folder_on_start: true, show_sdk_window: true }");

    c.major_ver = 4294967295u;
    // The quote, the tab and the line break must come out as escapes; a raw line break would split
    // the log record that carries this text.
    c.stop_semaphore_name = "a\"b\tc\n";
    c.external_provider_exe_path = sys::utf8_path("C:\\p.exe");
    c.show_sdk_window = false;
    std::string text = format_twain_config(c);
    EXPECT_NE(text.find(", major_ver: 4294967295, "), std::string::npos) << text;
    EXPECT_NE(text.find(", stop_semaphore_name: \"a\\\"b\\tc\\n\", "), std::string::npos) << text;
    EXPECT_NE(text.find(", external_provider_exe_path: Some(\"C:\\\\p.exe\"), "), std::string::npos) << text;
    EXPECT_NE(text.find(", show_sdk_window: false }"), std::string::npos) << text;
}

namespace {

// Installs the file logger in a temp folder for one test.
class ConfigLog : public ConfigFolders {
protected:
    // The base comes first because it sets up the folders that the test's load_config calls depend
    // on. The handle is moved into the fixture so that it lasts for the whole test.
    void SetUp() override {
        ConfigFolders::SetUp();
        log::LoggerSettings settings;
        settings.folder = root_.path() / "log";
        settings.basename = "cfg";
        auto handle = log::setup_logger(settings);
        ASSERT_TRUE(handle) << handle.error().report();
        handle_ = std::move(handle.value());
    }
    // Goes back in the reverse order of SetUp, so that the next test can install a logger of its
    // own.
    void TearDown() override {
        handle_.release();
        log::uninstall_logger_for_tests();
        ConfigFolders::TearDown();
    }
    // Flushes first so that the file holds every record written so far. Only text ended by a line
    // break becomes an entry, so a file ending in one gives no empty last entry.
    std::vector<std::string> lines() {
        log::flush();
        std::string text = testenv::read_file(root_.path() / "log" / "cfg_rCURRENT.log");
        std::vector<std::string> out;
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    static std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }

    log::LoggerHandle handle_;
};

}  // namespace

// An absent config file is logged as an error, once, but loading carries on and succeeds with
// defaults. The four records must come in this order: start, read error, transfer path, result.
TEST_F(ConfigLog, LogsEachStepAndAMissingFileOnce) {
    auto config = load_config(lib());
    ASSERT_TRUE(config) << config.error().message;
    const std::string path = log::debug_quote(u8(lib() / "config.toml"));
    auto l = lines();
    // An ASSERT, because the checks below index four entries.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_NE(l[0].find("DEBUG [lumenfeed::config] "), std::string::npos) << l[0];
    EXPECT_NE(l[0].find("{config_path=" + path + "} Loading TWAIN Data Source config file"), std::string::npos)
        << l[0];
    EXPECT_NE(l[1].find("ERROR [lumenfeed::config] "), std::string::npos) << l[1];
    EXPECT_NE(l[1].find("{config_path=" + path + "} Failed to read config file"), std::string::npos) << l[1];
    EXPECT_NE(l[2].find("{file_transfer_path=None} Preparing file transfer path"), std::string::npos) << l[2];
    EXPECT_NE(l[3].find("INFO [lumenfeed::config] "), std::string::npos) << l[3];
    // The last record must hold the same text that format_twain_config gives for the returned
    // configuration, so what is logged is what the caller got.
    EXPECT_NE(l[3].find("{cfg=" + format_twain_config(*config) + "} TWAIN Data Source configuration loaded"),
              std::string::npos)
        << l[3];
}

// The transfer record shows the text as it stands in the file, with the placeholder unexpanded and
// the backslash doubled by the quoting. Compare the test above, where the key is absent and None
// is logged.
TEST_F(ConfigLog, LogsTheFileTextAndNoReadErrorForAReadableFile) {
    auto config = load("file_transfer_path = '%UserData%\\s'\n");
    ASSERT_TRUE(config) << config.error().message;
    auto l = lines();
    EXPECT_EQ(count(l, "Failed to read config file"), 0u);
    EXPECT_EQ(count(l, "{file_transfer_path=Some(\"%UserData%\\\\s\")} Preparing file transfer path"), 1u);
}

// On a parse error only the opening record is written. The error goes to the caller through the
// return value, so whoever calls load_config has to log it.
TEST_F(ConfigLog, LogsNothingOfAFailure) {
    auto config = load("major_ver = -1\n");
    ASSERT_FALSE(config);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("Loading TWAIN Data Source config file"), std::string::npos);
}
