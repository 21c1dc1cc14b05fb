// Model downloads against a scripted HTTPS client: the exact events, the
// temporary and final files, the active model and the settings synchronisation.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_https_client.h"
#include "fakes/fake_model_settings.h"
#include "fakes/recording_event_sink.h"
#include "fakes/refused_sync.h"
#include "fakes/stderr_to_file.h"
#include "fakes/wait.h"
#include "services/model_downloads.h"
#include "services/models.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/uuid.h"
#include "types/events.h"

using namespace tessaroune;
using fakes::FakeHttpsResponse;
using services::models::DownloadOutcome;
using services::models::ModelManager;
namespace fs = std::filesystem;

namespace {

// A response with a head and chunks, and optionally a break after them.
FakeHttpsResponse reply(int status, std::optional<std::uint64_t> total, std::vector<std::string> chunks,
                        std::optional<support::Error> body_error = std::nullopt) {
  FakeHttpsResponse r;
  r.head = {status, total};
  r.chunks = std::move(chunks);
  r.body_error = std::move(body_error);
  return r;
}

const std::string kTinyUrl = "https://models.test/pub/whisper.cpp/resolve/main/ggml-tiny.en.bin";

// {"modelId":"tiny.en",...} of one progress event.
std::string event(std::uint64_t received, std::optional<std::uint64_t> total, const char* progress, bool done,
                  std::optional<std::string> error = std::nullopt, const char* id = "tiny.en") {
  return std::string(R"({"modelId":")") + id + R"(","receivedBytes":)" + std::to_string(received) +
         R"(,"totalBytes":)" + (total ? std::to_string(*total) : "null") + R"(,"progress":)" + progress +
         R"(,"done":)" + (done ? "true" : "false") + R"(,"error":)" + (error ? "\"" + *error + "\"" : "null") + "}";
}

struct LogLine {
  std::string level, scope, message;
  bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << "/" << l.scope << ": " << l.message;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaroune-downloads-" + support::new_uuid_v4());
    fs::create_directories(root_ / "models");
    settings_ = std::make_shared<fakes::FakeModelSettings>(root_ / "settings.json", live_settings());
  }
  void TearDown() override {
    client_->clear();
    fs::remove_all(root_);
  }

  virtual types::Settings live_settings() const { return {}; }

  fs::path models_dir() const { return root_ / "models"; }
  fs::path final_file() const { return models_dir() / "ggml-tiny.en.bin"; }
  fs::path temp_file() const { return models_dir() / "ggml-tiny.en.bin.tmp"; }
  fs::path state_path() const { return root_ / "models_state.json"; }

  ModelManager make_manager(fs::path state = {}) const {
    services::models::ModelManagerOptions options;
    options.runtime = runtime_;
    options.https = client_;
    options.host_base_url = "https://models.test";
    options.publisher = "pub";
    return ModelManager(models_dir(), state.empty() ? state_path() : state, options);
  }

  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->named(types::events::kModelsDownloadProgress)) out.push_back(e.payload);
    return out;
  }
  std::vector<LogLine> log() const {
    std::vector<LogLine> out;
    for (const auto& e : sink_->named(types::events::kDebugLog)) {
      auto j = *support::parse_json_strict(e.payload);
      out.push_back({j["level"].get<std::string>(), j["scope"].get<std::string>(), j["message"].get<std::string>()});
    }
    return out;
  }
  std::string contents(const fs::path& path) const { return *support::read_file(path); }
  void put(const fs::path& path, const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }

  void run_task(const ModelManager& m, const std::string& id = "tiny.en") {
    services::models::model_download_task(sink_, m, settings_, id);
  }

  std::shared_ptr<support::Runtime> runtime_ = std::make_shared<support::Runtime>();
  std::shared_ptr<fakes::FakeHttpsClient> client_ = std::make_shared<fakes::FakeHttpsClient>();
  std::shared_ptr<support::RecordingEventSink> sink_ = std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<fakes::FakeModelSettings> settings_;
  fs::path root_;
};

// The settings start without an active model, so the download's model becomes theirs.
class DownloadsWithoutModel : public Downloads {
  types::Settings live_settings() const override {
    types::Settings s;
    s.active_model_id.reset();
    return s;
  }
};

}  // namespace

