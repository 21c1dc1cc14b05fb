// The command dispatcher and the twenty commands, sent as the page sends
// them (name and JSON arguments) to an application state over fakes.

#include <gtest/gtest.h>

#include <optional>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "fakes/refused_sync.h"
#include "fakes/command_tests.h"
#include "fakes/wait.h"

namespace {

Json parse(const std::string& text) {
  auto parsed = tessaroune::support::parse_json_strict(text);
  return parsed ? *parsed : Json("<not JSON>");
}

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

// The debug lines sent so far, as "level scope message".
std::vector<std::string> debug_lines(const AppRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.events->named(events::kDebugLog)) {
    Json line = parse(e.payload);
    out.push_back(line["level"].get<std::string>() + " " + line["scope"].get<std::string>() + " " +
                  line["message"].get<std::string>());
  }
  return out;
}

// The names of the events sent so far, in order.
std::vector<std::string> event_names(const AppRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.events->events()) out.push_back(e.name);
  return out;
}

const std::vector<std::string> kLineThenHistory = {std::string(events::kDebugLog),
                                                   std::string(events::kHistoryUpdated)};

using tessaroune::fakes::wait_until;

}  // namespace

// ---------------------------------------------------------------------------
// The name table and where each command runs.

struct WhereCase {
  const char* name;
  const char* args;  // chosen so the command changes nothing lasting
  bool main_thread;
};

TEST(Dispatcher, EveryCommandIsAnsweredOnceOnItsThread) {
  const std::vector<WhereCase> cases = {
      {"bootstrap_state", "{}", false},
      {"get_settings", "{}", false},
      {"update_settings", "{}", false},  // no patch: refused before the body
      {"start_dictation", R"({"trigger": "nope"})", false},
      {"stop_dictation", "{}", false},
      {"list_microphones", "{}", false},
      {"get_history", "{}", false},
      {"clear_history", "{}", true},
      {"delete_history_entry", "{}", true},
      {"copy_history_entry", R"({"id": "none"})", true},
      {"list_recommended_models", "{}", true},
      {"list_installed_models", "{}", false},
      {"set_active_model", "{}", false},
      {"download_model", "{}", false},
      {"delete_model", "{}", false},
      {"cancel_model_download", R"({"modelId": "tiny.en"})", false},
      {"get_permissions_status", "{}", false},  // asks the sound server
      {"request_permission", "{}", false},
      {"open_permission_settings", "{}", true},
      {"is_debug_build", "{}", true},
  };
  ASSERT_EQ(cases.size(), 20u);
  AppRig rig;
  AppState state = rig.create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tessaroune::commands::is_command(c.name));
    auto answer = invoke(state, c.name, parse(c.args));
    EXPECT_TRUE(answer.handled);
    EXPECT_TRUE(answer.answer.has_value());
    EXPECT_EQ(answer.answered_on_caller_thread, c.main_thread);
  }
}

TEST(Dispatcher, NamesMatchExactly) {
  AppRig rig;
  AppState state = rig.create();
  for (const char* name : {"Get_settings", "get_settings ", " get_settings", "getSettings", "get_setting", "",
                           "GET_SETTINGS", "is_debug_build\n", "bootstrapState"}) {
    SCOPED_TRACE(name);
    bool called = false;
    EXPECT_FALSE(tessaroune::commands::command_dispatcher(state, name, Json::object(),
                                                          [&called](auto) { called = true; }));
    EXPECT_FALSE(called);
  }
  rig.runtime->wait_idle();
  EXPECT_TRUE(rig.events->events().empty());
}

// ---------------------------------------------------------------------------
// Argument reading: the text names the key and the command; the body does not run.

struct ArgsCase {
  const char* name;
  const char* args;
  const char* want;  // the whole text, or its start when it ends in "…"
};

