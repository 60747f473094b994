#include "system/password.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include "support/fork_child.h"
#include "support/pty.h"

namespace halvorine {
namespace {

// What one GetPassword call gave, as the child sends it back.
struct Answer {
    std::string text;
    std::string err;  // "<none>" when absent
    bool echoAfter = false;
};

void sendAnswer(int fd, const PasswordResult& r) {
    termios t{};
    bool echo = tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO);
    std::string msg = r.text + '\0' + (r.err ? r.err->text : "<none>") + '\0' + (echo ? "1" : "0");
    if (write(fd, msg.data(), msg.size()) < 0) _exit(3);
}

Answer parseAnswer(const std::string& msg) {
    Answer a;
    size_t first = msg.find('\0'), second = msg.find('\0', first + 1);
    if (second == std::string::npos) return {"<no answer>", msg, false};
    a.text = msg.substr(0, first);
    a.err = msg.substr(first + 1, second - first - 1);
    a.echoAfter = msg.substr(second + 1) == "1";
    return a;
}

// A prompt on a real terminal: the child asks, the test types once the echo
// is off. Returns the answer and what the terminal showed after the prompt.
struct TerminalRun {
    Answer answer;
    std::string shownAfterPrompt;
    bool echoWentOff = false;
};

TerminalRun promptOnTerminal(const std::string& prompt, const std::string& typed) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    test::PtyChild child = test::PtyChild::Fork([&] {
        close(report[0]);
        sendAnswer(report[1], GetPassword(prompt, 2));
        return 0;
    });
    close(report[1]);
    TerminalRun run;
    EXPECT_TRUE(child.waitFor(prompt));
    run.echoWentOff = child.waitForEcho(false);
    child.write(typed);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(child.wait(), 0);
    run.answer = parseAnswer(msg);
    run.shownAfterPrompt = child.output().substr(child.output().find(prompt) + prompt.size());
    return run;
}

TEST(PasswordTest, TerminalReadsWithEchoOffAndTrims) {
    TerminalRun run = promptOnTerminal("Enter key.pem pass phrase: ", "  two words  \n");
    EXPECT_TRUE(run.echoWentOff);
    EXPECT_EQ(run.answer.text, "two words");
    EXPECT_EQ(run.answer.err, "<none>");
    EXPECT_TRUE(run.answer.echoAfter);
    // Nothing typed shows; only the one closing line feed.
    EXPECT_EQ(run.shownAfterPrompt, "\r\n");
}

TEST(PasswordTest, TerminalEndOfInputStillEndsTheLine) {
    TerminalRun run = promptOnTerminal("Enter k pass phrase: ", "\x04");
    EXPECT_EQ(run.answer.text, "");
    EXPECT_EQ(run.answer.err, kEndOfInput);
    EXPECT_TRUE(run.answer.echoAfter);
    EXPECT_EQ(run.shownAfterPrompt, "\r\n");
}

TEST(PasswordTest, EmptyPromptWritesOnlyTheLineFeed) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    test::PtyChild child = test::PtyChild::Fork([&] {
        close(report[0]);
        sendAnswer(report[1], GetPassword("", 2));
        return 0;
    });
    close(report[1]);
    ASSERT_TRUE(child.waitForEcho(false));
    child.write("secret\n");
    char buf[256];
    while (read(report[0], buf, sizeof buf) > 0) {
    }
    close(report[0]);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output(), "\r\n");
}

