#include "core/payloads.hpp"
#include "support/text_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vorn::core;
using nlohmann::json;

namespace {

// Every reader reduced to "error text or empty" so that one table covers them all.
using Reader = std::function<std::string(const json&)>;


TEST(Payloads, RefusalTexts) {
    const auto command = vorn::test::error_text_of(read_command_payload);
    const auto notify = vorn::test::error_text_of(read_notify_payload);
    const auto send = vorn::test::error_text_of(read_send_files_payload);
    const auto entry = vorn::test::error_text_of(read_file_entry);
    const auto pull = vorn::test::error_text_of(read_pull_files_payload);
    const auto stream = vorn::test::error_text_of(read_stream_payload);
    struct Case {
        const Reader* read;
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {&command, R"({"app":"shell"})", "missing field `command`"},
        {&command, R"({"command":"x"})", "missing field `app`"},
        {&command, R"(["shell"])", "invalid length 1, expected struct CommandPayload with 3 elements"},
        {&command, R"([])", "invalid length 0, expected struct CommandPayload with 3 elements"},
        {&command, R"(["shell","run",{},1])", "invalid length 4, expected fewer elements in array"},
        {&command, R"(["shell",5,{},1])", "invalid type: integer `5`, expected a string"},
        {&command, "null", "invalid type: unit value, expected struct CommandPayload"},
        {&command, R"({"app":null,"command":"x"})", "invalid type: unit value, expected a string"},
        {&command, R"({"app":["a"],"command":"x"})", "invalid type: sequence, expected a string"},
        {&notify, R"({"title":"t","body":"b","level":null})", "invalid type: unit value, expected a string"},
        {&notify, R"({"title":"t"})", "missing field `body`"},
        {&notify, R"({"title":"t","body":"b","actions":"ok"})", "invalid type: string \"ok\", expected a sequence"},
        {&notify, R"({"title":"t","body":"b","actions":["ok",1]})", "invalid type: integer `1`, expected a string"},
        {&notify, R"(["t"])", "invalid length 1, expected struct NotifyPayload with 4 elements"},
        {&notify, "true", "invalid type: boolean `true`, expected struct NotifyPayload"},
        {&entry, R"({"name":"a"})", "missing field `data`"},
        {&entry, R"({"name":"a","data":"","size":-1})", "invalid value: integer `-1`, expected u64"},
        {&entry, R"({"name":"a","data":"","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {&entry, R"({"name":"a","data":"","size":2e3})", "invalid type: floating point `2000.0`, expected u64"},
        {&entry, R"({"name":"a","data":"","size":"5"})", "invalid type: string \"5\", expected u64"},
        // Keys are looked at in sorted order, so "data" is refused before "name".
        {&entry, R"({"name":1,"data":2})", "invalid type: integer `2`, expected a string"},
        {&entry, R"(["a","p"])", "invalid length 2, expected struct FileEntry with 4 elements"},
        {&entry, R"(["a","p","d",1,2])", "invalid length 5, expected fewer elements in array"},
        {&send, R"({"files":{}})", "invalid type: map, expected a sequence"},
        {&send, R"({"targetApp":"kicad"})", "missing field `files`"},
        {&send, R"({"files":[{"name":"a"}]})", "missing field `data`"},
        {&send, R"({"files":["a"]})", "invalid type: string \"a\", expected struct FileEntry"},
        {&send, R"([])", "invalid length 0, expected struct SendFilesPayload with 3 elements"},
        {&pull, R"({})", "missing field `files`"},
        {&pull, R"([])", "invalid length 0, expected struct PullFilesPayload with 1 element"},
        {&pull, R"([["a"],2])", "invalid length 2, expected fewer elements in array"},
        {&pull, R"({"files":[null]})", "invalid type: unit value, expected a string"},
        {&stream, R"("/home/u/a.txt")", "invalid type: string \"/home/u/a.txt\", expected struct StreamPayload"},
        {&stream, R"({"file_path":"x"})", "missing field `filePath`"},
        {&stream, R"([])", "invalid length 0, expected struct StreamPayload with 1 element"},
        {&stream, "12", "invalid type: integer `12`, expected struct StreamPayload"},
    };
    for (const auto& c : cases) EXPECT_EQ((*c.read)(json::parse(c.input)), c.error) << c.input;
}

TEST(Payloads, CommandDefaultsAndForms) {
    auto obj = read_command_payload(json::parse(R"({"app":"shell","command":"run","extra":1})"));
    ASSERT_TRUE(obj.ok()) << obj.error();
    EXPECT_EQ(obj->app, "shell");
    EXPECT_EQ(obj->command, "run");
    EXPECT_TRUE(obj->args.is_null());

    auto arr = read_command_payload(json::parse(R"(["desktop","open"])"));
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->app, "desktop");
    EXPECT_TRUE(arr->args.is_null());

    auto with_args = read_command_payload(json::parse(R"(["shell","run",{"command":"ls","timeout_secs":5}])"));
    ASSERT_TRUE(with_args.ok());
    EXPECT_EQ(with_args->args, (json{{"command", "ls"}, {"timeout_secs", 5}}));

    auto null_args = read_command_payload(json::parse(R"({"app":"a","command":"c","args":null})"));
    ASSERT_TRUE(null_args.ok());
    EXPECT_TRUE(null_args->args.is_null());
}

TEST(Payloads, NotifyDefaults) {
    auto n = read_notify_payload(json::parse(R"({"title":"T","body":"B"})"));
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n->level, "info");
    EXPECT_TRUE(n->actions.empty());
    auto full = read_notify_payload(json::parse(R"(["T","B","warning",["Open","Dismiss"]])"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->level, "warning");
    EXPECT_EQ(full->actions, (std::vector<std::string>{"Open", "Dismiss"}));
}

TEST(Payloads, FilesAndEntries) {
    auto e = read_file_entry(json::parse(R"({"name":"a.txt","data":"eA==","size":0})"));
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->path, "");
    EXPECT_EQ(e->size, 0u);
    // Integers made in code (signed) are as good as parsed ones.
    auto made = read_file_entry(json{{"name", "b"}, {"data", ""}, {"size", 7}});
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->size, 7u);
    auto big = read_file_entry(json::parse(R"(["n","p","d",18446744073709551615])"));
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->size, 18446744073709551615ull);

    auto s = read_send_files_payload(
        json::parse(R"({"files":[{"name":"a","data":"x"},["b","sub/b","y",1]],"destinationFolder":"in"})"));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->files.size(), 2u);
    EXPECT_EQ(s->files[1].path, "sub/b");
    EXPECT_EQ(s->target_app, "");
    EXPECT_EQ(s->destination_folder, "in");

    auto p = read_pull_files_payload(json::parse(R"({"files":["/a","/b"],"other":true})"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->files, (std::vector<std::string>{"/a", "/b"}));
    auto st = read_stream_payload(json::parse(R"(["/x"])"));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->file_path, "/x");
}