TEST(Dispatcher, ArgumentFailuresNameTheKeyAndTheCommand) {
  const std::vector<ArgsCase> cases = {
      {"set_active_model", "{}",
       "invalid args `modelId` for command `set_active_model`: command set_active_model missing required key modelId"},
      {"set_active_model", R"({"model_id": "base.en"})",
       "invalid args `modelId` for command `set_active_model`: command set_active_model missing required key modelId"},
      {"set_active_model", R"({"ModelId": "base.en"})",
       "invalid args `modelId` for command `set_active_model`: command set_active_model missing required key modelId"},
      {"set_active_model", R"({"modelId": null})",
       "invalid args `modelId` for command `set_active_model`: invalid type: null, expected a string"},
      {"delete_model", R"({"modelId": 5})",
       "invalid args `modelId` for command `delete_model`: invalid type: integer `5`, expected a string"},
      {"download_model", R"({"modelId": ["base.en"]})",
       "invalid args `modelId` for command `download_model`: invalid type: a sequence, expected a string"},
      {"cancel_model_download", "{}",
       "invalid args `modelId` for command `cancel_model_download`: command cancel_model_download missing required "
       "key modelId"},
      {"delete_history_entry", R"({"ID": "x"})",
       "invalid args `id` for command `delete_history_entry`: command delete_history_entry missing required key id"},
      {"copy_history_entry", R"({"id": true})",
       "invalid args `id` for command `copy_history_entry`: invalid type: boolean `true`, expected a string"},
      {"get_history", R"({"limit": -1})",
       "invalid args `limit` for command `get_history`: invalid value: integer `-1`, expected u64"},
      {"get_history", R"({"limit": 2.5})",
       "invalid args `limit` for command `get_history`: invalid type: floating point `2.5`, expected u64"},
      {"get_history", R"({"limit": 1e2})",
       "invalid args `limit` for command `get_history`: invalid type: floating point `100.0`, expected u64"},
      {"get_history", R"({"limit": "3"})",
       "invalid args `limit` for command `get_history`: invalid type: string \"3\", expected u64"},
      {"start_dictation", R"({"trigger": "sideways"})",
       "invalid args `trigger` for command `start_dictation`: unknown variant `sideways`, expected `manual`, "
       "`shortcutPressed`, `shortcutReleased` or `silenceAuto`"},
      {"start_dictation", R"({"trigger": "Manual"})", "invalid args `trigger` for command `start_dictation`: …"},
      {"request_permission", R"({"kind": "camera"})",
       "invalid args `kind` for command `request_permission`: unknown variant `camera`, expected `microphone` or "
       "`accessibility`"},
      {"request_permission", R"({"kind": null})", "invalid args `kind` for command `request_permission`: …"},
      {"open_permission_settings", "{}",
       "invalid args `kind` for command `open_permission_settings`: command open_permission_settings missing "
       "required key kind"},
      {"update_settings", "{}",
       "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
      {"update_settings", R"({"patch": null})",
       "invalid args `patch` for command `update_settings`: invalid type: null, expected struct SettingsPatch"},
      {"update_settings", R"({"patch": "x"})",
       "invalid args `patch` for command `update_settings`: invalid type: string \"x\", expected struct "
       "SettingsPatch"},
      {"update_settings", R"({"patch": {"triggerMode": "sometimes"}})",
       "invalid args `patch` for command `update_settings`: …"},
  };
  AppRig rig;
  rig.write_history({AppRig::entry("x", "kept", 0)});
  AppState state = rig.create();
  const std::string settings_before = rig.read(rig.settings_path());
  const std::string history_before = rig.read(rig.history_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto answer = invoke(state, c.name, parse(c.args));
    ASSERT_TRUE(answer.answer.has_value());
    std::string want = c.want;
    const std::string ellipsis = "…";
    if (want.size() > ellipsis.size() && want.compare(want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      want.resize(want.size() - ellipsis.size());
      EXPECT_EQ(answer.error().substr(0, want.size()), want) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), want);
    }
  }
  // No body ran.
  EXPECT_EQ(rig.read(rig.settings_path()), settings_before);
  EXPECT_EQ(rig.read(rig.history_path()), history_before);
  for (const auto& call : rig.permissions->calls) EXPECT_EQ(call.find("prompt"), std::string::npos);
  for (const auto& call : rig.permissions->calls) EXPECT_EQ(call.find("request"), std::string::npos);
  EXPECT_TRUE(rig.opener->opened.empty());
  EXPECT_TRUE(rig.audio->streams().empty());
  EXPECT_TRUE(rig.events->events().empty());
}

