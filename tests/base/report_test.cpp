/*
 * Tests the messages a program writes to standard error, first as text and then as real output.
 * ReportText builds the whole message from a label, a sentence with its placeholders and an
 * optional error line, in plain or coloured form, cutting long texts to fit. OutputError,
 * CheckError, Abort and Warn send such a message, and the fatal ones also end the process. Those
 * are therefore run in a forked child, whose exit status, output streams and report descriptor are
 * examined afterwards.
 */
#include "base/report.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/console.h"
#include "support/fork_child.h"

namespace halvorine {
namespace {

using test::ForkResult;
using test::RunForked;

// Written to the report descriptor by a body that went on to its end.
void reachedTheEnd(int fd) {
    // Written straight to the descriptor, apart from the streams under test. _exit(3) makes a
    // failed write show up as a wrong status.
    if (write(fd, "end", 3) != 3) _exit(3);
}

// Puts the arguments and the error last so that most calls can omit them; a null error means there
// is no second line.
std::string text(bool fatal, int status, bool mono, std::string_view format, FormatArgs args = {},
                 const std::string* error = nullptr) {
    return ReportText(fatal, status, mono, format, args, error);
}

// Status 0 means SUCCESS even when fatal is set. For any other status fatal decides between
// ABORTED and WARNING, and the number itself does not show: -1 and 4 read alike.
TEST(PlainReport, LabelFollowsStatusFirstThenFatal) {
    EXPECT_EQ(text(false, 0, true, "Start successfully."), "SUCCESS: Start successfully.\n");
    EXPECT_EQ(text(true, 0, true, "Start successfully."), "SUCCESS: Start successfully.\n");
    EXPECT_EQ(text(false, -1, true, "Tunnel %s stopped.", {"<0.0.0.0:1 -> b:2>"}),
              "WARNING: Tunnel <0.0.0.0:1 -> b:2> stopped.\n");
    EXPECT_EQ(text(false, 4, true, "x"), "WARNING: x\n");
    EXPECT_EQ(text(true, 4, true, "Failed to get user %s information.", {"bob"}),
              "ABORTED: Failed to get user bob information.\n");
    EXPECT_EQ(text(true, -1, true, "x"), "ABORTED: x\n");
}

TEST(PlainReport, ErrorSuffixIsASecondLineUnderTheSentence) {
    // The error holds format directives on purpose: it must be copied as it stands, not formatted
    // again.
    const std::string error = "open /tmp/a%d%s%%: permission denied";
    // Nine spaces, the width of "ABORTED: " and of the other labels, put the error under the
    // sentence. The closing full stop is added by the report.
    EXPECT_EQ(text(true, 4, true, "Failed to create temporary file.", {}, &error),
              "ABORTED: Failed to create temporary file.\n"
              "         Error: open /tmp/a%d%s%%: permission denied.\n");
    EXPECT_EQ(text(false, -1, true, "Cannot read %s.", {"/x/%s"}, &error),
              "WARNING: Cannot read /x/%s.\n         Error: open /tmp/a%d%s%%: permission denied.\n");
}

TEST(ColouredReport, EachKindHasItsLabelAndTextColours) {
    // The label is bold, and the 0 that starts the next sequence switches the bold off before the
    // text colour is set.
    EXPECT_EQ(text(false, 0, false, "Start successfully."),
              "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n");
    EXPECT_EQ(text(false, -1, false, "Careful."), "\033[38;5;166;1mWARNING: \033[0;38;5;208mCareful.\033[0m\n");
    EXPECT_EQ(text(true, 1, false, "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."),
              "\033[38;5;124;1mABORTED: \033[0;38;5;9mOption --foreground, --daemon, --showcfg, --help, and "
              "--version are mutually exclusive.\033[0m\n");
}

TEST(ColouredReport, PlaceholdersShowInTheirColourAndTheTextColourResumes) {
    // After an argument the sentence's own colour is set again instead of a plain reset, or the
    // rest of the line would lose it.
    EXPECT_EQ(text(true, 4, false, "Failed to get user %s information.", {"bob"}),
              "\033[38;5;124;1mABORTED: \033[0;38;5;9mFailed to get user \033[38;5;32mbob\033[38;5;9m "
              "information.\033[0m\n");
    // %v, %d and %s each have a colour of their own, here 2, 36 and 32.
    EXPECT_EQ(text(false, -1, false, "%v on port %d of %s", {"x", 443, "<t>"}),
              "\033[38;5;166;1mWARNING: \033[0;38;5;208m\033[38;5;2mx\033[38;5;208m on port "
              "\033[38;5;36m443\033[38;5;208m of \033[38;5;32m<t>\033[38;5;208m\033[0m\n");
    // Only %s, %d and %v are coloured; an argument's own per-cent signs stay.
    EXPECT_EQ(text(false, 0, false, "%q %c%%", {"%s", 'z'}),
              "\033[38;5;22;1mSUCCESS: \033[0;38;5;28m\"%s\" z%\033[0m\n");
}

TEST(ColouredReport, ErrorSuffixIsInsertedLiterally) {
    const std::string error = "stat /srv/100%s/%d: no such file or directory";
    // The argument contains %v as well, which shows that inserted text is not scanned for
    // placeholders.
    EXPECT_EQ(text(true, 3, false, "Failed to read configuration file: %s.", {"/srv/%v.json"}, &error),
              "\033[38;5;124;1mABORTED: \033[0;38;5;9mFailed to read configuration file: "
              "\033[38;5;32m/srv/%v.json\033[38;5;9m.\033[0m\n"
              "         \033[38;5;1;1mError: \033[0m\033[38;5;196mstat /srv/100%s/%d: no such file or "
              "directory\033[38;5;196m.\033[0m\n");
}

// A report that would not be one whole write on a pipe has its texts cut,
// each with the marker, the label and the sentence kept.
TEST(LongReport, ItsTextsAreCutToFitOneWrite) {
    const std::string huge(61000, 'x');
    const std::string hugeError = "peer said " + std::string(70000, 'e');
    for (bool mono : {true, false}) {
        std::string report = text(false, -1, mono, "Failed to dial to backend server: %s.", {huge}, &hugeError);
        // 4096 bytes is PIPE_BUF on Linux, the largest write to a pipe that cannot be mixed with
        // the output of other processes.
        EXPECT_LE(report.size(), 4096u);
        // The sentence must start right after the label: 9 characters, plus the 13 of the colour
        // sequence between them when coloured.
        EXPECT_EQ(report.find("Failed to dial to backend server: "), report.find("WARNING: ") + 9 + (mono ? 0 : 13));
        // Of 61000 bytes 59996 are cut, which leaves 1004; with the 20 characters of the marker
        // that makes 1024. Looking for 900 of them is enough to show that the start was kept.
        EXPECT_NE(report.find(std::string(900, 'x') + "...[59996 bytes cut]"), std::string::npos) << report;
        EXPECT_NE(report.find("Error: " + std::string(mono ? "" : "\033[0m\033[38;5;196m") + "peer said "),
                  std::string::npos);
        // The same sum for the error: 10 + 70000 bytes less 69006 leaves 1004.
        EXPECT_NE(report.find("...[69006 bytes cut]"), std::string::npos) << report;
        // The end has to survive the cut, above all the colour reset, without which the terminal
        // would stay coloured.
        EXPECT_TRUE(report.ends_with(mono ? ".\n" : ".\033[0m\n"));
    }
    // Short texts are left as they are while the long ones are cut.
    std::string both = text(true, 2, true, "Tunnel %s listen settings is invalid: %s.", {"<t>", huge});
    EXPECT_TRUE(both.starts_with("ABORTED: Tunnel <t> listen settings is invalid: xxx")) << both;
    EXPECT_LE(both.size(), 4096u);
}

TEST(FatalReport, WritesALineFeedOnStandardOutputAndExitsWithItsStatus) {
    // A fatal report ends its process, so each one needs a child of its own.
    ForkResult abort = RunForked([](int) { OutputError(true, 4, true, "Failed to start daemon process."); });
    EXPECT_EQ(abort.status, 4);
    EXPECT_EQ(abort.err, "ABORTED: Failed to start daemon process.\n");
    EXPECT_EQ(abort.out, "\n");

    ForkResult success = RunForked([](int) { OutputError(true, 0, true, "Done."); });
    // A fatal report with status 0 ends the process as well, but as a success.
    EXPECT_EQ(success.status, 0);
    EXPECT_EQ(success.err, "SUCCESS: Done.\n");
    EXPECT_EQ(success.out, "\n");

    ForkResult checked = RunForked([](int) {
        CheckError(MakeError("exit status 2"), true, 2, false, "Tunnel %s listen settings is invalid.", {"<t>"});
    });
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.err, "\033[38;5;124;1mABORTED: \033[0;38;5;9mTunnel \033[38;5;32m<t>\033[38;5;9m listen "
                               "settings is invalid.\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196mexit "
                               "status 2\033[38;5;196m.\033[0m\n");
    EXPECT_EQ(checked.out, "\n");

