/*
 * Fixes the JSON text of commands and responses in both directions. The tests work mostly from
 * tables: encoding is compared as exact text, while decoding is compared as whole values or by a
 * part of the error message. The table kEncodeCases is shared, so the text that one test demands
 * from the encoder is what the next one feeds to the decoder. Decoding skips members it does not
 * know but refuses wrong types and repeated known fields. Text that is not UTF-8 makes a command
 * fail to encode, whereas a response is repaired and still encoded.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ipc/protocol.hpp"

namespace orvel::ipc {
namespace {

namespace cmd = commands;
using config::ScaleMode;
using nlohmann::json;

// Renders a command for failure messages through the encoder under test. Encoding can fail, for
// instance on text that is not UTF-8, so the fallback names the kind of command and the message
// can still be printed.
std::string show(const Command& command) {
    auto text = encode_command(command);
    return text ? *text : "<unencodable " + std::string(command_tag(command)) + ">";
}

// --- Encoding commands -------------------------------------------------------

struct EncodeCase {
    Command command;
    // The complete encoded text. No row ends in a line feed, so adding the line's terminator is
    // not the encoder's job.
    std::string text;
};

// An optional that is not set is written as null and not left out, and defaults such as a max_fps
// of 60 are written too. Styles and durations become text: Wipe with Down gives "wipe:down", and
// 250000000 nanoseconds give "250ms", while the step rate stays a number. Workspace
// 18446744073709551615 is the largest 64-bit value and would lose its last digits on a detour
// through a double.
const std::vector<EncodeCase> kEncodeCases = {
    {cmd::Set{"/srv/walls", ScaleMode::Center, "DP-1", 300, true, true, 30},
     R"({"command":"set","source":"/srv/walls","mode":"center","monitor":"DP-1","interval_secs":300,)"
     R"("shuffle":true,"animate":true,"max_fps":30,"transition":null,"transition_duration":null,)"
     R"("transition_step_rate":null,"span":null,"recursive":false})"},
    {cmd::Set{.source = "x"},
     R"({"command":"set","source":"x","mode":null,"monitor":null,"interval_secs":null,)"
     R"("shuffle":false,"animate":false,"max_fps":60,"transition":null,"transition_duration":null,)"
     R"("transition_step_rate":null,"span":null,"recursive":false})"},
    {cmd::SetWorkspace{18446744073709551615u, "a b", ScaleMode::Tile},
     R"({"command":"set_workspace","workspace":18446744073709551615,"source":"a b","mode":"tile"})"},
    {cmd::Next{},
     R"({"command":"next","monitor":null,"transition":null,"transition_duration":null,"transition_step_rate":null})"},
    {cmd::Prev{"HDMI-1", config::TransitionStyle{config::TransitionKind::Wipe, config::WipeDirection::Down},
               config::Duration{0, 250'000'000}, config::StepRate{30}},
     R"({"command":"prev","monitor":"HDMI-1","transition":"wipe:down","transition_duration":"250ms",)"
     R"("transition_step_rate":30})"},
    {cmd::Random{}, R"({"command":"random","monitor":null})"},
    {cmd::Reload{}, R"({"command":"reload"})"},
    {cmd::Pause{}, R"({"command":"pause"})"},
    {cmd::Resume{}, R"({"command":"resume"})"},
    {cmd::Toggle{}, R"({"command":"toggle"})"},
    {cmd::Status{}, R"({"command":"status"})"},
    {cmd::List{"github://user/repo/path"}, R"({"command":"list","source":"github://user/repo/path"})"},
    {cmd::ClearCache{}, R"({"command":"clear_cache"})"},
    {cmd::Subscribe{{"workspace", "monitor"}}, R"({"command":"subscribe","events":["workspace","monitor"]})"},
    {cmd::Unsubscribe{}, R"({"command":"unsubscribe","events":[]})"},
    {cmd::QueryMonitors{}, R"({"command":"query_monitors"})"},
    {cmd::QueryCurrent{}, R"({"command":"query_current"})"},
    // Escapes where JSON needs them, raw UTF-8 elsewhere.
    {cmd::SetMonitor{"DP-1", "/a \"b\" \\c\n\x01 caf\xc3\xa9", std::nullopt},
     "{\"command\":\"set_monitor\",\"monitor\":\"DP-1\",\"source\":\"/a \\\"b\\\" \\\\c\\n\\u0001 caf\xc3\xa9\","
     "\"mode\":null,\"transition\":null,\"transition_duration\":null,\"transition_step_rate\":null,"
     "\"clear\":false,\"animate\":false,\"max_fps\":60}"},
    {cmd::SetMonitor{"DP-1", "a.png", std::nullopt,
                     config::TransitionStyle{config::TransitionKind::Grow, config::WipeDirection::Left,
                                             config::TransitionPoint{10, 20}}},
     R"({"command":"set_monitor","monitor":"DP-1","source":"a.png","mode":null,"transition":"grow:10,20",)"
     R"("transition_duration":null,"transition_step_rate":null,"clear":false,"animate":false,"max_fps":60})"},
    {cmd::Set{.source = "pano.jpg", .span = true},
     R"({"command":"set","source":"pano.jpg","mode":null,"monitor":null,"interval_secs":null,)"
     R"("shuffle":false,"animate":false,"max_fps":60,"transition":null,"transition_duration":null,)"
     R"("transition_step_rate":null,"span":true,"recursive":false})"},
};

TEST(CommandCodec, EncodesEveryKindInFieldOrder) {
    std::set<std::size_t> kinds;
    for (const auto& [command, text] : kEncodeCases) {
        // index() is the position of the alternative in the variant, so several rows of one kind
        // count once: the three rows for Set add a single entry.
        kinds.insert(command.index());
        EXPECT_EQ(show(command), text);
        // Ties the tag in the text to command_tag, which show and the error messages rely on
        // separately. Parsing the expected text also catches a row that is itself not valid JSON.
        EXPECT_EQ(json::parse(text).at("command"), command_tag(command)) << text;
    }
    // A kind added to Command without a row here makes this fail. That also keeps the round trip
    // in the next test complete, since it walks the same table.
    EXPECT_EQ(kinds.size(), std::variant_size_v<Command>) << "a kind is missing from the table";
}

// The input is the expected text and not fresh output of the encoder. The test above shows that
// the two are equal, so together they cover the round trip, and a mistake in the encoder cannot be
// hidden by a matching one in the decoder.
TEST(CommandCodec, DecodesWhatItEncodes) {
    for (const auto& [command, text] : kEncodeCases) {
        auto decoded = decode_command(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().report();
        EXPECT_EQ(*decoded, command) << text;
    }
}

TEST(CommandCodec, RefusesToEncodeTextThatIsNotUtf8) {
    // A Latin-1 file name: sending it "repaired" would name another file.
    auto encoded = encode_command(cmd::Set{.source = "/walls/caf\xe9.png"});
    // The byte e9 opens a three-byte UTF-8 sequence, and the full stop after it cannot continue
    // one. The same bytes in a response are replaced and not refused.
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "Command contains text that is not valid UTF-8");
}

// --- Decoding commands -------------------------------------------------------

struct DecodeCase {
    std::string text;
    Command command;
};

// Members may come in any order, and command itself need not be first. For optional fields null
// means the same as leaving them out. What counts as unknown depends on the command: list skips a
// monitor that next and random would read.
TEST(CommandCodec, DecodesDefaultsNullsAndUnknownMembers) {
    const std::vector<DecodeCase> cases = {
        {R"({"command":"set","source":"x"})", cmd::Set{.source = "x"}},
        {R"({"source":"x","mode":"center","command":"set"})", cmd::Set{.source = "x", .mode = ScaleMode::Center}},
        {R"({"command":"set","source":"x","mode":null,"monitor":null,"interval_secs":null})", cmd::Set{.source = "x"}},
        {R"({"command":"set","source":"x","max_fps":4294967295,"interval_secs":18446744073709551615})",
         cmd::Set{.source = "x", .interval_secs = 18446744073709551615u, .max_fps = 4294967295u}},
        {R"({"command":"set","source":"x","interval_secs":0,"max_fps":0})",
         cmd::Set{.source = "x", .interval_secs = 0, .max_fps = 0}},
        {R"({"command":"set_workspace","workspace":3,"source":"x"})", cmd::SetWorkspace{3, "x", std::nullopt}},
        {R"({"command":"next"})", cmd::Next{}},
        {R"({"command":"next","monitor":null})", cmd::Next{}},
        {R"({"command":"random","monitor":"DP-2"})", cmd::Random{"DP-2"}},
        {R"({"command":"pause","extra":1})", cmd::Pause{}},
        {R"({"extra":1,"command":"pause"})", cmd::Pause{}},
        {R"({"command":"list","source":"x","monitor":"ignored"})", cmd::List{"x"}},
        // Unknown members may repeat, and so may names inside them.
        {R"({"command":"pause","extra":1,"extra":2})", cmd::Pause{}},
        {R"({"command":"status","x":{"a":1,"a":2}})", cmd::Status{}},
        {R"({"command":"subscribe","events":[]})", cmd::Subscribe{}},
        {R"({"command":"set_monitor","mode":"fit","source":"s","monitor":"m"})",
         cmd::SetMonitor{"m", "s", ScaleMode::Fit}},
        // Dropping an output's own picture names no source.
        {R"({"command":"set_monitor","monitor":"m","clear":true})", cmd::SetMonitor{.monitor = "m", .clear = true}},
        {R"({"command":"set_monitor","monitor":"m","source":"a.gif","animate":true,"max_fps":24})",
         cmd::SetMonitor{.monitor = "m", .source = "a.gif", .animate = true, .max_fps = 24}},
        // The line's own terminator and any other whitespace around the value.
        {" \t{\"command\":\"toggle\"} \r\n", cmd::Toggle{}},
        {R"({"command":"list","source":"caf\u00e9 \ud83d\ude00"})", cmd::List{"caf\xc3\xa9 \xf0\x9f\x98\x80"}},
    };
    for (const auto& [text, command] : cases) {
        auto decoded = decode_command(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().report();
        // Comparing whole commands also checks the fields that the text leaves out, so a wrong
        // default shows up here.
        EXPECT_EQ(*decoded, command) << text << " gave " << show(*decoded);
    }
}

// Used for malformed commands and for malformed replies alike.
struct RejectCase {
    std::string text;
    std::string fault;  // a part of the error's message
};

// Null is refused where a field has no empty state, as with source, shuffle, max_fps and events.
// set_monitor needs a source here, while the row with clear set to true in the test above does
// without one. Anything but white space after the object is a syntax error, so two commands in one
// text are refused and the first is not carried out.
TEST(CommandCodec, RejectsMalformedRequests) {
    // The numeric rows sit just outside the range: 4294967296 is 2^32 and 18446744073709551616 is
    // 2^64. 60.0 is refused although it is whole, because the JSON library reads it as floating
    // point. A null counts as an occurrence, so a monitor of null followed by "DP-1" is a
    // duplicate. In the last row the length of 20 takes in the NUL after the 19 bytes of the
    // object.
    const std::vector<RejectCase> cases = {
        {"", "unexpected end of input"},
        {"\n", "unexpected end of input"},
        {"garbage", "syntax error"},
        {"[]", "expected a JSON object"},
        {R"(["set","x"])", "expected a JSON object"},
        {R"("pause")", "expected a JSON object"},
        {"{}", "missing field `command`"},
        {R"({"command":5})", "field `command`"},
        {R"({"command":null})", "field `command`"},
        {R"({"command":"Pause"})", "unknown command"},
        {R"({"command":"nope"})", "unknown command"},
        {R"({"command":"set"})", "missing field `source`"},
        {R"({"command":"set","source":null})", "field `source`"},
        {R"({"command":"set","source":"x","shuffle":null})", "field `shuffle`"},
        {R"({"command":"set","source":"x","animate":"true"})", "field `animate`"},
        {R"({"command":"set","source":"x","max_fps":null})", "field `max_fps`"},
        {R"({"command":"set","source":"x","mode":"zoom"})", "field `mode`"},
        {R"({"command":"set","source":"x","mode":"Fill"})", "field `mode`"},
        {R"({"command":"set","source":"x","monitor":1})", "field `monitor`"},
        {R"({"command":"set","source":"x","interval_secs":"300"})", "field `interval_secs`"},
        {R"({"command":"set","source":"x","interval_secs":1.5})", "field `interval_secs`"},
        {R"({"command":"set","source":"x","interval_secs":-1})", "field `interval_secs`"},
        {R"({"command":"set","source":"x","interval_secs":18446744073709551616})", "field `interval_secs`"},
        {R"({"command":"set","source":"x","max_fps":4294967296})", "field `max_fps`"},
        {R"({"command":"set","source":"x","max_fps":-1})", "field `max_fps`"},
        {R"({"command":"set","source":"x","max_fps":60.0})", "field `max_fps`"},
        {R"({"command":"set_workspace","workspace":-1,"source":"x"})", "field `workspace`"},
        {R"({"command":"set_workspace","source":"x"})", "missing field `workspace`"},
        {R"({"command":"set_monitor","monitor":"DP-1"})", "missing field `source`"},
        {R"({"command":"set_monitor","source":"x"})", "missing field `monitor`"},
        {R"({"command":"list"})", "missing field `source`"},
        {R"({"command":"next","monitor":{}})", "field `monitor`"},
        {R"({"command":"set","source":"x","transition":"dissolve"})", "field `transition`"},
        {R"({"command":"next","transition_duration":"11s"})", "field `transition_duration`"},
        {R"({"command":"prev","transition_duration":300})", "field `transition_duration`"},
        {R"({"command":"set_monitor","monitor":"a","source":"x","transition_step_rate":0})",
         "field `transition_step_rate`"},
        {R"({"command":"set","source":"x","transition_step_rate":241})", "field `transition_step_rate`"},
        {R"({"command":"subscribe"})", "missing field `events`"},
        {R"({"command":"subscribe","events":null})", "field `events`"},
        {R"({"command":"unsubscribe","events":["a",1]})", "field `events`"},
        {R"({"command":"set","source":"x","source":"y"})", "duplicate field `source`"},
        {R"({"command":"next","monitor":null,"monitor":"DP-1"})", "duplicate field `monitor`"},
        {R"({"command":"pause","command":"pause"})", "duplicate field `command`"},
        {R"({"command":"pause"}{"command":"pause"})", "syntax error"},
        {"{\"command\":\"pause\"}\n{\"command\":\"pause\"}", "syntax error"},
        {R"({"command":"pause"} x)", "syntax error"},
        {R"({"command":"pause",})", "syntax error"},
        {R"({"command":"pause"} // note)", "syntax error"},
        {"{\"command\":\"list\",\"source\":\"\xff\"}", "UTF-8"},
        {R"({"command":"list","source":"\ud800"})", "surrogate"},
        {std::string("{\"command\":\"pause\"}\0", 20), "syntax error"},
    };
    for (const auto& [text, fault] : cases) {
        auto decoded = decode_command(text);
        // A row that decodes by mistake is recorded and skipped, so error() is not called on a
        // good result and the remaining rows still run.
        if (decoded) {
            ADD_FAILURE() << text << " decoded to " << show(*decoded);
            continue;
        }
        // Only the message is searched, not the causes, so a field name that appeared in a cause
        // alone would not pass.
        EXPECT_NE(decoded.error().message().find(fault), std::string::npos)
            << text << " failed with " << decoded.error().report();
    }
}

// --- Responses ---------------------------------------------------------------

TEST(ResponseCodec, EncodesTheThreeShapes) {
    // Parts that are absent are left out, unlike the nulls in commands. Data that is present but
    // null is written, which separates ok_with(nullptr) from ok(). A default Response is a failure
    // without a reason, and causes is written only when the error brings some.
    const std::vector<std::pair<Response, std::string>> cases = {
        {Response::ok(), R"({"success":true})"},
        {Response{}, R"({"success":false})"},
        {Response::err("No active playlist"), R"({"success":false,"error":"No active playlist"})"},
        {Response::ok_with(json::array()), R"({"success":true,"data":[]})"},
        {Response::ok_with(nullptr), R"({"success":true,"data":null})"},
        {Response{true, json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, "e"},
         R"({"success":true,"data":{"a":{"b":3,"y":2},"z":1},"error":"e"})"},
        // Replies carry whatever the daemon found, file names included; text
        // that is not UTF-8 is repaired rather than breaking the reply.
        {Response::err("Failed to read /walls/caf\xe9.png"),
         "{\"success\":false,\"error\":\"Failed to read /walls/caf\xef\xbf\xbd.png\"}"},
        // A failure's causes follow its error, outermost first.
        {Response::err(Error("Failed to read file: /a.png", {"No such file or directory (os error 2)"})),
         R"json({"success":false,"error":"Failed to read file: /a.png","causes":["No such file or directory (os error 2)"]})json"},
    };
    for (const auto& [response, text] : cases) EXPECT_EQ(encode_response(response), text);
}

TEST(ResponseCodec, SortsObjectKeysByBytesWhateverTheBuildOrder) {
    // ordered_json keeps the order of insertion, so sorted output can only come from the encoder.
    // Plain json would have sorted the keys already, and the test would prove nothing.
    nlohmann::ordered_json built;
    // In bytes the order is B (42), _ (5f), a (61), aa, b (62) and last the accented letter (c3).
    // That last place needs an unsigned comparison, since as a signed char c3 is negative and
    // would come first.
    for (const char* key : {"\xc3\xa9", "b", "aa", "a", "_", "B"}) built[key] = nlohmann::ordered_json::object();
    // z goes in before m, so the nested object has to be sorted as well and not only the top
    // level.
    built["b"]["z"] = 1;
    built["b"]["m"] = 2;
    EXPECT_EQ(encode_response(Response::ok_with(built)),
              "{\"success\":true,\"data\":{\"B\":{},\"_\":{},\"a\":{},\"aa\":{},\"b\":{\"m\":2,\"z\":1},"
              "\"\xc3\xa9\":{}}}");
}

// Null data decodes to the same value as no data at all. A response built with ok_with(nullptr)
// therefore does not survive the round trip: it is written with a data of null and read back as
// ok(). Null for error and causes likewise means that they are absent.
TEST(ResponseCodec, DecodesRepliesWithNullsAndUnknownMembers) {
    const std::vector<std::pair<std::string, Response>> cases = {
        {R"({"success":true})", Response::ok()},
        {"{\"success\":false,\"error\":\"No active playlist\"}\n", Response::err("No active playlist")},
        {R"({"success":true,"data":null,"error":null})", Response::ok()},
        {R"({"error":"x","extra":[1,2],"success":false})", Response::err("x")},
        {R"({"success":true,"data":[]})", Response::ok_with(json::array())},
        {R"({"success":true,"data":{"b":{"d":1,"c":2},"a":"x"}})",
         Response::ok_with(json{{"a", "x"}, {"b", {{"c", 2}, {"d", 1}}}})},
        {R"({"success":false,"error":"x","causes":["y","z"]})", Response::err(Error("x", {"y", "z"}))},
        {R"({"success":false,"error":"x","causes":null})", Response::err("x")},
    };
    for (const auto& [text, response] : cases) {
        auto decoded = decode_response(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().report();
        EXPECT_EQ(*decoded, response) << text;
    }
}

// success is the one member that must be there, and only a real boolean will do. error must be a
// string or null, and causes must be null or an array that holds nothing but strings. An empty
// text is a decoding error of its own and does not turn into a Response with success false.
TEST(ResponseCodec, RejectsMalformedReplies) {
    const std::vector<RejectCase> cases = {
        {"", "unexpected end of input"},  // the daemon hung up without a reply
        {"\n", "unexpected end of input"},
        {"[true]", "expected a JSON object"},
        {"{}", "missing field `success`"},
        {R"({"success":"true"})", "field `success`"},
        {R"({"success":null})", "field `success`"},
        {R"({"success":true,"error":5})", "field `error`"},
        {R"({"success":true,"success":false})", "duplicate field `success`"},
        {R"({"success":false,"error":"x","causes":"y"})", "field `causes`"},
        {R"({"success":false,"error":"x","causes":[1]})", "field `causes`"},
        {R"({"success":true} {})", "syntax error"},
    };
    for (const auto& [text, fault] : cases) {
        auto decoded = decode_response(text);
        if (decoded) {
            // Only the text is printed, because show takes a Command and has no counterpart for
            // responses.
            ADD_FAILURE() << text << " decoded";
            continue;
        }
        EXPECT_NE(decoded.error().message().find(fault), std::string::npos)
            << text << " failed with " << decoded.error().report();
    }
}

}  // namespace
}  // namespace orvel::ipc