TEST(Dispatcher, KeysACommandDoesNotReadAreIgnored) {
  AppRig rig;
  rig.install_model("tiny.en");
  AppState state = rig.create();
  auto answer = invoke(state, "set_active_model", parse(R"({"modelId": "tiny.en", "model_id": 7, "extra": null})"));
  EXPECT_EQ(answer.error(), "");
  EXPECT_EQ(state.current_settings().active_model_id, "tiny.en");
#ifdef TESSAROUNE_DEBUG_BUILD
  const Json expected(true);
#else
  const Json expected(false);
#endif
  for (const char* args : {"{}", R"({"anything": [1, 2]})", "null"}) {
    auto debug = invoke(state, "is_debug_build", parse(args));
    EXPECT_EQ(debug.value(), expected);
  }
}

// ---------------------------------------------------------------------------
// Settings

TEST(SettingsCommands, GetSettingsAnswersTheLiveRecord) {
  AppRig rig;
  AppState state = rig.create();
  rig.write(rig.settings_path(), R"({"overlayEnabled": false})");  // changed outside: not read again
  EXPECT_EQ(invoke(state, "get_settings").value(), tessaroune::types::to_json(tessaroune::types::Settings{}));
}

TEST(SettingsCommands, EmptyPatchAnswersTheSameSettingsAndSendsNothing) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  ASSERT_TRUE(state.register_shortcut("Cmd+L").ok());  // as at start-up
  const auto registrations = rig.shortcuts->calls();
  rig.events->clear();
  fs::remove(rig.models_state_path());
  auto answer = invoke(state, "update_settings", parse(R"({"patch": {}})"));
  EXPECT_EQ(answer.value(), tessaroune::types::to_json(tessaroune::types::Settings{}));
  EXPECT_TRUE(fs::exists(rig.models_state_path()));
  EXPECT_EQ(rig.shortcuts->calls(), registrations);
  EXPECT_TRUE(rig.events->events().empty());
}

TEST(SettingsCommands, RetentionInThePatchSendsThePrunedHistory) {
  AppRig rig;
  rig.write_history({AppRig::entry("new", "today", 0), AppRig::entry("old", "ten days ago", 10)});
  AppState state = rig.create();
  for (const char* retention : {"sevenDays", "sevenDays"}) {  // also when already in force
    rig.events->clear();
    auto answer = invoke(state, "update_settings", Json{{"patch", {{"transcriptRetention", retention}}}});
    ASSERT_EQ(answer.error(), "");
    EXPECT_EQ(answer.value()["transcriptRetention"], "sevenDays");
    auto updates = rig.events->named(events::kHistoryUpdated);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(ids(parse(updates[0].payload)), std::vector<std::string>{"new"});
  }
  EXPECT_EQ(ids(rig.read_json(rig.history_path())), std::vector<std::string>{"new"});
}

TEST(SettingsCommands, RequestsSentBackToBackBothTakeEffect) {
  AppRig rig;
  AppState state = rig.create();
  std::promise<Json> first, second;
  auto answer_into = [](std::promise<Json>& p) {
    return [&p](tessaroune::support::Result<Json> r) { p.set_value(r ? *r : Json(r.error().display())); };
  };
  tessaroune::commands::command_dispatcher(state, "update_settings", parse(R"({"patch": {"overlayEnabled": false}})"),
                                           answer_into(first));
  tessaroune::commands::command_dispatcher(state, "update_settings",
                                           parse(R"({"patch": {"silenceTimeoutMs": 99999}})"), answer_into(second));
  Json a = first.get_future().get();
  Json b = second.get_future().get();
  EXPECT_FALSE(a["overlayEnabled"].get<bool>());
  EXPECT_EQ(b["silenceTimeoutMs"], 5000);  // clamped
  auto live = state.current_settings();
  EXPECT_FALSE(live.overlay_enabled);
  EXPECT_EQ(live.silence_timeout_ms, 5000u);
}