    // Abort takes no fatal flag. ExitStatus::Misuse becomes exit status 1, and the label is
    // ABORTED.
    ForkResult aborted = RunForked(
        [](int) { Abort(ExitStatus::Misuse, true, "The %s option is required.", {"--config"}, MakeError("e")); });
    EXPECT_EQ(aborted.status, 1);
    EXPECT_EQ(aborted.err, "ABORTED: The --config option is required.\n         Error: e.\n");
    EXPECT_EQ(aborted.out, "\n");
}

TEST(NonFatalReport, ContinuesWithoutWritingToStandardOutput) {
    ForkResult warned = RunForked([](int fd) {
        OutputError(false, -1, true, "first");
        Warn(true, "second %s", {"x"}, MakeError("why"));
        OutputError(false, 0, true, "Start successfully.");
        reachedTheEnd(fd);
    });
    EXPECT_EQ(warned.status, 0);
    // The marker is written after the last report, so finding it proves that all three calls
    // returned.
    EXPECT_EQ(warned.report, "end");
    EXPECT_EQ(warned.out, "");
    EXPECT_EQ(warned.err, "WARNING: first\nWARNING: second x\n         Error: why.\nSUCCESS: Start successfully.\n");
}

TEST(CheckError, AbsentErrorWritesNothingEvenWhenFatal) {
    ForkResult r = RunForked([](int fd) {
        // The result tells whether an error was there. With none, the fatal flag and status 4 have
        // no effect and the child goes on.
        bool reported = CheckError(std::nullopt, true, 4, false, "Failed to convert configuration.");
        WriteStdout(reported ? "true" : "false");
        bool warned = CheckError(MakeError("bad"), false, -1, true, "Skipped %s.", {"x"});
        WriteStdout(warned ? " true" : " false");
        reachedTheEnd(fd);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "end");
    // Both results come back as text on standard output, as the child's variables cannot be seen
    // from here.
    EXPECT_EQ(r.out, "false true");
    EXPECT_EQ(r.err, "WARNING: Skipped x.\n         Error: bad.\n");
}

// A sequenced-packet socket keeps the bounds of every write, so the child's
// standard error shows how many writes each report took.
TEST(Report, EveryReportIsOneWriteEvenWithItsErrorLine) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ForkResult r = RunForked([&](int) {
        // Replaces the child's standard error with the socket, so r.err is of no use in this test
        // and the reports are read from fds[0].
        dup2(fds[1], 2);
        Warn(false, "Tunnel %s failed.", {"<a:1 -> b:2>"}, MakeError("dial tcp: refused"));
        Warn(true, "plain %d", {7}, MakeError("e"));
        OutputError(true, 3, false, "Failed to parse configuration file: %s.", {"/x"});
    });
    // With the parent's copy closed and the child gone, the loop below meets end of file once the
    // queued messages are read.
    close(fds[1]);
    std::vector<std::string> writes;
    char buf[65536];
    // One recv returns one message, that is, one write. The buffer must be larger than any report,
    // as the rest of a longer message would be dropped.
    for (ssize_t n; (n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) writes.emplace_back(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(r.status, 3);
    // Two of the three reports have an error line; written separately, those lines would make it
    // five.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], "WARNING: plain 7\n         Error: e.\n");
}

}  // namespace
}  // namespace halvorine
