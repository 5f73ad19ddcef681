// Audio playback: the 2001 fields, the player's exact command, its outcome and the 3001 report.
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/services/media/media.h"
#include "modules/services/media/testing.h"
#include "tests/harness/harness_poll.h"
#include "tests/harness/harness_publish_capture.h"
#include "tests/services/media/media_fixture.h"

namespace {

// Taken before any test runs: the state of a controller that has received nothing yet.
const int32_t k_initial_status = audio_request_status();
const std::string k_initial_link = audio_request_link();
const double k_initial_volume = audio_request_volume();

struct json_holder {
    cJSON *p;
    explicit json_holder(const std::string &text) : p(cJSON_Parse(text.c_str())) {}
    ~json_holder() { cJSON_Delete(p); }
};

class AudioTest : public MediaTest {
  protected:
    void SetUp() override {
        MediaTest::SetUp();
        audio_request_replace("", "", 7, 0.8);
        publish_capture_clear();
    }
    // Hands a 2001 body to the handler, as the dispatcher does.
    void receive(const std::string &body) {
        json_holder json(body);
        ASSERT_NE(json.p, nullptr) << body;
        audioplay_mqtt_receive(json.p);
    }
    static std::string link() { return audio_request_link(); }
    static std::string key() { return audio_request_key(); }
    static double volume() { return audio_request_volume(); }
    static std::vector<std::string> player(const std::string &filter, const std::string &link) {
        return {"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af", filter, link};
    }
};

TEST(AudioStart, NothingIsRequestedBeforeTheFirstMessage) {
    EXPECT_EQ(k_initial_status, 7);
    EXPECT_EQ(k_initial_link, "");
    EXPECT_DOUBLE_EQ(k_initial_volume, 0.8);
}

TEST_F(AudioTest, PlaysThroughSudoWithTheExactArgumentsAndReports) {
    receive(R"({"audioLink":"http://media.test/a.mp3","key":"k-17","status":0,"volume":1.5})");
    ASSERT_EQ(audioplay_play_next(5000), 1);

    std::vector<fake_call> all = calls();
    ASSERT_EQ(all.size(), 2u);
    fake_call sudo = {"sudo"};
    for (const std::string &a : player("volume=1.500000", "http://media.test/a.mp3")) sudo.push_back(a);
    EXPECT_EQ(all[0], sudo);
    EXPECT_EQ(all[1], player("volume=1.500000", "http://media.test/a.mp3"));

    EXPECT_EQ(audio_request_status(), 1);
    std::vector<captured_publish> sent = publish_capture_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, mqtt_topic_pure_number());
    EXPECT_EQ(sent[0].text, R"({"body":{"type":"audio","audioLink":"http://media.test/a.mp3","key":"k-17",)"
                            R"("status":1,"volume":1.5},"head":{"message_type":3001}})");
}

TEST_F(AudioTest, VolumeBecomesTheFilterWithSixDecimals) {
    const struct {
        const char *volume; // JSON member text, empty: no "volume" (the default 0.8 holds)
        const char *filter;
        // clang-format off
    } cases[] = {
        {"", "volume=0.800000"},
        {"1.5", "volume=1.500000"},
        {"0", "volume=0.000000"},
        {"2", "volume=2.000000"},
        {"0.333333333", "volume=0.333333"},
        {"-1", "volume=-1.000000"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume);
        unlink(log_.c_str());
        std::string body = R"({"audioLink":"song.mp3","key":"k","status":0)";
        if (*c.volume) body += std::string(R"(,"volume":)") + c.volume;
        receive(body + "}");
        ASSERT_EQ(audioplay_play_next(5000), 1);
        std::vector<fake_call> played = calls_of("ffplay");
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0], player(c.filter, "song.mp3"));
    }
}

TEST_F(AudioTest, LinkWithShellCharactersIsOneArgumentAndRunsNothingElse) {
    std::string hostile = "http://media.test/a b'c\"d;: > " + canary_ + "; $(: > " + canary_ + ") `: > " +
                          canary_ + "` | : > " + canary_ + " & x";
    json_holder body(std::string("{}"));
    cJSON_AddStringToObject(body.p, "audioLink", hostile.c_str());
    cJSON_AddStringToObject(body.p, "key", "k");
    cJSON_AddNumberToObject(body.p, "status", 0);
    audioplay_mqtt_receive(body.p);
    ASSERT_EQ(audioplay_play_next(5000), 1);

    std::vector<fake_call> all = calls();
    ASSERT_EQ(all.size(), 2u); // sudo and the player, nothing else
    EXPECT_EQ(all[1], player("volume=0.800000", hostile));
    EXPECT_FALSE(canary_exists());
    EXPECT_EQ(audio_request_status(), 1);
}

