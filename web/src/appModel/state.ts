// The shared state of the main page: its shape, its start and small helpers.

import { INITIAL_VAD, MAIN_WAVE_POINTS, MAIN_WAVE_REST } from "../logic";
import type {
  CopyState,
  DictationStatus,
  DownloadProgressEvent,
  FinalTextEvent,
  InstalledModel,
  MicrophoneDevice,
  PermissionKind,
  PermissionsStatus,
  PracticeResult,
  RecommendedModel,
  SessionLogEntry,
  Settings,
  TranscriptEntry,
  VadEvent,
  ViewId,
} from "../types";

export const PRACTICE_PHRASES = [
  "Schedule a design review for tomorrow morning.",
  "Please send the final notes to the whole team.",
  "Add a new paragraph and say this stays on my computer.",
];

export function practicePhrase(index: number): string {
  return PRACTICE_PHRASES[index] ?? PRACTICE_PHRASES[0] ?? "";
}

export const restingWave = () => new Array<number>(MAIN_WAVE_POINTS).fill(MAIN_WAVE_REST);

export interface AppModelState {
  activeView: ViewId;
  isLoading: boolean;
  fatalError: string | null;
  settings: Settings | null;
  status: DictationStatus;
  permissions: PermissionsStatus | null;
  /** Why the last "Open Settings" opened nothing, until it is pressed again. */
  settingsFailure: { kind: PermissionKind; message: string } | null;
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

export const initialState = (): AppModelState => ({
  activeView: "dictation",
  isLoading: true,
  fatalError: null,
  settings: null,
  status: { phase: "ready", message: "Ready" },
  permissions: null,
  settingsFailure: null,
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
export const listOf = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** The map without `id`; the same map when it has no such key. */
export function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}
