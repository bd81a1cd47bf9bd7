// The caption request: argument reading, the hide and clear answers, and the show that can only
// fail here after its short wait.
#include "desktop/caption.hpp"
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

class Caption : public DesktopFixture {
protected:
    DesktopReply caption(const json& args) {
        auto [ctx, writer] = RecordingWriter::context("Lab");
        run_async(desktop::handle_caption("cap-1", args, ctx));
        auto frames = writer->frames();
        EXPECT_EQ(frames.size(), 1u);
        DesktopReply r;
        if (frames.empty()) return r;
        auto j = json::parse(frames[0].text);
        EXPECT_EQ(j["id"], "cap-1");
        r.raw = frames[0].text;
        r.success = j["payload"]["success"];
        r.output = j["payload"]["output"];
        r.error = j["payload"]["error"];
        return r;
    }
};

TEST_F(Caption, ReadsArguments) {
    auto a = desktop::read_caption_args(
        json::parse(R"({"text":"Hi","action":"show","id":"c1","position":"top","x":100,"y":2.5,"size":"",)"
                    R"("font_size":-3,"duration":0,"other":[1]})"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->text, "Hi");
    EXPECT_EQ(a->action, "show");
    EXPECT_EQ(a->id, "c1");
    EXPECT_EQ(a->position, "top");
    EXPECT_EQ(a->x, 100.0);
    EXPECT_EQ(a->y, 2.5);
    EXPECT_EQ(a->size, "");
    EXPECT_EQ(a->font_size, -3);
    EXPECT_EQ(a->duration, 0u);

    auto nulls = desktop::read_caption_args(json::parse("[null,null,null,null,null,null,null,null,null]"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->text || nulls->x || nulls->font_size || nulls->duration);
    auto arr = desktop::read_caption_args(json::parse(R"(["t","hide","i","p",1,2,"s",3,4])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->action, "hide");
    EXPECT_EQ(arr->font_size, 3);
    EXPECT_EQ(arr->duration, 4u);

    const std::vector<std::pair<std::string, std::string>> invalid = {
        {R"({"duration":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"duration":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"fontSize":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"fontSize":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"fontSize":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"x":"12"})", "invalid type: string \"12\", expected f64"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"fontSize":12,"font_size":null})", "duplicate field `fontSize`"},
        {R"([null,null,null,null,null,null,null,null])", "invalid length 8, expected struct CaptionArgs with 9 elements"},
        {R"([null,null,null,null,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
        {R"("show this")", "invalid type: string \"show this\", expected struct CaptionArgs"},
        {"null", "invalid type: unit value, expected struct CaptionArgs"},
    };
    for (const auto& [text, error] : invalid) {
        auto r = desktop::read_caption_args(json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST_F(Caption, HideClearAndEmptyAnswerAtOnce) {
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"action", "hide"}, {"text", "x"}}, "Caption dismissed"},
        {json::object(), "Caption dismissed"},
        {{{"text", ""}}, "Caption dismissed"},
        {json::parse("[null,null,null,null,null,null,null,null,null]"), "Caption dismissed"},
        {{{"action", "force-clear"}, {"text", "x"}}, "Force-cleared 0 caption window(s)"},
    };
    // Only a show waits before the overlay step: with that wait made long, these still come back.
    timings_.caption_show_delay = 20s;
    core::set_timings(timings_);
    for (const auto& [args, output] : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = caption(args);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << args.dump();
        EXPECT_TRUE(r.success) << args.dump();
        EXPECT_EQ(r.output, output) << args.dump();
        EXPECT_EQ(r.error, "");
    }
}

TEST_F(Caption, ShowFailsAfterItsWait) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = caption({{"text", "Build \"ok\"\n"}});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 80ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(r.raw, R"({"type":"command_result","id":"cap-1","payload":{"error":"Caption window creation failed or timed out",)"
                     R"("output":"{\"id\":\"_default\",\"text\":\"Build \\\"ok\\\"\\n\",\"visible\":false}","success":false}})");
    auto lines = logs_.lines();
    std::size_t info = lines.size(), warn = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text == R"(Caption: id="_default", text="Build \"ok\"\n", position=bottom, x=None, y=None, )"
                             R"(size=medium, fontSize=None, duration=4000ms)" &&
            lines[i].level == spdlog::level::info)
            info = i;
        if (lines[i].text == "Caption overlay is only supported on Windows" && lines[i].level == spdlog::level::warn)
            warn = i;
    }
    ASSERT_LT(info, lines.size());
    ASSERT_LT(warn, lines.size());
    EXPECT_LT(info, warn);
}

TEST_F(Caption, ShowWithEveryValue) {
    timings_.caption_show_delay = 1ms;
    core::set_timings(timings_);
    auto r = caption({{"text", "T"}, {"action", "HIDE"}, {"id", ""}, {"position", ""}, {"x", 100}, {"y", -0.5},
                      {"size", "large"}, {"fontSize", 18}, {"duration", 1500}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, R"({"id":"_default","text":"T","visible":false})");
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               R"(Caption: id="_default", text="T", position=, x=Some(100.0), y=Some(-0.5), size=large, )"
                               R"(fontSize=Some(18), duration=1500ms)"));
    r = caption({{"text", "T"}, {"id", "mine"}, {"x", 1e20}, {"y", 0.00001}});
    EXPECT_EQ(r.output, R"({"id":"mine","text":"T","visible":false})");
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               R"(Caption: id="mine", text="T", position=bottom, x=Some(1e20), y=Some(1e-5), size=medium, )"
                               R"(fontSize=None, duration=4000ms)"));
}

TEST_F(Caption, InvalidArgumentsAreRefused) {
    for (const auto& [args, error] : std::vector<std::pair<json, std::string>>{
             {nullptr, "Invalid caption args: invalid type: unit value, expected struct CaptionArgs"},
             {"text", "Invalid caption args: invalid type: string \"text\", expected struct CaptionArgs"},
             {{{"text", "x"}, {"duration", -5}}, "Invalid caption args: invalid value: integer `-5`, expected u64"},
         }) {
        auto r = caption(args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, error);
    }
}

}  // namespace
}  // namespace vorn::test