TEST_F(DownloadsWithoutModel, AnnouncedLengthEndToEnd) {
  client_->respond(kTinyUrl, reply(200, 10, {"abc", "defgh", "ij"}));
  auto m = make_manager();
  run_task(m);
  EXPECT_EQ(progress(), (std::vector<std::string>{event(3, 10, "0.3", false), event(8, 10, "0.8", false),
                                                  event(10, 10, "1.0", false), event(10, 10, "1.0", true)}));
  EXPECT_EQ(contents(final_file()), "abcdefghij");
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  // No model was active: this one is now, in memory, in models_state.json and in the settings.
  EXPECT_EQ(m.get_active_model_id(), "tiny.en");
  EXPECT_EQ(contents(state_path()), "{\n  \"activeModelId\": \"tiny.en\"\n}");
  EXPECT_EQ(settings_->live().active_model_id, "tiny.en");
  EXPECT_NE(contents(root_ / "settings.json").find("\"activeModelId\": \"tiny.en\""), std::string::npos);
  EXPECT_EQ(log(), (std::vector<LogLine>{{"info", "models", "synced active model tiny.en into settings"}}));
  EXPECT_EQ(client_->requests(), std::vector<std::string>{kTinyUrl});
}

TEST_F(Downloads, BodyStreams) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no length announced", std::nullopt, {"ab", "cde"},
       {event(2, std::nullopt, "0.0", false), event(5, std::nullopt, "0.0", false), event(5, std::nullopt, "1.0", true)}},
      {"more bytes than announced", 4, {"abc", "de", "f"},
       {event(3, 4, "0.75", false), event(5, 4, "1.0", false), event(6, 4, "1.0", false), event(6, 4, "1.0", true)}},
      {"announced zero, empty body", 0, {}, {event(0, 0, "1.0", true)}},
      {"one chunk", 5, {"hello"}, {event(5, 5, "1.0", false), event(5, 5, "1.0", true)}},
  };
  for (const auto& c : cases) {
    fs::remove(final_file());
    sink_->clear();
    client_->respond(kTinyUrl, reply(200, c.total, c.chunks));
    auto outcome = make_manager().download_model(*sink_, "tiny.en");
    ASSERT_TRUE(outcome.ok()) << c.name;
    EXPECT_EQ(*outcome, DownloadOutcome::Installed) << c.name;
    EXPECT_EQ(progress(), c.events) << c.name;
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    EXPECT_EQ(contents(final_file()), all) << c.name;
    EXPECT_FALSE(fs::exists(temp_file())) << c.name;
  }
}

