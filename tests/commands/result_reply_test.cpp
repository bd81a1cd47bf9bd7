// The one rule that turns a service's JSON result into the server's command_result.
#include "commands/result_reply.hpp"

#include <gtest/gtest.h>

using namespace vorn;
using nlohmann::json;

namespace {

std::string reply_text(const json& result) { return *commands::result_reply("r-1", result).to_text(); }

TEST(ResultReply, Table) {
    struct Case {
        const char* name;
        json result;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"data folded with the output, drive paths rewritten at any depth",
         json::parse(R"({"success":true,"output":"done","data":{"z":[{"p":"C:\\Users\\x"}],"a":"d:\\keep\\me","rel":"dir\\f"}})"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"","output":"{\"data\":{\"a\":\"d:/keep/me\",\"rel\":\"dir\\\\f\",\"z\":[{\"p\":\"C:/Users/x\"}]},\"message\":\"done\"}","success":true}})"},
        {"null data still folds",
         json::parse(R"({"success":true,"data":null})"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"","output":"{\"data\":null,\"message\":\"\"}","success":true}})"},
        {"no data: the output as it is",
         json::parse(R"({"success":true,"output":"C:\\raw"})"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"","output":"C:\\raw","success":true}})"},
        {"success only for JSON true",
         json::parse(R"({"success":"true","output":7,"error":"bad"})"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"bad","output":"","success":false}})"},
        {"missing success",
         json::parse(R"({"output":"x"})"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"","output":"x","success":false}})"},
        {"reply extras copied, other keys not",
         json::parse(R"({"success":false,"error":"busy","errorCode":"main_thread_busy","_hint":null,"progress":{"pct":5},"secret":1})"),
         R"({"type":"command_result","id":"r-1","payload":{"_hint":null,"error":"busy","errorCode":"main_thread_busy","output":"","progress":{"pct":5},"success":false}})"},
        {"not an object",
         json::parse(R"([1,2])"),
         R"({"type":"command_result","id":"r-1","payload":{"error":"","output":"","success":false}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_text(c.result), c.expected) << c.name;
}

TEST(ResultReply, DataReachesTheServerOnlyInsideTheOutput) {
    auto m = commands::result_reply("r-2", json::parse(R"({"success":true,"data":{"k":"v"}})"));
    EXPECT_FALSE(m.payload.contains("data"));
}

}  // namespace