// Changes sent one after the other end as the last one sent, whatever order
// their tasks would take, and each answer is the record after its own change.
TEST(SettingsCommands, ChangesSentTogetherEndAsTheLastOneSent) {
  AppRig rig;
  AppState state = rig.create();
  const std::vector<std::string> values = {"3", "30", "300", "3000"};
  for (int round = 0; round < 100; ++round) {
    std::vector<std::promise<Json>> answers(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      tessaroune::commands::command_dispatcher(
          state, "update_settings", Json{{"patch", {{"micDeviceId", values[i]}}}},
          [&p = answers[i]](tessaroune::support::Result<Json> r) { p.set_value(r ? *r : Json(r.error().display())); });
    }
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(answers[i].get_future().get()["micDeviceId"], values[i]) << "round " << round;
    ASSERT_EQ(state.current_settings().mic_device_id, std::optional<std::string>("3000")) << "round " << round;
    ASSERT_EQ(rig.read_json(rig.settings_path())["micDeviceId"], "3000") << "round " << round;
  }
}

// A burst of ten thousand commands: every one is answered exactly once, and the
// pool never holds more threads than its ceiling.
TEST(Dispatcher, BurstOfCommandsIsAnsweredWithinTheCeiling) {
  AppRig rig;
  rig.runtime = std::make_shared<tessaroune::support::Runtime>(tessaroune::support::system_clock(), 16);
  AppState state = rig.create();
  constexpr int kCommands = 10000;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::condition_variable all_in;
  for (int i = 0; i < kCommands; ++i) {
    const char* name = i % 10 == 0 ? "update_settings" : i % 3 == 0 ? "get_history" : "get_settings";
    Json args = i % 10 == 0 ? Json{{"patch", {{"micDeviceId", std::to_string(i)}}}} : Json::object();
    tessaroune::commands::command_dispatcher(state, name, args, [&](tessaroune::support::Result<Json> r) {
      if (!r) failed++;
      if (answered.fetch_add(1) + 1 == kCommands) {
        std::lock_guard lock(mutex);
        all_in.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    all_in.wait(lock, [&] { return answered.load() == kCommands; });
  }
  rig.runtime->wait_idle();
  EXPECT_EQ(answered.load(), kCommands);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(rig.runtime->peak_threads(), 16u);
  EXPECT_EQ(state.current_settings().mic_device_id, std::optional<std::string>("9990"));  // the last one sent
}

// When no thread can be made for a command, that command answers with an
// error and the application goes on; it works again once threads can be made.
TEST(Dispatcher, CommandWithoutAThreadAnswersAnError) {
  AppRig rig;
  AppState state = rig.create();
  std::atomic<bool> refuse{true};
  rig.runtime->set_thread_starter([&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  for (const char* name : {"get_settings", "update_settings"}) {
    SCOPED_TRACE(name);
    auto answer = invoke(state, name, parse(R"({"patch": {"overlayEnabled": false}})"));
    EXPECT_EQ(answer.error().rfind("failed to start the command: ", 0), 0u) << answer.error();
  }
  EXPECT_TRUE(state.current_settings().overlay_enabled);
  refuse = false;
  auto answer = invoke(state, "update_settings", parse(R"({"patch": {"overlayEnabled": false}})"));
  EXPECT_EQ(answer.error(), "");
  EXPECT_FALSE(state.current_settings().overlay_enabled);
}

TEST(SettingsCommands, AFailedWriteAnswersTheOutermostText) {
  AppRig rig;
  AppState state = rig.create();
  tessaroune::fakes::RefusedSync refused("settings.json");
  auto answer = invoke(state, "update_settings", parse(R"({"patch": {"overlayEnabled": false}})"));
  EXPECT_EQ(answer.error(), "failed to write settings");
  EXPECT_TRUE(state.current_settings().overlay_enabled);
}

// ---------------------------------------------------------------------------
// History

TEST(HistoryCommands, GetHistoryKeepsTheFirstLimitEntries) {
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"{}", {"a", "b"}},           {R"({"limit": null})", {"a", "b"}}, {R"({"limit": 0})", {}},
      {R"({"limit": 1})", {"a"}},   {R"({"limit": 3})", {"a", "b"}},
      {R"({"limit": 18446744073709551615})", {"a", "b"}},
  };
  AppRig rig;
  rig.write_history({AppRig::entry("b", "older", 1), AppRig::entry("a", "newer", 0)});
  AppState state = rig.create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = invoke(state, "get_history", parse(c.args));
    ASSERT_EQ(answer.error(), "");
    EXPECT_EQ(ids(answer.value()), c.want);
  }
}

TEST(HistoryCommands, GetHistoryPrunesTheFile) {
  AppRig rig;
  std::vector<Json> entries;
  for (int i = 0; i < 120; ++i) entries.push_back(AppRig::entry("e" + std::to_string(i), "text", 0));
  rig.write_history(entries);
  rig.write(rig.settings_path(), R"({"transcriptRetention": "fourteenDays"})");
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "get_history").value().size(), 100u);
  EXPECT_EQ(rig.read_json(rig.history_path()).size(), 100u);

  rig.write_history({AppRig::entry("new", "x", 1), AppRig::entry("old", "y", 20)});
  EXPECT_EQ(ids(invoke(state, "get_history").value()), std::vector<std::string>{"new"});
  EXPECT_EQ(ids(rig.read_json(rig.history_path())), std::vector<std::string>{"new"});
}

