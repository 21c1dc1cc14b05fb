// Downloads of catalogue models: the body streams into "<file>.tmp" beside the
// final file, which is renamed into place once complete and flushed to disk.

#include "services/model_downloads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/https.h"
#include "services/blocking.h"
#include "services/debug_log.h"
#include "services/paths.h"
#include "support/files.h"
#include "support/json_io.h"
#include "types/event_payloads.h"
#include "types/events.h"
#include "types/json.h"

namespace tessaroune::services::models {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;
using types::DownloadProgressEvent;
using types::events::emit_download_progress;

namespace {

// A download may run past the size it is expected to have by half of it (the
// catalogue's sizes are rounded, a host may serve a newer file); past that a
// wrong or hostile host could fill the disk.
constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t allowed_bytes(std::uint64_t expected) { return expected + expected / 2; }

float progress_of(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total) return 0.0f;
  if (*total == 0) return 1.0f;
  return std::min(static_cast<float>(received) / static_cast<float>(*total), 1.0f);
}

// Receives one model download into its temporary file.
class DownloadReceiver final : public platform::HttpsBodyHandler {
 public:
  // `expected_bytes`: the catalogue's size of the model.
  DownloadReceiver(support::EventSink& sink, std::string model_id, fs::path temp_path,
                   std::shared_ptr<std::atomic<bool>> cancel, std::uint64_t expected_bytes)
      : sink_(sink),
        model_id_(std::move(model_id)),
        temp_path_(std::move(temp_path)),
        cancel_(std::move(cancel)),
        limit_(allowed_bytes(expected_bytes)) {}

  bool on_head(const platform::HttpsResponseHead& head) override {
    head_seen_ = true;
    if (head.status < 200 || head.status > 299) {
      failure_ = Error(fmt::format("download request failed with {}", platform::http_status_text(head.status)));
      return false;
    }
    total_ = head.content_length;
    // The smaller of the two expectations decides.
    if (total_) limit_ = std::min(limit_, allowed_bytes(*total_));
    // Made anew, never through a link and never waiting on a FIFO: one that a
    // failed download left behind is removed, anything else there set aside.
    Result<support::UniqueFd> opened = open_own_file(temp_path_, true);
    if (!opened) {
      failure_ = std::move(opened).error().context("failed to create temporary model file");
      return false;
    }
    fd_ = std::move(*opened);
    return true;
  }

