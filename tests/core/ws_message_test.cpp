#include "core/json_reader.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "core/ws_message.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cstdio>
#include <ctime>
#include <random>
#include <regex>
#include <string>

using namespace vorn::core;

namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string text_of(const WsMessage& m) {
    auto t = m.to_text();
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
}

// The text with the fresh id replaced, so that the rest can be compared exactly.
std::string text_without_id(const WsMessage& m) {
    EXPECT_TRUE(std::regex_match(m.id, kUuid)) << m.id;
    std::string t = text_of(m);
    auto pos = t.find(m.id);
    if (pos != std::string::npos) t.replace(pos, m.id.size(), "<id>");
    return t;
}

struct Golden {
    const char* name;
    WsMessage msg;
    const char* text;
};

TEST(WsMessageWrite, ConstructorsWriteTheirGoldenText) {
    const Golden cases[] = {
        {"command_result", WsMessage::command_result("r1", true, "out", ""),
         R"({"type":"command_result","id":"r1","payload":{"error":"","output":"out","success":true}})"},
        {"shell_result", WsMessage::shell_result("r2", false, "o", "e", -1),
         R"({"type":"command_result","id":"r2","payload":{"exitCode":-1,"stderr":"e","stdout":"o","success":false}})"},
        {"notify_result", WsMessage::notify_result("n1", "clicked"),
         R"({"type":"notify_result","id":"n1","payload":{"action":"clicked"}})"},
        {"usb_devices", WsMessage::usb_devices("u1"), R"({"type":"usb_devices","id":"u1","payload":{"devices":[]}})"},
        {"pull_file_start", WsMessage::pull_file_start("p1", "a.txt", "/tmp/a.txt", 10, 1, 65536, 4000000000u),
         R"({"type":"pull_file_start","id":"p1","payload":{"chunkSize":65536,"chunks":1,"idHash":4000000000,"name":"a.txt","path":"/tmp/a.txt","size":10}})"},
        {"pull_file_done", WsMessage::pull_file_done("p1", "abc", 18446744073709551615ull),
         R"({"type":"pull_file_done","id":"p1","payload":{"sha256":"abc","success":true,"totalBytes":18446744073709551615}})"},
        {"pull_file_error", WsMessage::pull_file_error("p1", "boom"),
         R"({"type":"pull_file_error","id":"p1","payload":{"error":"boom","success":false}})"},
        {"pull_files_result empty error", WsMessage::pull_files_result("q1", true, {json{{"name", "a"}, {"data", "eA=="}}}, ""),
         R"({"type":"pull_files_result","id":"q1","payload":{"error":null,"files":[{"data":"eA==","name":"a"}],"success":true}})"},
        {"pull_files_result error", WsMessage::pull_files_result("q2", false, {}, "nope"),
         R"({"type":"pull_files_result","id":"q2","payload":{"error":"nope","files":[],"success":false}})"},
        {"send_files_result empty error", WsMessage::send_files_result("s1", true, 2, {"/b", "/a"}, ""),
         R"({"type":"send_files_result","id":"s1","payload":{"destinationPaths":["/b","/a"],"error":null,"filesReceived":2,"success":true}})"},
        {"send_files_result error", WsMessage::send_files_result("s2", false, 0, {}, "disk full"),
         R"({"type":"send_files_result","id":"s2","payload":{"destinationPaths":[],"error":"disk full","filesReceived":0,"success":false}})"},
        {"with_id nested keys sorted", WsMessage::with_id("x", "i", json{{"b", 1}, {"a", {{"d", 1}, {"c", json::array({json{{"z", 0}, {"y", 0}}})}}}}),
         R"({"type":"x","id":"i","payload":{"a":{"c":[{"y":0,"z":0}],"d":1},"b":1}})"},
        {"with_id null payload", WsMessage::with_id("status", "7", nullptr), R"({"type":"status","id":"7","payload":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.msg), c.text) << c.name;
}

TEST(WsMessageWrite, AuthCarriesIdentityAndCapabilities) {
    auto m = WsMessage::auth("tok\"1", "my-host");
    EXPECT_EQ(m.type, "auth");
    EXPECT_EQ(text_without_id(m),
              R"({"type":"auth","id":"<id>","payload":{"appName":"Vorn Desktop","capabilities":["notify","files","kicad","fusion360","shell","usb","screenshot","browser","caption","record"],"hostname":"my-host","os":"Windows","token":"tok\"1","userAgent":"VornDesktop/1.7.1 (Windows; x86_64) WebKitGTK/2.40"}})");
}

