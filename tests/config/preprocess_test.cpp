/*
 * Tests the step that turns a commented configuration file into JSON text on one line.
 * PreprocessJson drops comments and line feeds, joins continued values, splices in included files
 * and checks each ordinary line against the output so far. It returns the text with a source place
 * for each byte, or an error naming file and line. The first tests work on strings in memory, the
 * Includes fixture writes real files to a temporary directory, and Places traces the output back
 * to the sources.
 */
#include "config/preprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace halvorine {
namespace {

using test::TempDir;

// An empty error selects the success branch, so a case that should produce no output leaves both
// expectations empty.
struct Case {
    std::string name;
    std::string text;
    std::string json;     // expected output when error is empty
    std::string error;    // expected error text, with FILE standing for the path
};

// No such file has to exist: the text is handed over directly, and the path serves for messages
// and for finding includes.
constexpr const char* kPath = "/srv/conf/main.json";

// The JSON text alone, for the cases that look at nothing else.
Result<std::string> textOf(Result<Preprocessed> source) {
    // The error is passed on unchanged, so the tests can still look at its code as well as its
    // text.
    if (!source) return source.error();
    return std::move(source).value().json;
}

std::string withPath(std::string text, const std::string& path) {
    // The search starts from the beginning each time, so the path must not contain FILE itself, or
    // the loop would not end.
    for (size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, path);
    return text;
}

void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts of these tables include no other file, so nothing is read from disk.
        Result<std::string> json = textOf(PreprocessJson(c.text, kPath));
        if (c.error.empty()) {
            ASSERT_TRUE(json) << json.error().text;
            EXPECT_EQ(json.value(), c.json);
        } else {
            ASSERT_FALSE(json) << json.value();
            EXPECT_EQ(json.error().text, withPath(c.error, kPath));
            EXPECT_EQ(json.error().code, 0);
        }
    }
}

TEST(Preprocessor, JoinsLinesWithoutLineFeedsAndDropsComments) {
    // A comment is recognised at the start of a line, after blanks at most. The last case joins
    // \xE2\x80 and \x80 from two lines into one Unicode space: the output so far is then nothing
    // but white space, and a colon after it is refused as if it came first.
    expectCases({
        {"empty file", "", "", ""},
        {"only comments", "# one\n  // two\n\t#three\n", "", ""},
        {"indentation is kept", "{\n    \"user\": \"ops\"\n}\n", "{    \"user\": \"ops\"}", ""},
        {"comments anywhere",
         "# head\n{\n  // the account\n  \"user\": \"ops\",\n    # more\n  \"group\": \"ops\"\n}",
         "{  \"user\": \"ops\",  \"group\": \"ops\"}", ""},
        {"a hash after text is text", "[\"b#c\", # not a comment\n2]", "[\"b#c\", # not a comment2]", ""},
        {"blank lines add nothing", "[\n \t \n1\n\n]", "[1]", ""},
        {"carriage returns", "{\r\n  \"a\": 1\r\n  ,\"b\": 2\r\n}\r\n", "{  \"a\": 1  ,\"b\": 2}", ""},
        {"trailing blanks go, leading stay", "[ \t\n  1\t \r\n]", "[  1]", ""},
        {"Unicode blanks before a comment", "\xC2\xA0\xE3\x80\x80# note\n[]", "[]", ""},
        {"Unicode blanks at the end stay", "[1\xC2\xA0\n]", "[1\xC2\xA0]", ""},
        {"malformed bytes are text", "[\n\xE2\x80# x", "[\xE2\x80# x", ""},
        {"NUL byte is text", std::string("[\"a\0b\"]", 7), std::string("[\"a\0b\"]", 7), ""},
        {"white space assembled across lines", "\xE2\x80\n\x80\n:1", "",
         "Invalid colon (:) in line 3 of file FILE"},
    });
}

