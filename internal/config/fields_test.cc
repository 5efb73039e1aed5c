#include "internal/config/fields.h"

#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace nimbo::config {
namespace {

// Gives every field a value that is not empty and differs from every other
// field's; an optional switch is present and false, the case that only a
// present optional tells from an absent one.
template <typename T>
void Fill(T& v, const std::string& seed, int& counter) {
  ++counter;
  if constexpr (fields::IsRecord<T>) {
    fields::ForEach<T>([&](const auto& f) { Fill(v.*f.member, seed + "." + f.key, counter); });
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    v = false;
  } else if constexpr (fields::IsOptional<T>::value) {
    Fill(v.emplace(), seed, counter);
  } else if constexpr (fields::IsMap<T>::value) {
    Fill(v["Entry " + seed], seed, counter);
  } else if constexpr (std::is_same_v<T, Json>) {
    v = Json{{"text", seed}, {"real", counter + 0.5}, {"list", {1, "two"}}};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    v = {seed + "/a", seed + "/b"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = seed;
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_same_v<T, int>) {
    v = counter;
  } else {
    static_assert(std::is_same_v<T, double>, "a member type the tables do not hold");
    v = counter + 0.25;
  }
}

template <typename F>
using HeldBy = fields::ValueOf<F>;

// Calls fn.template operator()<R>() for R and every record inside it.
template <fields::IsRecord R, typename Fn>
void ForEachRecord(Fn&& fn) {
  fn.template operator()<R>();
  fields::ForEach<R>([&](const auto& f) {
    using Inner = typename fields::RecordIn<HeldBy<decltype(f)>>::type;
    if constexpr (!std::is_void_v<Inner>) ForEachRecord<Inner>(fn);
  });
}

TEST(SettingsTable, EveryFieldRoundTripsThroughTheJSONForm) {
  Config full = EmptyConfig();
  int counter = 0;
  Fill(full, "v", counter);
  const OrderedJson encoded = ToJSON(full);

  std::vector<std::string> written;
  for (auto it = encoded.begin(); it != encoded.end(); ++it) written.push_back(it.key());
  EXPECT_EQ(written, SettingsKeys());

  auto parsed = platform::ParseJSON(platform::MarshalIndent(encoded));
  ASSERT_TRUE(parsed);
  auto decoded = DecodeConfig(*parsed);
  ASSERT_TRUE(decoded) << decoded.error().What();
  EXPECT_EQ(*decoded, full);

  // The record of defaults reads back as itself, and nothing reads as the
  // empty record.
  auto defaults = DecodeConfig(*platform::ParseJSON(platform::Marshal(ToJSON(Config{}))));
  ASSERT_TRUE(defaults) << defaults.error().What();
  EXPECT_EQ(*defaults, Config{});
  EXPECT_EQ(*DecodeConfig(Json::object()), EmptyConfig());
}

TEST(SettingsTable, DefaultsAreTheInstalledKeysAlone) {
  EXPECT_EQ(platform::Marshal(ToJSON(Config{})),
            R"({"provider":"anthropic","model":"","max_tokens":16384,"temperature":0,)"
            R"("default_agent":"coder","permission":{},"streaming":true,"verbose":false,)"
            R"("auto_title":true,"snapshot":true,"compaction":true,)"
            R"("server":{"port":4096,"hostname":"localhost"},"theme":"dark"})");
  // Load puts only installed keys in its defaults layer and decodes onto
  // the empty record, so a key with a default must be installed.
  const Config defaults;
  const Config empty = EmptyConfig();
  fields::ForEach<Config>([&](const auto& f) {
    if (!f.opts.installed) {
      EXPECT_TRUE(defaults.*f.member == empty.*f.member) << f.key;
    }
  });
  EXPECT_NE(defaults, empty);
}

TEST(SettingsTable, RowsNameDistinctKeysAndMembers) {
  ForEachRecord<Config>([]<typename R>() {
    std::set<std::string> keys;
    fields::ForEach<R>([&](const auto& f) {
      EXPECT_TRUE(keys.insert(f.key).second) << "key twice: " << f.key;
      fields::ForEach<R>([&](const auto& g) {
        if constexpr (std::is_same_v<HeldBy<decltype(f)>, HeldBy<decltype(g)>>) {
          if (std::string_view(f.key) != g.key) {
            EXPECT_NE(f.member, g.member) << f.key << " and " << g.key;
          }
        }
      });
    });
  });
}

TEST(SettingsTable, SecretKeys) {
  const std::pair<const char*, Secret> cases[] = {
      {"anthropic_api_key", Secret::kText}, {"GITHUB_TOKEN", Secret::kText},
      {"api_key", Secret::kText},           {"env", Secret::kEntries},
      {"Headers", Secret::kEntries},        {"keybinds", Secret::kNone},
      {"max_tokens", Secret::kNone},        {"command", Secret::kNone},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(SecretOf(key), want) << key;
}

}  // namespace
}  // namespace nimbo::config
