// Model downloads through the real HTTPS client against a local HTTPS server
// (tests/tools/https_server.py) with a CA made for the run.

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_model_settings.h"
#include "fakes/https_test_server.h"
#include "fakes/recording_event_sink.h"
#include "platform/https.h"
#include "services/model_downloads.h"
#include "services/models.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/uuid.h"
#include "types/events.h"

using namespace tessaroune;
using services::models::DownloadOutcome;
using services::models::ModelManager;
namespace fs = std::filesystem;

namespace {

// The server's body bytes: byte i is i % 251.
std::string pattern(std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

struct Progress {
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  double progress;
  bool done;
  std::optional<std::string> error;
};

// Records every event; a hook sees each per-chunk progress event on the
// downloading thread, before the next chunk is read.
class HookedSink final : public support::EventSink {
 public:
  std::function<void(std::size_t chunk_index)> on_chunk_event;

  void emit(std::string_view name, std::string payload) override {
    bool chunk_event = name == types::events::kModelsDownloadProgress &&
                       payload.find("\"done\":false") != std::string::npos;
    record_.emit(name, std::move(payload));
    if (chunk_event && on_chunk_event) on_chunk_event(chunks_++);
  }

  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    for (const auto& e : record_.named(types::events::kModelsDownloadProgress)) {
      auto j = *support::parse_json_strict(e.payload);
      Progress p{j["receivedBytes"].get<std::uint64_t>(), std::nullopt, j["progress"].get<double>(),
                 j["done"].get<bool>(), std::nullopt};
      if (!j["totalBytes"].is_null()) p.total = j["totalBytes"].get<std::uint64_t>();
      if (!j["error"].is_null()) p.error = j["error"].get<std::string>();
      out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> log_levels() const {
    std::vector<std::string> out;
    for (const auto& e : record_.named(types::events::kDebugLog))
      out.push_back((*support::parse_json_strict(e.payload))["level"].get<std::string>());
    return out;
  }

 private:
  support::RecordingEventSink record_;
  std::size_t chunks_ = 0;
};

// Collects a whole body (for the server's hit counter).
class BodyCollector final : public platform::HttpsBodyHandler {
 public:
  bool on_head(const platform::HttpsResponseHead& h) override {
    head = h;
    return true;
  }
  bool on_chunk(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
  std::optional<platform::HttpsResponseHead> head;
  std::string body;
};

class ModelDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_dir_ = fs::temp_directory_path() / ("tessaroune-https-" + support::new_uuid_v4());
    fs::create_directories(cert_dir_);
    auto server = fakes::HttpsTestServer::start(cert_dir_);
    if (!server) {
      ADD_FAILURE() << support::format_error_chain(server.error());
      return;
    }
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(cert_dir_);
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    root_ = fs::temp_directory_path() / ("tessaroune-download-" + support::new_uuid_v4());
    fs::create_directories(root_ / "models");
    types::Settings live;
    live.active_model_id.reset();
    settings_ = std::make_shared<fakes::FakeModelSettings>(root_ / "settings.json", live);
  }
  void TearDown() override { fs::remove_all(root_); }

  static platform::HttpsClientOptions client_options() {
    platform::HttpsClientOptions options;
    options.ca_file = server_->ca_file();
    return options;
  }

  ModelManager manager(const std::string& behaviour, platform::HttpsClientOptions options = client_options()) const {
    services::models::ModelManagerOptions o;
    o.runtime = runtime_;
    o.https = platform::make_https_client(options);
    o.host_base_url = server_->base_url(behaviour);
    o.publisher = "pub";
    return ModelManager(root_ / "models", root_ / "models_state.json", o);
  }

  static std::string url(const std::string& behaviour) {
    return server_->base_url(behaviour) + "/pub/whisper.cpp/resolve/main/ggml-tiny.en.bin";
  }

  static int hits(const std::string& behaviour) {
    BodyCollector body;
    auto end = platform::make_https_client(client_options())->get(server_->base_url("hits") + "/" + behaviour, body);
    EXPECT_TRUE(end.ok());
    return std::stoi(body.body);
  }

  fs::path final_file() const { return root_ / "models" / "ggml-tiny.en.bin"; }
  fs::path temp_file() const { return root_ / "models" / "ggml-tiny.en.bin.tmp"; }
  std::string contents(const fs::path& p) const { return *support::read_file(p); }

  // Runs the download task on the runtime and waits (generously) for it.
  bool run(const ModelManager& m, const std::string& id = "tiny.en",
           std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto sink = sink_;
    auto settings = settings_;
    auto done = runtime_->spawn_blocking([sink, m, settings, id] {
      services::models::model_download_task(sink, m, settings, id);
      return true;
    });
    return done.wait_for(limit) == std::future_status::ready;
  }

  // Checks the per-chunk events of a complete body and the finish event.
  void expect_complete(std::size_t size, std::optional<std::uint64_t> total) {
    auto events = sink_->progress();
    ASSERT_GE(events.size(), 2u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_FALSE(e.done);
      EXPECT_GT(e.received, previous);
      EXPECT_EQ(e.total, total);
      float expected = total ? static_cast<float>(e.received) / static_cast<float>(*total) : 0.0f;
      EXPECT_EQ(static_cast<float>(e.progress), expected);
      EXPECT_EQ(e.error, std::nullopt);
      previous = e.received;
    }
    EXPECT_EQ(previous, size);
    const auto& last = events.back();
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.received, size);
    EXPECT_EQ(last.total, total);
    EXPECT_EQ(last.progress, 1.0);
    EXPECT_EQ(last.error, std::nullopt);
    EXPECT_EQ(contents(final_file()), pattern(size));
    EXPECT_FALSE(fs::exists(temp_file()));
  }

  // Checks that the download failed with `error` as its only done event; with
  // a `cause`, the event names the rest of the chain after it, `cause` in it.
  void expect_failure(const std::string& error, const std::string& cause = {}) {
    auto events = sink_->progress();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_TRUE(last.done);
    if (cause.empty()) {
      EXPECT_EQ(last.error, error);
    } else {
      ASSERT_TRUE(last.error);
      EXPECT_TRUE(last.error->starts_with(error + ": ")) << *last.error;
      EXPECT_NE(last.error->find(cause, error.size()), std::string::npos) << *last.error;
    }
    EXPECT_EQ(last.received, 0u);
    EXPECT_EQ(last.total, std::nullopt);
    EXPECT_EQ(last.progress, 0.0);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].done);
    EXPECT_EQ(sink_->log_levels(), std::vector<std::string>{"error"});
    EXPECT_FALSE(fs::exists(final_file()));
    EXPECT_EQ(settings_->saves(), 0);
  }

  static inline fakes::HttpsTestServer* server_ = nullptr;
  static inline fs::path cert_dir_;
  std::shared_ptr<support::Runtime> runtime_ = std::make_shared<support::Runtime>();
  std::shared_ptr<HookedSink> sink_ = std::make_shared<HookedSink>();
  std::shared_ptr<fakes::FakeModelSettings> settings_;
  fs::path root_;
};

}  // namespace

