// The turn loop with the real Gemini and Vertex AI clients against a
// scripted server: Gemini 3 signs its function calls (and may sign a text)
// and refuses the next request of a tool turn when a signature does not come
// back, so each goes into the session with its part and back out exactly
// as received, also after the session file is read again.
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/engine/build.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/testing/test_server.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {
namespace {

using platform::Json;
using ::testing::HasSubstr;

// The model's parts of the first reply, and so of the next request.
const char* kSignedParts =
    R"([{"text":"Listing."},)"
    R"({"functionCall":{"args":{},"name":"ls"},"thoughtSignature":"CiQB+call/sig=="},)"
    R"({"text":"","thoughtSignature":"CiQBtext=="}])";

std::string Candidate(const std::string& parts) {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + parts +
         R"(},"finishReason":"STOP"}]})";
}

testing::ScriptedReply Whole(const std::string& parts) {
  return {.headers = {{"Content-Type", "application/json"}}, .body_chunks = {Candidate(parts)}};
}

// The same reply as Vertex AI streams it: one event per part.
testing::ScriptedReply Events(const std::string& parts) {
  std::string body;
  const Json list = Json::parse(parts);
  for (size_t i = 0; i < list.size(); ++i) {
    Json event = {
        {"candidates",
         Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({list[i]})}}}}})}};
    if (i + 1 == list.size()) event["candidates"][0]["finishReason"] = "STOP";
    body += "data: " + event.dump() + "\n\n";
  }
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body_chunks = {body}};
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_.path());
    home_env_.emplace("HOME", home_.path().c_str());
    tool::RegisterBuiltinTools(registry_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::unique_ptr<session::Store> Open() {
    auto s = session::NewStore(home_.Join("sessions"));
    EXPECT_TRUE(s) << s.error().What();
    return s ? std::move(*s) : nullptr;
  }

  // One turn of session `id` on `store`.
  void Turn(session::Store& store, const std::string& id, std::shared_ptr<provider::Provider> p,
            bool streaming) {
    config::Config cfg;
    cfg.provider = p->Name();
    cfg.streaming = streaming;
    cfg.snapshot = false;
    SharedConfig settings(cfg);
    auto engine = BuildEngine(store, settings,
                              {.client = std::move(p),
                               .agent_record = agent::GetAgent("coder", nullptr),
                               .registry = &registry_})
                      .value();
    engine->OnStream([](StreamEvent) {});
    auto st = engine->Run(Context(), id, "list");
    ASSERT_TRUE(st) << st.error().What();
  }

  // The model's parts of the request's history, in order.
  static std::vector<Json> ModelParts(const testing::RecordedRequest& r) {
    std::vector<Json> out;
    const Json body = Json::parse(r.body);
    for (const Json& c : body["contents"]) {
      if (c["role"] == "model") out.push_back(c["parts"]);
    }
    return out;
  }

  testing::TempDir home_;
  testing::TempDir project_;
  std::filesystem::path old_cwd_;
  std::optional<testing::ScopedEnv> home_env_;
  tool::Registry registry_;
  testing::ScriptedServer srv_;
};

TEST_F(SignatureTest, AToolTurnSendsEverySignatureBackAndTheSessionKeepsThem) {
  testing::ScopedEnv project("GOOGLE_CLOUD_PROJECT", "p");
  testing::ScopedEnv token("GOOGLE_ACCESS_TOKEN", "ya29.t");
  struct Case {
    std::string name;
    bool vertex;
    bool streaming;
  };
  const Case cases[] = {
      {"google, whole", false, false},
      {"google, streamed (a replay)", false, true},
      {"google-vertex, whole", true, false},
      {"google-vertex, streamed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = [&]() -> std::shared_ptr<provider::Provider> {
      if (c.vertex) {
        return provider::NewGoogleVertexProvider("", {.vertex_base_url = srv_.URL()});
      }
      return provider::NewGoogleProvider("k", srv_.URL() + "/v1beta");
    };
    const bool events = c.vertex && c.streaming;
    srv_.Enqueue(events ? Events(kSignedParts) : Whole(kSignedParts));
    srv_.Enqueue(events ? Events(R"([{"text":"Done."}])") : Whole(R"([{"text":"Done."}])"));

    std::string id;
    {
      auto store = Open();
      ASSERT_TRUE(store);
      auto s = store->Create("coder", "gemini-3-pro-preview", client()->Name());
      ASSERT_TRUE(s);
      id = (*s)->ID;
      const size_t before = srv_.RequestCount();
      Turn(*store, id, client(), c.streaming);
      ASSERT_EQ(srv_.RequestCount() - before, 2u);
      // The call's result went with its signed call: the second request is
      // one Gemini 3 accepts.
      const std::vector<Json> sent = ModelParts(srv_.Requests().back());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], Json::parse(kSignedParts));
    }

    // The file holds the signatures, and a session read again sends them.
    auto file = platform::ReadFile(home_.Join("sessions/" + id + ".json"));
    ASSERT_TRUE(file);
    EXPECT_THAT(*file, HasSubstr(R"("thought_signature": "CiQB+call/sig==")"));
    auto store = Open();
    ASSERT_TRUE(store);
    const session::Session s = **store->Get(id);
    ASSERT_GE(s.Messages.size(), 2u);
    const std::vector<session::Part>& parts = s.Messages[1].Parts;
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].ThoughtSignature, "");
    EXPECT_EQ(parts[1].ThoughtSignature, "CiQB+call/sig==");
    EXPECT_EQ(parts[2].Type, session::PartType::kText);
    EXPECT_EQ(parts[2].ThoughtSignature, "CiQBtext==");

    srv_.Enqueue(events ? Events(R"([{"text":"Again."}])") : Whole(R"([{"text":"Again."}])"));
    Turn(*store, id, client(), c.streaming);
    const std::vector<Json> again = ModelParts(srv_.Requests().back());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], Json::parse(kSignedParts));
  }
}

}  // namespace
}  // namespace nimbo::engine