  bool on_chunk(std::string_view bytes) override {
    if (cancelled()) {
      cancel_seen_ = true;
      return false;
    }
    if (bytes.size() > limit_ - received_) {
      oversized_ = true;
      failure_ = Error("the download is larger than expected");
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing would loop forever: treat it as a failure.
        failure_ = (n < 0 ? support::os_error(errno) : Error("failed to write whole buffer"))
                       .context("failed to write model bytes");
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received_ += bytes.size();
    emit_download_progress(sink_, {model_id_, received_, total_, progress_of(received_, total_), false, std::nullopt});
    return true;
  }

  // Also asked while no data arrives, so a stalled transfer can be cancelled.
  bool should_stop() override { return cancelled(); }

  bool cancelled() const { return cancel_->load(std::memory_order_relaxed); }

  // Makes the written bytes durable before the file is renamed into place:
  // after a crash the model is either absent or complete.
  Status finish_file() {
    int err = support::sync_to_disk(fd_.get());
    if (err != 0) {
      fd_.reset();
    } else {
      err = fd_.close();
    }
    if (err != 0) return support::os_error(err).context("failed to write model bytes");
    return {};
  }

  void close_file() { fd_.reset(); }

  bool head_seen() const { return head_seen_; }
  bool cancel_seen() const { return cancel_seen_; }
  bool oversized() const { return oversized_; }
  const std::optional<Error>& failure() const { return failure_; }
  std::uint64_t received() const { return received_; }
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  support::EventSink& sink_;
  std::string model_id_;
  fs::path temp_path_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  support::UniqueFd fd_;
  bool head_seen_ = false;
  bool cancel_seen_ = false;
  bool oversized_ = false;
  std::uint64_t limit_;
  std::optional<Error> failure_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace

Result<DownloadOutcome> ModelManager::download_model(support::EventSink& sink, const std::string& model_id) const {
  auto model = find(model_id);
  if (!model) return Error("unknown model");
  fs::path final_path = model_path(*model);
  if (support::file_exists(final_path)) {
    emit_download_progress(sink, {model_id, 0, std::nullopt, 1.0f, true, std::nullopt});
    return DownloadOutcome::AlreadyInstalled;
  }

  // Two downloads of one model would write the same temporary file: the
  // check and the entry are made under one lock.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(downloads_->mutex);
    if (downloads_->cancel_flags.count(model_id)) return DownloadOutcome::AlreadyRunning;
    downloads_->cancel_flags[model_id] = cancel;
  }
  // Every way out takes the entry out again, unless a later download owns it.
  struct Release {
    const ModelManager& manager;
    const std::string& id;
    const std::shared_ptr<std::atomic<bool>>& flag;
    ~Release() { manager.release_download(id, flag); }
  } release{*this, model_id, cancel};

  if (!https_) return Error("no HTTPS client").context(fmt::format("failed to download {}", model->url));

  fs::path temp_path = final_path;
  temp_path += std::string(kDownloadSuffix);
  DownloadReceiver receiver(sink, model_id, temp_path, cancel, model->size_mb * kMiB);
  auto transfer = https_->get(model->url, receiver);

  // A cancel is looked at before anything else the transfer brought, as it
  // would be before the next chunk.
  bool cancelled = receiver.cancel_seen() ||
                   (receiver.cancelled() && (!transfer || *transfer == platform::HttpsTransferEnd::StoppedByHandler) &&
                    !receiver.failure());
  // A temporary file that cannot be removed is left for the next download to empty.
  auto remove_temporary = [&] {
    receiver.close_file();
    (void)run_blocking<void>(runtime_, [temp_path]() -> Status {
      ::unlink(temp_path.c_str());
      return {};
    });
  };
  if (cancelled) {
    remove_temporary();
    release_download(model_id, cancel);
    emit_download_progress(sink, {model_id, receiver.received(), receiver.total(), 0.0f, true, std::string("Cancelled")});
    return DownloadOutcome::Cancelled;
  }
  if (receiver.oversized()) {
    // None of what came is wanted: the bytes so far go with the download.
    remove_temporary();
    return *receiver.failure();
  }
  if (receiver.failure()) return *receiver.failure();
  if (!transfer) {
    Error cause = std::move(transfer).error();
    if (!receiver.head_seen()) return std::move(cause).context(fmt::format("failed to download {}", model->url));
    return std::move(cause).context("failed while reading model download stream");
  }
  if (!receiver.head_seen() || *transfer != platform::HttpsTransferEnd::Completed)
    return Error("the transfer ended without a response").context(fmt::format("failed to download {}", model->url));

  if (auto synced = receiver.finish_file(); !synced) return std::move(synced).error();
  auto moved = run_blocking<void>(runtime_, [temp_path, final_path]() -> Status {
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return support::os_error(errno);
    // The rename itself survives a crash only once the folder is flushed.
    support::sync_folder(final_path.parent_path());
    return {};
  });
  if (!moved) return std::move(moved).error().context("failed to move model into final location");
  release_download(model_id, cancel);

  if (!get_active_model_id()) {
    if (auto activated = set_active_model(model_id); !activated) return std::move(activated).error();
  }
  emit_download_progress(sink, {model_id, receiver.received(), receiver.total(), 1.0f, true, std::nullopt});
  return DownloadOutcome::Installed;
}

void model_download_task(const std::shared_ptr<support::EventSink>& sink, const ModelManager& manager,
                         const std::shared_ptr<ModelSettingsAccess>& settings, const std::string& model_id) {
  static support::NullEventSink no_events;
  support::EventSink& events = sink ? *sink : no_events;
  auto outcome = manager.download_model(events, model_id);
  if (!outcome) {
    // The page shows the whole chain after its own words, so the cause (a host
    // that does not answer, a refused certificate) is named; stderr has it too.
    const std::string chain = support::format_error_chain(outcome.error());
    std::fprintf(stderr, "model download failed for %s: %s\n", model_id.c_str(), chain.c_str());
    emit_debug_log(events, debug_lines::download_failed(model_id, outcome.error()));
    emit_download_progress(events, {model_id, 0, std::nullopt, 0.0f, true, chain});
    return;
  }
  if (*outcome == DownloadOutcome::AlreadyRunning) {
    // The running download reports for both and brings the settings in step.
    emit_debug_log(events, debug_lines::download_already_running(model_id));
    return;
  }
  if (!settings) return;

  // Settings lock first, models-state lock second (inside get_active_model_id):
  // the order every other holder of both keeps.
  std::unique_ptr<ModelSettingsAccess::WriteLock> lock = settings->lock_for_write();
  std::optional<std::string> active = manager.get_active_model_id();
  types::Settings next = lock->settings();
  if (!active || next.active_model_id == active) return;
  next.active_model_id = active;
  Status saved = lock->save_and_replace(next);
  lock.reset();
  if (!saved) {
    emit_debug_log(events, debug_lines::download_sync_failed(saved.error()));
    return;
  }
  emit_debug_log(events, debug_lines::synced_active_model(*active));
}

}  // namespace tessaroune::services::models