TEST(HistoryCommands, ClearEmptiesTheFileAndTellsEveryone) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "already empty" : "with entries");
    AppRig rig;
    if (!empty) rig.write_history({AppRig::entry("a", "x", 0)});
    AppState state = rig.create();
    auto answer = invoke(state, "clear_history");
    EXPECT_EQ(answer.value(), Json(nullptr));
    EXPECT_EQ(rig.read(rig.history_path()), "[]");
    EXPECT_EQ(debug_lines(rig), std::vector<std::string>{"info history cleared transcript history"});
    EXPECT_EQ(event_names(rig), kLineThenHistory);
    auto updates = rig.events->named(events::kHistoryUpdated);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].payload, "[]");
  }
}

TEST(HistoryCommands, ClearThatCannotWriteSendsNothing) {
  AppRig rig;
  AppState state = rig.create();
  tessaroune::fakes::RefusedSync refused("history.json");
  EXPECT_EQ(invoke(state, "clear_history").error(), "failed to write history");
  EXPECT_TRUE(rig.events->events().empty());
}

TEST(HistoryCommands, DeleteRemovesTheEntryOrRewritesTheListUnchanged) {
  struct Case {
    const char* id;
    std::vector<std::string> remaining;
  };
  for (const Case& c : {Case{"a", {"b"}}, Case{"zzz", {"a", "b"}}, Case{"A", {"a", "b"}}}) {
    SCOPED_TRACE(c.id);
    AppRig rig;
    rig.write_history({AppRig::entry("a", "x", 0), AppRig::entry("b", "y", 1)});
    AppState state = rig.create();
    auto answer = invoke(state, "delete_history_entry", Json{{"id", c.id}});
    EXPECT_EQ(answer.value(), Json(nullptr));
    EXPECT_EQ(ids(rig.read_json(rig.history_path())), c.remaining);
    EXPECT_EQ(debug_lines(rig), std::vector<std::string>{std::string("warn history deleted history entry ") + c.id});
    EXPECT_EQ(event_names(rig), kLineThenHistory);
    auto updates = rig.events->named(events::kHistoryUpdated);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(ids(parse(updates[0].payload)), c.remaining);
  }
}

TEST(HistoryCommands, CopyPutsTheTextOnTheClipboard) {
  AppRig rig;
  // An entry the retention would drop can be copied while it is still stored.
  rig.write(rig.settings_path(), R"({"transcriptRetention": "sevenDays"})");
  // The text goes over as stored: CR LF, BEL and ESC stay.
  const std::string stored = "old text\r\nwith a line\x07 \x1b[1mbold\x1b[0m\r";
  rig.write_history({AppRig::entry("a", "first text", 0), AppRig::entry("old", stored, 30)});
  AppState state = rig.create();
  const std::string history_before = rig.read(rig.history_path());

  auto answer = invoke(state, "copy_history_entry", Json{{"id", "old"}});
  EXPECT_EQ(answer.value(), Json(nullptr));
  EXPECT_EQ(rig.insertion.clipboard(), stored);
  EXPECT_EQ(debug_lines(rig), std::vector<std::string>{"info history copied history entry old"});
  EXPECT_TRUE(rig.events->named(events::kHistoryUpdated).empty());
  EXPECT_EQ(rig.read(rig.history_path()), history_before);
}

