// The overlay: one card with the current phase and, while listening, a live wave
// and a stop button. It only listens; its one command is "stop_dictation".

import { useEffect, useState } from "react";
import { invoke, listenAll } from "./bridge";
import { OVERLAY_WAVE_POINTS, OVERLAY_WAVE_REST, overlayWavePath, smoothOverlayWave } from "./logic";
import { isObject } from "./model";
import type { DictationPhase, DictationStatus } from "./types";

const restingWave = () => new Array<number>(OVERLAY_WAVE_POINTS).fill(OVERLAY_WAVE_REST);

const PHASES: Record<DictationPhase, { icon: string; label: string | null }> = {
  ready: { icon: "●", label: "Ready" },
  listening: { icon: "■", label: null },
  processing: { icon: "⋯", label: "Transcribing" },
  done: { icon: "✓", label: "Done" },
  error: { icon: "!", label: "Error" },
};

export function OverlayWindow() {
  const [status, setStatus] = useState<DictationStatus>({ phase: "ready", message: "Ready" });
  const [wave, setWave] = useState<number[]>(restingWave);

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
          if (next.phase !== "listening") setWave(restingWave());
        },
      ],
      [
        "dictation://waveform",
        (payload) =>
          setWave((old) => smoothOverlayWave(old, payload) ?? old),
      ],
    ]);
    return () => {
      release();
      document.documentElement.classList.remove("overlay-root");
      document.body.classList.remove("overlay-body");
    };
  }, []);

  const info = PHASES[status.phase] ?? PHASES.ready;
  const phaseClass = status.phase in PHASES ? status.phase : "ready";
  const listening = status.phase === "listening";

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
          <svg className="overlay-wave" viewBox="0 0 124 14" preserveAspectRatio="none" aria-hidden="true">
            <defs>
              <linearGradient id="overlay-wave-gradient" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="124" y2="0">
                <stop offset="0" stopColor="#5d87ff" />
                <stop offset="1" stopColor="#7064eb" />
              </linearGradient>
            </defs>
            <line x1="0" y1="9" x2="124" y2="9" stroke="rgba(124,130,144,0.34)" strokeWidth="1" />
            <path
              data-testid="overlay-wave"
              d={overlayWavePath(wave)}
              fill="none"
              stroke="url(#overlay-wave-gradient)"
              strokeWidth="1.6"
              strokeLinecap="round"
              strokeLinejoin="round"
            />
          </svg>
        </div>
      ) : (
        <span className="overlay-label">{info.label}</span>
      )}
    </div>
  );
}
