import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { installCanvasRecorder } from "./canvas";

installCanvasRecorder();

afterEach(() => {
  cleanup();
  delete window.tessaroune;
  // A test that hid the page leaves it visible again.
  const doc = document as unknown as Record<string, unknown>;
  delete doc.visibilityState;
  delete doc.hidden;
});