TEST(HistoryCommands, CopyFailures) {
  AppRig rig;
  rig.write_history({AppRig::entry("abc", "text", 0)});
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "copy_history_entry", Json{{"id", "ABC"}}).error(), "history item not found");
  EXPECT_EQ(invoke(state, "copy_history_entry", Json{{"id", "abc "}}).error(), "history item not found");

  rig.insertion.plan_clipboard_write({tessaroune::fakes::failed_run("no display")});
  auto failed = invoke(state, "copy_history_entry", Json{{"id", "abc"}});
  EXPECT_NE(failed.error(), "");
  EXPECT_NE(failed.error(), "history item not found");
  EXPECT_TRUE(debug_lines(rig).empty());

  rig.write(rig.history_path(), "[\"\xff\"]");
  EXPECT_EQ(invoke(state, "copy_history_entry", Json{{"id", "abc"}}).error(), "failed to read history");
}

// ---------------------------------------------------------------------------
// Dictation

TEST(DictationCommands, StartWithoutPermissionAnswersNullAndShowsTheError) {
  AppRig rig;
  rig.permissions->microphone = false;
  AppState state = rig.create();
  auto answer = invoke(state, "start_dictation");
  EXPECT_EQ(answer.value(), Json(nullptr));
  EXPECT_TRUE(rig.audio->streams().empty());
  bool shown = false;
  for (const auto& e : rig.events->named(events::kDictationStateChanged))
    shown = shown || parse(e.payload) == Json{{"phase", "error"}, {"message", "No microphone found"}};
  EXPECT_TRUE(shown);
}

TEST(DictationCommands, StartWhileListeningChangesNothingAndStopEndsIt) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  // No dictation yet: the stop answers at once and changes nothing.
  EXPECT_EQ(invoke(state, "stop_dictation").value(), Json(nullptr));
  EXPECT_EQ(state.dictation().status(), tessaroune::types::DictationStatus{});
  EXPECT_TRUE(rig.events->events().empty());

  for (const char* args : {"{}", R"({"trigger": null})", R"({"trigger": "manual"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(invoke(state, "start_dictation", parse(args)).value(), Json(nullptr));
    EXPECT_TRUE(state.dictation().is_listening());
    EXPECT_EQ(rig.audio->streams().size(), 1u);
  }

  // The stop answers only once the status is back to ready.
  EXPECT_EQ(invoke(state, "stop_dictation").value(), Json(nullptr));
  EXPECT_EQ(state.dictation().status().phase, tessaroune::types::DictationPhase::Ready);
  EXPECT_EQ(rig.audio->open_streams(), 0u);
}

TEST(DictationCommands, AMicrophoneThatCannotOpenIsTheAnswer) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  rig.audio->fail_play("device busy");
  auto answer = invoke(state, "start_dictation", parse(R"({"trigger": "shortcutPressed"})"));
  EXPECT_EQ(answer.error(), "failed to start microphone stream");
  EXPECT_EQ(invoke(state, "stop_dictation").value(), Json(nullptr));
}

// ---------------------------------------------------------------------------
// Models

TEST(ModelCommands, Lists) {
  AppRig rig;
  rig.install_model("small.en");
  rig.write(rig.settings_path(), R"({"activeModelId": "small.en"})");
  AppState state = rig.create();
  auto recommended = invoke(state, "list_recommended_models").value();
  EXPECT_EQ(ids(recommended), (std::vector<std::string>{"tiny.en", "base.en", "small.en", "distil-large-v3"}));
  auto installed = invoke(state, "list_installed_models").value();
  EXPECT_EQ(ids(installed), std::vector<std::string>{"small.en"});
  EXPECT_EQ(installed[0]["sizeBytes"], std::string("model small.en").size());
  EXPECT_EQ(installed[0]["isActive"], true);
}

TEST(ModelCommands, SetActiveModelWritesBothFiles) {
  AppRig rig;
  rig.install_model("base.en");
  rig.install_model("tiny.en");
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "set_active_model", Json{{"modelId", "tiny.en"}}).value(), Json(nullptr));
  EXPECT_EQ(state.current_settings().active_model_id, "tiny.en");
  EXPECT_EQ(rig.read_json(rig.settings_path())["activeModelId"], "tiny.en");
  EXPECT_EQ(rig.read_json(rig.models_state_path())["activeModelId"], "tiny.en");
  EXPECT_TRUE(rig.events->events().empty());

  // Again with the same id: both files are written again.
  fs::remove(rig.settings_path());
  fs::remove(rig.models_state_path());
  EXPECT_EQ(invoke(state, "set_active_model", Json{{"modelId", "tiny.en"}}).value(), Json(nullptr));
  EXPECT_TRUE(fs::exists(rig.settings_path()));
  EXPECT_TRUE(fs::exists(rig.models_state_path()));
}

