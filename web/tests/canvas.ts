// jsdom has no 2D canvas: this stand-in records what the page draws, per
// canvas, in the drawing space the page set up (the transform is not applied).

import { act } from "@testing-library/react";

type Point = [number, number];

class RecordingContext {
  /** Paths of the last frame (a clear starts a new frame), each a list of points. */
  paths: Point[][] = [];
  frames = 0;
  lineWidth = 1;
  lineCap = "butt";
  lineJoin = "miter";
  strokeStyle: unknown = "#000";
  private current: Point[] | null = null;

  setTransform() {}
  clearRect() {
    this.paths = [];
    this.frames += 1;
  }
  beginPath() {
    this.current = null;
  }
  moveTo(x: number, y: number) {
    this.current = [[x, y]];
    this.paths.push(this.current);
  }
  lineTo(x: number, y: number) {
    this.current?.push([x, y]);
  }
  stroke() {}
  createLinearGradient() {
    return { addColorStop() {} };
  }
}

const contexts = new WeakMap<HTMLCanvasElement, RecordingContext>();

// The size each wave's canvas has in the pages (jsdom lays nothing out): the
// pages draw only what moves by a pixel at that size.
const canvasSizes: Record<string, [number, number]> = { "overlay-wave": [124, 10], "mac-wave-line": [320, 48] };

export function installCanvasRecorder() {
  for (const [name, index] of [
    ["clientWidth", 0],
    ["clientHeight", 1],
  ] as const) {
    Object.defineProperty(HTMLCanvasElement.prototype, name, {
      configurable: true,
      get(this: HTMLCanvasElement) {
        return canvasSizes[this.className]?.[index] ?? 0;
      },
    });
  }

  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
    let context = contexts.get(this);
    if (!context) {
      context = new RecordingContext();
      contexts.set(this, context);
    }
    return context as unknown as CanvasRenderingContext2D;
  } as unknown as typeof HTMLCanvasElement.prototype.getContext;
}

/** Lets the pending animation frames run. */
export async function nextFrame() {
  await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
}

/** How often the canvas was drawn, and the wave (the path after the base line) of its last frame. */
export function drawn(canvas: HTMLElement): { frames: number; wave: Point[] } {
  const context = contexts.get(canvas as HTMLCanvasElement);
  return { frames: context?.frames ?? 0, wave: context?.paths[1] ?? [] };
}

/** The y of each point of the last drawn wave. */
export const drawnYs = (canvas: HTMLElement) => drawn(canvas).wave.map((p) => p[1]);

/** Makes the page hidden or visible, as the shell does when its window is unmapped or mapped. */
export function setPageVisible(visible: boolean) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (visible ? "visible" : "hidden") });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}
