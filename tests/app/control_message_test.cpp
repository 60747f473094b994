/*
 * Pins the JSON texts of control requests, their replies and the takeover messages, in both
 * directions. The accepting tests pair a value with its exact text: encoding must give the text,
 * and decoding must give an equal value. The refusing tests feed wrong texts to a decoder and
 * compare the error, so the wording of errors is fixed here too. FullState supplies a filled
 * takeover state, which later tests encode and then alter by text replacement.
 */
#include "app/control_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvorine {
namespace {

// Every message encodes to the text both sides agree on and decodes back to
// itself.
TEST(ControlMessage, RequestsEncodeToTheirTextAndBack) {
    // The texts fix the member order and the lack of white space, and show that empty lists and
    // false flags are written out rather than left off.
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
        {HandoverRequest{}, R"({"type":"handover"})"},
        {RetireRequest{}, R"({"type":"retire"})"},
    };
    // The decoder gets the listed text, not the encoder's output, so a mistake made alike on both
    // sides would still show.
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeRequest(c.request), c.text);
        Result<ControlRequest> back = DecodeRequest(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text;
        EXPECT_TRUE(back.value() == c.request) << c.text;
    }
    // Case 3 names two listeners and the metrics listener: 2 + 1 = 3 descriptors.
    EXPECT_EQ(std::get<PrepareRequest>(cases[3].request).descriptorCount(), 3u);
}

TEST(ControlMessage, RepliesEncodeToTheirTextAndBack) {
    // The optional members reloaded, metrics and draining are unset here and must be written as
    // null, not omitted.
    StatusReply status{4242, "1.1", "OpenSSL 3.0.11 19 Sep 2023", 1700000000, std::nullopt, 1, std::nullopt,
                       {{"a:443", "127.0.0.1", 443, true, 7}, {"b", "::", 65535, false, 0}}, std::nullopt};
    StatusReply reloaded = status;
    reloaded.reloaded = 1700000100;
    // 2^64 - 1, the largest generation; a detour through a signed or floating type would not bring
    // it back unchanged.
    reloaded.generation = 18446744073709551615ULL;
    reloaded.metrics = "127.0.0.1:9100";
    reloaded.tunnels.clear();
    reloaded.draining = 4141;
    struct Case {
        ControlReply reply;
        std::string text;
    } cases[] = {
        {status,
         R"({"type":"status","pid":4242,"version":"1.1","openssl":"OpenSSL 3.0.11 19 Sep 2023","started":1700000000,)"
         R"("reloaded":null,"generation":1,"metrics":null,"tunnels":[{"tunnel":"a:443","address":"127.0.0.1",)"
         R"("port":443,"listening":true,"connections":7},{"tunnel":"b","address":"::","port":65535,)"
         R"("listening":false,"connections":0}],"draining":null})"},
        {reloaded,
         R"({"type":"status","pid":4242,"version":"1.1","openssl":"OpenSSL 3.0.11 19 Sep 2023","started":1700000000,)"
         R"("reloaded":1700000100,"generation":18446744073709551615,"metrics":"127.0.0.1:9100","tunnels":[],)"
         R"("draining":4141})"},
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
        {HandoverReply{{{"::", 443}}, true, true},
         R"({"type":"handover","listeners":[{"address":"::","port":443}],"metrics-listener":true,"control":true})"},
        {HandoverReply{{}, false, true}, R"({"type":"handover","listeners":[],"metrics-listener":false,"control":true})"},
        {RetiredReply{}, R"({"type":"retired"})"},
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
    // Puts type last, behind spaces, a line break and shuffled members, so the decoder cannot
    // depend on having read the type first.
    Result<ControlRequest> r = DecodeRequest(
        " {\"dry-run\" : false ,\n\"listeners\":[{\"port\":80,\"address\":\"a\"}],\"metrics-listener\":false,\"type\":\"prepare\"} ");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r.value() == ControlRequest(PrepareRequest{{{"a", 80}}, false, false}));
}

