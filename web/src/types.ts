// Records exchanged with the core, in their JSON forms.

export type TriggerMode = "pushToTalk" | "toggle";
export type InsertionMode = "autoPaste" | "type";
export type TranscriptRetention = "indefinite" | "ninetyDays" | "thirtyDays" | "fourteenDays" | "sevenDays";
export type DictationPhase = "ready" | "listening" | "processing" | "done" | "error";
export type PermissionKind = "microphone" | "accessibility";
export type LogLevel = "debug" | "info" | "warn" | "error";

export interface RulesConfig {
  removeFillerWords: boolean;
  capitalizeSentenceStarts: boolean;
  convertPausesToPunctuation: boolean;
  normalizeSpaces: boolean;
  smartNewlineHandling: boolean;
  detectSpokenPunctuation: boolean;
  spokenFormattingRules: boolean;
  selfCorrectionRules: boolean;
}
export type RuleKey = keyof RulesConfig;

export interface Settings {
  shortcut: string;
  triggerMode: TriggerMode;
  micDeviceId: string | null;
  activeModelId: string | null;
  insertionMode: InsertionMode;
  transcriptRetention: TranscriptRetention;
  silenceTimeoutMs: number;
  overlayEnabled: boolean;
  launchAtLoginPlaceholder: boolean;
  onboardingCompleted: boolean;
  rules: RulesConfig;
}

export type RulesPatch = Partial<RulesConfig>;
export type SettingsPatch = Partial<Omit<Settings, "rules">> & { rules?: RulesPatch };

export interface DictationStatus {
  phase: DictationPhase;
  message: string;
}

export interface PermissionsStatus {
  microphoneGranted: boolean;
  accessibilityGranted: boolean;
  /** What text insertion lacks on this computer, said plainly (XTEST, xdotool, xclip). */
  accessibilityMissing?: string[];
}

export interface RecommendedModel {
  id: string;
  displayName: string;
  fileName: string;
  sizeMb: number;
  speedNote: string;
  qualityNote: string;
  url: string;
  sha256: string | null;
}

export interface InstalledModel {
  id: string;
  displayName: string;
  fileName: string;
  localPath: string;
  sizeBytes: number;
  isActive: boolean;
}

export interface MicrophoneDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface TranscriptEntry {
  id: string;
  text: string;
  createdAt: string;
  modelId: string;
  durationMs: number;
}

export interface DownloadProgressEvent {
  modelId: string;
  receivedBytes: number;
  totalBytes: number | null;
  progress: number;
  done: boolean;
  error: string | null;
}

export interface FinalTextEvent {
  text: string;
  inserted: boolean;
}

export interface DebugLogEvent {
  timestamp: string;
  level: string;
  scope: string;
  message: string;
}

export interface VadEvent {
  autoStopInMs: number;
  heardSpeech: boolean;
  silenceMs: number;
  speakingNow: boolean;
}

export interface BootstrapState {
  settings: Settings;
  status: DictationStatus;
  permissions: PermissionsStatus;
  recommendedModels: RecommendedModel[];
  installedModels: InstalledModel[];
  microphones: MicrophoneDevice[];
  history: TranscriptEntry[];
}

// Records of the page itself.

export interface SessionLogEntry {
  id: string;
  timestamp: string;
  level: string;
  scope: string;
  message: string;
}

export interface PracticeResult {
  transcript: string;
  score: number;
}

export interface TimeSavedSummary {
  totalSavedSeconds: number;
  weeklySavedSeconds: number;
  weeklyTranscriptCount: number;
}

export type ViewId = "dictation" | "transcripts" | "input" | "models" | "permissions" | "general" | "rules" | "debug";

export type CopyState = "copy" | "copied" | "failed";
