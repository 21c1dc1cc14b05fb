// The live waves of the Dictation view and the overlay. The levels come for
// every microphone buffer; each one is folded into a WaveStore at once (so the
// smoothing sees every event), while the canvas is drawn at most once per
// animation frame, not at all while the page is hidden (a hidden page gets no
// animation frames, and on being shown it draws what the store holds then),
// and not again while the line stays where it was drawn: within a device
// pixel of it, which is as close as the canvas can show. A line that stays
// where it is does not even ask for a frame: every frame asked for is a
// rendering update of the page, and updates closer than a third of a second
// keep the engine's 60 Hz display timer running in both processes, so a wave
// that only trembles with a room's noise would cost about as much as one that
// moves with speech.

import { useEffect, useRef } from "react";

export type WavePoint = [x: number, y: number];

/** The current wave of one page: its points, changed by each event. */
export class WaveStore {
  private values: number[];
  private readonly watchers = new Set<() => void>();

  constructor(
    private readonly rest: () => number[],
    private readonly smooth: (old: number[], payload: unknown) => number[] | null,
  ) {
    this.values = rest();
  }

  get samples(): readonly number[] {
    return this.values;
  }

  /** One smoothing step with an event's payload; an unusable payload changes nothing. */
  push(payload: unknown) {
    const next = this.smooth(this.values, payload);
    if (next === null) return;
    this.values = next;
    this.changed();
  }

  reset() {
    this.values = this.rest();
    this.changed();
  }

  watch(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private changed() {
    for (const watcher of this.watchers) watcher();
  }
}

export interface WaveLook {
  /** The drawing space; the canvas stretches it over its box in both directions. */
  width: number;
  height: number;
  baseY: number;
  baseColor: string;
  lineWidth: number;
  /** Colours of the line's gradient, left to right. */
  from: string;
  to: string;
}

const pageVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

/** The canvas's content box in device pixels (its bitmap fills the content box, not the padding). */
function contentSize(canvas: HTMLCanvasElement): { width: number; height: number } {
  const style = getComputedStyle(canvas);
  const px = (v: string) => Number.parseFloat(v) || 0;
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth - px(style.paddingLeft) - px(style.paddingRight);
  const h = canvas.clientHeight - px(style.paddingTop) - px(style.paddingBottom);
  return { width: Math.max(1, Math.round(w * ratio)), height: Math.max(1, Math.round(h * ratio)) };
}

/** No point of `b` is a device pixel or more from its place in `a`, at `scale` pixels per unit. */
const looksTheSame = (a: readonly WavePoint[], b: readonly WavePoint[], scale: { x: number; y: number }) =>
  a.length === b.length &&
  a.every((p, i) => Math.abs(p[0] - b[i][0]) * scale.x < 1 && Math.abs(p[1] - b[i][1]) * scale.y < 1);

function draw(canvas: HTMLCanvasElement, size: { width: number; height: number }, look: WaveLook, points: WavePoint[]) {
  const { width, height } = size;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const g = canvas.getContext("2d");
  if (!g) return;
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, width, height);
  g.setTransform(width / look.width, 0, 0, height / look.height, 0, 0);

  g.beginPath();
  g.moveTo(0, look.baseY);
  g.lineTo(look.width, look.baseY);
  g.lineWidth = 1;
  g.strokeStyle = look.baseColor;
  g.stroke();

  if (points.length === 0) return;
  const gradient = g.createLinearGradient(0, 0, look.width, 0);
  gradient.addColorStop(0, look.from);
  gradient.addColorStop(1, look.to);
  g.beginPath();
  g.moveTo(points[0][0], points[0][1]);
  for (let i = 1; i < points.length; i++) g.lineTo(points[i][0], points[i][1]);
  g.lineWidth = look.lineWidth;
  g.lineCap = "round";
  g.lineJoin = "round";
  g.strokeStyle = gradient;
  g.stroke();
}

/**
 * A canvas showing `store` through `pointsOf`. It draws when the store or
 * `pointsOf` changes, when the page is shown again and when the window is
 * resized, at most once per animation frame.
 */
export function WaveCanvas({
  store,
  pointsOf,
  look,
  className,
  testId,
}: {
  store: WaveStore;
  pointsOf: (samples: readonly number[]) => WavePoint[];
  look: WaveLook;
  className: string;
  testId?: string;
}) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const latest = useRef({ pointsOf, look });
  latest.current = { pointsOf, look };
  const request = useRef<() => void>(() => undefined);

  useEffect(() => {
    let frame: number | null = null;
    let size: { width: number; height: number } | null = null;
    // What the canvas shows now, and at what size; null when it must be drawn whatever the points.
    let shown: { look: WaveLook; points: WavePoint[]; size: { width: number; height: number } } | null = null;
    // Whether a look at the store is due (once for all the events of one delivery).
    let looking = false;
    let stopped = false;
    const changed = () => {
      const { look } = latest.current;
      const points = latest.current.pointsOf(store.samples);
      const scale = shown && { x: shown.size.width / look.width, y: shown.size.height / look.height };
      return shown && scale && shown.look === look && looksTheSame(shown.points, points, scale) ? null : { look, points };
    };
    const paint = () => {
      frame = null;
      const canvas = canvasRef.current;
      if (!canvas || !pageVisible()) return;
      size ??= contentSize(canvas);
      const next = changed();
      if (!next) return;
      draw(canvas, size, next.look, next.points);
      shown = { ...next, size };
    };
    const lookAgain = () => {
      looking = false;
      if (!stopped && frame === null && pageVisible() && changed()) frame = requestAnimationFrame(paint);
    };
    const schedule = () => {
      if (frame !== null || looking || !pageVisible()) return;
      looking = true;
      queueMicrotask(lookAgain);
    };
    request.current = schedule;
    const unwatch = store.watch(schedule);
    const onVisibility = () => {
      size = null;
      shown = null;
      schedule();
    };
    document.addEventListener("visibilitychange", onVisibility);
    const onResize = () => {
      size = null;
      shown = null;
      schedule();
    };
    window.addEventListener("resize", onResize);
    schedule();
    return () => {
      unwatch();
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("resize", onResize);
      stopped = true;
      if (frame !== null) cancelAnimationFrame(frame);
      request.current = () => undefined;
    };
  }, [store]);

  // A new way of drawing the same samples (the main wave turning calm).
  useEffect(() => request.current(), [pointsOf, look]);

  return <canvas ref={canvasRef} className={className} data-testid={testId} aria-hidden="true" />;
}
