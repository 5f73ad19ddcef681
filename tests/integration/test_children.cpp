// What the running controller hands to its children: every fake records its open descriptors
// and its environment, and none of them may hold the broker connection, the MQTT library's
// socket pair or any other descriptor of the controller, nor the broker password. And none of
// them outlives the test's controller once it is killed.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.h"
#include "tests/support/vehicle_test.h"

namespace {

struct probe {
    std::string file;
    std::vector<std::pair<int, std::string>> descriptors; // number, target
    std::map<std::string, std::string> env;
};

probe read_probe(const std::string &path) {
    probe p;
    p.file = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line != "---") {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t space = line.rfind(' ', arrow - 1);
        p.descriptors.push_back(
            {atoi(line.substr(space + 1, arrow - space - 1).c_str()), line.substr(arrow + 4)});
    }
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) p.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return p;
}

// The probes left so far, by program.
std::map<std::string, std::vector<probe>> probes(const std::string &dir) {
    std::map<std::string, std::vector<probe>> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("probe-", 0) != 0) continue;
        size_t dot = name.rfind('.');
        out[name.substr(6, dot - 6)].push_back(read_probe(dir + "/" + name));
    }
    closedir(d);
    return out;
}

class ChildrenIntegration : public VehicleTest {};

TEST_F(ChildrenIntegration, NoChildHoldsTheBrokerConnectionOrTheBrokerPassword) {
    ASSERT_NO_FATAL_FAILURE(connect_app(false));
    ctl_.set_env("CAR_FALLBACK_WIFI_PASSWORD", "fallback-S3cret");
    scenario("probe", "");
    scenario("xdotool-search.out", "37748739\n");
    scenario("nmcli-scan.out", "Home:80\n");
    ASSERT_NO_FATAL_FAILURE(start_vehicle());

    // The camera keeper starts pkill, pgrep and the browser through su by itself; the rest
    // comes on request: a refresh (xdotool), a scan (nmcli) and a sound (sudo, ffplay).
    ASSERT_TRUE(send(R"({"head":{"message_type":2012},"body":{}})"));
    ASSERT_TRUE(send(R"({"head":{"message_type":2003},"body":{}})"));
    ASSERT_TRUE(send(R"({"head":{"message_type":2001},"body":{"audioLink":"http://media.test/a.mp3",)"
                     R"("key":"k","status":0}})"));
    const std::vector<std::string> programs = {"pkill",   "pgrep", "su",   "chromium-browser",
                                               "xdotool", "nmcli", "sudo", "ffplay"};
    for (const std::string &program : programs)
        EXPECT_TRUE(ctl_.wait_for_fake_call(program, 1, 20000)) << program;
    std::map<std::string, std::vector<probe>> seen;
    controller_process::wait_until(
        [&] {
            seen = probes(ctl_.fake_dir());
            for (const std::string &program : programs)
                if (seen[program].empty()) return false;
            return true;
        },
        20000);

    const std::string fakes = CAR_FAKES_DIR;
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        ASSERT_FALSE(seen[program].empty()) << "no probe";
        for (const probe &p : seen[program]) {
            SCOPED_TRACE(p.file);
            EXPECT_GE(p.descriptors.size(), 3u);
            for (const auto &d : p.descriptors) {
                EXPECT_NE(d.second.rfind("socket:", 0), 0u) << d.first << " -> " << d.second;
                // Beyond standard input, output and error only the shell's own: its script
                // (or the fakes' library) and its spare /dev/null.
                if (d.first > 2) {
                    EXPECT_TRUE(d.second.rfind(fakes + "/", 0) == 0 || d.second == "/dev/null")
                        << d.first << " -> " << d.second;
                }
            }
            for (const auto &e : p.env) {
                EXPECT_TRUE(e.first.rfind("CAR_", 0) != 0 || e.first.rfind("CAR_FAKE_", 0) == 0) << e.first;
                EXPECT_EQ(e.second.find(broker_.password()), std::string::npos) << e.first;
                EXPECT_EQ(e.second.find("fallback-S3cret"), std::string::npos) << e.first;
            }
        }
    }
}

// A program the controller started in a process group of its own and that still runs when the
// controller is killed (here a hung pgrep of the camera keeper) is ended before the run's folder
// is removed: nothing of the run runs on, and so nothing writes into the folder once it is gone.
TEST(ChildrenOfAKilledController, AreEndedBeforeTheRunsFolderGoes) {
    auto ctl = std::make_unique<controller_process>();
    ASSERT_TRUE(harness_write_file(ctl->fake_dir() + "/pgrep.hang", ""));
    ASSERT_TRUE(ctl->start());
    const std::string fakes = "CAR_FAKE_DIR=" + ctl->fake_dir();
    ASSERT_TRUE(
        controller_process::wait_until([&] { return processes_with_env(fakes, "/pgrep") > 0; }, 30000));
    const std::string root = ctl->root();
    ctl.reset();
    // At once, not after a wait: the hung fake would see its caller gone a second later by itself.
    EXPECT_EQ(processes_with_env(fakes), 0);
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0) << root << " is left";
}

} // namespace
