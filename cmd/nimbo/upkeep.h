// Looking after the installation itself: `version`, `upgrade` and
// `uninstall`. None of them loads the settings.
//
//   PrintVersion(std::cout);
//   Upgrade(BuildInstaller(), "1.2.3", std::cout);      // runs the installer
//   Uninstall({.keep_config = true}, std::cout, std::cerr);
//
// Main thread only.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::cli {

// "<compiler> <version> <os>/<arch>", e.g. "GCC 12.2.0 linux/amd64", all
// fixed when this file was compiled.
std::string BuildRuntime();

// "nimbo version <kAppVersion> (<kBuildLabel>)" and "Built with <BuildRuntime>".
void PrintVersion(std::ostream& out);

// How `upgrade` reinstalls: `command subcommand path@<target>`, the command
// looked up on PATH. Fixed at build time (BuildInstaller); tests make their own.
struct Installer {
  std::string command;
  std::string subcommand;
  std::string path;
  // The one install method there is, as `upgrade` names it.
  std::string method;
};

// The installer of this build (the NIMBO_UPGRADE_* CMake cache variables).
Installer BuildInstaller();
// The install method name of this build.
std::string detectInstallMethod();

// "latest" stays; anything else gets a leading "v" unless it has one.
std::string NormalizeTarget(std::string_view target);

// Prints what it is about to do, runs the installer in the working
// directory without a time-out (SIGINT, SIGTERM or SIGHUP stops it) and reports
// "Upgrade successful!". Error: "upgrade failed: <cause>\n<installer output>".
Status Upgrade(const Installer& installer, const std::optional<std::string>& target,
               std::ostream& out);

struct UninstallOptions {
  bool dry_run = false;
  bool keep_config = false;
  bool keep_data = false;
};

// Removes ~/.config/nimbo (unless keep_config), ~/.local/share/nimbo
// (unless keep_data) and ~/.cache/nimbo, never following a symbolic link:
// a link is removed, not what it points to. A removal that fails is a
// warning on `err`. Fails only when there is no home directory.
Status Uninstall(const UninstallOptions& options, std::ostream& out, std::ostream& err);

}  // namespace nimbo::cli