TEST(WsMessageWrite, PingAndPongCarryCurrentMillis) {
    auto before = unix_millis_now();
    auto ping = WsMessage::ping();
    auto pong = WsMessage::pong("not a uuid ✓");
    auto after = unix_millis_now();
    EXPECT_TRUE(std::regex_match(ping.id, kUuid));
    EXPECT_EQ(pong.id, "not a uuid ✓");
    for (const auto* m : {&ping, &pong}) {
        ASSERT_TRUE(m->payload.is_object());
        ASSERT_EQ(m->payload.size(), 1u);
        auto ts = m->payload.at("timestamp").get<std::int64_t>();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
    }
    EXPECT_EQ(text_of(pong), R"({"type":"pong","id":"not a uuid ✓","payload":{"timestamp":)" +
                                 std::to_string(pong.payload["timestamp"].get<std::int64_t>()) + "}}");
}

TEST(WsMessageWrite, FreshIdsAreDistinctVersion4Uuids) {
    auto a = WsMessage::new_("project_watch_update", json::object());
    auto b = WsMessage::new_("project_watch_update", json::object());
    EXPECT_TRUE(std::regex_match(a.id, kUuid)) << a.id;
    EXPECT_TRUE(std::regex_match(b.id, kUuid)) << b.id;
    EXPECT_NE(a.id, b.id);
}

TEST(WsMessageWrite, CommandResultWithMetaCopiesOnlyListedKeys) {
    json all = {{"_hint", "h"},          {"errorCode", "E1"},      {"busyCommand", "c"},    {"elapsedSeconds", 1.5},
                {"progress", {{"n", 1}}}, {"walkProgress", json::array({1, 2})},       {"mainThreadStalled", true},
                {"stalledHint", "s"},     {"currentTabs", json::array()},              {"lastKnownUrl", "u"},
                {"opener", nullptr},      {"openerTabId", 3},       {"closedMsAgo", 40}, {"success", true},
                {"output", "over"},       {"error", "over"},        {"other", 1}};
    auto m = WsMessage::command_result_with_meta("m1", false, "out", "err", all);
    EXPECT_EQ(text_of(m),
              R"({"type":"command_result","id":"m1","payload":{"_hint":"h","busyCommand":"c","closedMsAgo":40,"currentTabs":[],"elapsedSeconds":1.5,"error":"err","errorCode":"E1","lastKnownUrl":"u","mainThreadStalled":true,"opener":null,"openerTabId":3,"output":"out","progress":{"n":1},"stalledHint":"s","success":false,"walkProgress":[1,2]}})");

    auto with_null = WsMessage::command_result_with_meta("m2", true, "", "", json{{"progress", nullptr}, {"foo", 1}});
    EXPECT_EQ(text_of(with_null),
              R"({"type":"command_result","id":"m2","payload":{"error":"","output":"","progress":null,"success":true}})");

    for (const json& meta : {json("progress"), json::array({json{{"progress", 1}}}), json(nullptr), json(5)}) {
        auto plain = WsMessage::command_result_with_meta("m3", true, "o", "", meta);
        EXPECT_EQ(text_of(plain), R"({"type":"command_result","id":"m3","payload":{"error":"","output":"o","success":true}})")
            << meta.dump();
    }
}

TEST(WsMessageWrite, InvalidUtf8IsReplacedNotThrown) {
    auto m = WsMessage::command_result("bad\xff", true, std::string("a\xc3\x28z"), "");
    auto t = m.to_text();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(is_valid_utf8(*t));
    EXPECT_NE(t->find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(dump_compact(json("x\x80")), "\"x\xEF\xBF\xBD\"");
}

TEST(WsMessageWrite, Rfc3339NowIsUtcWithWholeFractionGroups) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    for (int i = 0; i < 20; ++i) {
        auto t = rfc3339_now();
        EXPECT_TRUE(std::regex_match(t, form)) << t;
    }
}