TEST_F(Downloads, Failures) {
  // Where the temporary file goes: the folder; a file in the folder's place; a
  // file size limit the bytes pass.
  enum class Temp { Normal, Blocked, Full };
  struct Case {
    const char* name;
    std::optional<FakeHttpsResponse> response;  // none: the URL does not answer
    std::string model;
    std::string error;                          // the outermost message
    std::optional<std::string> temp_left;       // what the temporary file holds afterwards
    std::vector<std::string> chunk_events;      // before the failure event
    Temp temp = Temp::Normal;
    std::string cause = {};                     // the rest of the chain, which the event names after it
  };
  const Case cases[] = {
      {"unknown model", FakeHttpsResponse{}, "huge.en", "unknown model", std::nullopt, {}},
      {"request fails", std::nullopt, "tiny.en", "failed to download " + kTinyUrl, std::nullopt, {}, Temp::Normal,
       "Could not resolve host"},
      {"404", reply(404, 8, {"not here"}), "tiny.en",
       "download request failed with 404 Not Found", std::nullopt, {}},
      {"status without phrase", reply(599, std::nullopt, {"x"}), "tiny.en",
       "download request failed with 599 <unknown status code>", std::nullopt, {}},
      {"redirect not followed", reply(302, 5, {"moved"}), "tiny.en",
       "download request failed with 302 Found", std::nullopt, {}},
      {"stream breaks", reply(200, 10, {"abc", "de"}, support::Error("connection reset")),
       "tiny.en", "failed while reading model download stream", "abcde",
       {event(3, 10, "0.3", false), event(5, 10, "0.5", false)}, Temp::Normal, "connection reset"},
      {"temporary file cannot be created", reply(200, 3, {"abc"}), "tiny.en",
       "failed to create temporary model file", std::nullopt, {}, Temp::Blocked, "Not a directory (os error 20)"},
      {"chunk cannot be written", reply(200, 3, {"abc"}), "tiny.en", "failed to write model bytes", std::nullopt, {},
       Temp::Full, "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp_file());
    if (c.temp == Temp::Blocked) {
      fs::remove_all(models_dir());
      put(models_dir(), "a file where the models folder belongs");
    }
    sink_->clear();
    client_ = std::make_shared<fakes::FakeHttpsClient>();
    if (c.response) client_->respond(kTinyUrl, *c.response);
    auto m = make_manager();
    struct rlimit sizes {};
    ::getrlimit(RLIMIT_FSIZE, &sizes);
    if (c.temp == Temp::Full) {
      // Writes past two bytes fail (EFBIG) instead of ending the process.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = sizes;
      small.rlim_cur = 2;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    std::string errors;
    {
      fakes::StderrToFile capture;
      run_task(m, c.model);
      errors = capture.text();
    }
    if (c.temp == Temp::Full) ::setrlimit(RLIMIT_FSIZE, &sizes);
    if (c.temp == Temp::Blocked) {
      fs::remove(models_dir());
      fs::create_directories(models_dir());
    }

    const std::string chain = c.cause.empty() ? c.error : c.error + ": " + c.cause;
    auto expected = c.chunk_events;
    expected.push_back(event(0, std::nullopt, "0.0", true, chain, c.model.c_str()));
    EXPECT_EQ(progress(), expected) << c.name;
    // The file size limit of the full-disk case cuts the captured stderr too.
    if (c.temp != Temp::Full) {
      EXPECT_EQ(errors, "model download failed for " + c.model + ": " + chain + "\n") << c.name;
    }
    EXPECT_EQ(log(), (std::vector<LogLine>{{"error", "models", "download failed for " + c.model + ": " + c.error}}))
        << c.name;
    EXPECT_FALSE(fs::exists(final_file())) << c.name;
    if (c.temp_left) {
      EXPECT_EQ(contents(temp_file()), *c.temp_left) << c.name;
    } else if (c.temp == Temp::Normal) {
      EXPECT_FALSE(fs::exists(temp_file())) << c.name;
    }
    EXPECT_FALSE(m.is_downloading(c.model)) << c.name;
    EXPECT_EQ(m.get_active_model_id(), std::nullopt) << c.name;
    EXPECT_EQ(settings_->saves(), 0) << c.name;
    if (c.model == "huge.en") {
      EXPECT_TRUE(client_->requests().empty());
    }
  }
}

TEST_F(Downloads, ABodyLargerThanExpectedIsStoppedAndRemoved) {
  // Half as much again as the smaller of the catalogue's size and the
  // announced length is allowed; past that the download fails at once.
  const std::string larger = "the download is larger than expected";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::string> chunks;
    std::optional<std::string> error;    // none: installed
    std::vector<std::string> events;     // before the last one
    std::uint64_t received = 0;          // in the finish event
  };
  const Case cases[] = {
      {"one and a half times the announced length", 1000, {std::string(1000, 'a'), std::string(500, 'b')},
       std::nullopt, {event(1000, 1000, "1.0", false), event(1500, 1000, "1.0", false)}, 1500},
      {"one byte more", 1000, {std::string(1000, 'a'), std::string(501, 'b'), std::string(10, 'c')}, larger,
       {event(1000, 1000, "1.0", false)}},
      {"announced zero", 0, {"x"}, larger, {}},
  };
  for (const auto& c : cases) {
    fs::remove(final_file());
    fs::remove(temp_file());
    sink_->clear();
    client_ = std::make_shared<fakes::FakeHttpsClient>();
    client_->respond(kTinyUrl, reply(200, c.total, c.chunks));
    auto m = make_manager();
    run_task(m);
    auto expected = c.events;
    if (c.error) {
      expected.push_back(event(0, std::nullopt, "0.0", true, *c.error));
      EXPECT_FALSE(fs::exists(final_file())) << c.name;
      EXPECT_EQ(log(), (std::vector<LogLine>{{"error", "models", "download failed for tiny.en: " + *c.error}}))
          << c.name;
    } else {
      expected.push_back(event(c.received, c.total, "1.0", true));
      EXPECT_TRUE(fs::exists(final_file())) << c.name;
    }
    EXPECT_EQ(progress(), expected) << c.name;
    EXPECT_FALSE(fs::exists(temp_file())) << c.name;
    EXPECT_FALSE(m.is_downloading("tiny.en")) << c.name;
  }
}

// A complete body that cannot be moved to its final name stays in the
// temporary file; the model is not installed and not made active.
TEST_F(Downloads, MoveIntoPlaceFails) {
  auto m = make_manager();
  FakeHttpsResponse response = reply(200, 3, {"abc"});
  response.before_chunk = [this](std::size_t i) {
    if (i == 1) fs::create_directories(final_file() / "inside");  // a folder in the way of the rename
  };
  client_->respond(kTinyUrl, response);
  run_task(m);
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            event(3, 3, "1.0", false),
                            event(0, std::nullopt, "0.0", true,
                                  std::string("failed to move model into final location: Is a directory (os error 21)"))}));
  EXPECT_EQ(contents(temp_file()), "abc");
  EXPECT_TRUE(fs::is_directory(final_file()));
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  EXPECT_EQ(m.get_active_model_id(), std::nullopt);
  EXPECT_EQ(settings_->saves(), 0);
}

