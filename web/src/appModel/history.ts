// Transcript history operations: copy, delete and clear, with the copy states
// that show for a moment after a copy.

import type { MutableRefObject } from "react";
import { invoke } from "../bridge";
import type { CopyState } from "../types";
import { without } from "./state";
import { failureText, ignore, type Store } from "./store";

export type CopyTimers = MutableRefObject<Map<string, ReturnType<typeof setTimeout>>>;

export function createHistoryOps({ update, addSessionLog }: Store, copyTimers: CopyTimers) {
  const clearCopyTimer = (id: string) => {
    const timer = copyTimers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    copyTimers.current.delete(id);
  };
  const clearAllCopyTimers = () => {
    for (const timer of copyTimers.current.values()) clearTimeout(timer);
    copyTimers.current.clear();
  };

  const clearHistory = () => {
    addSessionLog("warn", "history", "clear history requested");
    clearAllCopyTimers();
    update({ copyStates: {}, deleteStates: {} });
    invoke("clear_history").catch(ignore);
  };

  const copyTranscript = (id: string) => {
    addSessionLog("info", "history", `copy requested for history entry ${id}`);
    update((s) => ({ copyStates: { ...s.copyStates, [id]: "copy" } }));
    const settle = (result: CopyState, holdMs: number) => {
      update((s) => ({ copyStates: { ...s.copyStates, [id]: result } }));
      clearCopyTimer(id);
      copyTimers.current.set(
        id,
        setTimeout(() => {
          copyTimers.current.delete(id);
          update((s) => ({ copyStates: without(s.copyStates, id) }));
        }, holdMs),
      );
    };
    invoke("copy_history_entry", { id }).then(
      () => settle("copied", 1600),
      (error) => {
        addSessionLog("error", "history", `copy failed for ${id}: ${failureText(error)}`);
        settle("failed", 1800);
      },
    );
  };

  const deleteTranscript = (id: string) => {
    addSessionLog("warn", "history", `delete requested for history entry ${id}`);
    update((s) => ({ deleteStates: { ...s.deleteStates, [id]: "deleting" } }));
    clearCopyTimer(id);
    invoke("delete_history_entry", { id }).then(
      () => update((s) => ({ copyStates: without(s.copyStates, id), deleteStates: without(s.deleteStates, id) })),
      (error) => {
        addSessionLog("error", "history", `delete failed for ${id}: ${failureText(error)}`);
        update((s) => ({ deleteStates: without(s.deleteStates, id) }));
      },
    );
  };

  return { clearHistory, copyTranscript, deleteTranscript, clearAllCopyTimers };
}
