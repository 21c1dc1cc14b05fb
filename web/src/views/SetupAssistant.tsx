// The first-run set-up assistant: three steps, each reachable once the one
// before it is complete.

import { useEffect, useRef, useState } from "react";
import { BrandPill, Button, StatusSummary } from "../components";
import { dragFromToolbar } from "../dragging";
import { firstControlIn } from "../focus";
import { activeModelLabel, nextSetupModel } from "../logic";
import { useApp } from "../model";
import { ModelStep } from "./setup/ModelStep";
import { Stepper, stepName } from "./setup/parts";
import { PermissionsStep } from "./setup/PermissionsStep";
import { PracticeStep } from "./setup/PracticeStep";

export function SetupAssistant() {
  const { state, ops } = useApp();
  const { permissions, recommendedModels, installedModels, setupModelId, practiceResult, settings } = state;
  const [step, setStep] = useState(0);
  const activeId = settings?.activeModelId ?? null;

  useEffect(() => {
    const next = nextSetupModel(recommendedModels, setupModelId, activeId);
    if (next !== setupModelId) ops.update({ setupModelId: next });
  }, [recommendedModels, setupModelId, activeId, ops]);

  const bothGranted = permissions?.microphoneGranted === true && permissions?.accessibilityGranted === true;
  const modelActive = installedModels.find((m) => m.id === setupModelId)?.isActive === true;
  const hasResult = practiceResult !== null;
  const complete = (s: number) => (s === 0 && bothGranted) || (s === 1 && modelActive) || (s === 2 && hasResult);

  // "Continue" is the same button on every step: pressed with the keyboard, it
  // may land on a step not yet complete and become disabled under the focus,
  // which then goes to the new step's first control.
  const panel = useRef<HTMLDivElement>(null);
  const firstOfStep = () => firstControlIn(panel.current);

  const goTo = (target: number) => {
    if (target <= step || (target === step + 1 && complete(step))) setStep(target);
  };

  return (
    <div className="mac-setup-root">
      <header className="mac-setup-toolbar" data-tessaroune-drag-region="" onMouseDown={dragFromToolbar}>
        <BrandPill />
        {/* A failure the user must know of (no global shortcut, say) shows on every step. */}
        {state.status.phase === "error" ? (
          <StatusSummary phase={state.status.phase} message={state.status.message} modelLabel={activeModelLabel(settings, installedModels)} />
        ) : null}
        <Button onClick={() => ops.update({ setupSkipped: true })}>Not Now</Button>
      </header>
      <div className="mac-setup-center">
        <div className="mac-setup-card">
          <div className="mac-setup-header">
            <div className="mac-kicker">Welcome</div>
            <h1 className="mac-page-title">Set up Tessaroune</h1>
            <p className="mac-page-subtitle">A short three-step setup to get local dictation working on this computer.</p>
          </div>
          <Stepper step={step} onSelect={goTo} />
          <div className="mac-step-panel" role="tabpanel" aria-label={stepName(step)} ref={panel}>
            {step === 0 ? (
              <PermissionsStep bothGranted={bothGranted} />
            ) : step === 1 ? (
              <ModelStep />
            ) : (
              <PracticeStep canPractise={bothGranted && modelActive} />
            )}
          </div>
          <div className="mac-setup-footer">
            <span className="mac-setup-footer-line">Everything in setup runs locally on your computer.</span>
            <div className="mac-button-row">
              {step > 0 && <Button onClick={() => setStep(step - 1)}>Back</Button>}
              {step < 2 ? (
                <Button variant="primary" disabled={!complete(step)} onClick={() => setStep(step + 1)} focusOnDisable={firstOfStep}>
                  Continue
                </Button>
              ) : (
                <Button variant="primary" disabled={!hasResult} onClick={ops.finishSetup} focusOnDisable={firstOfStep}>
                  Finish Setup
                </Button>
              )}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
