/*
 * Tests the shared tool layer: the typed input readers and WholeNumber's clamping,
 * DecodeRecordList's handling of nulls and type faults, ResolvePath and the schema builders, the
 * registry's lookup, filtering, unknown-name result and pass-through of executors, and the
 * permission helpers and JSON forms of results. EchoTool's output names the tool, the session and
 * the input it got, so each test can see which executor ran and with what. Most tests build their
 * own Registry. Two check the process-wide one: that concurrent first callers share one instance,
 * and that every tool it holds is a known built-in with a well-formed definition and target.
 */
#include "internal/tool/tool.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The names every built-in tool must carry; the registry may hold only these.
const std::set<std::string> kBuiltinNames = {
    "read",       "write", "edit",     "multiedit",  "patch",    "apply_patch", "bash",
    "glob",       "grep",  "ls",       "codesearch", "webfetch", "WebSearch",   "todo_read",
    "todo_write", "task",  "question", "skill",      "batch",    "plan_enter",  "plan_exit",
    "Git",        "LSP",   "MCP",      "Docker",     "Image",
};

// Output is name:session:input-dump, for example echo:s1:{"a":2.5}.
ToolDef EchoTool(std::string name) {
  return ToolDef{
      .Name = name,
      .Description = "echoes " + name,
      .Parameters = ObjectSchema(Json::object()),
      .Execute = [name](const Context&, const ToolContext& tctx,
                        const Json& input) -> Result<ToolResult> {
        return TextResult(name + ":" + tctx.SessionID + ":" + input.dump());
      },
  };
}

// Lists a table's keys, checking along the way that each entry is stored under its own def's Name.
std::vector<std::string> Keys(const ToolTable& t) {
  std::vector<std::string> out;
  for (const auto& [name, def] : t) {
    EXPECT_EQ(name, def->Name);
    out.push_back(name);
  }
  return out;
}

TEST(InputTest, WrongTypeIsAbsent) {
  // One value of each JSON type, plus strings that look like a number or a boolean, which must not
  // count as those types.
  Json in = Json::parse(R"({"s":"x","n":7.9,"neg":-7.9,"b":true,"nul":null,
                            "ns":"5","bs":"true","a":[1],"o":{"k":1}})");
  EXPECT_EQ(InputString(in, "s"), "x");
  EXPECT_EQ(InputString(in, "n"), std::nullopt);
  EXPECT_EQ(InputString(in, "nul"), std::nullopt);
  EXPECT_EQ(InputString(in, "missing"), std::nullopt);
  EXPECT_EQ(InputString(in, "S"), std::nullopt);  // keys are exact
  EXPECT_EQ(InputNumber(in, "ns"), std::nullopt);
  EXPECT_EQ(InputBool(in, "bs"), std::nullopt);
  EXPECT_EQ(InputBool(in, "b"), true);
  // Cut toward zero, not floored: 7.9 gives 7 and -7.9 gives -7.
  EXPECT_EQ(InputInt(in, "n"), 7);
  EXPECT_EQ(InputInt(in, "neg"), -7);
  EXPECT_NE(InputArray(in, "a"), nullptr);
  // Arrays and objects are told apart: each reader rejects the other kind.
  EXPECT_EQ(InputArray(in, "o"), nullptr);
  EXPECT_NE(InputObject(in, "o"), nullptr);
  EXPECT_EQ(InputObject(in, "a"), nullptr);
  // No arguments at all, or arguments that are not an object.
  for (const Json& none : {Json(), Json::array({1}), Json("path")}) {
    // Null, an array or a bare string as the whole input all read as every key absent.
    EXPECT_EQ(InputString(none, "path"), std::nullopt);
    EXPECT_EQ(InputValue(none, "path"), nullptr);
  }
}

TEST(InputTest, PositiveWholeNumbers) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // 0.5 passes the greater-than-zero test and only then is cut to 0. Zero, negatives, a numeric
  // string and null give nullopt. 1e300 and 2^64-1, read as a double, both clamp to the maximum.
  const Case cases[] = {
      {R"({"v":7})", 7},
      {R"({"v":7.9})", 7},
      {R"({"v":0.5})", 0},  // positive, so used, then cut
      {R"({"v":0})", std::nullopt},
      {R"({"v":-3})", std::nullopt},
      {R"({"v":"7"})", std::nullopt},
      {R"({"v":null})", std::nullopt},
      {R"({"v":1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"v":18446744073709551615})", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputPositiveInt(Json::parse(c.json), "v"), c.want) << c.json;
  }
}