// The body is flushed to disk before it gets its final name. A file system
// that has no flush (EINVAL, ENOTSUP) still installs the model; a flush that
// fails leaves it uninstalled.
TEST_F(DownloadsWithoutModel, FlushBeforeTheRename) {
  struct Case {
    int error;
    bool installed;
  };
  static std::atomic<int> flush_error{0};
  for (const Case c : {Case{EINVAL, true}, Case{ENOTSUP, true}, Case{EIO, false}}) {
    fs::remove_all(models_dir());
    fs::create_directories(models_dir());
    fs::remove(state_path());
    sink_->clear();
    client_->respond(kTinyUrl, reply(200, 3, {"abc"}));
    auto m = make_manager();
    flush_error = c.error;
    support::set_sync_function_for_testing([](int) {
      errno = flush_error;
      return -1;
    });
    run_task(m);
    support::set_sync_function_for_testing(nullptr);
    EXPECT_EQ(fs::exists(final_file()), c.installed) << c.error;
    EXPECT_EQ(m.get_active_model_id(), c.installed ? std::optional<std::string>("tiny.en") : std::nullopt) << c.error;
    if (!c.installed) {
      EXPECT_EQ(log(), (std::vector<LogLine>{{"error", "models", "download failed for tiny.en: failed to write model bytes"}}));
    }
  }
}

TEST_F(Downloads, FailedDownloadDoesNotBlockTheNextOne) {
  client_->respond(kTinyUrl, reply(200, 10, {"abc"}, support::Error("connection reset")));
  auto m = make_manager();
  ASSERT_FALSE(m.download_model(*sink_, "tiny.en").ok());
  client_->respond(kTinyUrl, reply(200, 2, {"ok"}));
  auto again = m.download_model(*sink_, "tiny.en");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, DownloadOutcome::Installed);
  EXPECT_EQ(contents(final_file()), "ok");  // the stale temporary file was emptied first
}