// The envelope is the three values each written as `dump_compact` writes it alone, whatever they
// hold: escapes, invalid UTF-8, nested values, numbers of every kind, null.
TEST(WsMessageWrite, EnvelopeIsEachValueAsWrittenAlone) {
    const json payloads[] = {nullptr,
                             json::object(),
                             json{{"timestamp", 1734390000123}},
                             json{{"z", "a\"b\\c\n\x01"}, {"a", {1, -2, 3.5, true, nullptr}}, {"u", "\xc3\xa9\xe2\x82\xac"}},
                             json{{"bad", "x\xff\xfey"}, {"n", 18446744073709551615ull}, {"f", 1e-300}},
                             json::array({json::object(), "", 0}),
                             json{{"k\"ey", 1}, {"\x01", "\t"}, {"\xc3\xa9", {{"deep", json::array({json::array(), -1})}}}},
                             json{{"min", std::numeric_limits<std::int64_t>::min()}, {"zero", 0}, {"neg", -42}, {"del", "a\x7f"}},
                             json{{"plain", std::string(300, 'x') + " ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"}, {"empty", ""}},
                             json::array({1.0, 0.1, -0.0, 1e300, json::binary({1, 2, 3})}),
                             json{{"text", std::string("nul\0inside", 10)}}};
    const std::pair<const char*, const char*> heads[] = {{"pong", "7"},     {"a\"b", "id\xff"},   {"", ""},
                                                         {"t\u2028", "\x7f"}, {"pong", "a\\b"}, {"pong", "line\nfeed"}};
    for (const auto& [type, id] : heads) {
        for (const auto& p : payloads) {
            WsMessage m{type, id, p};
            const std::string expected = "{\"type\":" + dump_compact(json(m.type)) + ",\"id\":" + dump_compact(json(m.id)) +
                                         ",\"payload\":" + dump_compact(p) + "}";
            auto t = m.to_text();
            ASSERT_TRUE(t.ok());
            EXPECT_EQ(*t, expected);
        }
    }
}

// The written time against the C library's calendar: leap days, century years, the seconds
// before the epoch, the last four-digit year and every fraction group.
TEST(WsMessageWrite, Rfc3339TextMatchesTheCalendar) {
    auto reference = [](std::int64_t secs, long nanos) {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char date[96];
        std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string out = date;
        char frac[32] = "";
        if (nanos % 1'000'000'000 == 0) {
        } else if (nanos % 1'000'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03ld", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06ld", nanos / 1'000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09ld", nanos);
        }
        return out + frac + "+00:00";
    };
    const std::int64_t instants[] = {0,          -1,         -86400,      951782400,   951868799, 4107542400,
                                     4107456000, 1709164800, 1735689599,  253402300799, 68169600, -2208988800};
    const long fractions[] = {0, 1, 999'999'999, 500'000'000, 123'000, 123'456'789, 10'000'000, 7'000};
    for (auto secs : instants)
        for (auto ns : fractions) EXPECT_EQ(format_rfc3339_utc(secs, ns), reference(secs, ns)) << secs << " " << ns;
    std::mt19937_64 rng(31);
    for (int i = 0; i < 20000; ++i) {
        const auto secs = static_cast<std::int64_t>(rng() % 253402300800ull) - 2208988800;
        const long ns = static_cast<long>(rng() % 1'000'000'000);
        ASSERT_EQ(format_rfc3339_utc(secs, ns), reference(secs, ns)) << secs << " " << ns;
    }
}

TEST(WsMessageRead, AcceptsObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* type;
        const char* id;
        json payload;
    };
    const Case cases[] = {
        {R"({"type":"status","id":"1"})", "status", "1", nullptr},
        {R"(["status","1"])", "status", "1", nullptr},
        {R"(["command","2",{"app":"shell"}])", "command", "2", json{{"app", "shell"}}},
        {" \r\n\t{\"id\":\"3\",\"type\":\"ping\",\"payload\":{\"timestamp\":5}}\n ", "ping", "3", json{{"timestamp", 5}}},
        {R"({"type":"t","id":"i","extra":{"deep":[[[{"x":[1,-2.5e3,"\u0000"]}]]]},"payload":[true,false,null]})", "t", "i",
         json::array({true, false, nullptr})},
        {R"({"type":"a\u00e9","id":"\ud83d\ude00"})", "a\u00e9", "\U0001F600", nullptr},
        {R"({"type":"t","id":"i","payload":{"k":1,"k":2}})", "t", "i", json{{"k", 2}}},
        {R"({"type":"t","id":"i","payload":{"big":18446744073709551615,"neg":-9223372036854775808,"f":0.5,"over":18446744073709551616}})",
         "t", "i", json{{"big", 18446744073709551615ull}, {"neg", INT64_MIN}, {"f", 0.5}, {"over", 18446744073709551616.0}}},
    };
    for (const auto& c : cases) {
        auto m = WsMessage::from_text(c.text);
        ASSERT_TRUE(m.ok()) << c.text << " -> " << m.error();
        EXPECT_EQ(m->type, c.type) << c.text;
        EXPECT_EQ(m->id, c.id) << c.text;
        EXPECT_EQ(m->payload, c.payload) << c.text;
    }
}