TEST(Payloads, ValueDescriptions) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "unit value"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {json(5u), "integer `5`"},
        {json(-3), "integer `-3`"},
        {json(1.5), "floating point `1.5`"},
        {json(3.0), "floating point `3.0`"},
        {json(1e21), "floating point `1000000000000000000000.0`"},
        {json(1e-7), "floating point `0.0000001`"},
        {json("x"), "string \"x\""},
        {json("a\"b\\c\nd\te\x01"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\""},
        {json("it's é"), "string \"it's é\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value.dump();
}

}  // namespace

// Moving the files' data out of the message must read exactly as reading a copy of it: the same
// entries with the same data, or the same refusal.
TEST(Payloads, TakingSendFilesReadsLikeReading) {
    const char* inputs[] = {
        R"({"files":[{"name":"a","data":"QUJD"},["b","sub/b","eHl6",1]],"destinationFolder":"in"})",
        R"([[{"name":"a","data":"QQ=="}],"app","dir"])",
        R"({"files":[{"name":"a","data":"QUJD","size":3},{"name":"b","path":"p","data":""}]})",
        R"({"files":[["a","p","QUJD"],["b","q","QQ==",2]]})",
        R"({"files":[{"name":"a","data":5}]})",
        R"({"files":[{"name":"a"}]})",
        R"({"files":[{"data":"QUJD"}]})",
        R"({"files":[["a","p"]]})",
        R"({"files":[["a","p",7]]})",
        R"({"files":[{"name":"a","data":"QUJD"},3]})",
        R"({"files":{"name":"a","data":"QUJD"}})",
        R"({"files":[]})",
        R"({"targetApp":"x"})",
        R"([])",
        R"("files")",
    };
    for (const char* input : inputs) {
        const json original = json::parse(input);
        auto read = read_send_files_payload(original);
        json given = original;
        auto taken = take_send_files_payload(given);
        ASSERT_EQ(read.ok(), taken.ok()) << input;
        if (!read.ok()) {
            EXPECT_EQ(read.error(), taken.error()) << input;
            continue;
        }
        EXPECT_EQ(read->target_app, taken->target_app) << input;
        EXPECT_EQ(read->destination_folder, taken->destination_folder) << input;
        ASSERT_EQ(read->files.size(), taken->files.size()) << input;
        for (std::size_t i = 0; i < read->files.size(); ++i) {
            EXPECT_EQ(read->files[i].name, taken->files[i].name) << input;
            EXPECT_EQ(read->files[i].path, taken->files[i].path) << input;
            EXPECT_EQ(read->files[i].data, taken->files[i].data) << input;
            EXPECT_EQ(read->files[i].size, taken->files[i].size) << input;
        }
    }
}