// What stands at the temporary file's name is never written through, and never
// waited for: a link (the file it leads to stays as it was), a FIFO, a folder
// or a device link is set aside as the next unreadable copy and the download
// finishes into a file of its own; a file a failed download left is removed
// first, so a second name of it elsewhere keeps its bytes.
TEST_F(DownloadsWithoutModel, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& temp, const fs::path& elsewhere)> make;
    std::optional<fs::file_type> set_aside;  // what the unreadable copy is; nullopt: none is made
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [](const fs::path& temp, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, temp);
       }, fs::file_type::symlink},
      {"a link to a file not there yet", [](const fs::path& temp, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere.string() + ".new", temp);
       }, fs::file_type::symlink},
      {"a FIFO", [](const fs::path& temp, const fs::path&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"a folder", [](const fs::path& temp, const fs::path&) { fs::create_directories(temp / "inside"); },
       fs::file_type::directory},
      {"a link to a device", [](const fs::path& temp, const fs::path&) { fs::create_symlink("/dev/full", temp); },
       fs::file_type::symlink},
      {"a file left behind that has a second name elsewhere",
       [](const fs::path& temp, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, temp); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir());
    fs::create_directories(models_dir());
    fs::remove(state_path());
    const fs::path elsewhere = root_ / "notes.txt";
    put(elsewhere, "the user's own notes");
    c.make(temp_file(), elsewhere);
    client_->respond(kTinyUrl, reply(200, 10, {"abcde", "fghij"}));
    auto m = make_manager();

    auto download = std::async(std::launch::async, [&] { return m.download_model(*sink_, "tiny.en"); });
    if (download.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Lets a writer stuck on the FIFO go, so the test can end.
      ::close(::open(temp_file().c_str(), O_RDONLY | O_NONBLOCK));
      ADD_FAILURE() << "the download hangs";
    }
    auto outcome = download.get();
    ASSERT_TRUE(outcome.ok()) << support::format_error_chain(outcome.error());
    EXPECT_EQ(*outcome, DownloadOutcome::Installed);
    EXPECT_EQ(fs::symlink_status(final_file()).type(), fs::file_type::regular);
    EXPECT_EQ(contents(final_file()), "abcdefghij");
    EXPECT_EQ(fs::status(final_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(contents(elsewhere), "the user's own notes");
    EXPECT_FALSE(fs::exists(elsewhere.string() + ".new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_file())));
    const fs::path aside = temp_file().string() + ".unreadable";
    if (c.set_aside) {
      EXPECT_EQ(fs::symlink_status(aside).type(), *c.set_aside);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
    }
  }
}

TEST_F(Downloads, AlreadyInstalledSendsOneEventAndNoRequest) {
  put(final_file(), "old");
  auto m = make_manager();
  auto outcome = m.download_model(*sink_, "tiny.en");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DownloadOutcome::AlreadyInstalled);
  EXPECT_EQ(progress(), std::vector<std::string>{event(0, std::nullopt, "1.0", true)});
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_EQ(contents(final_file()), "old");
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  // Nothing more: the state does not change.
  EXPECT_EQ(m.get_active_model_id(), std::nullopt);
}

TEST_F(Downloads, CancelStopsBeforeTheNextChunk) {
  auto m = make_manager();
  FakeHttpsResponse response = reply(200, 12, {"abc", "defgh", "ijkl"});
  response.before_chunk = [m](std::size_t i) {
    if (i == 2) m.cancel_download("tiny.en");
  };
  client_->respond(kTinyUrl, response);
  run_task(m);
  EXPECT_EQ(progress(), (std::vector<std::string>{event(3, 12, "0.25", false), event(8, 12, "0.6666667", false),
                                                  event(8, 12, "0.0", true, "Cancelled")}));
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  // A cancel is no failure: no error line; the settings already name base.en and no model is active.
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(settings_->saves(), 0);
}

TEST_F(Downloads, CancelAfterTheLastChunkIsTooLate) {
  auto m = make_manager();
  FakeHttpsResponse response = reply(200, 3, {"abc"});
  response.before_chunk = [m](std::size_t i) {
    if (i == 1) m.cancel_download("tiny.en");
  };
  client_->respond(kTinyUrl, response);
  auto outcome = m.download_model(*sink_, "tiny.en");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DownloadOutcome::Installed);
  EXPECT_EQ(progress().back(), event(3, 3, "1.0", true));
  EXPECT_EQ(contents(final_file()), "abc");
}

// A connection that delivers nothing more can still be cancelled: the client
// asks the download between chunks, not only when a chunk arrives.
TEST_F(Downloads, CancelReachesAStalledTransfer) {
  auto m = make_manager();
  FakeHttpsResponse response = reply(200, 100, {"abc", "never"});
  response.stall_after = 1;
  client_->respond(kTinyUrl, response);
  std::thread canceller([&] {
    tessaroune::fakes::wait_until([&] { return !progress().empty(); }, std::chrono::seconds(5));
    m.cancel_download("tiny.en");
  });
  auto outcome = m.download_model(*sink_, "tiny.en");
  canceller.join();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, DownloadOutcome::Cancelled);
  EXPECT_EQ(progress(), (std::vector<std::string>{event(3, 100, "0.03", false), event(3, 100, "0.0", true, "Cancelled")}));
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(DownloadsWithoutModel, SecondDownloadOfARunningOneIsRefused) {
  auto m = make_manager();
  std::optional<support::Result<DownloadOutcome>> second;
  FakeHttpsResponse response = reply(200, 6, {"abc", "def"});
  response.before_chunk = [&](std::size_t i) {
    if (i != 1 || second) return;
    second = m.clone().download_model(*sink_, "tiny.en");
    services::models::model_download_task(sink_, m.clone(), settings_, "tiny.en");
  };
  client_->respond(kTinyUrl, response);
  run_task(m);

  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, DownloadOutcome::AlreadyRunning);
  // Only the running download reports, and only it brings the settings in step.
  EXPECT_EQ(progress(), (std::vector<std::string>{event(3, 6, "0.5", false), event(6, 6, "1.0", false),
                                                  event(6, 6, "1.0", true)}));
  EXPECT_EQ(client_->requests().size(), 1u);
  EXPECT_EQ(log(), (std::vector<LogLine>{{"warn", "models", "download of tiny.en is already running"},
                                         {"info", "models", "synced active model tiny.en into settings"}}));
  EXPECT_EQ(settings_->saves(), 1);
  EXPECT_EQ(contents(final_file()), "abcdef");
}