TEST(InputTest, WholeNumberClampsBeforeConverting) {
  EXPECT_EQ(WholeNumber(-7.9), -7);
  EXPECT_EQ(WholeNumber(std::nan("")), 0);
  EXPECT_EQ(WholeNumber(INFINITY), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(WholeNumber(-INFINITY), std::numeric_limits<int64_t>::min());
  // Exactly 2^63, one past the largest int64, already clamps to the maximum.
  EXPECT_EQ(WholeNumber(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(WholeNumber(-1e30), std::numeric_limits<int64_t>::min());
}

// A record with a string, a boolean and a string list, enough to use each reader kind.
struct Rec {
  std::string Name;
  bool Flag = false;
  std::vector<std::string> Tags;
};

Result<std::vector<Rec>> DecodeRecs(const Json* v) {
  return DecodeRecordList<Rec>(v, "Rec", [](platform::JsonReader& r, Rec& rec) {
    r.Str("name", rec.Name);
    r.Bool("flag", rec.Flag);
    r.StrList("tags", rec.Tags);
  });
}

TEST(InputTest, RecordLists) {
  // ok holds a record with an unknown extra key, one with only tags, and a null element. Each of
  // the other keys holds one kind of input that is null or wrong.
  Json in = Json::parse(
      R"({"ok":[{"name":"a","flag":true,"extra":1},{"tags":["x"]},null],
          "nul":null,"obj":{"name":"a"},"elem":[1],"field":[{"name":5}]})");
  auto ok = DecodeRecs(&in["ok"]);
  ASSERT_TRUE(ok) << ok.error().What();
  // Three records: the null element still takes a slot, as an empty Rec.
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].Name, "a");
  EXPECT_TRUE((*ok)[0].Flag);
  EXPECT_EQ((*ok)[1].Name, "");
  EXPECT_EQ((*ok)[1].Tags, std::vector<std::string>{"x"});
  EXPECT_EQ((*ok)[2].Name, "");

  // A null value or an absent key gives an empty list, not an error.
  auto nul = DecodeRecs(&in["nul"]);
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->empty());
  auto missing = DecodeRecs(InputValue(in, "missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // Unlike scalar parameters, a wrong type inside a record list is an error.
  for (const char* key : {"obj", "elem", "field"}) {
    // obj is not a list, elem's element 1 is not an object, and field's name is a number. All
    // three fail with the decoder's text.
    auto bad = DecodeRecs(&in[key]);
    ASSERT_FALSE(bad) << key;
    EXPECT_THAT(bad.error().What(), StartsWith("json: cannot unmarshal")) << key;
  }
}

TEST(InputTest, ResolvePath) {
  struct Case {
    const char* work_dir;
    const char* path;
    const char* want;
  };
  // A relative path is joined and cleaned, and an absolute path keeps its dot segments. With no
  // work dir, a relative path is left as written, uncleaned.
  const Case cases[] = {
      {"/w", "a/b.txt", "/w/a/b.txt"},
      {"/w/x", "../y/./f", "/w/y/f"},
      {"/w", "/abs/./f", "/abs/./f"},  // absolute: used as given
      {"", "rel/../f", "rel/../f"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.work_dir, c.path), c.want) << c.path;
}

TEST(SchemaTest, ShapesAndRequiredLeftOutWhenEmpty) {
  Json props = Json::object();
  props["path"] = SchemaProperty("string", "p");
  Json with = ObjectSchema(props, {"path"});
  // The expected text has its keys in alphabetical order, as this Json dumps them. required is
  // present because one name was given.
  EXPECT_EQ(with.dump(), R"({"properties":{"path":{"description":"p","type":"string"}},)"
                         R"("required":["path"],"type":"object"})");
  // With no required names the key is left out, while properties stays an object.
  Json without = ObjectSchema(Json::object());
  EXPECT_FALSE(without.contains("required"));
  EXPECT_TRUE(without["properties"].is_object());
}

TEST(RegistryTest, LookupIsExact) {
  Registry reg;
  reg.Register(EchoTool("read"));
  ASSERT_NE(reg.Get("read"), nullptr);
  EXPECT_EQ(reg.Get("read")->Description, "echoes read");
  // Names are case-sensitive, and the empty name matches nothing.
  EXPECT_EQ(reg.Get("Read"), nullptr);
  EXPECT_EQ(reg.Get(""), nullptr);
  // Same name replaces.
  ToolDef again = EchoTool("read");
  again.Description = "second";
  // Registering the same name replaces the entry: there is still one tool, now with the new
  // description.
  reg.Register(again);
  EXPECT_EQ(reg.List().size(), 1u);
  EXPECT_EQ(reg.Get("read")->Description, "second");
}

TEST(RegistryTest, Filtering) {
  Registry reg;
  for (const char* n : {"read", "write", "ls"}) reg.Register(EchoTool(n));
  EXPECT_THAT(Keys(reg.GetAll()), UnorderedElementsAre("read", "write", "ls"));
  EXPECT_THAT(Keys(reg.GetFiltered({})), UnorderedElementsAre("read", "write", "ls"));
  // Duplicates appear once and unknown names are skipped. A list of only unknown names gives an
  // empty table, not all tools.
  EXPECT_THAT(Keys(reg.GetFiltered({"read", "nope", "read"})), UnorderedElementsAre("read"));
  EXPECT_TRUE(reg.GetFiltered({"nope"}).empty());

  // Descriptions and schemas are carried over from each registered def.
  auto pts = reg.ToProviderTools({"ls", "write"});
  ASSERT_EQ(pts.size(), 2u);
  for (const auto& pt : pts) {
    EXPECT_EQ(pt.Description, "echoes " + pt.Name);
    EXPECT_EQ(pt.InputSchema, reg.Get(pt.Name)->Parameters);
  }
}

TEST(RegistryTest, ExecuteUnknownTool) {
  Registry reg;
  for (const char* n : {"read", "write", "ls"}) reg.Register(EchoTool(n));
  // A name in the wrong case is unknown. The registry answers with an error result, not an error
  // value.
  auto r = reg.Execute(Context(), {}, "Read", Json::object());
  ASSERT_TRUE(r);  // no error value
  EXPECT_TRUE(r->IsError);
  const std::string prefix = "Unknown tool: Read. Available tools: [";
  ASSERT_THAT(r->Output, StartsWith(prefix));
  ASSERT_EQ(r->Output.back(), ']');
  // Takes the names between the prefix and the closing bracket and splits them on spaces. Their
  // order is not checked.
  std::string inner = r->Output.substr(prefix.size(), r->Output.size() - prefix.size() - 1);
  EXPECT_THAT(platform::Split(inner, " "), UnorderedElementsAre("read", "write", "ls"));
}

TEST(RegistryTest, ExecutePassesThrough) {
  Registry reg;
  reg.Register(EchoTool("echo"));
  // This executor's error value must come back as is, not turned into an IsError result.
  reg.Register(ToolDef{.Name = "fails",
                       .Execute = [](const Context&, const ToolContext&,
                                     const Json&) -> Result<ToolResult> { return Fail("boom"); }});
  // A tool may run another through the registry: no lock is held meanwhile.
  reg.Register(ToolDef{.Name = "outer",
                       .Execute = [&reg](const Context& ctx, const ToolContext& tctx,
                                         const Json&) -> Result<ToolResult> {
                         // The nested call runs while the outer call is still in progress, so
                         // Execute must hold no lock across an executor.
                         return reg.Execute(ctx, tctx, "echo", Json{{"k", 1}});
                       }});

  auto r = reg.Execute(Context(), {.SessionID = "s1"}, "echo", Json{{"a", 2.5}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Output, R"(echo:s1:{"a":2.5})");

  auto f = reg.Execute(Context(), {}, "fails", Json());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().What(), "boom");

  // The inner call receives the outer call's ToolContext, so its output carries session s2 along
  // with the inner input.
  auto o = reg.Execute(Context(), {.SessionID = "s2"}, "outer", Json());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Output, R"(echo:s2:{"k":1})");
}