// Where a text has more than one fault, the expected error fixes which is reported: nesting too
// deep wins over the unknown member x that holds it, and {"Type":"status"} is said to lack type
// rather than to have an unknown Type.
TEST(ControlMessage, HostileRequestsAreRefusedWithTheReason) {
    // Both texts list the same 250 listeners. Without the metrics listener that makes 250
    // descriptors, which pass; tooMany adds it and makes 251, which is refused although its list
    // is no longer.
    std::string many = R"({"type":"prepare","listeners":[)";
    for (int i = 0; i < 250; ++i) many += std::string(i ? "," : "") + R"({"address":"a","port":1})";
    std::string tooMany = many + R"(],"metrics-listener":true,"dry-run":false})";
    many += R"(],"metrics-listener":false,"dry-run":false})";
    ASSERT_TRUE(DecodeRequest(many)) << "250 listeners are allowed";
    // Ports 0, -1 and 65536 lie just outside the range, and 80.0 shows that a number written with
    // a fraction is refused even when its value is whole. The address of 4097 bytes is one over
    // the limit. Faults in a list name the item counted from zero, so the bad second listener is
    // listeners[1].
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
        // For broken JSON only the start is compared, which leaves room for detail behind it; the
        // other errors must match in full.
        if (c.error == "not JSON") EXPECT_TRUE(r.error().text.starts_with("not JSON")) << c.text;
        else EXPECT_EQ(r.error().text, c.error) << c.text.substr(0, 200);
    }
}

