// Permission queries, requests and settings pages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <unistd.h>

#include "fakes/fake_insertion_platform.h"
#include "fakes/wait.h"
#include "platform/permissions.h"
#include "platform/settings_opener.h"
#include "services/permissions.h"
#include "support/files.h"

using namespace tessaroune;
using fakes::FakePermissions;
using fakes::FakeSettingsOpener;
using services::PermissionsService;
using types::PermissionKind;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  std::shared_ptr<FakePermissions> platform = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeSettingsOpener> opener = std::make_shared<FakeSettingsOpener>();
  PermissionsService service{platform, opener};
};

}  // namespace

TEST(PermissionsRequest, ReadsTheStateRightAfterAsking) {
  struct Case {
    const char* name;
    PermissionKind kind;
    bool granted_before;
    bool granted_by_request;  // the system grants at once (no question left open)
    bool expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // The user's answer to the system's question shows only in a later query.
      {"microphone undecided", PermissionKind::Microphone, false, false, false, {"request_microphone", "microphone?"}},
      {"microphone granted at once", PermissionKind::Microphone, false, true, true, {"request_microphone", "microphone?"}},
      {"microphone granted earlier", PermissionKind::Microphone, true, false, true, {"request_microphone", "microphone?"}},
      // The prompt is sent all the same for an untrusted process.
      {"accessibility untrusted", PermissionKind::Accessibility, false, false, false,
       {"prompt_accessibility", "accessibility?"}},
      {"accessibility trusted", PermissionKind::Accessibility, true, false, true,
       {"prompt_accessibility", "accessibility?"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.platform->microphone = f.platform->trusted = c.granted_before;
    if (c.granted_by_request) {
      f.platform->on_request_microphone = [](FakePermissions& p) { p.microphone = true; };
      f.platform->on_prompt_accessibility = [](FakePermissions& p) { p.trusted = true; };
    }
    auto result = f.service.request(c.kind);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(result.granted, c.expected) << c.name;
    EXPECT_EQ(f.platform->calls, c.calls) << c.name;
  }
}

TEST(PermissionsStatus, QueriesBothWithoutAsking) {
  Fixture f;
  f.platform->microphone = true;
  EXPECT_EQ(f.service.status(), (types::PermissionsStatus{true, false, {}}));
  EXPECT_EQ(f.platform->calls, (std::vector<std::string>{"microphone?", "accessibility?"}));
  // What insertion lacks comes with the answer, for the Permissions view to name.
  f.platform->missing = {"xdotool is not installed", "xclip is not installed"};
  EXPECT_EQ(f.service.status(),
            (types::PermissionsStatus{true, false, {"xdotool is not installed", "xclip is not installed"}}));
  // Posting keystrokes is allowed, but a program insertion needs is missing:
  // the access is not reported as granted, by the query nor by a request.
  f.platform->trusted = true;
  f.platform->missing = {"xclip at /opt/x/xclip may not be used: /opt/x may be changed by others"};
  EXPECT_EQ(f.service.status(),
            (types::PermissionsStatus{
                true, false, {"xclip at /opt/x/xclip may not be used: /opt/x may be changed by others"}}));
  EXPECT_FALSE(f.service.is_accessibility_trusted());
  EXPECT_FALSE(f.service.request(PermissionKind::Accessibility).granted);
  f.platform->missing.clear();
  EXPECT_TRUE(f.service.request(PermissionKind::Accessibility).granted);
}

TEST(OpenSettings, FailsOnlyWhenNothingStarts) {
  Fixture f;
  EXPECT_TRUE(f.service.open_settings(PermissionKind::Accessibility).ok());
  EXPECT_EQ(f.opener->opened, std::vector<PermissionKind>{PermissionKind::Accessibility});

  f.opener->result = support::Error("No such file or directory (os error 2)");
  auto status = f.service.open_settings(PermissionKind::Microphone);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain(), (std::vector<std::string>{"failed to open system settings",
                                                              "No such file or directory (os error 2)"}));
}

TEST(LinuxPermissions, MicrophoneFollowsTheAudioHostsDefaultInput) {
  EXPECT_FALSE(platform::make_linux_permissions({})->microphone_granted()) << "no audio host wired in";
  for (bool has_input : {false, true}) {
    int asked = 0;
    auto permissions = platform::make_linux_permissions({std::nullopt, [&] {
                                                           ++asked;
                                                           return has_input;
                                                         }});
    permissions->request_microphone();
    EXPECT_EQ(permissions->microphone_granted(), has_input);
    EXPECT_EQ(asked, 1) << "a request has nothing to ask; only the check looks";
  }
}

// The real opener with stand-in settings programs.
class LinuxSettingsOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaroune-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (auto pid = support::read_file(dir_ / "pid"); pid.ok() && !pid->empty()) ::kill(std::stoi(*pid), SIGTERM);
    fs::remove_all(dir_);
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  bool wait_for_file(const fs::path& path) {
    return tessaroune::fakes::wait_until([&] { return fs::exists(path); }, std::chrono::seconds(10));
  }
  fs::path dir_;
};

TEST_F(LinuxSettingsOpener, TriesEachProgramInTurnAndDoesNotWait) {
  // The second program stays running: open must come back while it does.
  fs::path marker = dir_ / "args";
  fs::path second = script("second", "echo \"$@\" > " + (dir_ / "args.tmp").string() + "; mv " +
                                         (dir_ / "args.tmp").string() + " " + marker.string() +
                                         "; echo $$ > " + (dir_ / "pid").string() + "; exec sleep 60");
  platform::SettingsCommands commands;
  commands.microphone = {{dir_ / "missing", {}}, {second, {"sound", "input"}}};
  auto opener = platform::make_linux_settings_opener(commands);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(opener->open(PermissionKind::Microphone).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(*support::read_file(marker), "sound input\n");
  wait_for_file(dir_ / "pid");
}

TEST_F(LinuxSettingsOpener, NothingStartable) {
  // Programs that are not there are named, for the user to install one; a
  // program that is there but refuses to start says why instead.
  fs::path not_executable = script("not-executable", "exit 0");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::vector<platform::SettingsCommand> programs;
    std::string reason;
  } cases[] = {
      {"none installed",
       {{dir_ / "missing", {}}, {"tessaroune-no-such-settings-program", {}}},
       "no settings program is installed on this computer; install missing or tessaroune-no-such-settings-program"},
      {"one refuses", {{not_executable, {}}, {dir_ / "missing", {}}}, "Permission denied (os error 13)"},
      {"none known", {}, "no settings program is known for this on Linux"},
  };
  for (const auto& c : cases) {
    platform::SettingsCommands commands;
    commands.accessibility = c.programs;
    auto status = PermissionsService(std::make_shared<FakePermissions>(), platform::make_linux_settings_opener(commands))
                      .open_settings(PermissionKind::Accessibility);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().chain(), (std::vector<std::string>{"failed to open system settings", c.reason})) << c.name;
  }
}

// The programs the opener knows, looked for on a PATH that has neither.
TEST_F(LinuxSettingsOpener, NoSettingsProgramOnPathNamesThoseToInstall) {
  const char* path = std::getenv("PATH");
  std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", dir_.c_str(), 1);
  auto status = platform::make_linux_settings_opener()->open(PermissionKind::Microphone);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "no settings program is installed on this computer; install pavucontrol or gnome-control-center");
}