namespace {
// Passes every event on, and shows each one to a hook on the emitting thread.
class HookSink final : public support::EventSink {
 public:
  HookSink(support::EventSink& next, std::function<void(const std::string&)> hook)
      : next_(next), hook_(std::move(hook)) {}
  void emit(std::string_view name, std::string payload) override {
    std::string copy = payload;
    next_.emit(name, std::move(payload));
    hook_(copy);
  }

 private:
  support::EventSink& next_;
  std::function<void(const std::string&)> hook_;
};
}  // namespace

// A download started the moment an earlier one reports its end keeps its
// entry: the earlier one's exit must not take out an entry that is not its own.
TEST_F(Downloads, LaterDownloadKeepsItsEntryWhenAnEarlierOneExits) {
  auto m = make_manager();
  std::atomic<int> transfers{0};
  std::promise<void> second_running, second_may_finish;
  auto may_finish = second_may_finish.get_future().share();
  FakeHttpsResponse response = reply(200, 4, {"ti", "ny"});
  response.before_chunk = [&, m](std::size_t i) {
    thread_local int mine = 0;
    if (i == 0) mine = ++transfers;
    if (mine == 1 && i == 1) m.cancel_download("tiny.en");
    if (mine == 2 && i == 0) {
      second_running.set_value();
      may_finish.wait();
    }
  };
  client_->respond(kTinyUrl, response);

  std::thread second;
  HookSink first_sink(*sink_, [&](const std::string& payload) {
    if (payload.find("Cancelled") == std::string::npos || second.joinable()) return;
    second = std::thread([&] {
      auto outcome = m.download_model(*sink_, "tiny.en");
      EXPECT_TRUE(outcome.ok() && *outcome == DownloadOutcome::Installed);
    });
    second_running.get_future().wait();
  });
  EXPECT_EQ(*m.download_model(first_sink, "tiny.en"), DownloadOutcome::Cancelled);
  ASSERT_TRUE(second.joinable());
  EXPECT_TRUE(m.is_downloading("tiny.en"));  // still the second one's
  auto third = m.download_model(*sink_, "tiny.en");
  EXPECT_TRUE(third.ok() && *third == DownloadOutcome::AlreadyRunning);
  second_may_finish.set_value();
  second.join();
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  EXPECT_EQ(contents(final_file()), "tiny");
}

// The connection breaking after a cancel is still a cancel.
TEST_F(Downloads, CancelWinsOverABreakThatFollowsIt) {
  auto m = make_manager();
  FakeHttpsResponse response = reply(200, 10, {"abc"}, support::Error("connection reset"));
  response.before_chunk = [m](std::size_t i) {
    if (i == 1) m.cancel_download("tiny.en");
  };
  client_->respond(kTinyUrl, response);
  run_task(m);
  EXPECT_EQ(progress(), (std::vector<std::string>{event(3, 10, "0.3", false), event(3, 10, "0.0", true, "Cancelled")}));
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_TRUE(log().empty());
}