// The six placeholders, such as %P for the pid, stand unquoted, so a case can put in a number,
// null, true or a whole list.
TEST(ControlMessage, HostileRepliesAreRefusedWithTheReason) {
    const std::string status =
        R"({"type":"status","pid":%P,"version":"1","openssl":"o","started":%S,"reloaded":%R,"generation":%G,)"
        R"("metrics":%M,"tunnels":%T})";
    // Values go in as raw JSON, in the order of the placeholders. Each key must occur in the
    // template, since replace throws when find gives npos.
    auto with = [&](std::string p, std::string s, std::string r, std::string g, std::string m, std::string t) {
        std::string text = status;
        for (auto [key, value] : {std::pair{"%P", p}, {"%S", s}, {"%R", r}, {"%G", g}, {"%M", m}, {"%T", t}}) {
            text.replace(text.find(key), 2, value);
        }
        return text;
    };
    // This plain filling is accepted, so a refusal built from it below comes from what the case
    // changed. It also shows that started may be 0 and that pid and generation may be 1.
    ASSERT_TRUE(DecodeReply(with("1", "0", "null", "1", "null", "[]")));
    // Numbers sit just outside their ranges: pid 0 and 2147483648, and a generation of 2^64, which
    // must be refused rather than wrap to 0. The cases with insert(1, ...) place draining right
    // behind the opening brace, as the template has no such member. Request types such as commit
    // and retire are unknown to the reply decoder, and Kept is not kept.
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
        {with("1", "0", "null", "1", "null", "[]").insert(1, R"("draining":0,)"),
         R"(member "draining" is not an integer from 1 to 2147483647)"},
        {with("1", "0", "null", "1", "null", "[]").insert(1, R"("draining":"1",)"),
         R"(member "draining" is not an integer from 1 to 2147483647)"},
        {R"({"type":"handover","listeners":[],"metrics-listener":false})", R"(member "control" is missing)"},
        {R"({"type":"handover","listeners":[],"metrics-listener":false,"control":1})",
         R"(member "control" is not true or false)"},
        {R"({"type":"retired","generation":1})", R"(unknown member "generation")"},
        {R"({"type":"retire"})", R"(unknown type "retire")"},
    };
    for (const auto& c : cases) {
        Result<ControlReply> r = DecodeReply(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

// A status of a daemon built before takeovers has no "draining": none drains.
TEST(ControlMessage, AStatusWithoutDrainingHasNone) {
    Result<ControlReply> r = DecodeReply(
        R"({"type":"status","pid":7,"version":"1","openssl":"o","started":0,"reloaded":null,"generation":1,)"
        R"("metrics":null,"tunnels":[]})");
    ASSERT_TRUE(r) << r.error().text;
    // An explicit null decodes to the same value, so the two cannot be told apart afterwards.
    EXPECT_EQ(std::get<StatusReply>(r.value()).draining, std::nullopt);
}

// The handover's descriptors, the listeners' first, count what the frame
// must carry, and no more than a frame takes.
TEST(ControlMessage, HandoverCountsItsDescriptors) {
    // Two listeners, the metrics listener and the control socket: 2 + 1 + 1 = 4.
    EXPECT_EQ((HandoverReply{{{"a", 1}, {"b", 2}}, true, true}).descriptorCount(), 4u);
    EXPECT_EQ((HandoverReply{{}, false, false}).descriptorCount(), 0u);
    std::string items;
    // 249 listeners leave one place, which the control descriptor takes: 249 + 1 = 250, the limit.
    for (int i = 0; i < 249; ++i) items += std::string(i ? "," : "") + R"({"address":"a","port":1})";
    std::string text = R"({"type":"handover","listeners":[)" + items + R"(],"metrics-listener":false,"control":true})";
    EXPECT_TRUE(DecodeReply(text));
    // The first false in the text is the metrics listener's value. Turning it to true makes 251,
    // and the error speaks of listeners though the list itself still holds 249.
    text.replace(text.find("false"), 5, "true");
    Result<ControlReply> over = DecodeReply(text);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "more than 250 listeners");
}

// The takeover state with every count set to a different figure, so that a
// count read into another's place shows.
TakeoverState FullState() {
    TakeoverState s;
    s.pid = 4242;
    s.generation = 3;
    // The length 9 is given because the key starts with a zero byte, which would otherwise end the
    // string at once. Nine bytes also make 12 base64 characters without padding.
    s.ticketKeys = {{"a:443", std::string("\x00\x01secret\xff", 9)}, {"b", std::string(80, 'k')}};
    TunnelCountsItem t;
    t.tunnel = "a:443";
    // n numbers the counts in the order they are filled: accepted gets 1, the eleven ends 2 to 12,
    // bytesFromClient 13 and the first handshake result 14. Later tests search the text for these
    // figures, so a count added or moved here shifts what they must expect.
    uint64_t n = 1;
    t.counts.accepted = n++;
    for (auto& e : t.counts.ended) e = n++;
    t.counts.bytesFromClient = n++;
    // Kept out of the numbering to carry the largest 64-bit count through the text.
    t.counts.bytesFromBackend = 18446744073709551615ULL;
    for (auto& h : t.counts.handshakes) h = n++;
    t.counts.dialFailures = n++;
    for (auto& b : t.counts.dialSeconds.counts) b = n++;
    // Exact in binary and short in text, so later cases can search for it as 0.125.
    t.counts.dialSeconds.sumSeconds = 0.125;
    for (auto& b : t.counts.handshakeSeconds.counts) b = n++;
    // Seventeen significant digits, as many as a double may need to come back from text unchanged;
    // the states are compared by ==, so rounding would show.
    t.counts.handshakeSeconds.sumSeconds = 12345.678901234567;
    t.limitWaits = n++;
    s.tunnels = {t, TunnelCountsItem{{}, "b", 0}};
    s.reloadsSucceeded = n++;
    s.reloadsFailed = n++;
    for (auto& r : s.scrapesRefused) r = n++;
    for (auto& d : s.logDropped) d = n++;
    return s;
}

TEST(ControlMessage, TakeoverMessagesEncodeToTheirTextAndBack) {
    // The empty state writes out the names of the reload, refused scrape and dropped log counts at
    // 0, while its lists of keys and tunnels stay empty. This fixes the names by which those
    // counts are read.
    struct Case {
        TakeoverMessage message;
        std::string text;
    } cases[] = {
        {SocketsMessage{{{"127.0.0.1", 443}, {"::", 80}}, true},
         R"({"type":"sockets","listeners":[{"address":"127.0.0.1","port":443},{"address":"::","port":80}],)"
         R"("metrics-listener":true})"},
        {ReadyMessage{}, R"({"type":"ready"})"},
        {FailedMessage{"Failed to listen on 127.0.0.1:443."}, R"({"type":"failed","reason":"Failed to listen on 127.0.0.1:443."})"},
        {ConfirmedMessage{}, R"({"type":"confirmed"})"},
        {TakeoverState{1, 1, {}, {}, 0, 0, {}, {}},
         R"({"type":"state","pid":1,"generation":1,"ticket-keys":[],"counters":{"tunnels":[],)"
         R"("reloads":{"success":0,"failure":0},"scrapes-refused":{"busy":0,"replaced":0,"timeout":0,)"
         R"("incomplete":0,"bad-request":0,"not-found":0,"method-not-allowed":0,"too-large":0},)"
         R"("log-dropped":{"report":0,"connection":0,"summary":0}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeTakeover(c.message), c.text);
        Result<TakeoverMessage> back = DecodeTakeover(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text;
        EXPECT_TRUE(back.value() == c.message) << c.text;
    }
    // The full state is too long to list, so only telling pieces of its text are searched before
    // it must decode to an equal value.
    TakeoverState full = FullState();
    std::string text = EncodeTakeover(full);
    // The nine key bytes in base64: 00 01 73 gives AAFz, 65 63 72 gives ZWNy and 65 74 ff gives
    // ZXT/.
    EXPECT_NE(text.find(R"({"tunnel":"a:443","key":"AAFzZWNyZXT/"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("ended":{"client-closed":2,)"), std::string::npos) << text;
    // This piece runs across member borders, so it fixes the order too: drain, the last end, then
    // both byte counts, then the handshakes.
    EXPECT_NE(text.find(R"("drain":12},"bytes-from-client":13,"bytes-from-backend":18446744073709551615,)"
                        R"("handshakes":{"ok":14,)"),
              std::string::npos)
        << text;
    Result<TakeoverMessage> back = DecodeTakeover(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(back.value() == TakeoverMessage(full));
}

// A state from a build that counted fewer ends or results than this one
// reads as 0 for those; a name this build does not know is refused.
TEST(ControlMessage, AStateNamesItsCountsByName) {
    std::string text = EncodeTakeover(FullState());
    std::string older = text;
    // Cuts the 11 characters of ,"drain":12 from the first tunnel. The comma goes with them, as
    // drain is the last member and the text must stay valid JSON.
    older.replace(older.find(R"(,"drain":12)"), 11, "");
    Result<TakeoverMessage> back = DecodeTakeover(older);
    ASSERT_TRUE(back) << back.error().text;
    const TakeoverState& state = std::get<TakeoverState>(back.value());
    // The missing last entry reads as 0 while the first still reads 2, so the others have not
    // moved up.
    EXPECT_EQ(state.tunnels[0].counts.ended.back(), 0u);
    EXPECT_EQ(state.tunnels[0].counts.ended.front(), 2u);
}

TEST(ControlMessage, HostileTakeoverMessagesAreRefusedWithTheReason) {
    const std::string full = EncodeTakeover(FullState());
    // Changes the first occurrence in a copy and leaves full as it is. A text that occurs more
    // than once is thus altered in the first tunnel, or in its dial-seconds, as the expected
    // errors say. The check on at reports a search text that the encoded state does not contain.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = full;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // Six lists inside the object make seven levels. A state itself needs six: the message,
    // counters, tunnels, one tunnel, dial-seconds and its counts. Requests, which are flatter, are
    // refused at four.
    std::string deep = R"({"type":"ready","x":)" + std::string(6, '[') + std::string(6, ']') + "}";
    // The bad keys are 11 characters where base64 needs a multiple of 4, one with a space, AAF=
    // whose unused last bits are not zero, and an empty one. The longest key, 1024 bytes, takes
    // 342 groups of 4 characters, 1368 in all, so 1372 are too many. A renamed client-closed is an
    // unknown name, as a missing end would be allowed, while a renamed success is reported as
    // missing.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"type":"ready","reason":""})", R"(unknown member "reason")"},
        {R"({"type":"failed"})", R"(member "reason" is missing)"},
        {R"({"type":"confirm"})", R"(unknown type "confirm")"},
        {R"({"type":"status"})", R"(unknown type "status")"},
        {deep, "nested too deep"},
        {R"({"type":"sockets","listeners":[{"address":"a","port":0}],"metrics-listener":false})",
         R"(member "port" of listeners[0] is not an integer from 1 to 65535)"},
        {R"({"type":"sockets","listeners":[]})", R"(member "metrics-listener" is missing)"},
        {replaced(R"("pid":4242)", R"("pid":0)"), R"(member "pid" is not an integer from 1 to 2147483647)"},
        {replaced(R"("generation":3)", R"("generation":0)"),
         R"(member "generation" is not an integer from 1 to 18446744073709551615)"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":"AAFzZWNyZXT")"),
         R"(member "key" is not base64 of 1 to 1024 bytes)"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":"AAFz ZWNy")"), R"(member "key" is not base64 of 1 to 1024 bytes)"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":"AAF=")"), R"(member "key" is not base64 of 1 to 1024 bytes)"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":"")"), R"(member "key" is not base64 of 1 to 1024 bytes)"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":"AAFzZWNyZXT/","old":"")"),
         R"(unknown member "old" of ticket-keys[0])"},
        {replaced(R"("key":"AAFzZWNyZXT/")", R"("key":")" + std::string(1372, 'A') + "\""),
         R"(member "key" of ticket-keys[0] is not a string of at most 1368 bytes)"},
        {replaced(R"("client-closed":2)", R"("client-closed":-2)"),
         R"(member "client-closed" of ended is not an integer of 0 and up)"},
        {replaced(R"("client-closed":2)", R"("Client-closed":2)"),
         R"(unknown name "Client-closed" in member "ended" of tunnels[0])"},
        {replaced(R"("handshakes":{"ok":14)", R"("handshakes":{"ok":1.5)"),
         R"(member "ok" of handshakes is not an integer of 0 and up)"},
        {replaced(R"("accepted":1)", R"("accepted":true)"),
         R"(member "accepted" of tunnels[0] is not an integer from 0 to 18446744073709551615)"},
        {replaced(R"("sum":0.125)", R"("sum":-0.125)"), R"(member "sum" of dial-seconds is not a number of at least 0)"},
        {replaced(R"("sum":0.125)", R"("sum":"1")"), R"(member "sum" of dial-seconds is not a number of at least 0)"},
        {replaced(R"("counts":[)", R"("counts":[1,)"), R"(member "counts" of dial-seconds is not a list of 15 integers of 0 and up)"},
        {replaced(R"("sum":0.125)", R"("sum":0.125,"max":1)"), R"(unknown member "max" of dial-seconds)"},
        {replaced(R"("reloads":{"success")", R"("reloads":{"successes")"), R"(member "success" of reloads is missing)"},
        {replaced(R"("log-dropped":{)", R"("log-dropped":{"stdout":1,)"),
         R"(unknown name "stdout" in member "log-dropped" of counters)"},
        {replaced(R"(,"counters":{)", R"(,"counter":{)"), R"(member "counters" is missing)"},
        {replaced(R"("scrapes-refused":{)", R"("scrapes-refused":[],"x":{)"),
         R"(member "scrapes-refused" of counters is not an object)"},
        {replaced(R"("tunnels":[)", R"("tunnels":[1,)"), "tunnels[0] is not an object"},
    };
    for (const auto& c : cases) {
        Result<TakeoverMessage> r = DecodeTakeover(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 300);
        EXPECT_EQ(r.error().text, c.error) << c.text.substr(0, 300);
    }
}

// A reason quoting bytes that are not UTF-8 (a path, say) still makes JSON
// that the other side decodes.
TEST(ControlMessage, TextsThatAreNotUtf8StillEncode) {
    std::string text = EncodeReply(RefusedReply{ReloadRefusal::Settings, "open /etc/\xff.pem"});
    Result<ControlReply> back = DecodeReply(text);
    ASSERT_TRUE(back) << back.error().text;
    // Not a true round trip: the single byte ff comes back as ef bf bd, the UTF-8 form of U+FFFD,
    // and the rest of the path is kept.
    EXPECT_EQ(std::get<RefusedReply>(back.value()).reason, "open /etc/\xEF\xBF\xBD.pem");
}

}  // namespace
}  // namespace halvorine