TEST(Preprocessor, ChecksEachLineAgainstTheTextSoFar) {
    expectCases({
        {"missing comma", "{\n  \"a\": 1\n  \"b\": 2\n}", "",
         "Invalid quotatine mark (\") in line 3 of file FILE"},
        {"counted past comments", "# c\n{\n# c\n\"a\": \"x\"\n\n// c\n\"b\": 1\n}", "",
         "Invalid quotatine mark (\") in line 7 of file FILE"},
        {"extra comma", "[\n1,\n]", "", "Invalid right delimiter (}]) in line 3 of file FILE"},
        {"colon first", ":", "", "Invalid colon (:) in line 1 of file FILE"},
        {"crlf line numbers", "{\r\n\"a\"\r\n1\r\n:\r\n", "", "Invalid colon (:) in line 4 of file FILE"},
    });
}

TEST(Preprocessor, ContinuationLinesJoinAValueAtItsColumn) {
    // A backslash at the end of a line leaves the value open, and the next line loses as many
    // bytes as stand before the value. In the first case the value starts after 15 bytes, so the
    // 15 blanks before maxVersion go. One blank before the backslash is dropped with it: "one  \"
    // keeps one of its two.
    expectCases({
        {"the column after a quoted key",
         "{\n    \"custom\": \"minVersion: tls1.2; \\\n               maxVersion: tls1.3\"\n}",
         "{    \"custom\": \"minVersion: tls1.2;maxVersion: tls1.3\"}", ""},
        {"middle lines and a kept space",
         "{\n  \"k\": \"one  \\\n        two \\\n        three\"\n}", "{  \"k\": \"one twothree\"}", ""},
        {"a value on its own line", "[\n  \"abc \\\n   def\"\n]", "[  \"abcdef\"]", ""},
        {"no quote at all: one past the end", "[\n12 \\\n   3]", "[123]", ""},
        {"a fourth part ending in a backslash", "{\n\"k\": \"a\\ \\\n-b\"\n}", "{\"k\": \"a\\b\"}", ""},
        {"comment and include marks are text inside",
         "{\n\"k\": \"a \\\n      #b \\\n      %c \\\n      //d\"\n}", "{\"k\": \"a#b%c//d\"}", ""},
        {"carriage returns", "{\r\n\"k\": \"a \\\r\n      b\"\r\n}\r\n", "{\"k\": \"ab\"}", ""},
        {"last line cut at the column", "[\"a \\\n  \"]", "[\"a\"]", ""},
        {"open at the end of the file", "[\"a \\", "[\"a", ""},
        // The last line is the inside of a text, so it is not checked.
        {"last line unchecked", "[\n\"a \\\n :\"\n]", "[\"a:\"]", ""},
        {"first and middle pieces are checked", "{\n\"a\": \"x\"\n\"b\": \"y \\\n      z\"\n}", "",
         "Invalid quotatine mark (\") in line 3 of file FILE"},
    });
}

TEST(Preprocessor, ContinuationLineShorterThanTheColumnIsRefused) {
    expectCases({
        {"blank middle line", "{\n\"k\": \"one \\\n\n      two\"\n}", "",
         "Continuation shorter than its value's column (6 bytes) in line 3 of file FILE"},
        {"short middle line", "{\n\"k\": \"one \\\n  x \\\n      two\"\n}", "",
         "Continuation shorter than its value's column (6 bytes) in line 3 of file FILE"},
        {"short last line", "{\n\"k\": \"one \\\n  x\"\n}", "",
         "Continuation shorter than its value's column (6 bytes) in line 3 of file FILE"},
        {"a lone backslash is a last line", "{\n\"k\": \"ab \\\n \\\n}", "",
         "Continuation shorter than its value's column (6 bytes) in line 3 of file FILE"},
        {"open before the final line feed", "[\"a \\\n", "",
         "Continuation shorter than its value's column (2 bytes) in line 2 of file FILE"},
    });
}

