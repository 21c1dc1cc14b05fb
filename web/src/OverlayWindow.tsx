// The overlay: one card with the current phase and, while listening, a live wave
// and a stop button. It only listens; its one command is "stop_dictation".

import { useEffect, useState } from "react";
import { invoke, listenAll } from "./bridge";
import { OVERLAY_WAVE_POINTS, OVERLAY_WAVE_REST, overlayWavePoints, smoothOverlayWave } from "./logic";
import { isObject } from "./model";
import type { DictationPhase, DictationStatus } from "./types";
import { WaveCanvas, WaveStore, type WaveLook } from "./WaveCanvas";

const restingWave = () => new Array<number>(OVERLAY_WAVE_POINTS).fill(OVERLAY_WAVE_REST);

const OVERLAY_WAVE_LOOK: WaveLook = {
  width: 124,
  height: 14,
  baseY: 9,
  baseColor: "rgba(124,130,144,0.34)",
  lineWidth: 1.6,
  from: "#5d87ff",
  to: "#7064eb",
};

const PHASES: Record<DictationPhase, { icon: string; label: string | null }> = {
  ready: { icon: "●", label: "Ready" },
  listening: { icon: "■", label: null },
  processing: { icon: "⋯", label: "Transcribing" },
  done: { icon: "✓", label: "Done" },
  error: { icon: "!", label: "Error" },
};

export function OverlayWindow() {
  const [status, setStatus] = useState<DictationStatus>({ phase: "ready", message: "Ready" });
  // The wave lives outside React: a level event redraws the canvas, not the page.
  const [wave] = useState(() => new WaveStore(restingWave, smoothOverlayWave));

  useEffect(() => {
    document.documentElement.classList.add("overlay-root");
    document.body.classList.add("overlay-body");
    const release = listenAll([
      [
        "dictation://state-changed",
        (payload) => {
          if (!isObject(payload)) return;
          const next = payload as unknown as DictationStatus;
          setStatus(next);
          if (next.phase !== "listening") wave.reset();
        },
      ],
      ["dictation://waveform", (payload) => wave.push(payload)],
    ]);
    return () => {
      release();
      document.documentElement.classList.remove("overlay-root");
      document.body.classList.remove("overlay-body");
    };
  }, [wave]);

  const info = PHASES[status.phase] ?? PHASES.ready;
  const phaseClass = status.phase in PHASES ? status.phase : "ready";
  const listening = status.phase === "listening";
  // While transcribing the core's words say what goes on (a press then records
  // nothing, and says so); the other phases keep their short label.
  const label =
    status.phase === "processing" && typeof status.message === "string" && status.message.trim() !== ""
      ? status.message
      : info.label;

  return (
    <div className="overlay-card" role="status" aria-live="polite">
      {listening ? (
        <button
          type="button"
          className={`overlay-icon overlay-icon--${phaseClass} overlay-icon--button`}
          aria-label="Stop dictation"
          title="Stop dictation"
          onClick={() => {
            invoke("stop_dictation").catch(() => undefined);
          }}
        >
          {info.icon}
        </button>
      ) : (
        <span className={`overlay-icon overlay-icon--${phaseClass}`} aria-hidden="true">
          {info.icon}
        </span>
      )}
      {listening ? (
        <div className="overlay-wave-wrap">
          <WaveCanvas store={wave} pointsOf={overlayWavePoints} look={OVERLAY_WAVE_LOOK} className="overlay-wave" testId="overlay-wave" />
        </div>
      ) : (
        <span className="overlay-label" title={label ?? undefined}>
          {label}
        </span>
      )}
    </div>
  );
}
