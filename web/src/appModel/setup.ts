// Set-up assistant operations: open it again, finish it, and the practice run.

import type { CoreOps } from "./core";
import type { Store } from "./store";

export function createSetupOps({ update, live }: Store, core: CoreOps) {
  const openSetup = () => {
    update({ setupSkipped: false, practiceResult: null, practiceStartedAt: null, practicePhraseIndex: 0 });
    core.patchQuietly({ onboardingCompleted: false });
  };
  const finishSetup = () => {
    update({ setupSkipped: false, practiceStartedAt: null, activeView: "dictation" });
    core.patchQuietly({ onboardingCompleted: true });
  };
  const togglePractice = () => {
    const phase = live.current.status.phase;
    if (phase === "listening") return core.stopManualDictation();
    if (phase === "processing") return;
    update({ practiceStartedAt: new Date().toISOString(), practiceResult: null });
    core.startManualDictation();
  };
  return { openSetup, finishSetup, togglePractice };
}