TEST_F(ModelDownload, BodyWithLength) {
  int before = hits("ok");
  auto m = manager("ok");
  ASSERT_TRUE(run(m));
  expect_complete(300000, 300000);
  EXPECT_EQ(hits("ok"), before + 1);
  EXPECT_EQ(m.get_active_model_id(), "tiny.en");
  EXPECT_EQ(contents(root_ / "models_state.json"), "{\n  \"activeModelId\": \"tiny.en\"\n}");
  EXPECT_EQ(settings_->live().active_model_id, "tiny.en");
  EXPECT_EQ(sink_->log_levels(), std::vector<std::string>{"info"});
}

TEST_F(ModelDownload, ChunkedBodyWithoutLength) {
  auto m = manager("chunked");
  ASSERT_TRUE(run(m));
  expect_complete(200000, std::nullopt);
}

// Hosting services answer with a redirect to their storage; its own body is not part of the model.
TEST_F(ModelDownload, FollowsARedirect) {
  int redirects = hits("redirect"), bodies = hits("ok");
  ASSERT_TRUE(run(manager("redirect")));
  expect_complete(300000, 300000);
  EXPECT_EQ(hits("redirect"), redirects + 1);
  EXPECT_EQ(hits("ok"), bodies + 1);
}

TEST_F(ModelDownload, RefusedRedirects) {
  struct Case {
    const char* behaviour;
    int requests;       // made to that behaviour
    const char* cause;  // what the failure names after the address
  };
  const Case cases[] = {{"loop", 11, "redirects"}, {"to-http", 1, "http"}};
  for (const auto& c : cases) {
    sink_ = std::make_shared<HookedSink>();
    int before = hits(c.behaviour), bodies = hits("ok");
    ASSERT_TRUE(run(manager(c.behaviour))) << c.behaviour;
    expect_failure("failed to download " + url(c.behaviour), c.cause);
    EXPECT_EQ(sink_->progress().size(), 1u) << c.behaviour;
    EXPECT_EQ(hits(c.behaviour), before + c.requests) << c.behaviour;
    EXPECT_EQ(hits("ok"), bodies) << c.behaviour;
    EXPECT_FALSE(fs::exists(temp_file())) << c.behaviour;
  }
}

