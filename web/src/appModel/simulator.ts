// The Debug view's overlay simulator: plays the core's dictation events
// through the shell, so every page and the core's own listeners follow them.

import type { MutableRefObject } from "react";
import { emit } from "../bridge";
import { ignore, type Store } from "./store";

export type SimulatorTimer = MutableRefObject<ReturnType<typeof setInterval> | null>;

export function createSimulator({ addSessionLog }: Store, timer: SimulatorTimer) {
  const stopSimulator = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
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
    timer.current = setInterval(() => {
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
  return { simulate, stopSimulator };
}
