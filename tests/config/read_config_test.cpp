/*
 * Runs ReadConfigFile against real files in a temporary directory, covering the whole path from
 * disk through includes and preprocessing to a filled Config. An empty Err means success;
 * otherwise notExist() separates a missing file from other failures, and text carries the message.
 * Each test owns its TempDir, and table-driven tests overwrite the same file names from case to
 * case. Where a message holds a path, the expected text is built from the directory at run time.
 */
#include "config/read_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "support/run_binary.h"
#include "support/sample_config.h"

namespace halvorine {
namespace {

using test::TempDir;

// This text includes tunnels.json by name, so a test that expects success has to write kTunnels
// under that name in the same directory.
constexpr const char* kConfig = test::kSampleConfig;
constexpr const char* kTunnels = test::kSampleTunnels;

TEST(ReadConfigFile, ReadsPreprocessesAndDecodes) {
    TempDir dir;
    std::string path = dir.write("c.json", kConfig);
    dir.write("tunnels.json", kTunnels);
    Config record;
    Err err = ReadConfigFile(record, path);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(record.User, "ops");
    // Stops the test here if the count is wrong, since the next line indexes element 0.
    ASSERT_EQ(Items(record.Tunnels).size(), 1u);
    EXPECT_EQ(Items(record.Tunnels)[0].Name(), "<127.0.0.1:8443 -> 10.0.0.1:80>");
}

TEST(ReadConfigFile, MissingFileOrMissingIncludeIsNotExist) {
    TempDir dir;
    Config record;
    Err err = ReadConfigFile(record, dir.path() + "/none.json");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->notExist());
    EXPECT_EQ(err->text, "stat " + dir.path() + "/none.json: no such file or directory");

