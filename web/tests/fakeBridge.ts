// A stand-in for the shell's window.tessaroune: records every call, answers
// commands from a table of handlers and lets a test deliver events.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act } from "@testing-library/react";
import type { MenuItem, TessarouneBridge } from "../src/bridge";
import type { BootstrapState, RecommendedModel, Settings, TranscriptEntry } from "../src/types";

const fixturesDir = resolve(__dirname, "../../tests/fixtures");

export function fixture<T>(name: string): T {
  return JSON.parse(readFileSync(resolve(fixturesDir, name), "utf8")) as T;
}
export function fixtureLines<T>(name: string): T[] {
  return readFileSync(resolve(fixturesDir, name), "utf8")
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l) as T);
}

export const CATALOGUE: RecommendedModel[] = [
  { id: "tiny.en", displayName: "Tiny (English)", fileName: "ggml-tiny.en.bin", sizeMb: 75, speedNote: "Fastest", qualityNote: "Basic accuracy", url: "https://example.invalid/tiny", sha256: null },
  { id: "base.en", displayName: "Base (English)", fileName: "ggml-base.en.bin", sizeMb: 142, speedNote: "Fast", qualityNote: "Good accuracy", url: "https://example.invalid/base", sha256: null },
  { id: "small.en", displayName: "Small (English)", fileName: "ggml-small.en.bin", sizeMb: 466, speedNote: "Balanced", qualityNote: "Better accuracy", url: "https://example.invalid/small", sha256: null },
  { id: "large-v3-turbo", displayName: "Large v3 Turbo", fileName: "ggml-large-v3-turbo.bin", sizeMb: 1450, speedNote: "Slower", qualityNote: "Best accuracy", url: "https://example.invalid/large", sha256: null },
];

export function settings(overrides: Partial<Settings> = {}): Settings {
  return { ...fixture<Settings>("settings_default.json"), onboardingCompleted: true, ...overrides };
}

export function bootstrap(overrides: Partial<BootstrapState> = {}): BootstrapState {
  return {
    settings: settings(),
    status: { phase: "ready", message: "Ready" },
    permissions: { microphoneGranted: true, accessibilityGranted: true },
    recommendedModels: CATALOGUE,
    installedModels: [
      { id: "base.en", displayName: "Base (English)", fileName: "ggml-base.en.bin", localPath: "/m/ggml-base.en.bin", sizeBytes: 147951465, isActive: true },
    ],
    microphones: [
      { id: "0:Built-in", name: "Built-in", isDefault: true },
      { id: "1:USB", name: "USB", isDefault: false },
    ],
    history: fixture<TranscriptEntry[]>("history_two_entries.json"),
    ...overrides,
  };
}

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Invocation {
  command: string;
  args: Record<string, unknown> | undefined;
}

export class FakeBridge {
  invocations: Invocation[] = [];
  emitted: Array<{ event: string; payload: unknown }> = [];
  windowCalls: Array<[string, ...number[]]> = [];
  menus: Array<{ items: MenuItem[]; position: unknown }> = [];
  menuChoice: string | null = null;
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  handlers: Record<string, Handler> = {};
  refused = new Set<string>();
  refuseMinSize = false;
  scale = 1;
  size = { width: 800, height: 700 };
  appName: string | Error = "Tessaroune";
  appVersion: string | Error = "0.1.0";

  constructor(state: BootstrapState | null = bootstrap()) {
    this.handlers = {
      bootstrap_state: () => state,
      is_debug_build: () => false,
      update_settings: (args) => {
        const patch = (args?.patch ?? {}) as Record<string, unknown>;
        const current = this.currentSettings ?? state?.settings ?? settings();
        const next = { ...current, ...patch, rules: { ...current.rules, ...((patch.rules as object) ?? {}) } } as Settings;
        if (typeof next.silenceTimeoutMs === "number") next.silenceTimeoutMs = Math.min(5000, Math.max(300, next.silenceTimeoutMs));
        this.currentSettings = next;
        return next;
      },
      list_installed_models: () => state?.installedModels ?? [],
      get_permissions_status: () => state?.permissions,
    };
  }
  currentSettings: Settings | null = null;

  /** Installs this fake as window.tessaroune. */
  install(): this {
    const bridge: TessarouneBridge = {
      invoke: async (command, args) => {
        const a = args as Record<string, unknown> | undefined;
        this.invocations.push({ command, args: a });
        await Promise.resolve();
        if (this.refused.has(command)) throw `${command} refused`;
        const handler = this.handlers[command];
        return handler ? handler(a) : null;
      },
      listen: async (event, handler) => {
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        set.add(handler);
        return () => set.delete(handler);
      },
      emit: async (event, payload) => {
        this.emitted.push({ event, payload });
        this.deliver(event, payload);
      },
      window: {
        label: "main",
        startDragging: async () => {
          this.windowCalls.push(["startDragging"]);
        },
        setMinSize: async (w, h) => {
          if (this.refuseMinSize) throw "not allowed";
          this.windowCalls.push(["setMinSize", w, h]);
        },
        scaleFactor: async () => this.scale,
        innerSize: async () => this.size,
        setSize: async (w, h) => {
          this.windowCalls.push(["setSize", w, h]);
        },
        captureKeys: async (on) => {
          this.windowCalls.push(["captureKeys", on ? 1 : 0]);
        },
      },
      menu: {
        popup: async (items, position) => {
          this.menus.push({ items, position });
          return this.menuChoice;
        },
      },
      app: {
        name: async () => {
          if (this.appName instanceof Error) throw this.appName.message;
          return this.appName;
        },
        version: async () => {
          if (this.appVersion instanceof Error) throw this.appVersion.message;
          return this.appVersion;
        },
      },
    };
    window.tessaroune = bridge;
    return this;
  }

  private deliver(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Delivers an event to the page, as the shell does. */
  fire(event: string, payload: unknown) {
    act(() => this.deliver(event, payload));
  }

  /** Delivers a burst of events in one turn of the page, as when the shell's queue holds them all. */
  fireAll(event: string, payloads: unknown[]) {
    act(() => {
      for (const payload of payloads) this.deliver(event, payload);
    });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  calls(command: string): Invocation[] {
    return this.invocations.filter((i) => i.command === command);
  }
}

/** Lets pending promises and the React updates they cause settle. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}