TEST_F(ModelDownload, ErrorStatuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "download request failed with 404 Not Found"},
      {"odd", "download request failed with 599 <unknown status code>"},
      // A redirect with nothing to follow is the final answer; its head is
      // only known once the transfer has ended.
      {"blank-location", "download request failed with 302 Found"},
  };
  for (const auto& [behaviour, error] : cases) {
    sink_ = std::make_shared<HookedSink>();
    ASSERT_TRUE(run(manager(behaviour))) << behaviour;
    expect_failure(error);
    EXPECT_EQ(sink_->progress().size(), 1u) << behaviour;
    EXPECT_FALSE(fs::exists(temp_file())) << behaviour;
  }
}

// A host that sends far more than the model should hold cannot fill the disk:
// past half as much again as the catalogue's size (tiny.en: 75 MiB) the
// download stops, and nothing of it stays.
TEST_F(ModelDownload, ABodyPastTheExpectedSizeIsStoppedAndRemoved) {
  const std::uint64_t allowed = 75ull * 1024 * 1024 * 3 / 2;
  ASSERT_TRUE(run(manager("endless")));
  expect_failure("the download is larger than expected");
  auto events = sink_->progress();
  ASSERT_GE(events.size(), 2u);
  const std::uint64_t received = events[events.size() - 2].received;
  EXPECT_LE(received, allowed);
  EXPECT_GT(received, allowed - 2 * 1024 * 1024);
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_FALSE(fs::exists(final_file()));
}

// What a server sends past the length it announced is never part of the model.
TEST_F(ModelDownload, NothingPastTheAnnouncedLengthIsKept) {
  ASSERT_TRUE(run(manager("excess")));
  expect_complete(100000, 100000);
}

TEST_F(ModelDownload, ConnectionBreaksHalfWay) {
  ASSERT_TRUE(run(manager("break")));
  expect_failure("failed while reading model download stream", "transfer closed");
  auto events = sink_->progress();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t received = events[events.size() - 2].received;
  EXPECT_EQ(received, 40000u);
  // The bytes received so far stay in the temporary file.
  EXPECT_EQ(contents(temp_file()), pattern(40000));
}

// A body whose end is not declared, or whose framing breaks off, is no model:
// the download fails as a broken stream, nothing is installed or made active,
// and what arrived stays in the temporary file as for other breaks.
TEST_F(ModelDownload, BodyWithoutAKnownEndIsNotInstalled) {
  struct Case {
    const char* behaviour;
    std::size_t received;
    const char* cause;  // what the failure names after the broken stream
  };
  const Case cases[] = {{"close", 50000, "without a length or chunked framing"},
                        {"chunked-cut", 40000, "transfer closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    sink_ = std::make_shared<HookedSink>();
    auto m = manager(c.behaviour);
    ASSERT_TRUE(run(m));
    expect_failure("failed while reading model download stream", c.cause);
    EXPECT_FALSE(fs::exists(root_ / "models" / "ggml-tiny.en.bin"));
    EXPECT_FALSE(m.get_active_model_id());
    EXPECT_EQ(contents(temp_file()), pattern(c.received));
    fs::remove(temp_file());
  }
}

TEST_F(ModelDownload, CancelAfterTheThirdChunk) {
  int before = hits("slow");
  auto m = manager("slow");
  sink_->on_chunk_event = [m](std::size_t i) {
    if (i == 2) m.cancel_download("tiny.en");
  };
  ASSERT_TRUE(run(m));
  auto events = sink_->progress();
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].received, 1000 * (i + 1));
    EXPECT_EQ(events[i].total, std::nullopt);
    EXPECT_EQ(events[i].progress, 0.0);
    EXPECT_FALSE(events[i].done);
  }
  EXPECT_EQ(events[3].received, 3000u);
  EXPECT_EQ(events[3].progress, 0.0);
  EXPECT_TRUE(events[3].done);
  EXPECT_EQ(events[3].error, "Cancelled");
  EXPECT_FALSE(fs::exists(temp_file()));
  EXPECT_FALSE(fs::exists(final_file()));
  EXPECT_TRUE(sink_->log_levels().empty());
  EXPECT_FALSE(m.is_downloading("tiny.en"));
  EXPECT_EQ(hits("slow"), before + 1);
}