TEST(RegistryTest, ConcurrentCallsDoNotSerialise) {
  // Two calls that wait for each other finish only if they run at once.
  Registry reg;
  std::atomic<int> arrived{0};
  // Each call counts itself in, then spins until both calls have arrived or the context is done.
  reg.Register(ToolDef{
      .Name = "meet",
      .Execute = [&](const Context& ctx, const ToolContext&, const Json&) -> Result<ToolResult> {
        arrived++;
        while (arrived.load() < 2 && !ctx.Done()) std::this_thread::yield();
        return TextResult("met");
      }});
  // The timeout bounds the spin, so the test ends even if the calls were run one after the other.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(10));
  std::vector<std::string> outs(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { outs[i] = reg.Execute(ctx, {}, "meet", Json())->Output; });
  }
  for (auto& t : threads) t.join();
  cancel();
  EXPECT_EQ(arrived.load(), 2);
  EXPECT_EQ(outs, (std::vector<std::string>{"met", "met"}));
}

TEST(RegistryTest, ProcessRegistryIsOneAndHoldsBuiltins) {
  // Eight threads race the first call, and every one must get the same address.
  std::vector<Registry*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &GetRegistry(); });
  }
  for (auto& t : threads) t.join();
  for (Registry* r : seen) EXPECT_EQ(r, seen[0]);

  Registry& reg = GetRegistry();
  for (const char* n : {"read", "write", "ls"}) EXPECT_NE(reg.Get(n), nullptr) << n;
  // Every registered tool must be a listed built-in, with a description, an object schema with
  // properties, and an executor.
  for (const auto& [name, def] : reg.GetAll()) {
    EXPECT_TRUE(kBuiltinNames.contains(name)) << "unexpected tool " << name;
    EXPECT_FALSE(def->Description.empty()) << name;
    // value gives "" when the schema has no type key.
    EXPECT_EQ(def->Parameters.value("type", ""), "object") << name;
    EXPECT_TRUE(def->Parameters["properties"].is_object()) << name;
    EXPECT_TRUE(def->Execute) << name;
  }
}

