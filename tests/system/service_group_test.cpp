#include "system/service_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace halvorine {
namespace {

TEST(ServiceGroup, ReadsTheUnifiedHierarchysLine) {
    EXPECT_EQ(UnifiedGroupOf("0::/system.slice/halvorine.service\n"), "/system.slice/halvorine.service");
    EXPECT_EQ(UnifiedGroupOf("12:pids:/x\n1:name=systemd:/y\n0::/system.slice/a.service\n"),
              "/system.slice/a.service");
    EXPECT_EQ(UnifiedGroupOf("1:name=systemd:/system.slice/a.service\n"), "");
    EXPECT_EQ(UnifiedGroupOf(""), "");
}

TEST(ServiceGroup, TakesOnlyAServiceUnitsGroup) {
    const struct {
        const char* group;
        bool service;
    } cases[] = {
        {"/system.slice/halvorine.service", true},
        {"/system.slice/system-halvorine.slice/halvorine@edge.service", true},
        {"/user.slice/user-0.slice/session-4.scope", false},
        {"/", false},
        {"", false},
        {"/system.slice/.service", false},
        {"/system.slice/../../x.service", false},
        {"/system.slice/halvorine.service/extra", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(IsServiceGroup(c.group), c.service);
    }
}

TEST(ServiceGroup, CopiesADescriptorOfAProcess) {
    Result<UniqueFd> copy = DescriptorOf(::getpid(), STDERR_FILENO);
    if (!copy && copy.err()->code == ENOSYS) GTEST_SKIP() << "no pidfd_getfd on this kernel";
    ASSERT_TRUE(copy.ok()) << copy.err()->text;
    EXPECT_GT(copy.value().get(), 2);
    EXPECT_FALSE(DescriptorOf(::getpid(), 9999).ok());
}

}  // namespace
}  // namespace halvorine