TEST(Preprocessor, LongLeadingRunOfWhiteSpaceDoesNotSlowLaterLines) {
    // Each "\v" line adds a byte of white space to the front of the output. Going over that run
    // again for each of the 100000 later lines would take some ten thousand million steps.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "\v\n";
    text += "[\n";
    for (int i = 0; i < 100000; ++i) text += "1,\n";
    text += "2\n]";
    Result<std::string> json = textOf(PreprocessJson(text, kPath));
    ASSERT_TRUE(json) << json.error().text;
    // One byte for each "\v", one for the bracket, two for each "1,", and the final "2" and "]".
    EXPECT_EQ(json.value().size(), 100000 + 1 + 2 * 100000 + 2);
}

// Each test gets a fixture object of its own, and with it a directory of its own. Files have to be
// written before run is called, as run reads the main file and the preprocessor then looks for the
// included ones.
class Includes : public testing::Test {
protected:
    TempDir dir;

    // Preprocesses the file at name below the directory.
    Result<std::string> run(const std::string& name) {
        // The full path serves twice: to read the text, and as the name from which relative
        // includes are resolved.
        std::string path = dir.path() + "/" + name;
        return textOf(PreprocessJson(test::ReadFile(path), path));
    }
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
};

TEST_F(Includes, RelativeAndAbsoluteNamesAreSplicedIn) {
    // The blank after the first per-cent sign is part of the name, and the slashes at its end are
    // dropped. The file "part.json" is a decoy whose "wrong" would show up in the output if that
    // blank were skipped.
    dir.write("main.json", "{\n  \"user\": \"ops\",\n  % part.json//\n  %sub/tunnels.json\n}\n");
    dir.write("part.json", "  \"group\": \"wrong\",\n");
    // Relative to the included file's own directory.
    dir.write("sub/tunnels.json", "  \"tunnels\": [\n%more.json\n  ]\n");
    // An absolute name leads out of sub again, while more.json was found inside it.
    dir.write("sub/more.json", "%" + at("abs.json") + "\n");
    dir.write("abs.json", "    {\"listen\": {\"port\": 1}}\n");
    dir.write(" part.json", "  \"group\": \"ops\",");
    Result<std::string> json = run("main.json");
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json.value(), "{  \"user\": \"ops\",  \"group\": \"ops\",  \"tunnels\": [    {\"listen\": {\"port\": 1}}  ]}");
}

