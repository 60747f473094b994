/*
 * Checks the settings of the control socket and of draining. A given socket path must be absolute
 * and a drain limit must not be below zero; without a path, a default is derived from the
 * configuration file's canonical path, which the last test tries on a real file.
 */
#include "app/control_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/run_binary.h"

namespace halvorine {
namespace {

TEST(ControlSettings, TheKeysAreCheckedAsTheStartNeedsThem) {
    // The result is the error, if there is one, so false means the path is accepted.
    EXPECT_FALSE(CheckControlPath(std::nullopt));
    EXPECT_FALSE(CheckControlPath("/run/h.sock"));
    EXPECT_EQ(CheckControlPath("run/h.sock")->text, "Invalid control socket path \"run/h.sock\": not absolute");
    EXPECT_EQ(CheckControlPath("")->text, "Invalid control socket path \"\": not absolute");

    Config c;
    EXPECT_EQ(DrainLimitOf(c).value(), std::chrono::seconds(3600));
    c.DrainLimit = 0;
    EXPECT_EQ(DrainLimitOf(c).value(), std::chrono::seconds(0));
    c.DrainLimit = 2147483647;
    EXPECT_EQ(DrainLimitOf(c).value(), std::chrono::seconds(2147483647));
    c.DrainLimit = -1;
    EXPECT_EQ(DrainLimitOf(c).error().text, "Invalid drain limit -1: below 0");
}

// The digest was computed apart, with Python's hashlib.
TEST(ControlSettings, TheDefaultPathIsNamedByTheCanonicalConfigurationPath) {
    EXPECT_EQ(DefaultControlPath("/etc/halvorine/config.json"),
              "/run/halvorine/74c8a358730d4ada969ab1977d9a7c86.sock");

    test::TempDir dir;
    std::string file = dir.write("c.json", "{}");
    ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link.json").c_str()), 0);
    char* canonical = ::realpath(file.c_str(), nullptr);
    std::string expected = DefaultControlPath(canonical);
    std::free(canonical);
    Config c;
    // The file, a symlink to it and a spelling with /./ are one file and must share one default
    // path.
    for (const std::string& name : {file, dir.path() + "/link.json", dir.path() + "/./c.json"}) {
        Result<ControlPlace> place = ControlPlaceOf(c, name);
        ASSERT_TRUE(place) << name;
        EXPECT_EQ(place.value().path, expected) << name;
        EXPECT_TRUE(place.value().isDefault);
    }
    EXPECT_EQ(ControlPlaceOf(c, dir.path() + "/missing.json").error().code, ENOENT);
    c.Control = "/run/mine.sock";
    // With a path given the configuration file need not exist: the name that failed with ENOENT
    // above now succeeds.
    EXPECT_EQ(ControlPlaceOf(c, dir.path() + "/missing.json").value().path, "/run/mine.sock");
    EXPECT_FALSE(ControlPlaceOf(c, file).value().isDefault);
}

}  // namespace
}  // namespace halvorine
