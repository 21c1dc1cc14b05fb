// The only way the pages reach the core and the shell: the object the shell
// injects as window.tessaroune. Every call here fails softly (a rejected
// promise) when the page runs without it, so a page opened outside the shell
// shows an error instead of throwing at load.

export interface MenuItem {
  id: string;
  text: string;
}

export interface TessarouneBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload: unknown): Promise<void>;
  window: {
    label: string;
    startDragging(): Promise<void>;
    setMinSize(w: number, h: number): Promise<void>;
    scaleFactor(): Promise<number>;
    innerSize(): Promise<{ width: number; height: number }>;
    setSize(w: number, h: number): Promise<void>;
    captureKeys(on: boolean): Promise<void>;
  };
  menu: { popup(items: MenuItem[], position?: { x: number; y: number }): Promise<string | null> };
  app: { name(): Promise<string>; version(): Promise<string> };
}

declare global {
  interface Window {
    tessaroune?: TessarouneBridge;
  }
}

export const BRIDGE_MISSING = "the Tessaroune shell bridge is not available";

function bridge(): TessarouneBridge {
  const b = typeof window !== "undefined" ? window.tessaroune : undefined;
  if (!b) throw BRIDGE_MISSING;
  return b;
}

/** Runs `call` against the bridge; a missing bridge or a synchronous throw becomes a rejection. */
function attempt<T>(call: (b: TessarouneBridge) => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(call(bridge()));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Text of a failure as the page shows it: the core rejects with a plain string. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // fall through to the plain text form
  }
  return String(error);
}

export function invoke<T = unknown>(command: string, args?: object): Promise<T> {
  return attempt((b) => (args === undefined ? b.invoke(command) : b.invoke(command, args))) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return attempt((b) => b.listen(event, handler as (payload: unknown) => void));
}

export function emit(event: string, payload: unknown): Promise<void> {
  return attempt((b) => b.emit(event, payload));
}

export const currentWindow = {
  startDragging: () => attempt((b) => b.window.startDragging()),
  setMinSize: (w: number, h: number) => attempt((b) => b.window.setMinSize(w, h)),
  scaleFactor: () => attempt((b) => b.window.scaleFactor()),
  innerSize: () => attempt((b) => b.window.innerSize()),
  setSize: (w: number, h: number) => attempt((b) => b.window.setSize(w, h)),
  /** Every key to the page (no window shortcuts, no global shortcut) while on. */
  captureKeys: (on: boolean) => attempt((b) => b.window.captureKeys(on)),
};

export function popupMenu(items: MenuItem[], position: { x: number; y: number }): Promise<string | null> {
  return attempt((b) => b.menu.popup(items, position));
}

export const appInfo = {
  name: () => attempt((b) => b.app.name()),
  version: () => attempt((b) => b.app.version()),
};

/**
 * Subscribes to several events and returns one function that releases them all.
 * A subscription whose handle arrives after the release is stopped as soon as it
 * arrives, so no handler outlives its component.
 */
export function listenAll(subscriptions: Array<[string, (payload: unknown) => void]>): () => void {
  let released = false;
  const handles: Array<() => void> = [];
  for (const [event, handler] of subscriptions) {
    listen(event, handler).then(
      (unlisten) => {
        if (released) unlisten();
        else handles.push(unlisten);
      },
      () => undefined,
    );
  }
  return () => {
    released = true;
    for (const unlisten of handles.splice(0)) unlisten();
  };
}