TEST_F(Includes, WhiteSpaceAfterThePercentSignBelongsToTheName) {
    // The expected message shows the name with its leading blank, so the existing a.json is not
    // used instead.
    dir.write("main.json", "[\n% a.json\n]");
    dir.write("a.json", "1");
    Result<std::string> json = run("main.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().code, ENOENT);
    EXPECT_EQ(json.error().text, "stat " + at(" a.json") + ": no such file or directory");
}

TEST_F(Includes, MissingFileAnywhereInTheChainKeepsItsNotExistError) {
    // The missing file is three includes down, and its error comes up with neither code nor text
    // changed. A caller can therefore still ask notExist about it.
    dir.write("main.json", "[\n%a.json\n]");
    dir.write("a.json", "%b.json\n");
    dir.write("b.json", "1,\n%gone.json\n");
    Result<std::string> json = run("main.json");
    ASSERT_FALSE(json);
    EXPECT_TRUE(json.error().notExist());
    EXPECT_EQ(json.error().text, "stat " + at("gone.json") + ": no such file or directory");
}

TEST_F(Includes, DirectoryIsRefused) {
    std::filesystem::create_directories(at("sub"));
    // Slashes at the end are removed before the name is resolved. "%" and "%///" are therefore
    // both left with an empty name, which stands for the directory of the including file and not
    // for the root.
    const std::pair<std::string, std::string> cases[] = {
        {"%sub", at("sub")}, {"%sub//", at("sub")}, {"%", dir.path()}, {"%///", dir.path()}, {"  %  ", dir.path()},
    };
    for (const auto& [line, name] : cases) {
        SCOPED_TRACE(line);
        dir.write("main.json", "[\n" + line + "\n]");
        Result<std::string> json = run("main.json");
        ASSERT_FALSE(json);
        EXPECT_EQ(json.error().text, name + " isn't a file");
        // The path exists, so there is no system error to report and the code stays 0.
        EXPECT_EQ(json.error().code, 0);
    }
}

TEST_F(Includes, IncludedFileReportsItsOwnLinesAndStartsWithEmptyOutput) {
    // In one file the colon would be accepted after "a". The included file is checked against an
    // empty output of its own, where a colon cannot come first.
    dir.write("main.json", "{\"a\"\n%colon.json\n}");
    dir.write("colon.json", ": 1");
    Result<std::string> json = run("main.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text, "Invalid colon (:) in line 1 of file " + at("colon.json"));

    dir.write("main.json", "{\n# x\n%list.json\n}");
    dir.write("list.json", "\"a\": [\n  1\n  2,\n  \"x\"\n  \"y\"\n]");
    json = run("main.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text, "Invalid quotatine mark (\") in line 5 of file " + at("list.json"));
}

TEST_F(Includes, NoCheckAtTheSeamOfAnInclude) {
    // The included text would fail against the including file's output.
    dir.write("main.json", "[\"x\"\n%b.json\n]");
    // Within a single file, a string directly after "x" would be reported as a missing comma.
    dir.write("b.json", "\"y\"");
    Result<std::string> json = run("main.json");
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json.value(), "[\"x\"\"y\"]");
}

TEST_F(Includes, OpenContinuationDoesNotCarryOverToTheIncludingFile) {
    // The third line has exactly the six blanks that the open value in inc.json would require. As
    // the included file ends before it, the line is checked as an ordinary one, and its quotation
    // mark follows the z of "xyz".
    dir.write("main.json", "{\n%inc.json\n      \"\n}");
    dir.write("inc.json", "\"a\": \"xyz \\");
    Result<std::string> json = run("main.json");
    ASSERT_FALSE(json);
    // Carried over, line 3 would have closed the value.
    EXPECT_EQ(json.error().text, "Invalid quotatine mark (\") in line 3 of file " + at("main.json"));
}

TEST_F(Includes, FileThatIncludesItselfIsStopped) {
    // The message gives the line of the include that closes the circle, and then the file that is
    // already open.
    dir.write("self.json", "[\n%self.json\n]");
    Result<std::string> json = run("self.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text,
              "Include cycle in line 2 of file " + at("self.json") + ": " + at("self.json") + " is already being read");

    dir.write("a.json", "[\n%b.json\n]");
    // The path is cleaned before use: "sub/../" disappears from the message, and no directory sub
    // exists here.
    dir.write("b.json", "# b\n%sub/../a.json\n");
    json = run("a.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text,
              "Include cycle in line 2 of file " + at("b.json") + ": " + at("a.json") + " is already being read");

    // Under another name, through a link.
    std::filesystem::create_symlink(at("c.json"), at("link.json"));
    dir.write("c.json", "[\n%link.json\n]");
    json = run("c.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text,
              "Include cycle in line 2 of file " + at("c.json") + ": " + at("link.json") + " is already being read");
}

TEST_F(Includes, SameFileTwiceOutsideACycleIsFine) {
    // one.json has been read to its end before b.json asks for it again. What counts for a cycle
    // is which files are still open, not which were seen before.
    dir.write("main.json", "[\n%a.json\n,\n%b.json\n]");
    dir.write("a.json", "%one.json");
    dir.write("b.json", "%one.json");
    dir.write("one.json", "1");
    Result<std::string> json = run("main.json");
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json.value(), "[1,1]");
}

TEST_F(Includes, NestingDeeperThanTheLimitIsStopped) {
    // Writes f0 to f(n-1), each including the next, with "1" in the last. A chain of n files thus
    // nests n-1 includes.
    auto chain = [&](int files) {
        for (int i = 0; i < files; ++i) {
            std::string next = i + 1 < files ? "%f" + std::to_string(i + 1) + ".json\n" : "1\n";
            dir.write("f" + std::to_string(i) + ".json", next);
        }
    };
    // One file more than the limit gives exactly as many includes as are allowed.
    chain(kMaxIncludeDepth + 1);
    Result<std::string> json = run("f0.json");
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json.value(), "1");

    // The longer chain overwrites the first, so the file that held "1" now holds an include. That
    // one is a level too deep, and the error names the file in which it stands, f followed by the
    // limit.
    chain(kMaxIncludeDepth + 2);
    json = run("f0.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text, "Includes nested more than 32 deep in line 1 of file " +
                                     at("f" + std::to_string(kMaxIncludeDepth) + ".json"));
}