    // The main file now exists but its include does not. The error has the same form as for a
    // missing main file and names the include by its full path in the directory of c.json.
    std::string path = dir.write("c.json", kConfig);
    err = ReadConfigFile(record, path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->notExist());
    EXPECT_EQ(err->text, "stat " + dir.path() + "/tunnels.json: no such file or directory");
}

TEST(ReadConfigFile, OtherFailuresAreRealErrorsAndLeaveTheRecordAlone) {
    TempDir dir;
    // A directory under a .json name exists, so the failure must not count as notExist.
    std::filesystem::create_directories(dir.path() + "/d.json");
    dir.write("punct.json", "{\n  \"user\": \"ops\"\n  \"group\": \"ops\"\n}\n");
    dir.write("type.json", "{\"tunnels\": [{\"listen\": {\"port\": \"80\"}}]}");
    dir.write("syntax.json", "{\"user\": \"ops\"");
    // The percent line includes the directory made above; the expected error names that directory,
    // not incdir.json.
    dir.write("incdir.json", "%d.json\n");
    // An empty second member means the wording is left open: the loop then only requires some
    // non-empty message.
    const std::pair<std::string, std::string> cases[] = {
        {"d.json", dir.path() + "/d.json isn't a file"},
        {"punct.json", "Invalid quotatine mark (\") in line 3 of file " + dir.path() + "/punct.json"},
        {"type.json", ""},
        {"syntax.json", ""},
        {"incdir.json", dir.path() + "/d.json isn't a file"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        Config record;
        // A marker to detect partial writes. syntax.json holds a user of its own before it breaks
        // off, so "before" surviving shows that a failed read does not leak decoded values into
        // the record.
        record.User = "before";
        Err err = ReadConfigFile(record, dir.path() + "/" + name);
        ASSERT_TRUE(err);
        EXPECT_FALSE(err->notExist());
        if (!text.empty()) {
            EXPECT_EQ(err->text, text);
        }
        EXPECT_FALSE(err->text.empty());
        EXPECT_EQ(record.User, "before");
    }
}

TEST(ReadConfigFile, BadInputGetsAClearError) {
    TempDir dir;
    std::string garbage;
    // The fixed seed gives the same 65536 bytes on each run, so a failure can be repeated.
    // Unsigned arithmetic wraps modulo 2^32: the first step turns 12345 into 3554416254, whose top
    // byte is 0xD3. The top byte is used because the low bits of such a generator repeat quickly.
    uint32_t state = 12345;
    for (int i = 0; i < 1 << 16; ++i) {
        state = state * 1103515245 + 12345;
        garbage += static_cast<char>(state >> 24);
    }
    // The huge line is an unclosed quote followed by 4 MiB of text. The NUL case passes its
    // length, 13, because a std::string built from a plain literal would end at the embedded NUL.
    const std::pair<std::string, std::string> inputs[] = {
        {"empty", ""},
        {"only comments", "# nothing\n// here\n"},
        {"binary garbage", garbage},
        {"one huge line", "[\"" + std::string(4 << 20, 'x')},
        {"invalid UTF-8", "{\"user\": \"\xC3\x28\xFF\"\n\xE2\x80\n}"},
        {"NUL byte", std::string("{\"user\": 1\0}", 13)},
        {"a lone percent sign", "%\n"},
        {"a lone backslash continuation", "\"k\": \"v \\\n\n"},
    };
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        Config record;
        Err err = ReadConfigFile(record, dir.write("bad.json", text));
        ASSERT_TRUE(err);
        EXPECT_FALSE(err->text.empty());
        EXPECT_FALSE(err->notExist());
    }
}

// Positions must refer to the files as written, although the decoder sees text with includes
// merged, comments removed and continued lines joined.
TEST(ReadConfigFile, DecodingErrorsNameTheFileLineAndColumnOfTheText) {
    TempDir dir;
    const std::string main = dir.path() + "/main.json", tunnels = dir.path() + "/tunnels.json";
    const struct {
        const char* name;
        std::string main, tunnels, error;
    } cases[] = {
        {"an unclosed quote that runs into the next line's key",
         "{\n  \"user\": \"ops\",\n  \"tunnels\": [\n    {\"listen\": {\"port\": 8443,\n"
         "                \"custom\": \"minVersion: tls1.2}},\n     \"connect\": {\"port\": 80}}\n  ]\n}\n",
         "",
         "parse error at line 6, column 7 of file " + main +
             ": syntax error while parsing object - invalid literal; last read: '\"minVersion: tls1.2}},     \"c'; "
             "expected '}'"},
        {"an unclosed quote that runs to the end: its opening quote",
         "{\n  \"user\": \"ops\",\n  \"tunnels\": [\n    {\"listen\": {\"port\": 8443,\n"
         "                \"custom\": \"minVersion: tls1.2}}\n  ]\n}\n# end\n",
         "",
         "parse error at line 5, column 27 of file " + main +
             ": syntax error while parsing value - invalid string: missing closing quote; last read: "
             "'\"minVersion: tls1.2}}  ]}'"},
        {"a missing brace: just after the last text",
         "{\n  \"user\": \"ops\"\n\n// end\n", "",
         "parse error at line 2, column 16 of file " + main +
             ": syntax error while parsing object - unexpected end of input; expected '}'"},
        {"in an included file",
         "{\n  # the tunnels\n  %tunnels.json\n}\n", "\"tunnels\": [\n  {\"listen\": {\"port\": 80x}}\n]\n",
         "parse error at line 2, column 25 of file " + tunnels +
             ": syntax error while parsing object - invalid literal; last read: '80x'; expected '}'"},
        {"a tab inside a continued text",
         "{\"tunnels\": [{\"listen\": {\n  \"custom\": \"a; \\\n             b;\tc\"}}]}\n", "",
         "parse error at line 3, column 16 of file " + main +
             ": syntax error while parsing value - invalid string: control character U+0009 (HT) must be "
             "escaped to \\u0009 or \\t; last read: '\"a;b;<U+0009>'"},
        {"an unexpected text continued over lines: where it starts",
         "{\"tunnels\": [{\"listen\": {\n  \"custom\": \"a \\\n             b\" \"x \\\n             y\"}}]}\n", "",
         "parse error at line 3, column 17 of file " + main +
             ": syntax error while parsing object - unexpected string literal; expected '}'"},
        {"an unexpected separator: that byte",
         "{\"user\": \"ops\"\n  :}\n", "",
         "parse error at line 2, column 3 of file " + main + ": syntax error while parsing object - unexpected ':'; "
         "expected '}'"},
        {"a continued value of the wrong type: where it starts",
         "{\n  %tunnels.json\n}\n", "\"tunnels\": [{\"listen\": {\n  \"port\": \"80 \\\n           81\"}}]\n",
         "json: cannot unmarshal string into field tunnels[0].listen.port of type integer in line 2, column 11 of "
         "file " + tunnels},
        {"a value after a continued one, on its last line",
         "{\"tunnels\": [{\"connect\": {\n  \"custom\": \"a \\\n             b\", \"tls\": 1}}]}\n", "",
         "json: cannot unmarshal number 1 into field tunnels[0].connect.tls of type boolean in line 3, column 25 of "
         "file " + main},
        {"a document that is not an object",
         "# a list\n  [1]\n", "",
         "json: cannot unmarshal array into the configuration, which is an object in line 2, column 3 of file " + main},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("main.json", c.main);
        // Written for each case, mostly as an empty file, so that no text from an earlier case
        // remains.
        dir.write("tunnels.json", c.tunnels);
        Config record;
        Err err = ReadConfigFile(record, main);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, c.error);
    }
}

TEST(ReadConfigFile, HandsOverTheKeysItIgnored) {
    TempDir dir;
    std::string path =
        dir.write("c.json", "{\n  \"note\": \"x\",\n  \"tunnels\": [{\"listen\": {\"adress\": \"h\"}}]\n}\n");
    Config record;
    std::vector<UnknownKey> unknown;
    // Unknown keys do not make the read fail; they are reported only through this optional third
    // argument, in document order.
    ASSERT_FALSE(ReadConfigFile(record, path, &unknown));
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0].path, "note");
    EXPECT_EQ(unknown[1].path, "tunnels[0].listen.adress");
}

}  // namespace
}  // namespace halvorine