TEST_F(Downloads, ConcurrentDownloadsOfDifferentModels) {
  auto m = make_manager();
  const std::string base_url = "https://models.test/pub/whisper.cpp/resolve/main/ggml-base.en.bin";
  client_->respond(base_url, reply(200, 4, {"base"}));
  FakeHttpsResponse tiny = reply(200, 4, {"ti", "ny"});
  // The second model downloads while the first is half-way.
  tiny.before_chunk = [&](std::size_t i) {
    if (i == 1) {
      EXPECT_EQ(*m.download_model(*sink_, "base.en"), DownloadOutcome::Installed);
    }
  };
  client_->respond(kTinyUrl, tiny);
  EXPECT_EQ(*m.download_model(*sink_, "tiny.en"), DownloadOutcome::Installed);
  EXPECT_EQ(contents(final_file()), "tiny");
  EXPECT_EQ(contents(models_dir() / "ggml-base.en.bin"), "base");
  // The first to finish became active; the second did not take over.
  EXPECT_EQ(m.get_active_model_id(), "base.en");
}

TEST_F(Downloads, ActiveModelStaysWhenAnotherIsDownloaded) {
  put(models_dir() / "ggml-base.en.bin", "base");
  auto m = make_manager();
  ASSERT_TRUE(m.set_active_model("base.en").ok());
  client_->respond(kTinyUrl, reply(200, 3, {"abc"}));
  run_task(m);
  EXPECT_EQ(m.get_active_model_id(), "base.en");
  EXPECT_EQ(settings_->saves(), 0);  // the settings already name base.en
  EXPECT_TRUE(log().empty());
}

TEST_F(Downloads, ActivationFailureFailsTheDownloadButKeepsTheFile) {
  auto m = make_manager();
  client_->respond(kTinyUrl, reply(200, 3, {"abc"}));
  {
    tessaroune::fakes::RefusedSync refused("models_state.json");
    run_task(m);
  }
  EXPECT_EQ(progress().back(),
            event(0, std::nullopt, "0.0", true, std::string("failed to write models state: Input/output error (os error 5)")));
  EXPECT_EQ(contents(final_file()), "abc");
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  EXPECT_EQ(settings_->saves(), 0);
}

// After any download that did not fail, the settings follow the models state.
TEST_F(Downloads, SettingsSynchronisation) {
  struct Case {
    const char* name;
    std::optional<std::string> settings_model;
    std::optional<std::string> active;  // the models state before the download
    bool installed;                     // tiny.en's file is there already
    bool cancel;                        // the download is cancelled
    bool save_fails;
    std::optional<std::string> settings_after;
    std::vector<LogLine> lines;
  };
  const std::string warn = "download completed but failed to sync active model into settings: failed to write settings";
  const Case cases[] = {
      {"already installed and active, settings differ", "base.en", "tiny.en", true, false, false, "tiny.en",
       {{"info", "models", "synced active model tiny.en into settings"}}},
      {"already installed, nothing active", "base.en", std::nullopt, true, false, false, "base.en", {}},
      {"cancelled, another model active", std::nullopt, "base.en", false, true, false, "base.en",
       {{"info", "models", "synced active model base.en into settings"}}},
      {"settings already agree", "base.en", "base.en", false, false, false, "base.en", {}},
      {"save fails", std::nullopt, std::nullopt, false, false, true, std::nullopt, {{"warn", "models", warn}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_dir());
    fs::create_directories(models_dir());
    fs::remove(state_path());
    sink_->clear();
    put(models_dir() / "ggml-base.en.bin", "base");
    if (c.installed) put(final_file(), "tiny");
    if (c.active) put(state_path(), services::models::write_models_state({c.active}));
    types::Settings live;
    live.active_model_id = c.settings_model;
    settings_ = std::make_shared<fakes::FakeModelSettings>(root_ / "settings.json", live);
    settings_->fail_saves(c.save_fails);

    auto m = make_manager();
    FakeHttpsResponse response = reply(200, 4, {"ti", "ny"});
    if (c.cancel) response.before_chunk = [m](std::size_t i) {
      if (i == 1) m.cancel_download("tiny.en");
    };
    client_->respond(kTinyUrl, response);
    run_task(m);

    EXPECT_EQ(settings_->live().active_model_id, c.settings_after) << c.name;
    EXPECT_EQ(log(), c.lines) << c.name;
    EXPECT_FALSE(settings_->locked()) << c.name;
  }
}

TEST(HttpStatusText, StandardPhrasesOrUnknown) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},          {206, "206 Partial Content"},    {302, "302 Found"},
      {403, "403 Forbidden"},   {404, "404 Not Found"},          {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"}, {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(platform::http_status_text(status), text);
}
