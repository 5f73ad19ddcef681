// Child processes: argument vectors reach the program whole, lookups stay inside the fakes,
// children get nothing of ours they do not need and end at their time limit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/runtime/proc.h"
#include "modules/settings/settings.h"
#include "tests/harness/harness_env.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_scratch_dir.h"
#include "tests/support/sys_faults.h"

namespace {

const proc_job k_job = {60000, false};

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
    int status =
        proc_run({"echoargs", "a b", "'q\"", "; touch " + canary, "$(touch " + canary + ")"}, k_job, &out);
    EXPECT_EQ(proc_exit_code(status), 3);
    EXPECT_EQ(out, "[a b]['q\"][; touch " + canary + "][$(touch " + canary + ")]");
    EXPECT_NE(access(canary.c_str(), F_OK), 0);
}

TEST_F(ProcTest, ProgramsOutsideTheSearchDirectoriesAreNotFound) {
    EXPECT_EQ(proc_run({"true"}, k_job), -1);
    EXPECT_EQ(proc_run({"no-such-program"}, k_job), -1);
}

TEST_F(ProcTest, ShellFindsOnlyTheFakes) {
    std::string out;
    int status = proc_shell_output("echoargs x; reboot", k_job, &out);
    EXPECT_EQ(out, "[x]");
    EXPECT_EQ(proc_exit_code(status), 127); // "reboot" is not among the fakes
}

