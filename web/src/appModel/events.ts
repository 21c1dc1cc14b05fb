// The core's events as the main page takes them in.

import { listenAll } from "../bridge";
import { INITIAL_VAD, nextDownloadProgress, similarity } from "../logic";
import type { DebugLogEvent, DictationStatus, DownloadProgressEvent, FinalTextEvent, TranscriptEntry, VadEvent } from "../types";
import type { CoreOps } from "./core";
import type { WaveStore } from "../WaveCanvas";
import { isObject, practicePhrase, type AppModelState } from "./state";
import type { Store } from "./store";

/**
 * Subscribes the main page to its seven events; the result releases them all.
 * The level line is drawn from `wave`, outside React (see WaveCanvas).
 */
export function subscribeToCore({ update, addSessionLog, pushLog }: Store, core: CoreOps, wave: WaveStore): () => void {
  const onStateChanged = (payload: unknown) => {
    if (!isObject(payload)) return;
    const status = payload as unknown as DictationStatus;
    core.statusChanged();
    if (status.phase !== "listening") wave.reset();
    update(status.phase === "listening" ? { status } : { status, vad: INITIAL_VAD });
    addSessionLog(status.phase === "error" ? "error" : "info", "dictation", `state changed to ${status.phase}: ${status.message}`);
  };
  const onDownloadProgress = (payload: unknown) => {
    if (!isObject(payload)) return;
    const event = payload as unknown as DownloadProgressEvent;
    update((s) => {
      const previous = Object.prototype.hasOwnProperty.call(s.downloadProgress, event.modelId) ? s.downloadProgress[event.modelId] : undefined;
      return { downloadProgress: { ...s.downloadProgress, [event.modelId]: nextDownloadProgress(previous, event) } };
    });
    if (event.error !== null && event.error !== undefined) {
      addSessionLog("error", "models", `${event.modelId} download failed: ${event.error}`);
    } else if (event.done) {
      addSessionLog("info", "models", `${event.modelId} download completed`);
    }
    if (event.done) core.refreshInstalledModels();
  };
  const onHistoryUpdated = (payload: unknown) => {
    // Anything but a list is not a history; keep the one shown.
    if (!Array.isArray(payload)) return;
    const list = payload as TranscriptEntry[];
    update({ history: list });
    addSessionLog("debug", "history", `history updated (${list.length} items)`);
  };
  const onFinalText = (payload: unknown) => {
    if (!isObject(payload)) return;
    const event = payload as unknown as FinalTextEvent;
    const text = typeof event.text === "string" ? event.text : "";
    update((s) => {
      const change: Partial<AppModelState> = { lastFinalText: event };
      if (s.practiceStartedAt !== null && text !== "") {
        change.practiceResult = { transcript: text, score: similarity(practicePhrase(s.practicePhraseIndex), text) };
      }
      return change;
    });
    addSessionLog(event.inserted ? "info" : "warn", "dictation", `final text ready (${text.length} chars, inserted=${event.inserted})`);
  };
  const onWaveform = (payload: unknown) => wave.push(payload);
  const onVad = (payload: unknown) => {
    if (isObject(payload)) update({ vad: payload as unknown as VadEvent });
  };
  const onDebugLog = (payload: unknown) => {
    if (!isObject(payload)) return;
    const e = payload as unknown as DebugLogEvent;
    pushLog({ timestamp: e.timestamp, level: e.level, scope: e.scope, message: e.message });
  };

  return listenAll([
    ["dictation://state-changed", onStateChanged],
    ["models://download-progress", onDownloadProgress],
    ["history://updated", onHistoryUpdated],
    ["dictation://final-text", onFinalText],
    ["dictation://waveform", onWaveform],
    ["dictation://vad", onVad],
    ["debug://log", onDebugLog],
  ]);
}