// An interrupt while the echo is off still ends the process by that signal,
// but only once the echo is back on and the line is closed: the operator's
// shell is not left typing blind.
TEST(PasswordTest, InterruptAtThePromptRestoresTheEchoFirst) {
    struct Case {
        const char* name;
        int signo;
        const char* key;  // typed; none: the signal is sent
    } cases[] = {
        {"Ctrl-C", SIGINT, "\x03"},
        {"Ctrl-\\", SIGQUIT, "\x1c"},
        {"terminate", SIGTERM, nullptr},
        {"hang-up", SIGHUP, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PtyChild child = test::PtyChild::Fork([] {
            prctl(PR_SET_DUMPABLE, 0);  // no core file from the quit
            GetPassword("P: ", 2);
            return 0;
        });
        ASSERT_TRUE(child.waitFor("P: "));
        ASSERT_TRUE(child.waitForEcho(false));
        if (c.key) child.write(c.key);
        else kill(child.pid(), c.signo);
        EXPECT_EQ(child.wait(), -1);
        EXPECT_EQ(child.endedBySignal(), c.signo);
        EXPECT_TRUE(child.echoOn());
        EXPECT_EQ(child.output(), "P: \r\n");
    }
}

// A signal that the process ignores does not cut the prompt short.
TEST(PasswordTest, IgnoredSignalLeavesThePromptAlone) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    test::PtyChild child = test::PtyChild::Fork([&] {
        close(report[0]);
        signal(SIGHUP, SIG_IGN);
        sendAnswer(report[1], GetPassword("P: ", 2));
        return 0;
    });
    close(report[1]);
    ASSERT_TRUE(child.waitForEcho(false));
    kill(child.pid(), SIGHUP);
    child.write("still here\n");
    std::string msg;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(child.wait(), 0);
    Answer a = parseAnswer(msg);
    EXPECT_EQ(a.text, "still here");
    EXPECT_EQ(a.err, "<none>");
    EXPECT_TRUE(a.echoAfter);
}

// The plain road and the null device, in a child whose standard input is a
// pipe or /dev/null; the prompt goes to standard error.
struct PlainRun {
    std::vector<Answer> answers;
    std::string err;
};

PlainRun promptInChild(int calls, const test::ForkOptions& options) {
    test::ForkResult r = test::RunForked(
        [&](int fd) {
            for (int i = 0; i < calls; ++i) {
                sendAnswer(fd, GetPassword("P: ", 2));
                if (write(fd, "\x01", 1) < 0) _exit(3);
            }
        },
        options);
    EXPECT_EQ(r.status, 0);
    PlainRun run{{}, r.err};
    size_t start = 0;
    for (size_t end; (end = r.report.find('\x01', start)) != std::string::npos; start = end + 1) {
        run.answers.push_back(parseAnswer(r.report.substr(start, end - start)));
    }
    return run;
}

test::ForkOptions withInput(std::string input) {
    test::ForkOptions options;
    options.input = std::move(input);
    return options;
}

TEST(PasswordTest, PipeTakesThePlainRoad) {
    PlainRun word = promptInChild(1, withInput("\xC2\xA0 two  words\t\xE3\x80\x80"));
    ASSERT_EQ(word.answers.size(), 1u);
    EXPECT_EQ(word.answers[0].text, "two  words");
    EXPECT_EQ(word.answers[0].err, kEndOfInput);
    EXPECT_EQ(word.err, "P: \n");

    // Each call has its own buffer: the second line, read along with the
    // first, is gone.
    PlainRun lines = promptInChild(2, withInput("first\nsecond\n"));
    ASSERT_EQ(lines.answers.size(), 2u);
    EXPECT_EQ(lines.answers[0].text, "first");
    EXPECT_EQ(lines.answers[0].err, "<none>");
    EXPECT_EQ(lines.answers[1].text, "");
    EXPECT_EQ(lines.answers[1].err, kEndOfInput);
    EXPECT_EQ(lines.err, "P: \nP: \n");

    std::string longLine(10000, 'x');
    PlainRun big = promptInChild(1, withInput(longLine + "\n"));
    ASSERT_EQ(big.answers.size(), 1u);
    EXPECT_EQ(big.answers[0].text, longLine);
}

TEST(PasswordTest, NullDeviceTakesTheTerminalRoadToEndOfInput) {
    test::ForkOptions options;
    options.nullInput = true;
    PlainRun run = promptInChild(1, options);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0].text, "");
    EXPECT_EQ(run.answers[0].err, kEndOfInput);
    // Both stty commands fail on the null device, and say nothing of it.
    EXPECT_EQ(run.err, "P: \n");
}

TEST(PasswordTest, MissingSttyFailsWithTheLineFeedStillWritten) {
    // /bin/stty is made unusable in a mount namespace of the child only.
    test::ForkOptions options;
    options.nullInput = true;
    test::ForkResult r = test::RunForked(
        [](int fd) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("/dev/null", "/bin/stty", nullptr, MS_BIND, nullptr) != 0) {
                _exit(77);
            }
            sendAnswer(fd, GetPassword("P: ", 2));
        },
        options);
    if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(r.status, 0);
    Answer a = parseAnswer(r.report);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.err, "fork/exec /bin/stty: permission denied");
    EXPECT_EQ(r.err, "P: \n");
}

}  // namespace
}  // namespace halvorine