TEST_F(ProcTest, WaitedChildrenLeaveNoZombie) {
    std::string out;
    EXPECT_EQ(proc_exit_code(proc_run({"echoargs"}, k_job, &out)), 3);
    EXPECT_EQ(proc_exit_code(proc_shell("echoargs >/dev/null", k_job)), 3);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Input reaches the child's standard input whole and then ends (the child sees end of file);
// more than a pipe takes at once is refused before anything starts.
TEST_F(ProcTest, InputReachesStandardInputWhole) {
    write_script("reader", "#!/bin/sh\nPATH=/usr/bin:/bin\nIFS= read -r first\nrest=$(cat)\n"
                           "printf '[%s][%s]' \"$first\" \"$rest\"\n");
    const std::string most(4096, 'x');
    const struct {
        std::string input;
        bool refused;
        std::string out;
    } cases[] = {
        {"pass word\n", false, "[pass word][]"},
        {"line\nmore", false, "[line][more]"},
        {"", false, "[][]"},
        {most, false, "[" + most + "][]"},
        {most + "x", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.size());
        std::string out;
        int rc = proc_run_input({"reader"}, k_job, &c.input, &out);
        if (c.refused) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(proc_exit_code(rc), 0);
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST_F(ProcTest, LongOutputIsCutAndTheChildStillEndsNormally) {
    write_script("talker", "#!/bin/sh\nPATH=/usr/bin:/bin\nhead -c 200000 /dev/zero | tr '\\0' a\n");
    std::string out;
    EXPECT_EQ(proc_exit_code(proc_run({"talker"}, k_job, &out, false, 65536)), 0);
    EXPECT_EQ(out, std::string(65536, 'a'));
}

// Whether a process still runs (a zombie does not).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool gone_in_time(pid_t pid) {
    return harness_wait_until([&] { return !alive(pid); }, 10000, 10);
}

int pid_lines(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    return n;
}

// A hung child and everything it started end at the job's limit (10 s, passed at once on a
// clock made to run 1000 times as fast), by SIGTERM or, when that is ignored, by SIGKILL; the
// call fails.
TEST_F(ProcTest, ChildrenAreEndedAtTheirTimeLimit) {
    const struct {
        const char *name;
        const char *script; // $1: file for the pids of the child and of what it started
        bool output;
        // clang-format off
    } cases[] = {
        {"hangs", "echo $$ >\"$1\"\nsleep 1000 &\necho $! >>\"$1\"\nwait\n", false},
        {"ignores_term", "trap '' TERM\necho $$ >\"$1\"\nsleep 1000 &\necho $! >>\"$1\"\nwhile :; do wait; done\n",
         false},
        {"leaves_a_child_that_ignores_term",
         "echo $$ >\"$1\"\n(trap '' TERM; exec sleep 1000) &\necho $! >>\"$1\"\nwait\n", false},
        {"hangs_while_talking", "echo started\necho $$ >\"$1\"\nsleep 1000 &\necho $! >>\"$1\"\nwait\n", true},
        {"leaves_its_output_held", "echo $$ >\"$1\"\nsleep 1000 &\necho $! >>\"$1\"\n", true},
    };
    // clang-format on
    sys_faults faults;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_script(c.name, std::string("#!/bin/sh\nPATH=/usr/bin:/bin\n") + c.script);
        std::string pids = dir_ + "/" + c.name + ".pids";
        std::string out;
        int rc = 0;
        // Real time until the child has started what it starts; then the limit passes at once.
        faults.clock_speed(1);
        std::thread caller([&] { rc = proc_run({c.name, pids}, {10000, false}, c.output ? &out : nullptr); });
        harness_wait_until([&] { return pid_lines(pids) >= 2; }, 10000, 10);
        faults.clock_speed(1000);
        caller.join();
        EXPECT_EQ(rc, -1);
        if (c.output) {
            EXPECT_EQ(out.rfind("started", 0) == 0, std::string(c.name) == "hangs_while_talking");
        }
        std::ifstream in(pids);
        pid_t pid;
        int count = 0;
        while (in >> pid) {
            EXPECT_TRUE(gone_in_time(pid)) << pid;
            count++;
        }
        EXPECT_EQ(count, 2);
    }
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcTest, AChildThatCannotBeStartedIsAFailure) {
    sys_faults faults;
    faults.fail(SYS_F_SPAWN, EAGAIN);
    std::string out = "stale";
    EXPECT_EQ(proc_run({"echoargs"}, k_job, &out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(proc_shell("echoargs", k_job), -1);
    EXPECT_EQ(faults.calls(SYS_F_SPAWN), 2);
}

// What a child sees: its standard three descriptors and nothing else of ours (the broker's
// socket and the like), and only the variables its job needs (never a setting such as the
// broker password).
TEST_F(ProcTest, ChildrenGetNoDescriptorOfOursAndOnlyTheEnvironmentTheyNeed) {
    write_script("probe", "#!/bin/sh\n/bin/ls -l /proc/$$/fd\necho ---\n/usr/bin/env\n");
    std::string marker = dir_ + "/open-in-parent";
    std::ofstream(marker) << "x";
    int leaked = open(marker.c_str(), O_RDONLY); // not close-on-exec, as a library may leave it
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_GE(leaked, 0);
    // clang-format off
    const std::pair<const char *, const char *> vars[] = {
        {"CAR_BROKER_PASSWORD", "s3cret-pw"}, {"CAR_BROKER_USER", "car"}, {"UNRELATED", "x"},
        {"LANG", "C.UTF-8"}, {"DISPLAY", ":7"}, {"CAR_XAUTHORITY", "/home/kiosk/.Xauthority"},
        {"CAR_FAKE_DIR", "/fake/dir"},
    };
    // clang-format on
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto &v : vars) {
        const char *old = getenv(v.first);
        saved.push_back({v.first, old ? std::string("=") + old : ""});
        setenv(v.first, v.second, 1);
    }
    settings_load();
    const std::string allowed[] = {"PATH",         "LANG",        "LANGUAGE",     "LC_ALL",
                                   "LC_CTYPE",     "LC_MESSAGES", "HOME",         "USER",
                                   "LOGNAME",      "TERM",        "TZ",           "XDG_RUNTIME_DIR",
                                   "PULSE_SERVER", "PWD",         "CAR_FAKE_DIR", "CAR_FAKE_LOG"};
    for (bool x : {false, true}) {
        SCOPED_TRACE(x ? "X display" : "plain");
        std::string out;
        ASSERT_EQ(proc_exit_code(proc_run({"probe"}, {k_job.limit_ms, x}, &out)), 0);
        std::istringstream lines(out);
        std::string line;
        int descriptors = 0;
        while (std::getline(lines, line) && line != "---") {
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            std::string target = line.substr(arrow + 4);
            size_t space = line.rfind(' ', arrow - 1);
            int fd = atoi(line.substr(space + 1, arrow - space - 1).c_str());
            descriptors++;
            EXPECT_NE(target.rfind("socket:", 0), 0u) << line;
            EXPECT_NE(target, marker) << line;
            // Beyond the standard three only the shell's own: its script and its spare stdin.
            if (fd > 2) {
                EXPECT_TRUE(target == dir_ + "/probe" || target == "/dev/null") << line;
            }
        }
        EXPECT_GE(descriptors, 3);
        std::map<std::string, std::string> env;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        EXPECT_EQ(env["PATH"], dir_);
        EXPECT_EQ(env["LANG"], "C.UTF-8");
        EXPECT_EQ(env["CAR_FAKE_DIR"], "/fake/dir") << "the fakes of the simulated board answer through it";
        EXPECT_EQ(env.count("DISPLAY"), x ? 1u : 0u);
        EXPECT_EQ(env.count("XAUTHORITY"), x ? 1u : 0u);
        if (x) {
            EXPECT_EQ(env["DISPLAY"], ":7");
            EXPECT_EQ(env["XAUTHORITY"], "/home/kiosk/.Xauthority");
        }
        for (const auto &e : env) {
            if (x && (e.first == "DISPLAY" || e.first == "XAUTHORITY")) continue;
            EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), e.first), std::end(allowed))
                << e.first;
        }
        EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
    }
    for (const auto &s : saved) {
        if (s.second.empty()) unsetenv(s.first.c_str());
        else setenv(s.first.c_str(), s.second.c_str() + 1, 1);
    }
    settings_load();
    close(leaked);
    close(pair[0]);
    close(pair[1]);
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
    EXPECT_EQ(proc_exit_code(proc_reboot()), 0);
    std::vector<fake_call> calls = fake_log_read(log);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (fake_call{"sudo", "reboot"}));
    EXPECT_EQ(calls[1], (fake_call{"reboot"}));
}
