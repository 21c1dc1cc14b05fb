// Shared state of the main page and the operations that link it to the core.

import { createContext, useContext, useEffect, useMemo, useRef, useState } from "react";
import { emit, errorText, invoke, listenAll } from "./bridge";
import {
  INITIAL_VAD,
  MAIN_WAVE_POINTS,
  MAIN_WAVE_REST,
  SESSION_LOG_LIMIT,
  describeValue,
  similarity,
  smoothMainWave,
} from "./logic";
import type {
  BootstrapState,
  CopyState,
  DebugLogEvent,
  DictationStatus,
  DownloadProgressEvent,
  FinalTextEvent,
  InstalledModel,
  LogLevel,
  MicrophoneDevice,
  PermissionKind,
  PermissionsStatus,
  PracticeResult,
  RecommendedModel,
  RulesPatch,
  SessionLogEntry,
  Settings,
  SettingsPatch,
  TranscriptEntry,
  VadEvent,
  ViewId,
} from "./types";
import { WaveStore } from "./WaveCanvas";

export const PRACTICE_PHRASES = [
  "Schedule a design review for tomorrow morning.",
  "Please send the final notes to the whole team.",
  "Add a new paragraph and say this stays on my Mac.",
];

export const restingWave = () => new Array<number>(MAIN_WAVE_POINTS).fill(MAIN_WAVE_REST);

export interface AppModelState {
  activeView: ViewId;
  isLoading: boolean;
  fatalError: string | null;
  settings: Settings | null;
  status: DictationStatus;
  permissions: PermissionsStatus | null;
  recommendedModels: RecommendedModel[];
  installedModels: InstalledModel[];
  microphones: MicrophoneDevice[];
  history: TranscriptEntry[];
  downloadProgress: Record<string, DownloadProgressEvent>;
  lastFinalText: FinalTextEvent | null;
  vad: VadEvent;
  isDebugBuild: boolean;
  sessionLog: SessionLogEntry[];
  copyStates: Record<string, CopyState>;
  deleteStates: Record<string, "deleting">;
  isRecordingShortcut: boolean;
  shortcutDraft: string | null;
  selectedTranscriptId: string | null;
  viewedModelId: string | null;
  setupSkipped: boolean;
  setupModelId: string | null;
  practicePhraseIndex: number;
  practiceResult: PracticeResult | null;
  practiceStartedAt: string | null;
}

const initialState = (): AppModelState => ({
  activeView: "dictation",
  isLoading: true,
  fatalError: null,
  settings: null,
  status: { phase: "ready", message: "Ready" },
  permissions: null,
  recommendedModels: [],
  installedModels: [],
  microphones: [],
  history: [],
  downloadProgress: {},
  lastFinalText: null,
  vad: INITIAL_VAD,
  isDebugBuild: false,
  sessionLog: [],
  copyStates: {},
  deleteStates: {},
  isRecordingShortcut: false,
  shortcutDraft: null,
  selectedTranscriptId: null,
  viewedModelId: null,
  setupSkipped: false,
  setupModelId: null,
  practicePhraseIndex: 0,
  practiceResult: null,
  practiceStartedAt: null,
});

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const listOf = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

export function practicePhrase(index: number): string {
  return PRACTICE_PHRASES[index] ?? PRACTICE_PHRASES[0] ?? "";
}