TEST(ModelCommands, SetActiveModelRefusals) {
  struct Case {
    const char* id;
    const char* want;
  };
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  const std::string settings_before = rig.read(rig.settings_path());
  const std::string models_before = rig.read(rig.models_state_path());
  for (const Case& c : {Case{"small.en", "model is not downloaded"}, Case{"huge.xx", "unknown model id"},
                        Case{"Base.en", "unknown model id"}, Case{" base.en", "unknown model id"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(invoke(state, "set_active_model", Json{{"modelId", c.id}}).error(), c.want);
    EXPECT_EQ(rig.read(rig.settings_path()), settings_before);
    EXPECT_EQ(rig.read(rig.models_state_path()), models_before);
    EXPECT_EQ(state.current_settings().active_model_id, "base.en");
  }
}

TEST(ModelCommands, SetActiveModelWhoseSettingsCannotBeWritten) {
  AppRig rig;
  rig.install_model("base.en");
  rig.install_model("tiny.en");
  AppState state = rig.create();
  tessaroune::fakes::RefusedSync refused("settings.json");
  EXPECT_EQ(invoke(state, "set_active_model", Json{{"modelId", "tiny.en"}}).error(), "failed to write settings");
  EXPECT_EQ(state.model_manager().get_active_model_id(), "tiny.en");
  EXPECT_EQ(state.current_settings().active_model_id, "base.en");
}

TEST(ModelCommands, DownloadOfAnUnknownModelReportsThroughEvents) {
  AppRig rig;
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "download_model", Json{{"modelId", "huge.xx"}}).value(), Json(nullptr));
  ASSERT_TRUE(wait_until([&] { return !rig.events->named(events::kModelsDownloadProgress).empty(); }));
  rig.runtime->wait_idle();
  auto progress = rig.events->named(events::kModelsDownloadProgress);
  Json last = parse(progress.back().payload);
  EXPECT_EQ(last["modelId"], "huge.xx");
  EXPECT_EQ(last["done"], true);
  EXPECT_TRUE(last["error"].is_string());
  EXPECT_TRUE(rig.https->requests().empty());
}

TEST(ModelCommands, DownloadMakesTheModelActiveInTheSettings) {
  AppRig rig;
  rig.write(rig.settings_path(), R"({"activeModelId": null})");
  AppState state = rig.create();
  const std::string url = "https://models.test/publisher/whisper.cpp/resolve/main/ggml-tiny.en.bin";
  tessaroune::fakes::FakeHttpsResponse response;
  response.head = {200, 5};
  response.chunks = {"mo", "del"};
  rig.https->respond(url, response);
  EXPECT_EQ(invoke(state, "download_model", Json{{"modelId", "tiny.en"}}).value(), Json(nullptr));
  ASSERT_TRUE(wait_until([&] { return state.current_settings().active_model_id == "tiny.en"; }));
  rig.runtime->wait_idle();
  EXPECT_EQ(rig.read(rig.model_file("tiny.en")), "model");
  EXPECT_EQ(rig.read_json(rig.settings_path())["activeModelId"], "tiny.en");
}

TEST(ModelCommands, DeleteModel) {
  AppRig rig;
  rig.install_model("base.en");
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "delete_model", Json{{"modelId", "base.en"}}).value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(rig.model_file("base.en")));
  EXPECT_TRUE(invoke(state, "list_installed_models").value().empty());
  EXPECT_TRUE(rig.read_json(rig.models_state_path())["activeModelId"].is_null());
  // The settings keep naming it.
  EXPECT_EQ(invoke(state, "get_settings").value()["activeModelId"], "base.en");

  EXPECT_EQ(invoke(state, "delete_model", Json{{"modelId", "huge.xx"}}).error(), "unknown model");
}

