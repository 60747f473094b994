#include "system/sd_notify.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/notify_receiver.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

TEST(NotifyAddress, NamesAPathOrAnAbstractNameAndNothingElse) {
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
    struct Case {
        std::string socket;
        bool ok;
        std::string path;  // sun_path's bytes as sent, when ok
    } cases[] = {
        {"/run/systemd/notify", true, std::string("/run/systemd/notify") + '\0'},
        {"@halvorine/notify", true, std::string(1, '\0') + "halvorine/notify"},
        {"/" + longest, false, ""},
        {"/" + longest.substr(1), true, "/" + longest.substr(1) + '\0'},
        {"@" + longest, true, std::string(1, '\0') + longest},
        {"@" + longest + "x", false, ""},
        {"", false, ""},
        {"@", false, ""},
        {"/", false, ""},
        {"run/systemd/notify", false, ""},
        {"vsock:2:1234", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        Result<NotifyAddress> to = NotifyAddressOf(c.socket);
        ASSERT_EQ(to.ok(), c.ok) << (to ? "" : to.error().text);
        if (!c.ok) {
            EXPECT_NE(to.error().text.find(c.socket), std::string::npos) << to.error().text;
            continue;
        }
        EXPECT_EQ(to.value().address.sun_family, AF_UNIX);
        EXPECT_EQ(to.value().length, offsetof(sockaddr_un, sun_path) + c.path.size());
        EXPECT_EQ(std::string(to.value().address.sun_path, c.path.size()), c.path);
    }
}

TEST(SdNotify, SendsOneDatagramToAPathAndToAnAbstractName) {
    test::TempDir dir;
    const std::string abstract = "@halvorine-test-" + std::to_string(::getpid());
    for (const std::string& address : {dir.path() + "/notify", abstract}) {
        SCOPED_TRACE(address);
        test::NotifyReceiver receiver(address);
        ASSERT_EQ(SdNotify(receiver.address(), "MAINPID=42\nREADY=1"), std::nullopt);
        EXPECT_EQ(receiver.receive(), "MAINPID=42\nREADY=1");
        EXPECT_EQ(receiver.receive(std::chrono::milliseconds(50)), std::nullopt);
    }
}

TEST(SdNotify, AMissingSocketIsAnErrorThatNamesIt) {
    test::TempDir dir;
    const std::string missing = dir.path() + "/none";
    Err err = SdNotify(missing, "READY=1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    EXPECT_EQ(err->text, "send to " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace halvorine