TEST(WsMessageRead, RefusesWithPositionedTexts) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"type":"ping"})", "missing field `id` at line 1 column 15"},
        {R"({"type":"ping","payload":{}} )", "missing field `id` at line 1 column 28"},
        {R"({"id":"1"})", "missing field `type` at line 1 column 10"},
        {R"({"type":"a","type":"b","id":"1"})", "duplicate field `type` at line 1 column 18"},
        {R"({"type":"a","id":"1","id":"2"})", "duplicate field `id` at line 1 column 25"},
        {R"({"type":"a","id":"1","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 42"},
        {R"({"type":"a","id":"1"} x)", "trailing characters at line 1 column 23"},
        {R"({"type":"a","id":"1"}{})", "trailing characters at line 1 column 22"},
        {R"(["a"])", "invalid length 1, expected struct WsMessage with 3 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct WsMessage with 3 elements at line 1 column 2"},
        {R"(["a","b",null,1])", "trailing characters at line 1 column 15"},
        {R"("x")", "invalid type: string \"x\", expected struct WsMessage at line 1 column 3"},
        {"null", "invalid type: unit value, expected struct WsMessage at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct WsMessage at line 1 column 1"},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct WsMessage at line 1 column 4"},
        {"1e2", "invalid type: floating point `100.0`, expected struct WsMessage at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct WsMessage at line 1 column 4"},
        {R"({"type":5,"id":"1"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"type":"a","id":[1]})", "invalid type: sequence, expected a string at line 1 column 17"},
        {R"({"type":"a","id":{}})", "invalid type: map, expected a string at line 1 column 17"},
        {R"({"type":"a","id":null})", "invalid type: unit value, expected a string at line 1 column 21"},
        {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"{\n  \"type\": \"a\",\n  \"id\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 9"},
        {R"({"type":"a",)", "EOF while parsing a value at line 1 column 12"},
        {R"({"type":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
        {R"({"type":"a","id":"b",})", "trailing comma at line 1 column 22"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"({"type":"a" "id":"b"})", "expected `,` or `}` at line 1 column 13"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"({type:"a"})", "key must be a string at line 1 column 2"},
        {R"({"type" "a"})", "expected `:` at line 1 column 9"},
        {R"({"type":"a","id":"b","payload":tru})", "expected ident at line 1 column 35"},
        {R"({"type":"a","id":"b","payload":nul)", "EOF while parsing a value at line 1 column 34"},
        {R"({"type":"a","id":"b","payload":x})", "expected value at line 1 column 32"},
        {R"({"type":"a\x","id":"b"})", "invalid escape at line 1 column 12"},
        {"{\"type\":\"a\tb\",\"id\":\"b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"type":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"type":"\ud800","id":"b"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"type":"\udc00","id":"b"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"type":"\u12","id":"b"})", "invalid escape at line 1 column 15"},
        {"{\"type\":\"\xff\",\"id\":\"b\"}", "invalid unicode code point at line 1 column 11"},
        {R"({"type":"a","id":"b","payload":01})", "invalid number at line 1 column 33"},
        {R"({"type":"a","id":"b","payload":-x})", "invalid number at line 1 column 33"},
        {R"({"type":"a","id":"b","payload":1.})", "invalid number at line 1 column 34"},
        {R"({"type":"a","id":"b","payload":1e})", "invalid number at line 1 column 34"},
        {R"({"type":"a","id":"b","payload":1e400})", "number out of range at line 1 column 36"},
        {R"({"type":"a","id":"b","payload":[1,]})", "trailing comma at line 1 column 35"},
        {R"({"type":"a","id":"b","x":[1 2]})", "expected `,` or `]` at line 1 column 29"},
        {R"({"type":"a","id":"b","x":{"k" 1}})", "expected `:` at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto m = WsMessage::from_text(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
}

TEST(WsMessageRead, NestingLimitIs128Levels) {
    const std::string head = R"({"type":"t","id":"i","payload":)";
    auto nested = [&](int payload_levels) {
        return head + std::string(static_cast<std::size_t>(payload_levels), '[') +
               std::string(static_cast<std::size_t>(payload_levels), ']') + "}";
    };
    // The envelope is one level itself.
    auto ok = WsMessage::from_text(nested(127));
    EXPECT_TRUE(ok.ok()) << ok.error();
    auto refused = WsMessage::from_text(nested(128));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));

    // Values under keys that are skipped are not built, so their depth is not limited.
    std::string deep = R"({"type":"t","id":"i","skipped":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto skipped = WsMessage::from_text(deep);
    EXPECT_TRUE(skipped.ok()) << skipped.error();
}