TEST(RegistryTest, DeclaredTargetsAreArgumentsOfTheirOwnSchema) {
  // The tools expected to declare a target, and its kind; every other registered tool must declare
  // kNone.
  const std::map<std::string, ToolTarget::Kind> want = {
      {"read", ToolTarget::Kind::kPath},    {"write", ToolTarget::Kind::kPath},
      {"edit", ToolTarget::Kind::kPath},    {"multiedit", ToolTarget::Kind::kPath},
      {"ls", ToolTarget::Kind::kPath},      {"glob", ToolTarget::Kind::kPath},
      {"grep", ToolTarget::Kind::kPath},    {"codesearch", ToolTarget::Kind::kPath},
      {"LSP", ToolTarget::Kind::kPath},     {"Image", ToolTarget::Kind::kPath},
      {"bash", ToolTarget::Kind::kCommand},
  };
  for (const auto& [name, def] : GetRegistry().GetAll()) {
    auto it = want.find(name);
    const ToolTarget::Kind kind = it == want.end() ? ToolTarget::Kind::kNone : it->second;
    EXPECT_EQ(def->Target.kind, kind) << name;
    if (kind == ToolTarget::Kind::kNone) continue;
    const Json& props = def->Parameters["properties"];
    // The declared key must be a string property of the tool's own schema, so the rules and the
    // executor read an argument the model is told about.
    ASSERT_TRUE(props.contains(def->Target.key)) << name << " " << def->Target.key;
    EXPECT_EQ(props[def->Target.key]["type"], "string") << name;
  }
}

TEST(ToolContextTest, PermissionCallback) {
  // With no CheckPermission set, every helper answers Ok.
  ToolContext open;
  EXPECT_TRUE(open.Permit("edit", Json{{"path", "/x"}}));
  EXPECT_TRUE(open.PermitPath("patch", "/x"));
  EXPECT_TRUE(open.PermitOpened("read", "/x"));

  std::vector<std::string> asked;
  // Records each ask as the tool, then the input dump or the path, then " opened" for
  // PermitOpened. It refuses anything that mentions /secret.
  ToolContext guarded{.CheckPermission = [&](const PermissionAsk& ask) -> Status {
    const std::string what = ask.Input != nullptr ? ask.Input->dump() : std::string(ask.Path);
    asked.push_back(fmt::format("{} {}{}", ask.Tool, what, ask.Opened ? " opened" : ""));
    if (platform::Contains(what, "/secret")) return Fail("permission denied: /secret");
    return Ok();
  }};
  EXPECT_TRUE(guarded.Permit("batch", Json{{"path", "/ok"}}));
  EXPECT_TRUE(guarded.PermitPath("patch", "/ok"));
  auto denied = guarded.PermitOpened("read", "/secret");
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().What(), HasSubstr("/secret"));
  // One ask per call, in call order, each in the shape its helper produces.
  EXPECT_THAT(
      asked, ::testing::ElementsAre(R"(batch {"path":"/ok"})", "patch /ok", "read /secret opened"));
  // Copies of the context (a batch hands its own to every operation) keep it.
  ToolContext copy = guarded;
  // A copy keeps the callback, so it refuses /secret too.
  EXPECT_FALSE(copy.PermitPath("patch", "/secret"));
}

TEST(ToolResultTest, JsonLeavesOutEmptyOptionalKeys) {
  ToolResult plain = ErrorResult("bad");
  // is_error is always written. The empty title and attachments are left out, and keys follow
  // insertion order.
  EXPECT_EQ(platform::Marshal(ToJson(plain)), R"({"output":"bad","is_error":true})");

  ToolResult full = TextResult("ok");
  full.Title = "t";
  // No session, message or filename is set, so the attachment's JSON leaves those keys out.
  full.Attachments.push_back(
      {.ID = "a.png", .Type = "file", .MIME = "image/png", .URL = "data:image/png;base64,AA=="});
  EXPECT_EQ(platform::Marshal(ToJson(full)),
            R"({"output":"ok","is_error":false,"title":"t","attachments":[)"
            R"({"id":"a.png","type":"file","mime":"image/png",)"
            R"("url":"data:image/png;base64,AA=="}]})");
}

}  // namespace
}  // namespace nimbo::tool
