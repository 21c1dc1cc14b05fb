import { useMemo, useRef, type ReactNode } from "react";
import { Badge, Button, Group, phaseTone } from "../components";
import { useFocusHandOff } from "../focus";
import {
  activeModelLabel,
  clamp01,
  formatSeconds,
  mainWavePoints,
  progressFraction,
  speechLine,
  timeSaved,
} from "../logic";
import { useApp } from "../model";
import type { DictationPhase } from "../types";
import { WaveCanvas, type WaveLook, type WaveStore } from "../WaveCanvas";

function MicGlyph() {
  return (
    <svg className="mac-mic-glyph" width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.9" strokeLinecap="round" aria-hidden="true">
      <rect x="8.5" y="3" width="7" height="12" rx="3.5" />
      <path d="M6.5 11.5a5.5 5.5 0 0 0 11 0" />
      <path d="M12 17v3" />
    </svg>
  );
}

export function MicOrb({ phase, onClick, disabled }: { phase: DictationPhase; onClick: () => void; disabled: boolean }) {
  const content = phase === "listening" ? "■" : phase === "processing" ? "⋯" : phase === "done" ? "✓" : phase === "error" ? "!" : <MicGlyph />;
  const ref = useRef<HTMLButtonElement>(null);
  const handOff = useFocusHandOff(ref, disabled);
  return (
    <button
      ref={ref}
      {...handOff}
      type="button"
      className={`mac-mic-orb mac-mic-orb--${phase}`}
      aria-label={phase === "listening" ? "Stop dictation" : "Start dictation"}
      onClick={onClick}
      disabled={disabled}
    >
      {content}
    </button>
  );
}

const MAIN_WAVE_LOOK: WaveLook = {
  width: 320,
  height: 48,
  baseY: 24,
  baseColor: "rgba(118,124,137,0.35)",
  lineWidth: 2,
  from: "#5d87ff",
  to: "#6f63ec",
};
const calmPoints = (samples: readonly number[]) => mainWavePoints(samples, true);
const livePoints = (samples: readonly number[]) => mainWavePoints(samples, false);

export function AudioMonitorWave({ store, calm }: { store: WaveStore; calm: boolean }) {
  return (
    <WaveCanvas
      store={store}
      pointsOf={calm ? calmPoints : livePoints}
      look={MAIN_WAVE_LOOK}
      className="mac-wave-line"
      testId="main-wave"
    />
  );
}

export function TranscriptionProgress({ progress, text }: { progress: number; text: string }) {
  const percent = Math.round(clamp01(progress) * 100);
  return (
    <div className="mac-transcription-progress">
      <div className="mac-progress-head">
        <span className="mac-progress-title">Transcribing</span>
        <Badge tone="processing" chip>
          {percent}%
        </Badge>
      </div>
      <div className="mac-progress-track">
        <div className="mac-progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div className="mac-progress-text">{text}</div>
    </div>
  );
}

export function DictationCompleteCard({ text, inserted }: { text: string; inserted: boolean }) {
  return (
    <div className="mac-complete-card">
      <div className="mac-complete-head">
        <span className="mac-complete-title">Dictation Complete</span>
        {inserted ? <Badge tone="success" chip>Inserted</Badge> : <Badge chip>Saved</Badge>}
      </div>
      <p className="mac-complete-text">{text}</p>
    </div>
  );
}

function titleOf(phase: DictationPhase): string {
  if (phase === "listening") return "Listening";
  if (phase === "processing") return "Transcribing";
  if (phase === "done") return "Ready for the next dictation";
  return "Ready to dictate";
}

function weeklyNote(count: number): string {
  if (count === 0) return "No transcripts this week";
  return count === 1 ? "1 transcript this week" : `${count} transcripts this week`;
}

export function DictationView() {
  const { state, ops } = useApp();
  const { status, vad, lastFinalText, history, settings } = state;
  const phase = status.phase;
  // Computed again only when the history changes, with the clock of that moment.
  const summary = useMemo(() => timeSaved(history, Date.now()), [history]);

  return (
    <div className="mac-view mac-dictation-view">
      <section className="mac-section-card mac-hero">
        <MicOrb phase={phase} onClick={ops.toggleDictation} disabled={phase === "processing"} />
        <div className="mac-hero-text">
          <h1 className="mac-page-title mac-page-title--compact">{titleOf(phase)}</h1>
          <p className="mac-page-subtitle">Audio is captured and transcribed on this computer, then inserted into the active app.</p>
          <div className="mac-inline-meta">
            <Badge tone={phaseTone(phase)} title={status.message === "" ? "Ready" : status.message}>
              {status.message === "" ? "Ready" : status.message}
            </Badge>
            <span className="mac-inline-meta-item">{activeModelLabel(settings, state.installedModels)}</span>
            <span className="mac-inline-meta-item">{settings?.insertionMode === "type" ? "Direct Typing" : "Auto Paste"}</span>
          </div>
        </div>
      </section>

      <Group
        title="Audio Monitor"
        line="Live microphone level and speech-end detection."
        aside={
          <span className="mac-group-note" data-testid="speech-line" title={speechLine(phase, status.message, vad)}>
            {speechLine(phase, status.message, vad)}
          </span>
        }
      >
        <div className="mac-wave-wrap">
          <AudioMonitorWave store={ops.wave} calm={phase !== "listening"} />
        </div>
      </Group>

      {phase === "processing" && (
        <section className="mac-group mac-group-pad">
          <TranscriptionProgress
            progress={progressFraction(phase, status.message)}
            text={status.message === "" ? "Finishing local transcription..." : status.message}
          />
        </section>
      )}

      {lastFinalText !== null && typeof lastFinalText.text === "string" && lastFinalText.text !== "" && phase !== "processing" && (
        <section className="mac-group mac-group-pad">
          <DictationCompleteCard text={lastFinalText.text} inserted={lastFinalText.inserted === true} />
        </section>
      )}

      <div className="mac-impact-grid">
        <div className="mac-impact-card">
          <div className="mac-impact-kicker">Since you started</div>
          <div className="mac-impact-value" data-testid="total-saved">{formatSeconds(summary.totalSavedSeconds)}</div>
          <div className="mac-impact-note">saved</div>
        </div>
        <div className="mac-impact-card">
          <div className="mac-impact-kicker">Weekly report</div>
          <div className="mac-impact-value" data-testid="weekly-saved">{formatSeconds(summary.weeklySavedSeconds)}</div>
          <div className="mac-impact-note">{weeklyNote(summary.weeklyTranscriptCount)}</div>
        </div>
      </div>
    </div>
  );
}

export function DictationToolbar({ summary }: { summary: ReactNode }) {
  const { state, ops } = useApp();
  const phase = state.status.phase;
  return (
    <>
      {summary}
      <Button variant={phase === "listening" ? undefined : "primary"} disabled={phase === "processing"} onClick={ops.toggleDictation}>
        {phase === "listening" ? "Stop" : "Start"}
      </Button>
    </>
  );
}
