// Child processes: argument vectors reach the program whole, lookups stay inside the fakes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "modules/runtime/proc.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_env.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_scratch_dir.h"

namespace {

class ProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        write_script("echoargs", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\nexit 3\n");
        setenv("CAR_SIM_BIN_DIRS", dir_.c_str(), 1);
        settings_load();
    }
    void write_script(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
    }
    harness_scratch_dir scratch_{"car-proc"};
    std::string dir_;
};

TEST_F(ProcTest, ArgumentVectorArrivesWholeAndStatusIsRaw) {
    std::string out;
    std::string canary = dir_ + "/canary";
    int status = proc_run({"echoargs", "a b", "'q\"", "; touch " + canary, "$(touch " + canary + ")"}, &out);
    EXPECT_EQ(proc_exit_code(status), 3);
    EXPECT_EQ(out, "[a b]['q\"][; touch " + canary + "][$(touch " + canary + ")]");
    EXPECT_NE(access(canary.c_str(), F_OK), 0);
}

TEST_F(ProcTest, ProgramsOutsideTheSearchDirectoriesAreNotFound) {
    EXPECT_EQ(proc_run({"true"}), -1);
    EXPECT_EQ(proc_run({"no-such-program"}), -1);
}

TEST_F(ProcTest, ShellFindsOnlyTheFakes) {
    std::string out;
    int status = proc_shell_output("echoargs x; reboot", &out);
    EXPECT_EQ(out, "[x]");
    EXPECT_EQ(proc_exit_code(status), 127); // "reboot" is not among the fakes
}

TEST_F(ProcTest, DetachedChildLeavesNoZombie) {
    std::string mark = dir_ + "/ran";
    ASSERT_EQ(proc_shell_detached(("echoargs > " + mark).c_str()), 0);
    EXPECT_TRUE(harness_wait_until([&] { return access(mark.c_str(), F_OK) == 0; }, 10000, 10));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child of ours is left to reap
}

} // namespace

#include "tests/support/fake_log.h"

TEST(FakeSudo, RecordsAndRunsOnlyFakes) {
    harness_scratch_dir scratch("car-fake");
    ASSERT_TRUE(scratch.ok());
    std::string log = scratch.file("calls");
    harness_scoped_env fake_log("CAR_FAKE_LOG", log);
    unsetenv("CAR_SIM_BIN_DIRS");
    settings_load(); // back to the project's fakes
    EXPECT_EQ(proc_exit_code(proc_shell("sudo reboot")), 0);
    std::vector<fake_call> calls = fake_log_read(log);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (fake_call{"sudo", "reboot"}));
    EXPECT_EQ(calls[1], (fake_call{"reboot"}));
}
