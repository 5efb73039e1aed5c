#include "internal/config/login.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/config/providers.h"
#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/terminal.h"

namespace nimbo::config {

namespace {

namespace path = platform::path;

constexpr std::string_view kCyan = "\33[36m";
constexpr std::string_view kYellow = "\33[33m";
constexpr std::string_view kGreen = "\33[32m";
constexpr std::string_view kGrey = "\33[90m";
constexpr std::string_view kBold = "\33[1m";
constexpr std::string_view kReset = "\33[0m";

// `gh auth token` answers at once when it works; a stuck one must not hold

// The menu's services: the provider table's rows that have a login line,
// in table order, each with the credentials field its key is stored in
// (null: nothing to store).
struct ServiceRow {
  const ProviderRow* row;
  std::string Credentials::*field;
};

const std::vector<ServiceRow>& Services() {
  static const std::vector<ServiceRow> rows = [] {
    std::vector<ServiceRow> out;
    for (const ProviderRow& p : Providers()) {
      if (p.login_label.empty()) continue;
      std::string Credentials::*field = nullptr;
      for (const ProviderKeySource& k : ProviderEnvVars()) {
        if (k.provider == p.name) field = k.credentials_field;
      }
      out.push_back({&p, field});
    }
    return out;
  }();
  return rows;
}

// The last line of the menu asks for every service.
constexpr std::string_view kMultiple = "multiple";

std::string_view ChosenProvider(std::string_view answer) {
  const auto& services = Services();
  if (answer.empty()) return services[0].row->name;
  for (size_t i = 0; i < services.size(); ++i) {
    if (answer == std::to_string(i + 1)) return services[i].row->name;
  }
  return kMultiple;
}

std::string Colored(std::string_view color, std::string_view text) {
  return fmt::format("{}{}{}", color, text, kReset);
}

void PrintBanner(std::ostream& out) {
  const std::string rule = platform::Repeat("─", 44);
  for (const std::string& line :
       {"╭" + rule + "╮", std::string("│       🔐 Nimbo Authentication Setup       │"),
        "╰" + rule + "╯"}) {
    out << kCyan << kBold << line << kReset << "\n";
  }
  out << "\n";
}

void PrintMenu(std::ostream& out) {
  out << Colored(kYellow, "Select your AI provider:") << "\n";
  const auto& services = Services();
  auto line = [&](size_t i, std::string_view label, std::string_view note) {
    out << kCyan << fmt::format("{:>3}", i) << kReset << kGrey << " > " << kReset << label;
    if (!note.empty()) out << kGrey << note << kReset;
    out << "\n";
  };
  for (size_t i = 0; i < services.size(); ++i) {
    line(i + 1, services[i].row->login_label, services[i].row->login_note);
  }
  line(services.size() + 1, "Multiple providers", "");
  out << "\n"
      << Colored(kYellow, fmt::format("Enter choice [1-{}]", services.size() + 1)) << " "
      << Colored(kCyan, "(default: 1): ");
  out.flush();
}

constexpr std::string_view kCopilotSignIn =
    "→ GitHub Copilot answers only its own sign-in: run 'nimbo auth copilot' as well";

std::string HiddenPrompt(std::string_view what) {
  return Colored(kYellow, what) + " " + Colored(kGrey, "(hidden, Enter to skip): ");
}

// Asks for one service's key; fails only when the answer cannot be read.
Status AskService(const ServiceRow& service, const LoginIO& io, std::ostream& out,
                  Credentials& creds) {
  const ProviderRow& row = *service.row;
  const std::string rule = platform::Repeat("─", 46);
  out << "\n" << Colored(kCyan, rule) << "\n" << Colored(kBold, row.login_title) << "\n";

  if (service.field == nullptr) {
    // Bedrock signs its requests with the AWS variables of the environment
    // and the credentials file has no place for its keys: asking for one
    // would only throw the answer away.
    out << Colored(kGrey,
                   "Nothing is stored for AWS Bedrock: it signs its requests with the AWS "
                   "credentials of the environment.")
        << "\n"
        << kGrey << "→ " << kYellow << row.key_page << kReset << "\n";
    return Ok();
  }

  if (row.name == "copilot") {
    // The Copilot client sends only the token of its own device login; a
    // GitHub token kept here is no key for it, so say what is.
    auto tellDeviceLogin = [&] {
      if (!CopilotLoginToken().empty()) return;
      out << Colored(kYellow, kCopilotSignIn) << "\n";
    };
    if (std::string token = GhAuthToken(); !token.empty()) {
      creds.github_token = std::move(token);
      out << Colored(kGreen, "✓ Auto-detected GitHub token from 'gh auth'") << "\n";
      tellDeviceLogin();
      return Ok();
    }
    out << Colored(kGrey, "Could not auto-detect token from 'gh auth'. Please provide manually.")
        << "\n"
        << kGrey << "Get your token from: " << kYellow << row.key_page << kReset << "\n\n";
    auto token = readHiddenInput(io.in_fd, out, HiddenPrompt("GitHub Token"));
    if (!token) return FailWrap("failed to read token", token.error());
    if (token->empty()) {
      out << Colored(kGrey, "→ Skipped") << "\n";
    } else {
      creds.github_token = std::move(*token);
      out << Colored(kGreen, "✓ GitHub token saved") << "\n";
    }
    tellDeviceLogin();
    return Ok();
  }

  out << kGrey << "Get your API key from: " << kYellow << row.key_page << kReset << "\n\n";
  auto key = readHiddenInput(io.in_fd, out, HiddenPrompt("API Key"));
  if (!key) return FailWrap("failed to read API key", key.error());
  if (key->empty()) {
    out << Colored(kGrey, "→ Skipped") << "\n";
  } else {
    creds.*service.field = std::move(*key);
    out << kGreen << "✓ " << row.login_title << " API key saved" << kReset << "\n";
  }
  return Ok();
}

}  // namespace

Result<std::string> readHiddenInput(std::string_view prompt) {
  return readHiddenInput(STDIN_FILENO, std::cout, prompt);
}

Result<std::string> readHiddenInput(int fd, std::ostream& out, std::string_view prompt) {
  Result<std::string> line = platform::ReadHiddenLine(fd, out, prompt);
  if (!line) return line;
  return std::string(platform::TrimSpace(*line));
}

Status Login() { return Login(LoginIO{}); }

Status Login(const LoginIO& io) {
  std::ostream& out = io.out != nullptr ? *io.out : std::cout;
  PrintBanner(out);

  // A file that exists but does not load would be replaced by this run's
  // keys alone; stop before asking anything instead.
  auto loaded = LoadCredentials();
  if (!loaded) {
    auto p = GetCredentialsPath();
    return FailWrap(fmt::format("the credentials file {} cannot be used and was left as it is; "
                                "fix or remove it, then log in again",
                                p ? *p : "credentials.json"),
                    loaded.error());
  }
  Credentials creds = std::move(*loaded);

  PrintMenu(out);
  platform::LineRead answer = platform::ReadLineFd(io.in_fd);
  const std::string choice = platform::ToLower(platform::TrimSpace(answer.line));
  const std::string_view provider = ChosenProvider(choice);
  const bool multiple = provider == kMultiple;

  for (const ServiceRow& service : Services()) {
    if (!multiple && service.row->name != provider) continue;
    if (auto st = AskService(service, io, out, creds); !st) return st;
  }

  if (auto st = SaveCredentials(creds); !st)
    return FailWrap("failed to save credentials", st.error());

  if (!multiple) {
    if (auto st = saveDefaultProvider(std::string(provider)); !st) {
      out << Colored(kYellow, "⚠ Could not save default provider to config: ") << st.error().What()
          << "\n";
    } else {
      out << Colored(kGreen, "✓ Default provider set to: ") << Colored(kBold, provider) << "\n";
    }
  }

  auto p = GetCredentialsPath();
  const std::string rule = platform::Repeat("─", 46);
  out << "\n"
      << Colored(kCyan, rule) << "\n"
      << Colored(kGreen, "✓ Success!") << " Credentials saved to:\n"
      << kGrey << "  " << (p ? *p : "") << kReset << "\n\n";
  if (provider == "copilot" && CopilotLoginToken().empty()) {
    // Saying "you can now run" would send the user into a refusal.
    out << Colored(kYellow, "Run ") << kCyan << kBold << "nimbo auth copilot" << kReset
        << Colored(kYellow, " to sign in to GitHub Copilot, then ") << kCyan << kBold << "nimbo"
        << kReset << Colored(kYellow, " to start coding!") << "\n\n";
  } else {
    out << Colored(kYellow, "You can now run ") << kCyan << kBold << "nimbo" << kReset
        << Colored(kYellow, " to start coding!") << "\n\n";
  }
  out.flush();
  return Ok();
}

Status Logout() { return Logout(std::cout); }

Status Logout(std::ostream& out) {
  auto p = GetCredentialsPath();
  if (!p) return Fail(p.error());
  if (auto st = platform::Remove(*p); !st) {
    if (st.error().Is(ErrorCode::kNotFound)) {
      out << Colored(kYellow, "ℹ No credentials found to remove") << "\n";
      return Ok();
    }
    return st;
  }
  out << "\n"
      << Colored(kGreen, "✓ Credentials removed successfully") << "\n"
      << kCyan << "Run " << kYellow << "nimbo login" << kCyan << " to configure new credentials"
      << kReset << "\n\n";
  out.flush();
  return Ok();
}

Status saveDefaultProvider(const std::string& provider) {
  const std::string dir = GetConfigDir();
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  const std::string file = path::Join({dir, "nimbo.yaml"});
  std::string text = platform::ReadFile(file).value_or("");

  const std::string line = "provider: " + provider;
  if (!platform::Contains(text, "provider:")) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += line + "\n";
  } else {
    std::vector<std::string> lines = platform::Split(text, "\n");
    for (std::string& l : lines) {
      if (platform::StartsWith(platform::TrimSpace(l), "provider:")) {
        l = line;
        break;
      }
    }
    text = platform::JoinStrings(lines, "\n");
  }
  // A nimbo.yaml that is a link into the user's own dotfiles stays a link,
  // and keeps its permission bits.
  return platform::WriteFileReplace(file, text, 0644);
}

}  // namespace nimbo::config
