// Token authorisation: adoption of the reference token, verification requests and answers,
// the expiry check and long tokens.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/session/mqtt_test_util.h"
#include "tests/support/fake_clock.h"

namespace {

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override { mqtt_test_reset(); }

    fake_clock clock_; // held still: the re-check falls due only when a test moves it

    // Sends a drive command; true when it was acted on (the triple took the new value).
    bool drive(const std::string &token, const std::string &token_time = future_time()) {
        next_val_ = next_val_ % 200 + 1;
        mqtt_dispatch_valt()[2] = 0;
        EXPECT_EQ(handle_text(envelope(3, drive_body(token, token_time, 1, 1, next_val_))), 0);
        return mqtt_dispatch_valt()[2] == next_val_;
    }

    int answer(const std::string &only_id, const std::string &status) {
        cJSON *body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "status", status.c_str());
        cJSON_AddStringToObject(body, "only_id", only_id.c_str());
        return handle_text(envelope(2006, body));
    }

    int next_val_ = 0;
};

TEST_F(AuthTest, FirstTokenIsAdoptedAndVerifiedOnce) {
    EXPECT_TRUE(drive("token-A"));
    EXPECT_EQ(mqtt_auth_reference(), "token-A");
    EXPECT_FALSE(mqtt_auth_adopt_next());
    std::vector<verify_request> req = take_verify_requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].data, "token-A");
    EXPECT_EQ(req[0].only_id, mqtt_auth_request_id());
    EXPECT_EQ(req[0].text, "{\"body\":{\"data\":\"token-A\",\"only_id\":\"" + req[0].only_id +
                               "\"},\"head\":{\"message_type\":3006}}");
    EXPECT_EQ(mqtt_auth_since_request_ms(), 0);

    EXPECT_TRUE(drive("token-A"));
    EXPECT_TRUE(take_verify_requests().empty());
}

TEST_F(AuthTest, ChangedTokenIsVerifiedAndTheNextOneAdopted) {
    ASSERT_TRUE(drive("token-A"));
    take_verify_requests();
    clock_.advance_ms(2500);

    EXPECT_TRUE(drive("token-B"));
    std::vector<verify_request> req = take_verify_requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].data, "token-B");
    EXPECT_EQ(mqtt_auth_reference(), "token-A"); // adopted only with the next command
    EXPECT_TRUE(mqtt_auth_adopt_next());
    EXPECT_EQ(mqtt_auth_since_request_ms(), 0);

    EXPECT_TRUE(drive("token-C"));
    EXPECT_TRUE(take_verify_requests().empty());
    EXPECT_EQ(mqtt_auth_reference(), "token-C");
    EXPECT_FALSE(mqtt_auth_adopt_next());
}

TEST_F(AuthTest, RecheckOnlyAfterMoreThanSixtySeconds) {
    ASSERT_TRUE(drive("token-A"));
    take_verify_requests();
    clock_.advance_ms(60000);
    EXPECT_TRUE(drive("token-A"));
    EXPECT_TRUE(take_verify_requests().empty());
    clock_.advance_ms(1);
    EXPECT_TRUE(drive("token-A"));
    EXPECT_EQ(take_verify_requests().size(), 1u);
    EXPECT_EQ(mqtt_auth_since_request_ms(), 0);
}

TEST_F(AuthTest, RefusalBlocksUntilTheLatestRequestIsConfirmed) {
    ASSERT_TRUE(drive("token-A"));
    std::string first = take_verify_requests().at(0).only_id;
    EXPECT_TRUE(drive("token-B")); // new request; the first id is now stale
    std::string second = take_verify_requests().at(0).only_id;
    ASSERT_NE(first, second);

    EXPECT_EQ(answer(first, "1"), 0);         // envelope accepted ...
    EXPECT_FALSE(mqtt_auth_server_verdict()); // ... but an answer to an older request refuses
    EXPECT_FALSE(drive("token-B"));
    EXPECT_FALSE(drive("token-B"));

    EXPECT_EQ(message2006_verify(nullptr), 1);
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "status", "0");
    cJSON_AddStringToObject(body, "only_id", second.c_str());
    EXPECT_EQ(message2006_verify(body), 2);
    cJSON_Delete(body);
    EXPECT_FALSE(drive("token-B"));

    EXPECT_EQ(answer(second, "1"), 0);
    EXPECT_TRUE(mqtt_auth_server_verdict());
    EXPECT_TRUE(drive("token-B"));
}

TEST_F(AuthTest, AnswerResults) {
    ASSERT_TRUE(drive("token-A"));
    std::string id = take_verify_requests().at(0).only_id;
    struct {
        const char *body;
        int result;
        bool verdict;
    } cases[] = {
        {"{\"status\":\"1\",\"only_id\":\"%s\"}", 0, true},
        {"{\"status\":\"0\",\"only_id\":\"%s\"}", 2, false},
        {"{\"status\":\"1 \",\"only_id\":\"%s\"}", 2, false},
        {"{\"status\":1,\"only_id\":\"%s\"}", 1, false},
        {"{\"only_id\":\"%s\"}", 1, false},
        {"{\"status\":\"1\"}", 1, false},
        {"{\"status\":\"1\",\"only_id\":\"%sX\"}", 2, false},
    };
    for (const auto &c : cases) {
        mqtt_auth_set_server_verdict(!c.verdict);
        char text[256];
        snprintf(text, sizeof text, c.body, id.c_str());
        core_json_tree body(cJSON_Parse(text));
        ASSERT_TRUE(body) << text;
        EXPECT_EQ(message2006_verify(body.get()), c.result) << text;
        EXPECT_EQ(mqtt_auth_server_verdict(), c.verdict) << text;
        if (!c.verdict) {
            EXPECT_EQ(g_verify_index, 1) << text;
        }
    }
}