TEST_F(Includes, IncludesMultiplyingOverAndOverAreStopped) {
    // Each level includes the next four times: 4^6 includes in all.
    for (int i = 0; i < 6; ++i) {
        std::string line = "%l" + std::to_string(i + 1) + ".json\n";
        dir.write("l" + std::to_string(i) + ".json", line + line + line + line);
    }
    dir.write("l6.json", "1");
    Result<std::string> json = run("l0.json");
    ASSERT_FALSE(json);
    // rfind with position 0 tests for a beginning. The file and line at which the count runs out
    // are left open.
    EXPECT_EQ(json.error().text.rfind("More than 1024 includes in line ", 0), 0u) << json.error().text;
}

TEST_F(Includes, ContinuationAtTheEndOfAnIncludedFileWithALineFeedIsShort) {
    // inc.json ends in a line feed after its backslash, so the continuation is an empty second
    // line, shorter than the six bytes needed. The error names that line in the included file.
    dir.write("main.json", "{\n%inc.json\n}");
    dir.write("inc.json", "\"a\": \"xyz \\\n");
    Result<std::string> json = run("main.json");
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text,
              "Continuation shorter than its value's column (6 bytes) in line 2 of file " + at("inc.json"));
}

TEST(Preprocessor, IncludesComeFromTheGivenFileSource) {
    // Two functions stand in for the file system, one for the status of a path and one for its
    // content. The status function knows /m/x.json alone, so the test also shows that x.json was
    // resolved against the directory of /m/main.json. The reader returns 42 for whatever path it
    // gets.
    IncludeFiles memory{
        [](const std::string& path) -> Result<files::Status> {
            if (path == "/m/x.json") return files::Status{false, 1, 2};
            return SystemError("stat", path, ENOENT);
        },
        [](const std::string&) -> Result<std::string> { return std::string("42"); },
    };
    Result<std::string> json = textOf(PreprocessJson("[\n%x.json\n]", "/m/main.json", memory));
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json.value(), "[42]");
}