// The server sends nothing after the first kilobyte for two minutes: the
// cancel must not wait for data that never comes.
TEST_F(ModelDownload, CancelOfAStalledConnection) {
  auto m = manager("stall");
  sink_->on_chunk_event = [m](std::size_t) { m.cancel_download("tiny.en"); };
  ASSERT_TRUE(run(m, "tiny.en", std::chrono::seconds(45))) << "the cancel did not reach the stalled transfer";
  auto events = sink_->progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].error, "Cancelled");
  EXPECT_EQ(events[1].received, 1000u);
  EXPECT_EQ(events[1].total, 100000u);
  EXPECT_FALSE(fs::exists(temp_file()));
}

// A transfer that stays below the minimum rate for the whole window is given up.
TEST_F(ModelDownload, StalledTransferIsAbandoned) {
  auto options = client_options();
  options.low_speed_window = std::chrono::seconds(2);
  ASSERT_TRUE(run(manager("stall", options), "tiny.en", std::chrono::seconds(45)));
  expect_failure("failed while reading model download stream", "too slow");
  EXPECT_EQ(contents(temp_file()), pattern(1000));
}

TEST_F(ModelDownload, SecondDownloadWhileOneRunsMakesNoRequest) {
  int before = hits("slow");
  auto m = manager("slow");
  std::optional<support::Result<DownloadOutcome>> second;
  sink_->on_chunk_event = [&, m](std::size_t) {
    if (!second) second = m.clone().download_model(*sink_, "tiny.en");
    m.cancel_download("tiny.en");
  };
  ASSERT_TRUE(run(m));
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, DownloadOutcome::AlreadyRunning);
  EXPECT_EQ(hits("slow"), before + 1);
  EXPECT_EQ(sink_->progress().back().error, "Cancelled");
}

TEST_F(ModelDownload, InstalledModelMakesNoRequest) {
  std::ofstream(final_file()) << "model";
  int before = hits("ok");
  ASSERT_TRUE(run(manager("ok")));
  auto events = sink_->progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].done);
  EXPECT_EQ(events[0].progress, 1.0);
  EXPECT_EQ(hits("ok"), before);
  EXPECT_EQ(contents(final_file()), "model");
}

// Received bytes are gathered into chunks of a few hundred KiB: a large model
// gives a bounded number of events rather than one per 16 KiB read.
TEST_F(ModelDownload, LargeBodyGivesFewEvents) {
  ASSERT_TRUE(run(manager("big")));
  expect_complete(8 * 1024 * 1024, 8 * 1024 * 1024);
  EXPECT_LE(sink_->progress().size(), 100u);
}

TEST_F(ModelDownload, CertificatesAreChecked) {
  BodyCollector body;
  auto untrusting = platform::make_https_client();  // the system's CAs only
  auto end = untrusting->get(url("ok"), body);
  ASSERT_FALSE(end.ok());
  EXPECT_FALSE(body.head.has_value());
  EXPECT_NE(support::format_error_chain(end.error()).find("certificate"), std::string::npos)
      << support::format_error_chain(end.error());

  auto m = manager("ok", platform::HttpsClientOptions{});
  ASSERT_TRUE(run(m));
  expect_failure("failed to download " + url("ok"), "certificate");
}

namespace {
int open_descriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

// Throws from the handler call it is told to.
class ThrowingHandler final : public platform::HttpsBodyHandler {
 public:
  explicit ThrowingHandler(std::string where) : where_(std::move(where)) {}
  bool on_head(const platform::HttpsResponseHead&) override { return maybe_throw("head"); }
  bool on_chunk(std::string_view) override { return maybe_throw("chunk"); }
  bool should_stop() override { return !maybe_throw("poll"); }

 private:
  bool maybe_throw(const char* where) {
    if (where_ == where) throw std::runtime_error(where_);
    return true;
  }
  std::string where_;
};
}  // namespace

// An exception from the handler reaches the caller, and the transfer's
// connection is closed on the way: nothing stays open however often it happens.
TEST_F(ModelDownload, HandlerExceptionsCloseTheConnection) {
  auto client = platform::make_https_client(client_options());
  BodyCollector warm_up;
  ASSERT_TRUE(client->get(url("ok"), warm_up).ok());
  const int before = open_descriptors();
  for (const char* where : {"head", "chunk", "poll"}) {
    for (int i = 0; i < 3; ++i) {
      ThrowingHandler handler(where);
      EXPECT_THROW((void)client->get(url("ok"), handler), std::runtime_error) << where;
    }
    EXPECT_EQ(open_descriptors(), before) << where;
  }
}
