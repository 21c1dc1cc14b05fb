// Shared state of the main page and the operations that link it to the core.
// The state's shape is in appModel/state, each group of operations in a module
// of its own under appModel/; this hook puts them together for SettingsApp.

import { createContext, useContext, useEffect, useMemo, useRef, useState } from "react";
import { createCoreOps } from "./appModel/core";
import { subscribeToCore } from "./appModel/events";
import { createHistoryOps } from "./appModel/history";
import { createSetupOps } from "./appModel/setup";
import { createSimulator } from "./appModel/simulator";
import { initialState, type AppModelState } from "./appModel/state";
import { createStore } from "./appModel/store";
import { restingWave } from "./appModel/state";
import { smoothMainWave } from "./logic";
import { WaveStore } from "./WaveCanvas";

export { PRACTICE_PHRASES, isObject, practicePhrase, restingWave, type AppModelState } from "./appModel/state";

export function useAppModel() {
  const [state, setState] = useState<AppModelState>(initialState);
  // Operations run from events and replies read the newest state through this.
  const live = useRef(state);
  live.current = state;
  const copyTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const simulatorTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const logCounter = useRef(0);

  const ops = useMemo(() => {
    const store = createStore(setState, live, logCounter);
    const core = createCoreOps(store);
    const { clearAllCopyTimers, ...history } = createHistoryOps(store, copyTimers);
    const setup = createSetupOps(store, core);
    const { simulate, stopSimulator } = createSimulator(store, simulatorTimer);
    // The level line is drawn from this store, outside React (see WaveCanvas).
    const wave = new WaveStore(restingWave, smoothMainWave);
    return {
      wave,
      update: store.update,
      addSessionLog: store.addSessionLog,
      subscribe: () => subscribeToCore(store, core, wave),
      unmount: () => {
        core.stopStartUp();
        stopSimulator();
        clearAllCopyTimers();
      },
      ...core,
      ...history,
      ...setup,
      simulate,
      clearLog: () => store.update({ sessionLog: [] }),
    };
  }, []);

  useEffect(() => {
    const release = ops.subscribe();
    void ops.startUp();
    return () => {
      release();
      ops.unmount();
    };
  }, [ops]);

  return { state, ops };
}

export type AppOps = ReturnType<typeof useAppModel>["ops"];
export interface AppContextValue {
  state: AppModelState;
  ops: AppOps;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside SettingsApp");
  return value;
}
