#include "app/control_message.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

// Every message encodes to the text both sides agree on and decodes back to
// itself.
TEST(ControlMessage, RequestsEncodeToTheirTextAndBack) {
    struct Case {
        ControlRequest request;
        std::string text;
    } cases[] = {
        {StatusRequest{}, R"({"type":"status"})"},
        {CommitRequest{}, R"({"type":"commit"})"},
        {PrepareRequest{{}, false, true}, R"({"type":"prepare","listeners":[],"metrics-listener":false,"dry-run":true})"},
        {PrepareRequest{{{"::1", 443}, {"0.0.0.0", 1}}, true, false},
         R"({"type":"prepare","listeners":[{"address":"::1","port":443},{"address":"0.0.0.0","port":1}],)"
         R"("metrics-listener":true,"dry-run":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeRequest(c.request), c.text);
        Result<ControlRequest> back = DecodeRequest(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text;
        EXPECT_TRUE(back.value() == c.request) << c.text;
    }
    EXPECT_EQ(std::get<PrepareRequest>(cases[3].request).descriptorCount(), 3u);
}

TEST(ControlMessage, RepliesEncodeToTheirTextAndBack) {
    StatusReply status{4242, "1.1", "OpenSSL 3.0.11 19 Sep 2023", 1700000000, std::nullopt, 1, std::nullopt,
                       {{"a:443", "127.0.0.1", 443, true, 7}, {"b", "::", 65535, false, 0}}};
    StatusReply reloaded = status;
    reloaded.reloaded = 1700000100;
    reloaded.generation = 18446744073709551615ULL;
    reloaded.metrics = "127.0.0.1:9100";
    reloaded.tunnels.clear();
    struct Case {
        ControlReply reply;
        std::string text;
    } cases[] = {
        {status,
         R"({"type":"status","pid":4242,"version":"1.1","openssl":"OpenSSL 3.0.11 19 Sep 2023","started":1700000000,)"
         R"("reloaded":null,"generation":1,"metrics":null,"tunnels":[{"tunnel":"a:443","address":"127.0.0.1",)"
         R"("port":443,"listening":true,"connections":7},{"tunnel":"b","address":"::","port":65535,)"
         R"("listening":false,"connections":0}]})"},
        {reloaded,
         R"({"type":"status","pid":4242,"version":"1.1","openssl":"OpenSSL 3.0.11 19 Sep 2023","started":1700000000,)"
         R"("reloaded":1700000100,"generation":18446744073709551615,"metrics":"127.0.0.1:9100","tunnels":[]})"},
        {PreparedReply{{{"a", TunnelChange::Kept}, {"b", TunnelChange::Changed}, {"c", TunnelChange::Added},
                        {"d", TunnelChange::Removed}}},
         R"({"type":"prepared","changes":[{"tunnel":"a","change":"kept"},{"tunnel":"b","change":"changed"},)"
         R"({"tunnel":"c","change":"added"},{"tunnel":"d","change":"removed"}]})"},
        {RefusedReply{ReloadRefusal::Busy, "another reload is being prepared"},
         R"({"type":"refused","kind":"busy","reason":"another reload is being prepared"})"},
        {RefusedReply{ReloadRefusal::NeedsRestart, "x"}, R"({"type":"refused","kind":"restart","reason":"x"})"},
        {RefusedReply{ReloadRefusal::Settings, "\"q\"\n"}, R"({"type":"refused","kind":"settings","reason":"\"q\"\n"})"},
        {RefusedReply{ReloadRefusal::HostFailure, ""}, R"({"type":"refused","kind":"host","reason":""})"},
        {CommittedReply{2}, R"({"type":"committed","generation":2})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeReply(c.reply), c.text);
        Result<ControlReply> back = DecodeReply(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text;
        EXPECT_TRUE(back.value() == c.reply) << c.text;
    }
}

// Order and white space are free; everything else is exact.
TEST(ControlMessage, MembersDecodeInAnyOrder) {
    Result<ControlRequest> r = DecodeRequest(
        " {\"dry-run\" : false ,\n\"listeners\":[{\"port\":80,\"address\":\"a\"}],\"metrics-listener\":false,\"type\":\"prepare\"} ");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r.value() == ControlRequest(PrepareRequest{{{"a", 80}}, false, false}));
}

TEST(ControlMessage, HostileRequestsAreRefusedWithTheReason) {
    std::string many = R"({"type":"prepare","listeners":[)";
    for (int i = 0; i < 250; ++i) many += std::string(i ? "," : "") + R"({"address":"a","port":1})";
    std::string tooMany = many + R"(],"metrics-listener":true,"dry-run":false})";
    many += R"(],"metrics-listener":false,"dry-run":false})";
    ASSERT_TRUE(DecodeRequest(many)) << "250 listeners are allowed";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "not JSON"},
        {"{", "not JSON"},
        {R"({"type":"status"} x)", "not JSON"},
        {"[]", "not a JSON object"},
        {R"("status")", "not a JSON object"},
        {"{}", R"(member "type" is missing)"},
        {R"({"type":1})", R"(member "type" is not a string)"},
        {R"({"type":"Status"})", R"(unknown type "Status")"},
        {R"({"Type":"status"})", R"(member "type" is missing)"},
        {R"({"type":"prepared","changes":[]})", R"(unknown type "prepared")"},
        {R"({"type":"status","pid":1})", R"(unknown member "pid")"},
        {R"({"type":"status","type":"status"})", R"(member "type" is given twice)"},
        {R"({"type":"commit","x":[[[]]]})", "nested too deep"},
        {"{\"type\":\"st\xffus\"}", "not JSON"},
        {R"({"type":"prepare","listeners":[],"metrics-listener":false})", R"(member "dry-run" is missing)"},
        {R"({"type":"prepare","listeners":{},"metrics-listener":false,"dry-run":false})",
         R"(member "listeners" is not a list)"},
        {R"({"type":"prepare","listeners":[],"metrics-listener":0,"dry-run":false})",
         R"(member "metrics-listener" is not true or false)"},
        {R"({"type":"prepare","listeners":[1],"metrics-listener":false,"dry-run":false})",
         "listeners[0] is not an object"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":1},{"address":"a","port":0}],"metrics-listener":false,"dry-run":false})",
         R"(member "port" of listeners[1] is not an integer from 1 to 65535)"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":65536}],"metrics-listener":false,"dry-run":false})",
         R"(member "port" of listeners[0] is not an integer from 1 to 65535)"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":80.0}],"metrics-listener":false,"dry-run":false})",
         R"(member "port" of listeners[0] is not an integer from 1 to 65535)"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":-1}],"metrics-listener":false,"dry-run":false})",
         R"(member "port" of listeners[0] is not an integer from 1 to 65535)"},
        {R"({"type":"prepare","listeners":[{"address":null,"port":1}],"metrics-listener":false,"dry-run":false})",
         R"(member "address" of listeners[0] is not a string)"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":1,"tls":true}],"metrics-listener":false,"dry-run":false})",
         R"(unknown member "tls" of listeners[0])"},
        {R"({"type":"prepare","listeners":[{"address":"a","port":1,"port":2}],"metrics-listener":false,"dry-run":false})",
         R"(member "port" is given twice)"},
        {R"({"type":"prepare","listeners":[{"address":")" + std::string(4097, 'a') +
             R"(","port":1}],"metrics-listener":false,"dry-run":false})",
         R"(member "address" of listeners[0] is not a string of at most 4096 bytes)"},
        {tooMany, "more than 250 listeners"},
    };
    for (const auto& c : cases) {
        Result<ControlRequest> r = DecodeRequest(c.text);
        ASSERT_FALSE(r) << c.text;
        if (c.error == "not JSON") EXPECT_TRUE(r.error().text.starts_with("not JSON")) << c.text;
        else EXPECT_EQ(r.error().text, c.error) << c.text.substr(0, 200);
    }
}