TEST(ModelCommands, DeleteOfANeverDownloadedActiveModelClearsIt) {
  AppRig rig;
  rig.write(rig.models_state_path(), R"({"activeModelId": "small.en"})");  // its file was never there
  AppState state = rig.create();
  ASSERT_EQ(state.model_manager().get_active_model_id(), "small.en");
  EXPECT_EQ(invoke(state, "delete_model", Json{{"modelId", "small.en"}}).value(), Json(nullptr));
  EXPECT_EQ(state.model_manager().get_active_model_id(), std::nullopt);
  EXPECT_TRUE(rig.read_json(rig.models_state_path())["activeModelId"].is_null());
}

TEST(ModelCommands, CancelWithoutADownloadChangesNothing) {
  AppRig rig;
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "cancel_model_download", Json{{"modelId", "base.en"}}).value(), Json(nullptr));
  EXPECT_EQ(invoke(state, "cancel_model_download", Json{{"modelId", "anything"}}).value(), Json(nullptr));
  EXPECT_TRUE(rig.events->events().empty());
}

// ---------------------------------------------------------------------------
// Permissions, microphones and the snapshot

TEST(PermissionCommands, StatusRequestAndSettings) {
  AppRig rig;
  rig.permissions->trusted = false;
  rig.permissions->microphone = true;
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "get_permissions_status").value(),
            parse(R"({"microphoneGranted": true, "accessibilityGranted": false, "accessibilityMissing": []})"));
  auto prompts = [&] {
    return std::count(rig.permissions->calls.begin(), rig.permissions->calls.end(), "prompt_accessibility");
  };
  EXPECT_EQ(prompts(), 0);

  auto requested = invoke(state, "request_permission", Json{{"kind", "accessibility"}});
  EXPECT_EQ(requested.value(), parse(R"({"kind": "accessibility", "granted": false})"));
  EXPECT_EQ(prompts(), 1);

  EXPECT_EQ(invoke(state, "open_permission_settings", Json{{"kind", "microphone"}}).value(), Json(nullptr));
  ASSERT_EQ(rig.opener->opened.size(), 1u);
  EXPECT_EQ(rig.opener->opened[0], tessaroune::types::PermissionKind::Microphone);

  // The reason goes with the refusal: the page shows only this text.
  rig.opener->result = tessaroune::support::Error("no such program");
  EXPECT_EQ(invoke(state, "open_permission_settings", Json{{"kind", "accessibility"}}).error(),
            "failed to open system settings: no such program");
}

// The microphone answer may wait for a slow sound server: the calling (main)
// thread is never held up by it; the answer comes once the server has spoken.
TEST(PermissionCommands, MicrophoneAnswersNeverHoldUpTheCaller) {
  AppRig rig;
  rig.permissions->microphone = true;
  AppState state = rig.create();
  rig.permissions->close_gate();
  for (const auto& [name, args] : {std::pair<const char*, Json>{"get_permissions_status", Json::object()},
                                   std::pair<const char*, Json>{"request_permission", Json{{"kind", "microphone"}}}}) {
    SCOPED_TRACE(name);
    auto answer = std::make_shared<std::promise<tessaroune::support::Result<Json>>>();
    ASSERT_TRUE(tessaroune::commands::command_dispatcher(
        state, name, args, [answer](tessaroune::support::Result<Json> result) { answer->set_value(std::move(result)); }));
    ASSERT_TRUE(wait_until([&] { return rig.permissions->waiting(); }));
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    rig.permissions->open_gate();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(future.get().ok());
    rig.permissions->close_gate();
  }
  rig.permissions->open_gate();
}

TEST(SnapshotCommands, MicrophonesAndTheSnapshot) {
  AppRig rig;
  AppState state = rig.create();
  EXPECT_EQ(invoke(state, "list_microphones").value(),
            parse(R"([{"id": "mic:0:TestMic", "name": "TestMic", "isDefault": true}])"));

  auto snapshot = invoke(state, "bootstrap_state").value();
  std::vector<std::string> keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "status", "permissions", "recommendedModels",
                                            "installedModels", "microphones", "history"}));

  rig.audio->fail_enumeration("no sound server");
  EXPECT_EQ(invoke(state, "list_microphones").error(), "failed to list microphones");
  EXPECT_EQ(invoke(state, "bootstrap_state").error(), "failed to list microphones");
}
