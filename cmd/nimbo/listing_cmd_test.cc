// The table printers of the listing and session commands, on small inputs.
#include "cmd/nimbo/listing_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "cmd/nimbo/session_cmd.h"

namespace nimbo::cli {
namespace {

TEST(FormatContextSize, ThousandsAndMillions) {
  struct Case {
    int64_t count;
    std::string want;
  } cases[] = {{0, "0K"},         {999, "0K"},       {8192, "8K"},
               {128000, "128K"},  {999999, "999K"},  {1000000, "1.0M"},
               {1048576, "1.0M"}, {1050000, "1.1M"}, {2000000, "2.0M"}};
  for (const Case& c : cases) EXPECT_EQ(formatContextSize(c.count), c.want) << c.count;
}

TEST(TableText, CutKeepsTheFirstBytesAndPadCountsCharacters) {
  struct Cut {
    std::string in;
    size_t limit;
    std::string want;
  } cuts[] = {
      {std::string(28, 'a'), 28, std::string(28, 'a')},
      {std::string(29, 'a'), 28, std::string(25, 'a') + "..."},
      {"", 50, ""},
      // A character straddling the cut is left out whole, never split.
      {std::string(24, 'a') + "\xc3\xa9" + "xyz", 28, std::string(24, 'a') + "..."},
      {std::string(22, 'a') + "\xc3\xa9" + "xyzqr", 28, std::string(22, 'a') + "\xc3\xa9x..."},
      {std::string(24, 'a') + "\xe6\x97\xa5" + "xyz", 28, std::string(24, 'a') + "..."},
  };
  for (const Cut& c : cuts) EXPECT_EQ(CutText(c.in, c.limit), c.want) << c.in;

  struct Pad {
    std::string in;
    size_t width;
    std::string want;
  } pads[] = {
      {"ab", 4, "ab  "},
      {"abcdef", 4, "abcdef"},
      {"\xc3\xa9t\xc3\xa9", 4, "\xc3\xa9t\xc3\xa9 "},  // three characters, five bytes
      {"\xe6\x97\xa5", 3, "\xe6\x97\xa5 "},            // a wide character takes two cells
      {"\xf0\x9f\x9a\x80x", 4, "\xf0\x9f\x9a\x80x "},   // so does an emoji
      {"a\xc3", 4, "a\xc3  "},                         // a cut-off byte counts once
  };
  for (const Pad& p : pads) EXPECT_EQ(PadRight(p.in, p.width), p.want) << p.in;
}

TEST(PrintModels, RowsAndProviderFilter) {
  std::map<std::string, config::ModelInfo> models = {
      {"anthropic",
       {.id = "claude-sonnet-4-20250514",
        .provider = "anthropic",
        .context_window = 200000,
        .max_output = 64000,
        .supports_tools = true}},
      {"tiny", {.id = "t", .provider = "tiny", .context_window = 2000000, .max_output = 999}},
  };
  const std::string header =
      "Provider               Model                                    Context    Output     "
      "Tools \n" +
      std::string(95, '-') + "\n";
  const std::string anthropic =
      "anthropic              claude-sonnet-4-20250514                 200K       64K        yes   "
      "\n";
  const std::string tiny =
      "tiny                   t                                        2.0M       0K         no    "
      "\n";
  struct Case {
    std::optional<std::string> provider;
    std::string want;
  } cases[] = {{std::nullopt, header + anthropic + tiny},
               {"anthropic", header + anthropic},
               {"ANTHROPIC", header},
               {"nobody", header}};
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintModels(models, c.provider, out);
    EXPECT_EQ(out.str(), c.want) << c.provider.value_or("(all)");
  }
}

TEST(PrintTools, DescriptionsCutAtFiftyBytes) {
  tool::ToolTable tools;
  tools["exact"] = std::make_shared<tool::ToolDef>(
      tool::ToolDef{.Name = "exact", .Description = std::string(50, 'd')});
  tools["long"] = std::make_shared<tool::ToolDef>(
      tool::ToolDef{.Name = "long", .Description = std::string(51, 'd')});
  std::ostringstream out;
  PrintTools(tools, out);
  EXPECT_EQ(out.str(), "Name               Description\n" + std::string(70, '-') + "\n" +
                           "exact              " + std::string(50, 'd') + "\n" +
                           "long               " + std::string(47, 'd') + "...\n");
}

TEST(PrintAgents, ColumnsAndEmptyHidden) {
  std::ostringstream out;
  PrintAgents(
      {{.Name = "coder", .Description = "The default agent.", .Mode = "primary", .Steps = 50},
       {.Name = "x", .Mode = "all", .Steps = 0}},
      out);
  EXPECT_EQ(out.str(), "Name           Mode       Steps  Hidden   Description\n" +
                           std::string(80, '-') +
                           "\n"
                           "coder          primary    50              The default agent.\n"
                           "x              all        0               \n");
}

TEST(ValidAgentName, OnlyPlainFileNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"reviewer", true},     {"my-agent_2.v1", true}, {"A", true},     {"", false},
      {".", false},           {"..", false},           {"../x", false}, {"a/b", false},
      {"/etc/passwd", false}, {"a b", false},          {"a\\b", false}, {"\xc3\xa9", false}};
  for (const Case& c : cases) EXPECT_EQ(ValidAgentName(c.name), c.ok) << c.name;
}

session::SessionInfo fixture(std::string id, std::string title, std::string updated,
                             size_t messages) {
  return {.ID = std::move(id),
          .Title = std::move(title),
          .Agent = "coder",
          .MessageCount = messages,
          .UpdatedAt = *platform::Time::ParseRFC3339(updated)};
}

TEST(PrintSessionTable, TitleCutAndStoredOffset) {
  std::ostringstream out;
  PrintSessionTable({fixture("0a1b2c3d", std::string(28, 't'), "2024-03-05T09:07:00+02:00", 3),
                     fixture("deadbeef", std::string(29, 'u'), "2023-12-31T23:59:59.5Z", 12)},
                    out);
  EXPECT_EQ(out.str(),
            "ID         Title                          Agent      Msgs     Updated        \n" +
                std::string(80, '-') + "\n" + "0a1b2c3d   " + std::string(28, 't') +
                "   coder      3        Mar 05 09:07   \n" + "deadbeef   " + std::string(25, 'u') +
                "...   coder      12       Dec 31 23:59   \n");
}

}  // namespace
}  // namespace nimbo::cli