TEST(ControlMessage, HostileRepliesAreRefusedWithTheReason) {
    const std::string status =
        R"({"type":"status","pid":%P,"version":"1","openssl":"o","started":%S,"reloaded":%R,"generation":%G,)"
        R"("metrics":%M,"tunnels":%T})";
    auto with = [&](std::string p, std::string s, std::string r, std::string g, std::string m, std::string t) {
        std::string text = status;
        for (auto [key, value] : {std::pair{"%P", p}, {"%S", s}, {"%R", r}, {"%G", g}, {"%M", m}, {"%T", t}}) {
            text.replace(text.find(key), 2, value);
        }
        return text;
    };
    ASSERT_TRUE(DecodeReply(with("1", "0", "null", "1", "null", "[]")));
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {with("0", "0", "null", "1", "null", "[]"), R"(member "pid" is not an integer from 1 to 2147483647)"},
        {with("2147483648", "0", "null", "1", "null", "[]"), R"(member "pid" is not an integer from 1 to 2147483647)"},
        {with("1", "-1", "null", "1", "null", "[]"), R"(member "started" is not an integer from 0 to 9223372036854775807)"},
        {with("1", "0", "true", "1", "null", "[]"), R"(member "reloaded" is not an integer from 0 to 9223372036854775807)"},
        {with("1", "0", "null", "0", "null", "[]"), R"(member "generation" is not an integer from 1 to 18446744073709551615)"},
        {with("1", "0", "null", "1", "1", "[]"), R"(member "metrics" is not a string)"},
        {with("1", "0", "null", "1", "null", "null"), R"(member "tunnels" is not a list)"},
        {with("1", "0", "null", "1", "null", R"([{"tunnel":"t","address":"a","port":1,"listening":true}])"),
         R"(member "connections" of tunnels[0] is missing)"},
        {with("1", "0", "null", "1", "null",
              R"([{"tunnel":"t","address":"a","port":1,"listening":1,"connections":0}])"),
         R"(member "listening" of tunnels[0] is not true or false)"},
        {R"({"type":"status"})", R"(member "pid" is missing)"},
        {R"({"type":"prepared","changes":[{"tunnel":"a","change":"Kept"}]})", R"(unknown change "Kept")"},
        {R"({"type":"prepared","changes":[{"tunnel":"a"}]})", R"(member "change" of changes[0] is missing)"},
        {R"({"type":"prepared"})", R"(member "changes" is missing)"},
        {R"({"type":"refused","kind":"later","reason":""})", R"(unknown refusal "later")"},
        {R"({"type":"refused","kind":"busy"})", R"(member "reason" is missing)"},
        {R"({"type":"refused","kind":"busy","reason":"","code":1})", R"(unknown member "code")"},
        {R"({"type":"committed","generation":0})", R"(member "generation" is not an integer from 1 to 18446744073709551615)"},
        {R"({"type":"committed","generation":18446744073709551616})", R"(member "generation" is not an integer from 1 to 18446744073709551615)"},
        {R"({"type":"commit"})", R"(unknown type "commit")"},
    };
    for (const auto& c : cases) {
        Result<ControlReply> r = DecodeReply(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

// A reason quoting bytes that are not UTF-8 (a path, say) still makes JSON
// that the other side decodes.
TEST(ControlMessage, TextsThatAreNotUtf8StillEncode) {
    std::string text = EncodeReply(RefusedReply{ReloadRefusal::Settings, "open /etc/\xff.pem"});
    Result<ControlReply> back = DecodeReply(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(std::get<RefusedReply>(back.value()).reason, "open /etc/\xEF\xBF\xBD.pem");
}

}  // namespace
}  // namespace halvorine