TEST_F(AuthTest, ConfirmationWithoutAnyRequestIsNotAccepted) {
    mqtt_auth_set_server_verdict(false);
    core_json_tree body(cJSON_Parse("{\"status\":\"1\",\"only_id\":\"\"}"));
    EXPECT_EQ(message2006_verify(body.get()), 2);
    EXPECT_FALSE(mqtt_auth_server_verdict());
}

TEST_F(AuthTest, ExpiryMustLieAhead) {
    long long now = (long long)time(nullptr);
    struct {
        std::string token_time;
        bool runs;
    } cases[] = {
        {std::to_string(now + 3600), true},
        {"   " + std::to_string(now + 3600), true}, // leading blanks skipped
        {std::to_string(now + 3600) + "xyz", true}, // stops at the first non-digit
        {std::to_string(now - 1), false},
        {std::to_string(now - 3600), false},
        {"abc", false},
        {"", false},
        {"-5", false},
        {"-" + std::to_string(now + 3600), false},
        {"9223372036854775808", false}, // beyond the signed range
        {"18446744073709551615", false},
        {"99999999999999999999999", false}, // overflows
    };
    for (const auto &c : cases) {
        mqtt_test_reset();
        EXPECT_EQ(drive("token-A", c.token_time), c.runs) << "token_time \"" << c.token_time << "\"";
        EXPECT_EQ(g_verify_index, c.runs ? 0 : 1) << c.token_time;
    }
}

TEST_F(AuthTest, ExpiryEqualToNowIsRefused) {
    // The second may tick between reading it here and the check: retry until both agree.
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t before = time(nullptr);
        bool ran = drive("token-A", std::to_string((long long)before));
        if (time(nullptr) == before) {
            EXPECT_FALSE(ran);
            return;
        }
    }
    FAIL() << "clock kept moving";
}

TEST_F(AuthTest, MissingOrNonStringFieldsRefuse) {
    const char *bodies[] = {
        "{\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":9},\"pin_setctrl\":{}}",
        "{\"token\":\"t\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":9},\"pin_setctrl\":{}}",
        "{\"token_time\":\"99999999999\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":9},\"pin_setctrl\":{}}",
        "{\"token\":\"t\",\"token_time\":99999999999,\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":9},\"pin_"
        "setctrl\":{}}",
        "{\"token\":null,\"token_time\":\"99999999999\",\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":9},\"pin_"
        "setctrl\":{}}",
    };
    for (const char *b : bodies) {
        mqtt_test_reset();
        core_json_tree body(cJSON_Parse(b));
        ASSERT_TRUE(body) << b;
        EXPECT_EQ(receive_jwt(body.get()), 1) << b;
        EXPECT_EQ(g_verify_index, 1) << b;
        g_verify_index = 0; // as left by an earlier command: the dispatcher checks again
        EXPECT_EQ(handle_text(envelope(3, cJSON_Duplicate(body.get(), true))), 0) << b;
        EXPECT_EQ(mqtt_dispatch_valt()[2], 0) << b;
        EXPECT_TRUE(mqtt_auth_adopt_next()) << b; // nothing adopted
        EXPECT_TRUE(take_verify_requests().empty()) << b;
    }
}

TEST_F(AuthTest, LongTokensAreKeptAndComparedWhole) {
    std::string t1023(1023, 'k');
    ASSERT_TRUE(drive(t1023));
    EXPECT_EQ(mqtt_auth_reference(), t1023);

    // Two tokens far beyond 1024 characters that differ only in their last one.
    mqtt_test_reset();
    std::string a(5000, 'x'), b(5000, 'x');
    b.back() = 'y';
    ASSERT_TRUE(drive(a));
    EXPECT_EQ(mqtt_auth_reference(), a);
    take_verify_requests();
    // The clock is held: no re-check falls due, so a request can only come from the change.
    EXPECT_TRUE(drive(b));
    std::vector<verify_request> req = take_verify_requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].data, b);
}

TEST(AuthId, TenCharactersOfTheAlphabetDrawnFromRand) {
    const char *alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    srand(7);
    core_malloc_text a(generate_random_id());
    srand(7);
    core_malloc_text b(generate_random_id());
    core_malloc_text c(generate_random_id());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(strlen(a.get()), 10u);
    EXPECT_EQ(strspn(a.get(), alphabet), 10u);
    EXPECT_STREQ(a.get(), b.get());
    EXPECT_STRNE(b.get(), c.get());
}

TEST(AuthMask, ShowsTheLengthNeverTheValue) {
    std::string mask = mqtt_token_mask("s3cr3t-t0ken");
    EXPECT_EQ(mask.find("s3cr3t"), std::string::npos);
    EXPECT_NE(mask.find("12"), std::string::npos);
}

} // namespace