TEST(WsMessageRead, ReadBackOfWrittenTextIsIdentical) {
    auto m = WsMessage::command_result_with_meta("r", true, "é\n\"q\"", "", json{{"progress", {{"pct", 50}}}});
    auto t = m.to_text();
    ASSERT_TRUE(t.ok());
    auto back = WsMessage::from_text(*t);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->payload, m.payload);
}

TEST(JsonText, ParseJsonRefusesTrailingTextAndReportsLines) {
    auto v = parse_json("{\"a\": [1, 2]}\n");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, (json{{"a", {1, 2}}}));
    auto bad = parse_json("{\n\"a\": 1,\n}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "trailing comma at line 3 column 1");
    auto two = parse_json("1 2");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error(), "trailing characters at line 1 column 3");
}

TEST(JsonText, LossyUtf8ReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one maximal subpart.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace

// A text given up to the reader may lend its buffer to a large string value: the message, and the
// position in every refusal after that value, must be what reading a copy of the text gives.
TEST(WsMessageRead, OwnedTextReadsLikeACopyOfIt) {
    const std::string big((1u << 20) + 16, 'Q');
    const std::string cases[] = {
        R"({"type":"send_files","id":"1","payload":{"files":[{"name":"a","data":")" + big + R"("}]}})",
        "{\n \"type\": \"x\",\n \"payload\": {\"data\": \"" + big + "\"},\n \"id\": \"7\"\n}",
        R"(["x","1",{"data":")" + big + R"("}])",
        R"({"type":"x","id":")" + big + R"("})",
        R"({"type":"x","payload":")" + big + R"(", "id": 7})",
        "{\"type\":\"x\",\n\"payload\":\"" + big + "\"\n, \"id\":\n 7}",
        "{\"type\":\"x\",\"payload\":\"" + big + "\",\n\"id\":\"1\",\n\"id\":\"2\"}",
        R"({"type":"x","payload":[")" + big + R"(" 1],"id":"1"})",
        R"({"type":"x","id":"1","payload":")" + big + R"("} tail)",
        R"({"type":"x","id":"1","payload":")" + big + "\xFF" + R"("})",
        "{\"type\":\"x\",\"id\":\"1\",\"payload\":\"\\n" + big + "\"}",  // an escape: copied as before
    };
    for (const auto& text : cases) {
        auto copy = WsMessage::from_text(text);
        std::string owned = text;
        auto taken = WsMessage::from_owned_text(owned);
        const std::string shown = text.substr(0, 40);
        ASSERT_EQ(copy.ok(), taken.ok()) << shown;
        if (!copy.ok()) {
            EXPECT_EQ(copy.error(), taken.error()) << shown;
            continue;
        }
        EXPECT_EQ(copy->type, taken->type) << shown;
        EXPECT_EQ(copy->id, taken->id) << shown;
        EXPECT_EQ(copy->payload, taken->payload) << shown;
    }
    // The buffer is taken, not copied: what stays with the caller is only the text after the value.
    std::string owned = cases[0];
    ASSERT_TRUE(WsMessage::from_owned_text(owned).ok());
    EXPECT_EQ(owned, "}]}}");
}