TEST_F(AudioTest, FailedInterruptedOrMissingPlayerGivesStatusTwo) {
    const struct {
        const char *name;
        const char *file; // scenario file, or "no-programs": nothing can be run
        const char *text;
        int32_t status;
        // clang-format off
    } cases[] = {
        {"ends normally", "ffplay.rc", "0", 1},
        {"exits 1", "ffplay.rc", "1", 2},
        {"exits 255", "ffplay.rc", "255", 2},
        {"killed by TERM", "ffplay.signal", "TERM", 2},
        {"killed by KILL", "ffplay.signal", "KILL", 2},
        {"cannot be run", "no-programs", "", 2},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir_ + "/ffplay.rc").c_str());
        unlink((dir_ + "/ffplay.signal").c_str());
        publish_capture_clear();
        if (std::string(c.file) == "no-programs") {
            setenv("CAR_SIM_BIN_DIRS", dir_.c_str(), 1); // holds no sudo
        } else {
            scenario(c.file, c.text);
        }
        settings_load();
        receive(R"({"audioLink":"http://media.test/a.mp3","key":"k","status":0})");
        ASSERT_EQ(audioplay_play_next(5000), 1);
        EXPECT_EQ(audio_request_status(), c.status);
        std::vector<captured_publish> sent = publish_capture_all();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].text.find("\"status\":" + std::to_string(c.status) + ","), std::string::npos)
            << sent[0].text;
        setenv("CAR_SIM_BIN_DIRS", CAR_TEST_FAKES_DIR, 1);
        settings_load();
    }
}

// A link the player could take for one of its options, or no link at all, is refused: nothing
// is started and the report says the playback failed.
TEST_F(AudioTest, LinkThatLooksLikeAnOptionOrIsEmptyIsRefused) {
    for (const char *bad : {"-version", "-i", "-f lavfi -i sine", "--", ""}) {
        SCOPED_TRACE(bad);
        unlink(log_.c_str());
        publish_capture_clear();
        audio_request_replace("previous.mp3", audio_request_key().c_str(), audio_request_status(), volume());
        json_holder body(std::string("{}"));
        cJSON_AddStringToObject(body.p, "audioLink", bad);
        cJSON_AddStringToObject(body.p, "key", "k");
        cJSON_AddNumberToObject(body.p, "status", 0);
        audioplay_mqtt_receive(body.p);
        ASSERT_EQ(audioplay_play_next(5000), 1);
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(audio_request_status(), 2);
        ASSERT_EQ(publish_capture_all().size(), 1u);
    }
}

TEST_F(AudioTest, StatusFieldDecidesWhetherThePlayerStarts) {
    const struct {
        const char *body;
        int32_t status; // audio_status after the message (it was 7)
        bool plays;
        // clang-format off
    } cases[] = {
        {R"({"audioLink":"a.mp3","key":"k","volume":1})", 7, false},          // no status: waits
        {R"({"audioLink":"a.mp3","status":0})", 0, true},                     // no key, status 0: plays
        {R"({"audioLink":"a.mp3","volume":1})", 5, false},                    // no key, no status
        {R"({"audioLink":"a.mp3","key":7,"status":"0"})", 5, false},          // both of the wrong type
        {R"({"audioLink":"a.mp3","key":"k","status":9})", 9, false},          // any other number waits
        {R"({"audioLink":"a.mp3","key":"k","status":0.9})", 0, true},         // integer part
        {R"({"audioLink":"a.mp3","Key":"k","Status":0})", 5, false},          // keys are case-sensitive
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        unlink(log_.c_str());
        audio_request_replace(link().c_str(), key().c_str(), 7, volume());
        receive(c.body);
        EXPECT_EQ(audio_request_status(), c.status);
        EXPECT_EQ(audioplay_play_next(c.plays ? 5000 : 50), c.plays ? 1 : 0);
        EXPECT_EQ(calls_of("ffplay").size(), c.plays ? 1u : 0u);
    }
}

TEST_F(AudioTest, MissingOrMistypedFieldsKeepTheirPreviousValues) {
    receive(R"({"audioLink":"first.mp3","key":"first-key","volume":0.5})");
    receive(R"({"audioLink":42,"key":null,"volume":"loud"})");
    EXPECT_EQ(link(), "first.mp3");
    EXPECT_EQ(key(), "first-key");
    EXPECT_DOUBLE_EQ(volume(), 0.5);
    EXPECT_EQ(audio_request_status(), 5);

    receive(R"({"key":"second-key","status":0})"); // plays the previous link
    ASSERT_EQ(audioplay_play_next(5000), 1);
    std::vector<fake_call> played = calls_of("ffplay");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], player("volume=0.500000", "first.mp3"));
    ASSERT_EQ(publish_capture_all().size(), 1u);
    EXPECT_NE(publish_capture_all()[0].text.find(R"("key":"second-key")"), std::string::npos);
}

