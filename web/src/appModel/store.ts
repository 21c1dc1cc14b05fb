// What every group of operations shares: the state updater, the newest state
// and the session log.

import type { MutableRefObject } from "react";
import { SESSION_LOG_LIMIT, describeValue } from "../logic";
import type { LogLevel, SessionLogEntry } from "../types";
import type { AppModelState } from "./state";

export type StateChange = Partial<AppModelState> | ((s: AppModelState) => Partial<AppModelState>);

export interface Store {
  update(change: StateChange): void;
  /** The newest state, for operations run from events and replies. */
  live: MutableRefObject<AppModelState>;
  pushLog(entry: Omit<SessionLogEntry, "id">): void;
  addSessionLog(level: LogLevel, scope: string, message: string): void;
}

export function createStore(
  setState: (change: (s: AppModelState) => AppModelState) => void,
  live: MutableRefObject<AppModelState>,
  logCounter: MutableRefObject<number>,
): Store {
  const update = (change: StateChange) =>
    setState((s) => {
      const next = { ...s, ...(typeof change === "function" ? change(s) : change) };
      live.current = next;
      return next;
    });
  const pushLog = (entry: Omit<SessionLogEntry, "id">) => {
    const id = `${Date.now()}-${logCounter.current++}`;
    update((s) => ({ sessionLog: [{ id, ...entry }, ...s.sessionLog].slice(0, SESSION_LOG_LIMIT) }));
  };
  const addSessionLog = (level: LogLevel, scope: string, message: string) =>
    pushLog({ timestamp: new Date().toISOString(), level, scope, message });
  return { update, live, pushLog, addSessionLog };
}

/** The text of a failure as the session log records it. */
export const failureText = (error: unknown) => describeValue(error instanceof Error ? error.message : error);
export const ignore = () => undefined;
