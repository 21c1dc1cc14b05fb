#include "services/dictation_flow.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "services/debug_log.h"
#include "services/text_rules.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "types/event_payloads.h"

namespace tessaroune::services {

using types::DictationPhase;

namespace dictation_flow {

std::string runtime_missing_message(const support::Error& lookup_error) {
  // A program that was found but cannot be run: the error names it and says why.
  if (!transcription::is_runtime_not_found(lookup_error))
    return "Transcription runtime unusable: " + support::format_error_chain(lookup_error);
  return std::string("Transcription runtime missing. Run `") + kFetchSpeechRuntimeCommand + "` (" +
         support::format_error_chain(lookup_error) + ")";
}

types::events::VadPayload vad_for(bool heard, bool speaking, std::uint64_t silence_ms,
                                  std::uint64_t silence_timeout_ms) {
  types::events::VadPayload vad;
  vad.auto_stop_in_ms =
      heard ? (silence_ms >= silence_timeout_ms ? 0 : silence_timeout_ms - silence_ms) : silence_timeout_ms;
  vad.heard_speech = heard;
  vad.silence_ms = silence_ms;
  vad.speaking_now = speaking;
  return vad;
}

CapturedAudio tail_16k(CapturedAudio tail) {
  CapturedAudio out;
  out.samples = audio::to_mono_16k(std::move(tail));
  out.sample_rate = audio::kTargetRate;
  out.channels = 1;
  out.duration_ms = static_cast<std::uint64_t>(out.samples.size()) * 1000 / audio::kTargetRate;
  out.speech_ratio = tail.speech_ratio;
  out.speech_span_ratio = tail.speech_span_ratio;
  out.lead_samples = tail.lead_samples;
  out.peak = tail.peak;
  return out;
}

}  // namespace dictation_flow

namespace {

using namespace dictation_flow;

// Shows `phase` with `message`, keeps it for `hold`, then returns to ready
// unless the status has changed meanwhile: a new dictation (the generation
// moved on) or a start refused by its checks (another error text) keeps its
// status.
void show_and_hold(const DictationFlowContext& ctx, std::unique_lock<std::mutex>& transition, DictationPhase phase,
                   std::string message, support::Millis hold) {
  if (!transition.owns_lock()) transition.lock();
  const types::DictationStatus shown{phase, message};
  if (phase == DictationPhase::Error) {
    ctx.dictation.set_error(*ctx.events, std::move(message));
  } else {
    ctx.dictation.set_status(*ctx.events, phase, std::move(message));
  }
  const std::uint64_t generation = ctx.dictation.generation();
  transition.unlock();

  ctx.runtime->sleep_for(hold);

  std::lock_guard lock(ctx.guards->transition);
  if (ctx.dictation.status() == shown && ctx.dictation.generation() == generation) {
    ctx.dictation.set_status(*ctx.events, DictationPhase::Ready, "Ready");
  }
}

// The closing text of a dictation, said to have lost its microphone when it did.
std::string closing(bool microphone_lost, const char* outcome) {
  return microphone_lost ? std::string(kMicrophoneLostPrefix) + outcome : std::string(outcome);
}

void no_speech_ending(const DictationFlowContext& ctx, bool microphone_lost) {
  std::unique_lock<std::mutex> transition(ctx.guards->transition, std::defer_lock);
  show_and_hold(ctx, transition, DictationPhase::Done, closing(microphone_lost, "No speech detected"),
                kNoSpeechHold);
}

void fail_and_hold(const DictationFlowContext& ctx, std::unique_lock<std::mutex>& transition,
                   const support::Error& error) {
  std::string message = "Dictation failed: " + support::format_error_chain(error);
  std::fprintf(stderr, "%s\n", message.c_str());
  show_and_hold(ctx, transition, DictationPhase::Error, std::move(message), kErrorHold);
}

// A stop, optionally only of the dictation of `expected_generation` (the
// monitor's auto-stop must never end a dictation that started after its own).
void stop_dictation_of(const DictationFlowContext& ctx, std::optional<std::uint64_t> expected_generation,
                       bool microphone_lost = false) {
  std::unique_lock transition(ctx.guards->transition);
  if (ctx.dictation.is_processing() || !ctx.dictation.is_listening()) return;
  if (expected_generation && ctx.dictation.generation() != *expected_generation) return;

  const types::Settings settings = ctx.current_settings();
  if (ctx.guards->opening == ctx.dictation.generation()) {
    // The start is still waiting for its microphone: it ends here, and
    // closes what it opens once the sound server answers.
    ctx.guards->opening.reset();
    emit_debug_log(*ctx.events, debug_lines::start_ended_while_opening());
    ctx.dictation.set_status(*ctx.events, DictationPhase::Ready, "Ready");
    return;
  }
  std::optional<RecordingSession> session = ctx.dictation.take_recording();
  if (!session) {
    // The start failed to open the microphone; still listening, so move on
    // to the error before anyone else can act on that phase.
    fail_and_hold(ctx, transition, support::Error("no active recording"));
    return;
  }
  // Also a stop by the key or the button while the microphone is gone: what
  // is said at the end must not read as if all went well.
  microphone_lost = microphone_lost || (session->stream() && session->stream()->lost());
  ctx.dictation.set_status(*ctx.events, DictationPhase::Processing, "Transcribing");
  transition.unlock();

  support::Status processed = stop_and_process(ctx, settings, std::move(*session), microphone_lost);
  if (!processed) fail_and_hold(ctx, transition, processed.error());
}

// The listening status of the dictation of `generation`, while it listens.
void show_listening(const DictationFlowContext& ctx, std::uint64_t generation, const char* message) {
  std::lock_guard lock(ctx.guards->transition);
  if (!ctx.dictation.is_listening() || ctx.dictation.is_processing() || ctx.dictation.generation() != generation)
    return;
  ctx.dictation.set_status(*ctx.events, DictationPhase::Listening, message);
}

// Why a start finds no microphone, from what the sound server does.
const char* refusal_message(platform::ServerState server) {
  switch (server) {
    case platform::ServerState::Missing:
      return kNoServerMessage;
    case platform::ServerState::Silent:
      return kServerSilentMessage;
    case platform::ServerState::Answers:
      break;
  }
  return kNoMicrophoneMessage;
}

// After a start refused for want of a sound server (none, or a silent one):
// the status follows its cause (no server, a silent one, no microphone on
// the server that came) and turns to ready once there is a microphone,
// unless it has changed meanwhile.
void watch_refused_start(DictationFlowContext ctx, types::DictationStatus shown, std::uint64_t generation) {
  const auto unchanged = [&] { return ctx.dictation.status() == shown && ctx.dictation.generation() == generation; };
  for (int tick = 0; tick < kServerWatchTicks; ++tick) {
    ctx.runtime->sleep_for(kServerWatchTick);
    {
      std::lock_guard lock(ctx.guards->transition);
      if (!unchanged()) return;
    }
    // Asked outside the lock: a server that stalls again may take its time.
    const platform::ServerState server = ctx.audio.server_state();
    const bool microphone = server == platform::ServerState::Answers && ctx.permissions.check_microphone_permission();
    std::lock_guard lock(ctx.guards->transition);
    if (!unchanged()) return;
    if (microphone) {
      ctx.dictation.set_status(*ctx.events, DictationPhase::Ready, "Ready");
      return;
    }
    const char* cause = refusal_message(server);
    if (shown.message != cause) {
      ctx.dictation.set_error(*ctx.events, cause);
      shown = ctx.dictation.status();
    }
  }
}

// The listening status while the sound is held up.
const char* hold_message(audio::InputHold hold) {
  switch (hold) {
    case audio::InputHold::Muted:
      return kMicrophoneMutedMessage;
    case audio::InputHold::Suspended:
      return kMicrophoneSuspendedMessage;
    case audio::InputHold::ServerSilent:
      break;
  }
  return kServerSilentMessage;
}

// The failure of a dictation that lost part of its sound and has no text.
support::Error lost_input_error(audio::InputHold hold) {
  switch (hold) {
    case audio::InputHold::Muted:
      return support::Error("part of the recording was lost: the microphone was muted");
    case audio::InputHold::Suspended:
      return support::Error("part of the recording was lost: the sound server suspended the microphone");
    case audio::InputHold::ServerSilent:
      break;
  }
  return support::Error("part of the recording was lost: the sound server did not answer");
}

}  // namespace

support::Status start_dictation(const DictationFlowContext& ctx) {
  std::unique_lock transition(ctx.guards->transition);
  if (ctx.dictation.is_listening()) return {};
  if (ctx.dictation.is_processing()) {
    // A press that records nothing says so, or the user would speak into nothing.
    if (ctx.dictation.status().message != kStillTranscribingMessage)
      ctx.dictation.set_status(*ctx.events, DictationPhase::Processing, kStillTranscribingMessage);
    return {};
  }

  if (!ctx.permissions.check_microphone_permission()) {
    emit_debug_log(*ctx.events, debug_lines::microphone_permission_missing());
    const char* cause = refusal_message(ctx.audio.server_state());
    std::string said = cause;
    said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
    std::fprintf(stderr, "dictation not started: %s\n", said.c_str());
    ctx.dictation.set_error(*ctx.events, cause);
    // A server that is missing or stuck is watched until there is a microphone.
    if (cause == kNoMicrophoneMessage) return {};
    ctx.runtime->spawn([ctx, shown = ctx.dictation.status(), generation = ctx.dictation.generation()] {
      watch_refused_start(ctx, shown, generation);
    });
    return {};
  }

  auto runtime = ctx.transcription.ensure_runtime_available();
  if (!runtime) {
    emit_debug_log(*ctx.events, debug_lines::whisper_runtime_unavailable(runtime.error()));
    std::string message = runtime_missing_message(runtime.error());
    std::fprintf(stderr, "%s\n", message.c_str());
    ctx.dictation.set_error(*ctx.events, std::move(message));
    return {};
  }

  const types::Settings settings = ctx.current_settings();
  if (!ctx.dictation.begin_start(*ctx.events, settings)) return {};
  const std::uint64_t generation = ctx.dictation.generation();
  ctx.guards->opening = generation;
  transition.unlock();

  auto session = ctx.dictation.open_recording(ctx.events, ctx.audio, settings);

  transition.lock();
  const bool ended = ctx.guards->opening != generation;  // a stop came, or another start
  if (!ended) ctx.guards->opening.reset();
  if (ended) {
    transition.unlock();
    return {};  // an open recording closes here, outside the lock
  }
  if (!session) return std::move(session).error();
  std::shared_ptr<audio::LiveStream> stream = session->stream();
  ctx.dictation.store_recording(std::move(*session));
  transition.unlock();
  ctx.runtime->spawn([ctx, generation, stream] { dictation_monitor_task(ctx, generation, stream); });
  return {};
}

void dictation_monitor_task(DictationFlowContext ctx, std::uint64_t generation,
                            std::shared_ptr<audio::LiveStream> stream) {
  std::optional<std::chrono::steady_clock::time_point> lost_since;
  std::optional<audio::InputHold> held;  // the hold the status says
  for (;;) {
    ctx.runtime->sleep_for(kMonitorTick);
    if (!ctx.dictation.is_listening() || ctx.dictation.generation() != generation) return;

    if (stream && stream->lost()) {
      // Nothing is heard meanwhile: the host hands on silence, and the
      // overlay stays up with a status that says why.
      const auto now = ctx.runtime->now();
      if (!lost_since) {
        lost_since = now;
        show_listening(ctx, generation, kMicrophoneLostMessage);
      }
      (void)stream->reopen();  // tried again at the next tick while it fails
      if (stream->lost() && now - *lost_since >= kMicrophoneLostLimit) {
        stop_dictation_of(ctx, generation, true);
        return;
      }
    }
    if (stream && !stream->lost()) {
      const std::optional<audio::InputHold> hold = stream->check_input();
      if (lost_since || hold != held) show_listening(ctx, generation, hold ? hold_message(*hold) : "Listening");
      lost_since.reset();
      held = hold;
    }

    const types::Settings settings = ctx.current_settings();
    const bool heard = ctx.dictation.has_heard_speech();
    const bool speaking = ctx.dictation.speaking_now();
    const std::uint64_t silence = ctx.dictation.silence_elapsed_ms();
    types::events::emit_vad(*ctx.events, vad_for(heard, speaking, silence, settings.silence_timeout_ms));

    if (heard) {
      // Cut only for this monitor's own dictation: a segment of a newer one
      // saved with this generation would neither add its text nor free the
      // newer dictation's slot, and that dictation's stop, which waits for
      // the slot, would wait for ever.
      std::lock_guard lock(ctx.guards->transition);
      if (!ctx.dictation.is_listening() || ctx.dictation.generation() != generation) return;
      if (ctx.dictation.begin_background_transcription()) {
        std::optional<CapturedAudio> segment =
            ctx.dictation.take_elapsed_background_segment(kElapsedCutMs, kBackgroundGate);
        if (!segment && !speaking)
          segment = ctx.dictation.take_silent_background_segment(kSilentCutMinMs, kBackgroundGate);
        if (!segment) {
          ctx.dictation.finish_background_transcription();
        } else {
          try {
            ctx.runtime->spawn([ctx, generation, piece = std::move(*segment)]() mutable {
              background_segment_task(ctx, std::move(piece), generation);
            });
          } catch (const std::exception& e) {
            // No thread for the piece: its audio is gone, which the stop says,
            // and the slot must not stay taken, or the stop would wait for ever.
            support::Error error = support::Error(e.what()).context("no thread to transcribe a piece");
            std::fprintf(stderr, "background segment transcription failed: %s\n",
                         support::format_error_chain(error).c_str());
            auto& kept = ctx.guards->segment_failure;
            if (!kept || kept->generation != generation)
              kept = DictationFlowGuards::SegmentFailure{generation, std::move(error)};
            ctx.dictation.finish_background_transcription();
          }
        }
      }
    }

    if (settings.trigger_mode == types::TriggerMode::Toggle && heard && silence >= settings.silence_timeout_ms) {
      stop_dictation_of(ctx, generation);
      return;
    }
  }
}

void background_segment_task(DictationFlowContext ctx, CapturedAudio segment, std::uint64_t generation) {
  std::optional<support::Error> failure;
  auto text = [&]() -> std::optional<std::string> {
    if (!passes(kBackgroundGate, segment)) return std::nullopt;
    std::vector<float> mono = audio::to_mono_16k(std::move(segment));
    if (mono.empty()) return std::nullopt;
    const types::Settings settings = ctx.current_settings();
    auto model = ctx.models.active_model_path(settings.active_model_id);
    if (!model) {
      failure = std::move(model).error();
      return std::nullopt;
    }
    auto transcript = ctx.transcription.transcribe(ctx.runtime, std::move(mono), model->path);
    if (!transcript) {
      if (!transcription::is_empty_transcript(transcript.error())) failure = std::move(transcript).error();
      return std::nullopt;
    }
    return std::move(*transcript);
  }();

  if (failure) {
    emit_debug_log(*ctx.events, debug_lines::background_segment_failed(*failure));
    std::fprintf(stderr, "background segment transcription failed: %s\n",
                 support::format_error_chain(*failure).c_str());
  }
  if (text && !support::trim_white_space(*text).empty()) {
    {
      std::lock_guard lock(ctx.guards->transition);
      if (ctx.dictation.generation() == generation) ctx.dictation.append_background_transcript(*text);
    }
    types::events::emit_partial_text(*ctx.events, *text);
  }

  std::lock_guard lock(ctx.guards->transition);
  if (ctx.dictation.generation() != generation) return;
  if (failure) {
    auto& kept = ctx.guards->segment_failure;
    if (!kept || kept->generation != generation)
      kept = DictationFlowGuards::SegmentFailure{generation, std::move(*failure)};
  }
  ctx.dictation.finish_background_transcription();
}

void stop_dictation(const DictationFlowContext& ctx) { stop_dictation_of(ctx, std::nullopt); }

support::Status stop_and_process(const DictationFlowContext& ctx, const types::Settings& settings,
                                 RecordingSession session, bool microphone_lost) {
  // Wait for a running background piece until it ends, however slow: its
  // text goes into the rolling transcript before the slot is freed, so it
  // keeps its place before the tail's. The transcription's time limit ends
  // it; a piece that fails or is stopped there is kept as this dictation's
  // failure. The microphone keeps recording, and what it records becomes part
  // of the tail.
  while (ctx.dictation.is_background_transcribing()) ctx.runtime->sleep_for(kBackgroundWaitPoll);

  std::string joined = ctx.dictation.rolling_transcript();
  // The first piece that could not be transcribed: with no text at all the
  // dictation failed, with some the status says a part is missing.
  std::optional<support::Error> failure;
  {
    std::lock_guard lock(ctx.guards->transition);
    auto& kept = ctx.guards->segment_failure;
    if (kept && kept->generation == ctx.dictation.generation()) failure = kept->error;
    kept.reset();
  }
  const std::optional<audio::InputHold> lost_input = session.lost_input();
  CapturedAudio tail = std::move(session).stop();
  emit_debug_log(*ctx.events, debug_lines::recording_stopped(tail.duration_ms, tail.peak, tail.speech_ratio));

  if (!passes(kTailGate, tail) && joined.empty()) {
    if (failure) return std::move(*failure);
    if (lost_input) return lost_input_error(*lost_input);
    emit_debug_log(*ctx.events, debug_lines::discarded_blank_audio());
    no_speech_ending(ctx, microphone_lost);
    return {};
  }

  CapturedAudio tail16 = tail_16k(std::move(tail));

  auto model = ctx.models.active_model_path(settings.active_model_id);
  if (!model) return std::move(model).error();
  emit_debug_log(*ctx.events, debug_lines::using_model(model->id));

  if (passes(kTailGate, tail16) && !tail16.samples.empty()) {
    auto transcript = ctx.transcription.transcribe(ctx.runtime, std::move(tail16.samples), model->path);
    if (!transcript) {
      emit_debug_log(*ctx.events, debug_lines::final_segment_failed(transcript.error()));
      std::fprintf(stderr, "final segment transcription failed: %s\n",
                   support::format_error_chain(transcript.error()).c_str());
      if (!failure && !transcription::is_empty_transcript(transcript.error())) failure = std::move(transcript).error();
    } else if (dictation_controller::has_meaningful_text(*transcript)) {
      emit_debug_log(*ctx.events, debug_lines::final_segment_produced(*transcript));
      if (!joined.empty()) joined.push_back(' ');
      joined.append(support::trim_white_space(*transcript));
    }
  }

  const std::string final_text = text_rules::apply_transcript_rules(joined, settings.rules);
  if (!dictation_controller::has_meaningful_text(final_text)) {
    emit_debug_log(*ctx.events, debug_lines::finalized_transcript_empty());
    if (failure) return std::move(*failure);
    if (lost_input) return lost_input_error(*lost_input);
    no_speech_ending(ctx, microphone_lost);
    return {};
  }

  // Stored before the insertion, which may take seconds of typing: whatever
  // ends the app meanwhile (even SIGKILL), the words are in the history.
  types::TranscriptEntry entry;
  entry.id = support::new_uuid_v4();
  entry.text = final_text;
  entry.created_at = support::now_rfc3339_utc();
  entry.model_id = model->id;
  entry.duration_ms = tail16.duration_ms;
  auto history = ctx.history.append(std::move(entry), settings.transcript_retention);

  bool inserted = false;
  auto insertion = ctx.insertion.insert_text(final_text, settings.insertion_mode);
  if (insertion) {
    inserted = *insertion;
    emit_debug_log(*ctx.events, debug_lines::insert_text_finished(settings.insertion_mode, inserted));
  } else {
    emit_debug_log(*ctx.events, debug_lines::insert_text_failed(insertion.error()));
    std::fprintf(stderr, "insertion failed, falling back to clipboard: %s\n",
                 support::format_error_chain(insertion.error()).c_str());
    (void)ctx.insertion.set_clipboard(final_text);
  }
  if (!history) return std::move(history).error();

  emit_debug_log(*ctx.events, debug_lines::saved_transcript(joined));
  types::events::emit_history_updated(*ctx.events, *history);
  types::events::emit_final_text(*ctx.events, types::FinalTextEvent{final_text, inserted});

  std::unique_lock<std::mutex> transition(ctx.guards->transition, std::defer_lock);
  std::string outcome = inserted ? "Done" : "Copied";
  if (lost_input) outcome += kRecordingLostSuffix;
  if (failure) outcome += lost_input ? " and part of it could not be transcribed" : kPartlyTranscribedSuffix;
  show_and_hold(ctx, transition, DictationPhase::Done, closing(microphone_lost, outcome.c_str()), kDoneHold);
  return {};
}

}  // namespace tessaroune::services