TEST_F(AudioTest, LongLinkAndKeyAreCutToTheirBuffers) {
    const struct {
        size_t length;
        size_t kept;
    } cases[] = {{510, 510}, {511, 511}, {512, 511}, {2000, 511}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        unlink(log_.c_str());
        std::string long_link = "http://media.test/" + std::string(c.length - 18, 'a');
        std::string long_key(c.length / 2, 'k');
        json_holder body(std::string("{}"));
        cJSON_AddStringToObject(body.p, "audioLink", long_link.c_str());
        cJSON_AddStringToObject(body.p, "key", long_key.c_str());
        cJSON_AddNumberToObject(body.p, "status", 0);
        audioplay_mqtt_receive(body.p);
        EXPECT_EQ(link(), long_link.substr(0, c.kept));
        EXPECT_EQ(key(), long_key.substr(0, 255));
        ASSERT_EQ(audioplay_play_next(5000), 1);
        std::vector<fake_call> played = calls_of("ffplay");
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0].back(), long_link.substr(0, c.kept));
    }
}

// The waiting player is woken by the handler, on another thread, as on the controller.
TEST_F(AudioTest, WaitingPlayerWakesForARequestFromAnotherThread) {
    auto start = std::chrono::steady_clock::now();
    int played = -1;
    std::thread player_thread([&] { played = audioplay_play_next(60000); });
    receive(R"({"audioLink":"a.mp3","key":"k","status":3})"); // not a play request
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receive(R"({"audioLink":"b.mp3","key":"k","status":0})");
    player_thread.join();
    EXPECT_EQ(played, 1);
    // Far below the wait's own limit: the request woke it, not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::vector<fake_call> heard = calls_of("ffplay");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].back(), "b.mp3");
}

// A request that arrives during a playback replaces the fields at once, but its "status": 0 is
// overwritten by the outcome: the report carries the new link and key, and nothing more plays.
TEST_F(AudioTest, RequestDuringAPlaybackIsOverwrittenByItsOutcome) {
    scenario("ffplay.hold", "");
    receive(R"({"audioLink":"first.mp3","key":"k1","status":0})");
    int played = -1;
    std::thread player_thread([&] { played = audioplay_play_next(60000); });
    harness_wait_until([&] { return !calls_of("ffplay").empty(); }, 10000, 10);
    const bool started = calls_of("ffplay").size() == 1;
    receive(R"({"audioLink":"second.mp3","key":"k2","status":0,"volume":0.5})");
    unlink((dir_ + "/ffplay.hold").c_str());
    player_thread.join();

    ASSERT_TRUE(started) << "the first playback never started";
    EXPECT_EQ(played, 1);
    EXPECT_EQ(audio_request_status(), 1);
    std::vector<fake_call> heard = calls_of("ffplay");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], player("volume=0.800000", "first.mp3"));
    std::vector<captured_publish> sent = publish_capture_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, R"({"body":{"type":"audio","audioLink":"second.mp3","key":"k2",)"
                            R"("status":1,"volume":0.5},"head":{"message_type":3001}})");
    EXPECT_EQ(audioplay_play_next(50), 0);
}

TEST_F(AudioTest, InitLoadsSourceThenSinkAndFailsWhenEitherFails) {
    const struct {
        const char *source_rc;
        const char *sink_rc;
        int result;
    } cases[] = {{"0", "0", 0}, {"1", "0", -1}, {"0", "3", -1}, {"1", "1", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source_rc) + "/" + c.sink_rc);
        unlink(log_.c_str());
        scenario("pactl-module-alsa-source.rc", c.source_rc);
        scenario("pactl-module-alsa-sink.rc", c.sink_rc);
        EXPECT_EQ(audio_init(), c.result);
        std::vector<fake_call> all = calls();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], (fake_call{"pactl", "load-module", "module-alsa-source", "device=hw:2,0"}));
        EXPECT_EQ(all[1], (fake_call{"pactl", "load-module", "module-alsa-sink", "device=hw:2,0"}));
    }
}

TEST_F(AudioTest, InitFailsWhenPactlIsMissing) {
    setenv("CAR_SIM_BIN_DIRS", dir_.c_str(), 1);
    settings_load();
    EXPECT_EQ(audio_init(), -1);
    setenv("CAR_SIM_BIN_DIRS", CAR_TEST_FAKES_DIR, 1);
    settings_load();
}

} // namespace