export function useAppModel() {
  const [state, setState] = useState<AppModelState>(initialState);
  // Operations run from events and replies read the newest state through this.
  const live = useRef(state);
  live.current = state;
  const copyTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const simulatorTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const logCounter = useRef(0);

  const ops = useMemo(() => {
    const update = (change: Partial<AppModelState> | ((s: AppModelState) => Partial<AppModelState>)) =>
      setState((s) => {
        const next = { ...s, ...(typeof change === "function" ? change(s) : change) };
        live.current = next;
        return next;
      });

    const pushLog = (entry: Omit<SessionLogEntry, "id">) => {
      const id = `${Date.now()}-${logCounter.current++}`;
      update((s) => ({ sessionLog: [{ id, ...entry }, ...s.sessionLog].slice(0, SESSION_LOG_LIMIT) }));
    };
    const addSessionLog = (level: LogLevel, scope: string, message: string) =>
      pushLog({ timestamp: new Date().toISOString(), level, scope, message });
    const failureText = (error: unknown) => describeValue(error instanceof Error ? error.message : error);
    const ignore = () => undefined;
    // The level line is drawn from this store, outside React (see WaveCanvas).
    const wave = new WaveStore(restingWave, smoothMainWave);

    const clearCopyTimer = (id: string) => {
      const timer = copyTimers.current.get(id);
      if (timer !== undefined) clearTimeout(timer);
      copyTimers.current.delete(id);
    };
    const clearAllCopyTimers = () => {
      for (const timer of copyTimers.current.values()) clearTimeout(timer);
      copyTimers.current.clear();
    };

    const applyBootstrap = (reply: unknown) => {
      if (!isObject(reply)) throw new Error("the start-up state is not an object");
      const b = reply as Partial<BootstrapState>;
      update({
        settings: isObject(b.settings) ? (b.settings as Settings) : null,
        status: isObject(b.status) ? (b.status as DictationStatus) : { phase: "ready", message: "Ready" },
        permissions: isObject(b.permissions) ? (b.permissions as PermissionsStatus) : null,
        recommendedModels: listOf(b.recommendedModels),
        installedModels: listOf(b.installedModels),
        microphones: listOf(b.microphones),
        history: listOf(b.history),
      });
    };

    const startUp = async () => {
      try {
        try {
          const reply = await invoke<BootstrapState>("bootstrap_state");
          applyBootstrap(reply);
          let debug = false;
          try {
            debug = (await invoke("is_debug_build")) === true;
          } catch {
            debug = false;
          }
          update({ isDebugBuild: debug });
          addSessionLog("info", "app", "bootstrap completed");
        } catch (error) {
          addSessionLog("error", "app", `bootstrap failed: ${failureText(error)}`);
          update({ fatalError: errorText(error) });
        }
      } catch {
        update({ fatalError: "Failed to initialize Tessaroune" });
      } finally {
        update({ isLoading: false });
      }
    };

    const refreshInstalledModels = () =>
      invoke<InstalledModel[]>("list_installed_models").then((reply) => {
        const list = listOf<InstalledModel>(reply);
        update({ installedModels: list });
        addSessionLog("debug", "models", `installed models refreshed (${list.length})`);
      }, ignore);

    const refreshPermissions = () =>
      invoke<PermissionsStatus>("get_permissions_status").then((reply) => {
        update({ permissions: reply });
        addSessionLog(
          "debug",
          "permissions",
          `permissions refreshed (mic=${reply.microphoneGranted}, accessibility=${reply.accessibilityGranted})`,
        );
      }, ignore);

    /** Sends a patch; the settings change only with the reply. A failure goes back to the caller. */
    const patchSettings = async (patch: SettingsPatch): Promise<Settings> => {
      addSessionLog("debug", "settings", `update requested ${describeValue(patch)}`);
      const reply = await invoke<Settings>("update_settings", { patch });
      update({ settings: reply });
      addSessionLog("info", "settings", "settings updated");
      return reply;
    };
    const patchQuietly = (patch: SettingsPatch) => {
      patchSettings(patch).catch(ignore);
    };
    const patchRules = (rules: RulesPatch) => patchQuietly({ rules });

    const startManualDictation = () => {
      addSessionLog("info", "dictation", "manual start requested");
      invoke("start_dictation", { trigger: "manual" }).catch(ignore);
    };
    const stopManualDictation = () => {
      addSessionLog("info", "dictation", "manual stop requested");
      invoke("stop_dictation").catch(ignore);
    };
    const toggleDictation = () => {
      const phase = live.current.status.phase;
      if (phase === "listening") stopManualDictation();
      else if (phase !== "processing") startManualDictation();
    };

    const startModelDownload = (id: string) => {
      addSessionLog("info", "models", `download requested for ${id}`);
      invoke("download_model", { modelId: id }).catch(ignore);
    };
    const cancelModelDownload = (id: string) => {
      addSessionLog("warn", "models", `download cancelled for ${id}`);
      invoke("cancel_model_download", { modelId: id }).catch(ignore);
    };
    const deleteModel = (id: string) => {
      addSessionLog("warn", "models", `delete requested for ${id}`);
      invoke("delete_model", { modelId: id }).then(() => refreshInstalledModels(), ignore);
    };
    const activateModel = (id: string) => {
      addSessionLog("info", "models", `set active model ${id}`);
      invoke("set_active_model", { modelId: id }).then(async () => {
        await refreshInstalledModels();
        update((s) => (s.settings ? { settings: { ...s.settings, activeModelId: id } } : {}));
      }, ignore);
    };

    const requestPermission = (kind: PermissionKind) => {
      addSessionLog("info", "permissions", `permission request opened for ${kind}`);
      invoke("request_permission", { kind }).then(() => refreshPermissions(), ignore);
    };
    const openPermissionSettings = (kind: PermissionKind) => {
      addSessionLog("info", "permissions", `opening macOS settings for ${kind}`);
      invoke("open_permission_settings", { kind }).catch(ignore);
    };

    const clearHistory = () => {
      addSessionLog("warn", "history", "clear history requested");
      clearAllCopyTimers();
      update({ copyStates: {}, deleteStates: {} });
      invoke("clear_history").catch(ignore);
    };

    const copyTranscript = (id: string) => {
      addSessionLog("info", "history", `copy requested for history entry ${id}`);
      update((s) => ({ copyStates: { ...s.copyStates, [id]: "copy" } }));
      const settle = (result: CopyState, holdMs: number) => {
        update((s) => ({ copyStates: { ...s.copyStates, [id]: result } }));
        clearCopyTimer(id);
        copyTimers.current.set(
          id,
          setTimeout(() => {
            copyTimers.current.delete(id);
            update((s) => ({ copyStates: without(s.copyStates, id) }));
          }, holdMs),
        );
      };
      invoke("copy_history_entry", { id }).then(
        () => settle("copied", 1600),
        (error) => {
          addSessionLog("error", "history", `copy failed for ${id}: ${failureText(error)}`);
          settle("failed", 1800);
        },
      );
    };

    const deleteTranscript = (id: string) => {
      addSessionLog("warn", "history", `delete requested for history entry ${id}`);
      update((s) => ({ deleteStates: { ...s.deleteStates, [id]: "deleting" } }));
      clearCopyTimer(id);
      invoke("delete_history_entry", { id }).then(
        () => update((s) => ({ copyStates: without(s.copyStates, id), deleteStates: without(s.deleteStates, id) })),
        (error) => {
          addSessionLog("error", "history", `delete failed for ${id}: ${failureText(error)}`);
          update((s) => ({ deleteStates: without(s.deleteStates, id) }));
        },
      );
    };

    const saveShortcut = (text: string) => {
      const settings = live.current.settings;
      if (!settings) return;
      const remembered = settings.shortcut;
      update((s) => (s.settings ? { settings: { ...s.settings, shortcut: text } } : {}));
      patchSettings({ shortcut: text }).then(
        () => update({ isRecordingShortcut: false, shortcutDraft: null }),
        () =>
          update((s) => ({
            settings: s.settings ? { ...s.settings, shortcut: remembered } : s.settings,
            shortcutDraft: "Invalid shortcut",
          })),
      );
    };

    const openSetup = () => {
      update({ setupSkipped: false, practiceResult: null, practiceStartedAt: null, practicePhraseIndex: 0 });
      patchQuietly({ onboardingCompleted: false });
    };
    const finishSetup = () => {
      update({ setupSkipped: false, practiceStartedAt: null, activeView: "dictation" });
      patchQuietly({ onboardingCompleted: true });
    };
    const togglePractice = () => {
      const phase = live.current.status.phase;
      if (phase === "listening") return stopManualDictation();
      if (phase === "processing") return;
      update({ practiceStartedAt: new Date().toISOString(), practiceResult: null });
      startManualDictation();
    };

    // The overlay simulator of the Debug view plays the core's events through the shell.
    const stopSimulator = () => {
      if (simulatorTimer.current !== null) clearInterval(simulatorTimer.current);
      simulatorTimer.current = null;
    };
    const simState = (phase: string, message: string) => emit("dictation://state-changed", { phase, message }).catch(ignore);
    const simRest = () => {
      emit("dictation://waveform", new Array(20).fill(0.03)).catch(ignore);
      emit("dictation://vad", { heardSpeech: false, speakingNow: false, silenceMs: 0, autoStopInMs: 5000 }).catch(ignore);
    };
    const simulate = (phase: "ready" | "listening" | "processing" | "done" | "error") => {
      addSessionLog("debug", "debug-ui", `simulate ${phase}`);
      stopSimulator();
      if (phase === "ready") return void (simState("ready", "Ready"), simRest());
      if (phase === "done") return void (simState("done", "Done"), simRest());
      if (phase === "error") return void (simState("error", "Debug error"), simRest());
      if (phase === "processing") {
        simState("processing", "Transcribing 72%");
        emit("dictation://waveform", new Array(20).fill(0.1)).catch(ignore);
        emit("dictation://vad", { heardSpeech: true, speakingNow: false, silenceMs: 1200, autoStopInMs: 3800 }).catch(ignore);
        return;
      }
      simState("listening", "Listening");
      let tick = 0;
      let speaking = true;
      let silence = 0;
      simulatorTimer.current = setInterval(() => {
        tick += 1;
        if (tick % 18 === 0) speaking = !speaking;
        silence = speaking ? 0 : silence + 180;
        const remaining = Math.max(0, 5000 - silence);
        const t = Date.now() / 120;
        const levels = Array.from({ length: 20 }, (_, i) => {
          if (!speaking) return Math.max(0, 0.04 + Math.sin((t + i) * 0.09) * 0.01);
          const a = Math.sin((t + 0.9 * i) * 0.35) * 0.5 + 0.5;
          const b = Math.sin((t + 0.4 * i) * 0.12) * 0.5 + 0.5;
          return Math.min(1, a * b);
        });
        emit("dictation://vad", { heardSpeech: true, speakingNow: speaking, silenceMs: silence, autoStopInMs: remaining }).catch(ignore);
        emit("dictation://waveform", levels).catch(ignore);
      }, 180);
    };

    // Event handlers of the main page.
    const onStateChanged = (payload: unknown) => {
      if (!isObject(payload)) return;
      const status = payload as unknown as DictationStatus;
      if (status.phase !== "listening") wave.reset();
      update(status.phase === "listening" ? { status } : { status, vad: INITIAL_VAD });
      addSessionLog(status.phase === "error" ? "error" : "info", "dictation", `state changed to ${status.phase}: ${status.message}`);
    };
    const onDownloadProgress = (payload: unknown) => {
      if (!isObject(payload)) return;
      const event = payload as unknown as DownloadProgressEvent;
      update((s) => ({ downloadProgress: { ...s.downloadProgress, [event.modelId]: event } }));
      if (event.error !== null && event.error !== undefined) {
        addSessionLog("error", "models", `${event.modelId} download failed: ${event.error}`);
      } else if (event.done) {
        addSessionLog("info", "models", `${event.modelId} download completed`);
      }
      if (event.done) refreshInstalledModels();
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

    const subscribe = () =>
      listenAll([
        ["dictation://state-changed", onStateChanged],
        ["models://download-progress", onDownloadProgress],
        ["history://updated", onHistoryUpdated],
        ["dictation://final-text", onFinalText],
        ["dictation://waveform", onWaveform],
        ["dictation://vad", onVad],
        ["debug://log", onDebugLog],
      ]);

    const unmount = () => {
      stopSimulator();
      clearAllCopyTimers();
    };

    return {
      wave,
      update,
      addSessionLog,
      startUp,
      subscribe,
      unmount,
      refreshInstalledModels,
      refreshPermissions,
      patchSettings,
      patchQuietly,
      patchRules,
      startManualDictation,
      stopManualDictation,
      toggleDictation,
      startModelDownload,
      cancelModelDownload,
      deleteModel,
      activateModel,
      requestPermission,
      openPermissionSettings,
      clearHistory,
      copyTranscript,
      deleteTranscript,
      saveShortcut,
      openSetup,
      finishSetup,
      togglePractice,
      simulate,
      clearLog: () => update({ sessionLog: [] }),
    };
  }, []);

  useEffect(() => {
    const release = ops.subscribe();
    void ops.startUp();
    return () => {
      release();
      ops.unmount();
    };
  }, [ops]);

  return { state, ops };
}

export type AppOps = ReturnType<typeof useAppModel>["ops"];
export interface AppContextValue {
  state: AppModelState;
  ops: AppOps;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside SettingsApp");
  return value;
}