// Every byte of the output is the byte its place names, in the file the
// place names; the end lies just after the last text of the first file.
class Places : public Includes {
protected:
    void expectEveryByteAtItsPlace(const Preprocessed& out) {
        // One place for each byte; the tests also ask for the place at the index just past the
        // last byte.
        ASSERT_EQ(out.places.size(), out.json.size());
        for (size_t i = 0; i < out.json.size(); ++i) {
            SourcePlace place = out.places.at(i);
            // Looks up the source by the name in the place, and throws if that file was not
            // created through file().
            std::string_view text = texts_.at(std::string(place.file));
            for (int64_t n = 1; n < place.line; ++n) text.remove_prefix(text.find('\n') + 1);
            // Columns count bytes from 1. The byte must lie before the line feed of its line; on a
            // last line without one, find returns npos and the comparison holds.
            ASSERT_LT(static_cast<size_t>(place.column - 1), text.find('\n')) << i;
            EXPECT_EQ(text[place.column - 1], out.json[i]) << "byte " << i << " at " << PlaceText(place);
        }
    }
    std::string file(const std::string& name, const std::string& text) {
        // Keeps a copy of what goes to disk: the main file is processed from this copy, included
        // files are read from the directory, and both are checked against the map.
        texts_[at(name)] = text;
        return dir.write(name, text);
    }
    Preprocessed places(const std::string& name) {
        Result<Preprocessed> out = PreprocessJson(texts_.at(at(name)), at(name));
        EXPECT_TRUE(out) << out.error().text;
        // After a failure an empty result is returned, so the caller goes on to compare it and
        // fails there with more detail.
        return out ? std::move(out).value() : Preprocessed{};
    }

private:
    std::map<std::string, std::string> texts_;
};

TEST_F(Places, EveryOutputByteMapsToTheLineItCameFrom) {
    // Brings together what shifts bytes away from their source: a comment, carriage returns, an
    // include and a value continued over three lines.
    file("main.json",
         "# head\r\n{\r\n  \"user\": \"ops\",\r\n  %part.json\n    \"custom\": \"a;  \\\n               b; \\\n"
         "               c\"\n\t}\n// tail\n");
    file("part.json", "\n  \"group\":\n    \"ops\",\n");
    Preprocessed out = places("main.json");
    EXPECT_EQ(out.json, "{  \"user\": \"ops\",  \"group\":    \"ops\",    \"custom\": \"a; b;c\"\t}");
    expectEveryByteAtItsPlace(out);

    // Looks for the first occurrence in the output, so "ops", is the one from main.json and not
    // the equal text from part.json.
    auto placeOf = [&](std::string_view what) { return PlaceText(out.places.at(out.json.find(what))); };
    EXPECT_EQ(placeOf("\"user\""), "line 3, column 3 of file " + at("main.json"));
    EXPECT_EQ(placeOf("\"ops\","), "line 3, column 11 of file " + at("main.json"));
    EXPECT_EQ(placeOf("\"group\""), "line 2, column 3 of file " + at("part.json"));
    // The value starts after 15 bytes, and that much is cut from the continuation line. The first
    // byte kept is therefore at column 16 of its own line.
    EXPECT_EQ(placeOf("b;"), "line 6, column 16 of file " + at("main.json"));
    EXPECT_EQ(placeOf("c\""), "line 7, column 16 of file " + at("main.json"));
    // Past the last byte: just after the "}" of line 8, not in the comment.
    EXPECT_EQ(PlaceText(out.places.at(out.json.size())), "line 8, column 3 of file " + at("main.json"));
}

TEST_F(Places, EndOfTextIsAfterTheLastTextOfTheFirstFile) {
    // Blanks at the end of a line do not count: after "a": 1 the end is at column 9, whatever
    // follows. With no text at all, the place falls back to the very beginning.
    const std::pair<std::string, std::string> cases[] = {
        {"", "line 1, column 1"},
        {"# only a comment\n\n", "line 1, column 1"},
        {"{\n  \"a\": 1   \n\n", "line 2, column 9"},
        // An include line counts as text of its own, even when the file it
        // names adds nothing.
        {"{\n  %empty.json  \n# done\n", "line 2, column 14"},
        {"[\"a \\\n  b\"\n", "line 2, column 5"},
    };
    file("empty.json", "# nothing\n");
    for (const auto& [text, end] : cases) {
        SCOPED_TRACE(text);
        // Replaces main.json and its copy in the map on each turn, while empty.json stays as it
        // is.
        file("main.json", text);
        Preprocessed out = places("main.json");
        EXPECT_EQ(PlaceText(out.places.at(out.json.size())), end + " of file " + at("main.json"));
    }
}

}  // namespace
}  // namespace halvorine
